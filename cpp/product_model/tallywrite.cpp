// The single save path of run results: module state (the console and the
// header style, made at load) and what both halves of the path share.
#include "tallywrite.hpp"

#include "qv/args.hpp"
#include "qv/derived_range.hpp"
#include "qv/exit_barrier.hpp"
#include "qv/interp.hpp"
#include "qv/items.hpp"

namespace tallywrite {

py::object own(const char* name) { return qv::module_attr(kModule, name); }

py::object get_or(py::handle mapping, const char* key, py::object fallback) {
    py::object value = mapping.attr("get")(key);
    return truthy(value) ? value : fallback;
}

bool is_mapping(py::handle value) {
    py::object mapping = qv::module_attr("collections.abc", "Mapping");
    const int result = PyObject_IsInstance(value.ptr(), mapping.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

py::object solver_of(py::handle result) {
    return get_or(result, "executor_id", get_or(result, "solver", py::str("")));
}

void require_answer_mapping(py::handle answer) {
    if (!is_mapping(answer)) throw py::type_error("the save tool answered " + qv::type_name(answer) + ", not a mapping");
}

bool answered_ok(py::handle answer) {
    return truthy(answer) && answer.attr("get")("status").equal(py::str("ok"));
}

py::object failure_text(py::handle answer) {
    if (!truthy(answer)) return py::str("unknown error");
    return get_or(answer, "error", get_or(answer, "message", py::str("unknown error")));
}

void say(const char* lead, const char* rest, std::initializer_list<py::object> values) {
    py::list fields;
    for (const py::object& value : values) fields.append(py::str(value));
    // The whole text after the bar is escaped at once: brackets of two values
    // escaped apart could still pair up into a tag across the text between them.
    // It ends the line, so a trailing backslash needs no escape of its own; the
    // escape would add one for text that markup follows, and it would show.
    py::str formatted = py::str(rest).attr("format")(*fields);
    // A server's text can carry terminal sequences that would recolour, move
    // or clear the user's terminal.
    py::str text = qv::escape_controls(formatted);
    py::str escaped = qv::module_attr("rich.markup", "escape")(text + py::str("."));
    py::object body = escaped[py::slice(0, -1, 1)];
    py::str line = py::str("{}  [{}]\u2502[/] {}").format(lead, own("STYLE_HEADER"), body);
    // Without emoji codes: the fixed texts hold none, and in a value a run such
    // as ":x:" or ":ok:" would print as a picture in place of the text.
    own("_console").attr("print")(line, py::arg("emoji") = false);
}

py::object kpis_with_a_range(py::handle kpis) {
    py::dict kept;
    bool dropped = false;
    for (const auto& [name, value] : qv::items(kpis)) {
        PyObject* object = value.ptr();
        if (PyFloat_Check(object) && !qv::derived_range(PyFloat_AS_DOUBLE(object))) {
            dropped = true;
            continue;
        }
        kept[name] = value;
    }
    return dropped ? py::object(kept) : py::reinterpret_borrow<py::object>(kpis);
}

bool run_converged(py::handle result) {
    py::object value = result.attr("get")("converged", true);
    if (!PyUnicode_Check(value.ptr())) return truthy(value);
    py::object word = value.attr("lower")();
    for (const char* yes : {"yes", "true", "1", "converged"}) {
        if (word.equal(py::str(yes))) return true;
    }
    return false;
}

py::object product_name(py::handle product) {
    py::object usd_path = product.attr("usd_path");
    py::object path = qv::module_attr("pathlib", "Path")(usd_path);
    py::object parent = path.attr("parent");
    return parent.attr("name");
}

}  // namespace tallywrite

namespace py = pybind11;

PYBIND11_MODULE(tallywrite, m) {
    qv::install_exit_barrier();
    m.doc() = "The single save path of run results, with design-intent target population and the baseline request.";

    // Both are needed to print a single line, so the module does not load without them.
    m.attr("_console") = py::module_::import("rich.console").attr("Console")(py::arg("highlight") = false);
    m.attr("STYLE_HEADER") = py::module_::import("quenvar_platform.ui").attr("STYLE_HEADER");

    m.def("prompt_save_usd", &tallywrite::prompt_save_usd, py::arg("product"), py::kw_only(),
          py::arg("results") = py::none(), py::arg("all_gates_passed") = false,
          py::arg("save_target") = "prototype", py::arg("force_targets") = false,
          py::arg("gates_payload") = py::none(),
          "Send every successful domain's KPIs to the MCP server's save tool; True when any save succeeded.",
          qv::exit_guard);
    m.def("_populate_design_intent_from_results", &tallywrite::populate_design_intent, py::arg("product"),
          py::arg("results_by_domain"), py::kw_only(), py::arg("force") = false,
          "Fill missing design-intent targets from successful results, refreshing stale derived ones by policy.",
          qv::exit_guard);
}
