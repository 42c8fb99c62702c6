// The resource gate: a solver's declared requirements weighed against a
// hardware snapshot. It is advisory and never refuses a run; every finding is
// one indented "warn" line for a person.
#include <string>

#include "hostprobe.hpp"
#include "qv/args.hpp"
#include "qv/interp.hpp"
#include "qv/pyclass.hpp"

namespace hostprobe {
namespace {

using qv::Kind;

// A declaration's mapping entry: missing or null counts as empty.
py::object mapping_entry(const py::object& mapping, const char* key, const std::string& where) {
    py::object entry = mapping.attr("get")(key);
    if (entry.is_none()) return py::dict();
    if (!is_mapping(entry))
        throw py::type_error(where + " must be a mapping, not " + qv::type_name(entry));
    return entry;
}

py::object from_solver(py::object cls, py::object solver) {
    qv::require(solver, Kind::Str, "solver");
    py::object config = module_attr("get_solver_config")(solver);
    if (!py::bool_(config)) return py::none();
    const std::string name = solver.cast<std::string>();
    py::object compute = mapping_entry(config, "compute", "compute of solver '" + name + "'");
    py::object block = mapping_entry(compute, "requirements", "compute.requirements of solver '" + name + "'");
    if (!py::bool_(block)) return py::none();
    return cls(py::arg("min_ram_mb") = block.attr("get")("min_ram_mb"),
               py::arg("min_vram_mb") = block.attr("get")("min_vram_mb"),
               py::arg("min_disk_mb") = block.attr("get")("min_disk_mb"), py::arg("arch") = block.attr("get")("arch"),
               py::arg("gpu_required") = py::bool_(py::bool_(block.attr("get")("gpu_required"))));
}

// An amount as the comparison uses it: None, or an integer (a fractional
// number truncated toward zero).
py::object amount(py::handle value, const char* name) {
    if (value.is_none() || PyLong_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    if (!py::isinstance(value, qv::import("numbers").attr("Real")))
        throw py::type_error(std::string(name) + " must be a number or None, not " + qv::type_name(value));
    return qv::import("builtins").attr("int")(value);
}

double as_double(const py::object& value) {
    double number = PyLong_AsDouble(value.ptr());
    if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return number;
}

py::tuple check_resource(py::object resource_name, py::object available, py::object required, py::object unit) {
    qv::require(resource_name, Kind::Str, "resource_name");
    qv::require(unit, Kind::Str, "unit");
    available = amount(available, "available");
    required = amount(required, "required");

    if (required.is_none()) return py::make_tuple("pass", "");
    const std::string name = resource_name.cast<std::string>(), units = unit.cast<std::string>();
    const std::string needed = qv::str(required);
    if (available.is_none() || available < py::int_(0))
        return py::make_tuple("warn", "  " + name + ": cannot probe \u2014 " + needed + "+ " + units + " needed");
    if (available >= required) return py::make_tuple("pass", "");
    const double threshold = module_attr("_MARGINAL_THRESHOLD").cast<double>();
    const std::string offer = "  " + name + ": " + qv::str(available) + " " + units + " available, " + needed + " " +
                              units + " recommended \u2014 ";
    if (as_double(available) >= as_double(required) * threshold) return py::make_tuple("warn", offer + "marginal");
    return py::make_tuple("warn", offer + "may be slow or OOM");
}

// The declared architectures as a list: a lone name counts as a list of one.
py::list declared_arches(const py::object& arch) {
    if (qv::is_exact(arch, Kind::Str)) {
        py::list one;
        one.append(arch);
        return one;
    }
    if (!py::isinstance<py::list>(arch) && !py::isinstance<py::tuple>(arch))
        throw py::type_error("arch must be a list of names, not " + qv::type_name(arch));
    return py::list(arch);
}

std::string bracketed(const py::list& names) {
    std::string text = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) text += ", ";
        text += qv::repr(names[i]);
    }
    return text + "]";
}

constexpr const char* kNoGpu = "  GPU: required but none detected";

struct Outcome {
    std::string severity = "pass";
    py::list messages;

    void warn(const std::string& line) {
        severity = "warn";
        messages.append(line);
    }
    void fold(const py::object& check) {
        py::tuple pair = check;
        if (pair[0].cast<std::string>() == "warn") severity = "warn";
        if (py::len(pair[1]) > 0) messages.append(pair[1]);
    }
};

py::object gate_solver_resources(py::object solver, py::object workspace, py::object hw) {
    qv::require(solver, Kind::Str, "solver");
    require_workspace(workspace);
    if (!hw.is_none() && !py::isinstance(hw, module_attr("HardwareProbe")))
        throw py::type_error("hw must be HardwareProbe or None, not " + qv::type_name(hw));

    py::object gate_result = module_attr("GateResult");
    py::object requirements = module_attr("SolverRequirements").attr("from_solver")(solver);
    if (requirements.is_none()) {
        py::list none_declared;
        none_declared.append("  (no requirements declared)");
        return gate_result(solver, true, "pass", none_declared);
    }
    if (hw.is_none()) hw = module_attr("HardwareProbe").attr("probe")(workspace);

    py::object check = module_attr("_check_resource");
    const bool gpu_required = py::bool_(requirements.attr("gpu_required"));
    const bool gpu_detected = !hw.attr("vram_mb").is_none();
    Outcome outcome;

    outcome.fold(check("RAM", hw.attr("ram_mb"), requirements.attr("min_ram_mb")));
    if (py::object min_vram = requirements.attr("min_vram_mb"); !min_vram.is_none()) {
        if (!gpu_detected && gpu_required) outcome.warn(kNoGpu);
        else outcome.fold(check("VRAM", hw.attr("vram_mb"), min_vram));
    }
    outcome.fold(check("Disk", hw.attr("disk_mb"), requirements.attr("min_disk_mb")));
    if (py::object arch = requirements.attr("arch"); py::bool_(arch)) {
        py::list declared = declared_arches(arch);
        py::object host = hw.attr("arch");
        if (!declared.contains(host))
            outcome.warn("  Architecture: " + qv::str(host) + " not in " + bracketed(declared) +
                         " \u2014 may be incompatible");
    }
    // A missing GPU is worth its own line only when nothing else warned.
    if (outcome.severity == "pass" && gpu_required && !gpu_detected) outcome.warn(kNoGpu);

    return gate_result(solver, true, outcome.severity, outcome.messages);
}

}  // namespace

void register_gate(py::module_& m) {
    qv::def_classmethod(m.attr("SolverRequirements"), "from_solver", &from_solver, py::arg("cls"), py::arg("solver"),
                        "The solver's declared compute.requirements, or None when it declares none.");
    m.def("_check_resource", &check_resource, py::arg("resource_name"), py::arg("available"), py::arg("required"),
          py::arg("unit") = "MB", "(severity, message) of one resource: available against required.");
    m.def("gate_solver_resources", &gate_solver_resources, py::arg("solver"), py::arg("workspace") = py::none(),
          py::arg("hw") = py::none(),
          "Weighs the solver's declared requirements against the host (or the snapshot `hw`); never refuses.");
}

}  // namespace hostprobe
