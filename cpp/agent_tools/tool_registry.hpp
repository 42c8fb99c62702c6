// The tool registry the agent reads: tool name -> {"fn", "schema"}, where the
// schema is the function-calling form a language model is shown. Every schema
// and every part of one is a fresh object, so an agent that edits one tool's
// schema (say, narrows an enum) never changes another's.
#pragma once
#include <pybind11/pybind11.h>

namespace agent_tools {
namespace py = pybind11;

// {"type": "function", "function": {"name", "description", "parameters"}}
py::dict function_schema(const char* name, py::handle description, py::dict parameters);

// {"type": "object", "properties": properties}, plus "required" when given.
py::dict object_parameters(py::dict properties, py::handle required = py::handle());

// {"fn": fn, "schema": schema}
py::dict tool_entry(py::handle fn, py::dict schema);

}  // namespace agent_tools
