#include "tool_registry.hpp"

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
    if (required) parameters["required"] = required;
    return parameters;
}

py::dict tool_entry(py::handle fn, py::dict schema) {
    py::dict entry;
    entry["fn"] = fn;
    entry["schema"] = std::move(schema);
    return entry;
}

}  // namespace agent_tools
