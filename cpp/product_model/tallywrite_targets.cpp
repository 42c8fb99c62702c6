// Design-intent target population: after a prototype save the same KPI values
// go once more to the save tool, as "design_intent", so that every KPI without
// a target range gets one and a range that another solver image derived is
// refreshed as the target-refresh policy says. Only the choice of what to
// send is made here; the server derives and writes the ranges.
#include <pybind11/pybind11.h>

#include "qv/args.hpp"
#include "qv/from_import.hpp"
#include "qv/hint.hpp"
#include "qv/interp.hpp"
#include "qv/items.hpp"
#include "tallywrite.hpp"

namespace tallywrite {
namespace {

using qv::Kind;

// Asks whether a stale derived target of `kpi` should follow this run. An
// answer that cannot be had (end of input, Ctrl-C, a closed terminal) is a
// no, and the console goes on at the start of a fresh line.
bool user_allows_refresh(py::handle kpi) {
    py::object question =
        py::str("  Solver image changed for {} - refresh derived target from this run? [Y/n] ").format(kpi);
    py::object answer;
    try {
        answer = qv::module_attr("builtins", "input")(question);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_EOFError) && !e.matches(PyExc_KeyboardInterrupt) && !e.matches(PyExc_OSError)) throw;
        qv::module_attr("builtins", "print")();
        return false;
    }
    py::object word = answer.attr("strip")().attr("lower")();
    for (const char* yes : {"", "y", "yes"}) {
        if (word.equal(py::str(yes))) return true;
    }
    return false;
}

// A KPI's range is one of its own three bounds; a tolerance alone is no range,
// and neither are the bounds of a longer KPI whose name starts with this one.
bool has_range(const py::set& existing, py::handle kpi) {
    for (const char* bound : {"min", "nominal", "max"}) {
        if (existing.contains(py::str("target_{}_{}").format(kpi, bound))) return true;
    }
    return false;
}

class RefreshFilter {
public:
    RefreshFilter(const py::dict& specs, const py::set& existing, py::handle result)
        : specs_(specs), existing_(existing) {
        policy_ = qv::from_import("quenvar_platform.core.hostconfig", "hostconfig")().attr("target_refresh");
        current_image_ = qv::from_import("quenvar_platform.core.twinbook", "target_src_current");
        py::object provenance = get_or(result, "provenance", py::dict());
        run_image_ = py::str(get_or(provenance, "solver_image", py::str("")));
    }

    // The KPIs to send, in the extractor's order.
    py::dict choose(py::handle kpis) const {
        py::dict filtered;
        for (const auto& [kpi, value] : qv::items(kpis))
            if (wanted(kpi)) filtered[kpi] = value;
        return filtered;
    }

private:
    bool wanted(py::handle kpi) const {
        if (!has_range(existing_, kpi)) return true;
        py::object record = specs_.attr("get")(py::str("quenvar_target_src_{}").format(kpi));
        if (record.is_none()) return false;  // hand-set, or derived before sources were recorded
        if (current_image_(record).equal(run_image_)) return false;
        if (policy_.equal(py::str("keep"))) return false;
        if (policy_.equal(py::str("ask"))) return user_allows_refresh(kpi);
        return true;
    }

    const py::dict& specs_;
    const py::set& existing_;
    py::object policy_;
    py::object current_image_;
    py::object run_image_;
};

// The answer's count of targets written: 0 for no answer or no count.
py::object written_count(py::handle answer) {
    if (!truthy(answer)) return py::int_(0);
    py::object written = answer.attr("get")("written");
    // int(written): py::int_ would keep a bool or an int subclass as it came, and
    // the closing line would then show True for a count.
    return truthy(written) ? qv::steal(PyNumber_Long(written.ptr())) : py::object(py::int_(0));
}

void print_summary(const py::list& wrote) {
    if (py::len(wrote) == 0) return;
    py::object by_domain = qv::module_attr("operator", "itemgetter")(0);
    py::list sorted = qv::module_attr("builtins", "sorted")(wrote, py::arg("key") = by_domain);
    py::list parts;
    for (py::handle entry : sorted) {
        py::object domain = entry[py::int_(0)];
        py::object count = entry[py::int_(1)];
        const char* plural = count.equal(py::int_(1)) ? "" : "s";
        parts.append(py::str("{}: {} KPI{}").format(domain, count, plural));
    }
    say("", "Design intent targets set ({}).", {py::str(", ").attr("join")(parts)});
}

}  // namespace

qv::Hint<"None"> populate_design_intent(py::object product, qv::Hint<"dict[Any, Any]"> results_by_domain,
                                        py::object force) {
    qv::require(results_by_domain, Kind::Dict, "results_by_domain");
    const bool forced = truthy(force);

    py::object client_class = qv::from_import("quenvar_platform.mcp.mcp_client", "SolverMCPClient");
    py::object extract_kpis = qv::from_import("quenvar_platform.schema", "extract_kpis");
    py::object get_domain_schema = qv::from_import("quenvar_platform.core.solver", "get_domain_schema");
    py::object client = client_class();

    // The product as it was loaded: a range that an earlier domain's save
    // creates in this call is not seen by a later domain.
    py::dict specs = product.attr("specs");
    py::set existing;
    for (py::handle key : qv::elements(specs.attr("keys")())) {
        if (PyUnicode_Check(key.ptr()) && truthy(key.attr("startswith")("target_"))) existing.add(key);
    }

    py::object name = product_name(product);
    py::list wrote;  // (domain, count) of the domains with targets written
    for (const auto& [domain, result] : qv::items(results_by_domain)) {
        if (!forced && !run_converged(result)) continue;

        py::object schema = get_domain_schema(domain);
        if (!truthy(schema)) schema = py::dict();
        py::object kpis = kpis_with_a_range(extract_kpis(result, schema.attr("get")("kpis", py::dict())));
        if (!truthy(kpis)) continue;
        if (!forced) {
            kpis = RefreshFilter(specs, existing, result).choose(kpis);
            if (!truthy(kpis)) continue;
        }

        py::object answer = client.attr("save_results")(
            py::arg("product_name") = name, py::arg("domain") = domain, py::arg("kpis") = kpis,
            py::arg("solver") = solver_of(result),
            py::arg("provenance") = get_or(result, "provenance", py::dict()),
            py::arg("save_target") = "design_intent", py::arg("only_missing_targets") = !forced);
        if (truthy(answer)) require_answer_mapping(answer);
        py::object count = written_count(answer);
        if (!answered_ok(answer)) say("", "\u26a0 Save failed ({}): {}", {domain, failure_text(answer)});
        if (!count.equal(py::int_(0))) wrote.append(py::make_tuple(domain, count));
    }
    print_summary(wrote);
    return py::none();
}

}  // namespace tallywrite
