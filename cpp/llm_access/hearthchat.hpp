// The Ollama client module: the records and the error that both language-model
// clients share (hearthchat.cpp), the client itself (hearthchat_client.cpp)
// and its health check (hearthchat_health.cpp).
#pragma once
#include <pybind11/pybind11.h>

#include <memory>

#include "llm_endpoint.hpp"

namespace hearthchat {
namespace py = pybind11;

// Where the setup hints send a user who has no Ollama server yet.
inline constexpr const char* kDownloadPage = "https://ollama.com/download";

// An attribute of this module, read when used, as Python code would read
// its globals (so a test's patch is obeyed).
py::object own(const char* name);

// The client's `host`: its base address as messages name it.
py::str host_of(py::handle self);

// The secrets of the client: its address's user-info, and the key that the
// package sends from OLLAMA_API_KEY, as its client holds it (and as the
// environment now has it, should that client be another's).
std::shared_ptr<const llm::Secrets> secrets_of(py::handle self);

void register_client(py::module_& m);
void register_health(py::handle client_class);

}  // namespace hearthchat
