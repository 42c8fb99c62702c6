/*
 * Assembles the registry's dicts and builds each tool function by executing a small generated
 * Python definition. The tool is therefore a real Python function whose closure holds the
 * implementation and its bound values.
 */
#include "tool_registry.hpp"

#include <pybind11/eval.h>

#include <string>

namespace agent_tools {

py::dict function_schema(const char* name, py::handle description, py::dict parameters) {
    py::dict function;
    function["name"] = name;
    function["description"] = description;
    function["parameters"] = std::move(parameters);
    py::dict schema;
    schema["type"] = "function";
    schema["function"] = std::move(function);
    return schema;
}

py::dict object_parameters(py::dict properties, py::handle required) {
    py::dict parameters;
    parameters["type"] = "object";
    parameters["properties"] = std::move(properties);
    // A null handle, the default, leaves "required" out entirely.
    if (required) parameters["required"] = required;
    return parameters;
}

py::dict tool_entry(py::handle fn, py::dict schema) {
    py::dict entry;
    entry["fn"] = fn;
    entry["schema"] = std::move(schema);
    return entry;
}

py::object tool_function(const char* module, const char* name, const char* doc,
                         std::initializer_list<Parameter> parameters, py::object impl, py::tuple bound) {
    // Only our own fixed identifiers go into the source.
    std::string names;
    py::list defaults;
    for (const Parameter& parameter : parameters) {
        names += names.empty() ? "" : ", ";
        names += parameter.name;
        defaults.append(parameter.fallback);
    }
    // For example, name run_simulation with solver, steps and test gives "def
    // run_simulation(solver, steps, test): return _impl(*_bound, solver, steps, test)"; with no
    // parameters it calls _impl(*_bound).
    const std::string source = std::string("def _bind(_impl, _bound):\n") +
                               "    def " + name + "(" + names + "):\n" +
                               "        return _impl(*_bound" + (names.empty() ? "" : ", ") + names + ")\n" +
                               "    return " + name + "\n";
    py::dict scope;
    // A function takes its __module__ from its globals' __name__, so the tool reports module as
    // its home.
    scope["__name__"] = module;
    py::exec(py::str(source), scope);

    py::object fn = scope["_bind"](impl, bound);
    // Every parameter gets a default, so each is optional; for run_simulation the defaults are
    // ("", 0, "").
    if (parameters.size()) fn.attr("__defaults__") = py::tuple(defaults);
    // This replaces the generated "_bind.<locals>.name" with the plain name.
    fn.attr("__qualname__") = name;
    fn.attr("__doc__") = doc;
    return fn;
}

}  // namespace agent_tools
