// The Ollama client module: the records and the error that both language-model
// clients share (hearthchat.cpp), the client itself (hearthchat_client.cpp),
// its health check (hearthchat_health.cpp), and how the `ollama` package is
// loaded and its clients are made (hearthchat_package.cpp).
#pragma once
#include <pybind11/pybind11.h>

#include <memory>
#include <vector>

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

// The secrets of the client: its address's user-info, the key that the
// package sends from OLLAMA_API_KEY, as its client holds it (and as the
// environment now has it, should that client be another's), and the
// passwords of the proxies that its client was made with and of
// `more_proxies`.
std::shared_ptr<const llm::Secrets> secrets_of(py::handle self, const std::vector<py::object>& more_proxies = {});

// Ends the call before anything is sent when the client's key cannot be sent
// as a header's value (LLMUnavailableError naming OLLAMA_API_KEY, never the
// key).
void require_legal_key(py::handle self);

// The key that an OllamaClient sends from OLLAMA_API_KEY: its text without
// the white space around it, or None when it is unset or empty. Read when a
// client is made, as the package reads it.
py::object package_key();

// `make(*args, **options)`, a client of the `ollama` package that sends `key`
// (a str or None) as its bearer key when a header can carry it, and no key
// otherwise. The package reads OLLAMA_API_KEY itself only when `options`
// hold headers of the caller's own.
py::object make_package_client(py::handle make, const py::args& args, const py::dict& options, py::handle key);

// `import ollama`, which never fails for what the environment holds: see
// hearthchat_package.cpp.
py::module_ import_package();

void register_client(py::module_& m);
void register_health(py::handle client_class);

}  // namespace hearthchat
