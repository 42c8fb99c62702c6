// The certification check of a release against a regulation text, shared
// between its units: the check and the model call, the reading of the
// model's answer, and the report text.
#pragma once
#include <pybind11/pybind11.h>

#include "qv/hint.hpp"

namespace certification {
namespace py = pybind11;

inline constexpr const char* kModule = "quenvar_platform.core.certification";

// The verdict vocabulary, in the order of the counts and of the report line.
inline constexpr const char* kVerdicts[] = {"met", "not_met", "uncertain"};

// A module attribute read now, so that a patched one is obeyed.
py::object own(const char* name);

py::str stripped(py::handle text);
py::str text_form(py::handle value);

// Raises CertificationError(message); with `cause`, chained from it as
// `raise ... from cause` would.
[[noreturn]] void raise_certification_error(const py::str& message, const py::error_already_set* cause = nullptr);

py::list parse_answer(qv::Hint<"str"> content);            // _parse
py::str render_certification(qv::Hint<"dict[str, Any]"> report);      // render_certification

}  // namespace certification
