// The case override filter: parameters a solver owns are removed from the top
// level of a case document before dispatch, each removal reported as a
// warning. A case that loses nothing comes back as the very text it was.
#include <string>

#include "hostprobe.hpp"
#include "qv/args.hpp"
#include "qv/exit_barrier.hpp"
#include "qv/hint.hpp"
#include "qv/interp.hpp"

namespace hostprobe {
namespace {

using qv::Kind;

// The names under `overrides.reject`, as a set. Missing or null means none; a
// lone name counts as a list of one rather than as its characters.
py::set rejected_names(const py::object& config, const std::string& solver) {
    py::object overrides = config.attr("get")("overrides");
    if (overrides.is_none()) return py::set();
    if (!is_mapping(overrides))
        throw py::type_error("overrides of solver '" + solver + "' must be a mapping, not " +
                             qv::type_name(overrides));
    py::object reject = overrides.attr("get")("reject");
    py::set names;
    if (reject.is_none()) return names;
    if (py::isinstance<py::str>(reject)) {
        names.add(reject);
        return names;
    }
    if (!py::isinstance<py::list>(reject) && !py::isinstance<py::tuple>(reject) &&
        !py::isinstance<py::anyset>(reject))
        throw py::type_error("overrides.reject of solver '" + solver + "' must be a list of names, not " +
                             qv::type_name(reject));
    for (py::handle name : reject) names.add(name);
    return names;
}

py::tuple filter_overrides(qv::Hint<"str"> solver, qv::Hint<"str"> case_yaml) {
    qv::require(solver, Kind::Str, "solver");
    qv::require(case_yaml, Kind::Str, "case_yaml");
    auto unchanged = [&] { return py::make_tuple(case_yaml, py::list()); };

    py::object config = module_attr("get_solver_config")(solver);
    if (!py::bool_(config)) return unchanged();
    py::set rejected = rejected_names(config, qv::str(solver));
    if (rejected.empty()) return unchanged();

    py::object yaml = qv::import("yaml");
    py::object document;
    try {
        document = yaml.attr("safe_load")(case_yaml);
    } catch (py::error_already_set& e) {
        if (e.matches(yaml.attr("YAMLError"))) return unchanged();
        throw;
    }
    if (!py::isinstance<py::dict>(document)) return unchanged();

    py::dict case_data = document;
    py::list warnings;
    for (py::handle key : py::list(case_data.attr("keys")())) {
        if (!rejected.contains(key)) continue;
        if (PyDict_DelItem(case_data.ptr(), key.ptr()) != 0) throw py::error_already_set();
        warnings.append("stripped rejected param '" + qv::str(key) + "' from case.yaml (solver owns it)");
    }
    if (warnings.empty()) return unchanged();
    py::object text = yaml.attr("safe_dump")(case_data, py::arg("default_flow_style") = false,
                                             py::arg("sort_keys") = false);
    return py::make_tuple(text, warnings);
}

}  // namespace

void register_overrides(py::module_& m) {
    m.def("filter_overrides", &filter_overrides, py::arg("solver"), py::arg("case_yaml"),
          "(case text, warnings): the case without the top-level parameters the solver owns.", qv::exit_guard);
}

}  // namespace hostprobe
