// The tool registry the agent reads: tool name -> {"fn", "schema"}, where the
// schema is the function-calling form a language model is shown. Every schema
// and every part of one is a fresh object, so an agent that edits one tool's
// schema (say, narrows an enum) never changes another's.
#pragma once
#include <pybind11/pybind11.h>

#include <initializer_list>

namespace agent_tools {
namespace py = pybind11;

// {"type": "function", "function": {"name", "description", "parameters"}}
py::dict function_schema(const char* name, py::handle description, py::dict parameters);

// {"type": "object", "properties": properties}, plus "required" when given.
py::dict object_parameters(py::dict properties, py::handle required = py::handle());

// {"fn": fn, "schema": schema}
py::dict tool_entry(py::handle fn, py::dict schema);

// One parameter of a tool: its name and its default.
struct Parameter {
    const char* name;
    py::object fallback;
};

// The tool a model calls: a plain Python function `name` of `module`, taking
// `parameters` by position or keyword, that answers impl(*bound, *arguments).
// A model's arguments are thus bound as the interpreter binds any call, with
// its own wording for an unknown, extra or repeated argument; inspect reads
// the signature; and what `bound` holds (the agent context) sits in the
// function's closure, where the garbage collector sees it: an agent that
// keeps its registry on its context makes a cycle that can still be freed.
py::object tool_function(const char* module, const char* name, const char* doc,
                         std::initializer_list<Parameter> parameters, py::object impl, py::tuple bound);

}  // namespace agent_tools
