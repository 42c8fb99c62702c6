// Solver registration certificates: an HMAC-SHA256 over a small JSON payload,
// keyed with a per-user secret that lives in QUENVAR_HOME. It tells a solver
// registered through the platform from one written into the registry by hand
// on the same host; it is no defence against someone who can read the key.
#include <pybind11/pybind11.h>

#include <string>

#include "qv/args.hpp"
#include "qv/exclusive_file.hpp"
#include "qv/exit_barrier.hpp"
#include "qv/from_import.hpp"
#include "qv/hint.hpp"
#include "qv/interp.hpp"

namespace py = pybind11;
using qv::Kind;

namespace {

constexpr const char* kModule = "quenvar_platform.core.certseal";
constexpr const char* kScheme = "hmac-sha256";
constexpr const char* kVerified = "verified";
constexpr const char* kUnverified = "unverified";
constexpr const char* kMissing = "missing";

py::object own(const char* name) { return qv::module_attr(kModule, name); }

// True for ordinary failures; interruptions (KeyboardInterrupt, SystemExit)
// are never turned into a status word.
bool is_ordinary(const py::error_already_set& error) { return error.matches(PyExc_Exception); }

[[noreturn]] void refuse_empty_key(const py::object& path) {
    const std::string where = qv::str(path);
    throw std::runtime_error(
        "signing key file " + where + " is empty and cannot sign solver certificates\n"
        "  delete it and a new key is made at the next signature: rm " + where + "\n"
        "  then register the solvers again with `quenvar solver add` so their certificates use the new key");
}

py::bytes read_key(const py::object& path) {
    py::bytes key = qv::read_file(path, "rb");
    // Anyone can compute an HMAC under the empty key, so such a file is no key at all.
    if (py::len(key) == 0) refuse_empty_key(path);
    return key;
}

py::bytes load_or_create_secret() {
    py::object path = own("_SIGNING_SECRET_PATH");
    py::object os = qv::import("os");
    if (py::bool_(os.attr("path").attr("isfile")(path))) return read_key(path);
    py::bytes key = os.attr("urandom")(own("_SIGNING_SECRET_LENGTH"));
    py::object target = qv::import("pathlib").attr("Path")(path);
    target.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    // Never over another key: two first signers at once would otherwise each
    // sign with their own key while only one of them stays on disk. The one
    // published first is the key; the other signer reads it back.
    if (qv::write_file_exclusive(qv::fs_encode(target), key.cast<std::string>(), 0600)) return key;
    return read_key(path);
}

py::str hmac_hex(const py::bytes& key, const py::object& message) {
    return qv::import("hmac").attr("new")(key, message, "sha256").attr("hexdigest")();
}

// Sorted keys, no whitespace, non-ASCII escaped: the same text for the same
// registration on every host. Deliberately the plain JSON form, not the
// canonical one of run fingerprints (floats keep every digit here).
py::str payload_text(const py::dict& payload) {
    return qv::import("json").attr("dumps")(payload, py::arg("sort_keys") = true,
                                            py::arg("separators") = py::make_tuple(",", ":"),
                                            py::arg("ensure_ascii") = true);
}

py::dict sign_solver_cert(qv::Hint<"str"> alias, qv::Hint<"str"> image, qv::Hint<"str"> image_digest,
                          qv::Hint<"dict[str, Any] | None"> scope) {
    qv::require(alias, Kind::Str, "alias");
    qv::require(image, Kind::Str, "image");
    qv::require(image_digest, Kind::Str, "image_digest");
    qv::require_or_none(scope, Kind::Dict, "scope");

    py::dict payload;
    payload["alias"] = alias;
    payload["image"] = image;
    payload["image_digest"] = image_digest;
    payload["registered_at"] = py::int_(qv::import("time").attr("time")());
    payload["scope"] = (!scope.is_none() && py::len(scope) > 0) ? py::object(scope) : py::dict();
    py::str text = payload_text(payload);  // a scope without a JSON form fails here, before the key is touched

    py::bytes key = own("_load_or_create_secret")();
    py::dict cert;
    cert["payload"] = text;
    cert["signature"] = hmac_hex(key, text.attr("encode")("utf-8"));
    cert["scheme"] = kScheme;
    return cert;
}

qv::Hint<"Literal['verified', 'unverified', 'missing']"> verify_solver_cert(qv::Hint<"dict[str, Any]"> record) {
    qv::require(record, Kind::Dict, "record");
    py::dict fields = py::reinterpret_borrow<py::dict>(record);

    py::object cert = fields.attr("get")("cert");
    py::object mapping_type = qv::import("collections.abc").attr("Mapping");
    if (!py::isinstance(cert, mapping_type) || !py::bool_(cert)) return py::str(kMissing);

    py::object payload = cert.attr("get")("payload", "");
    py::object signature = cert.attr("get")("signature", "");
    py::object scheme = cert.attr("get")("scheme", "");
    if (scheme.not_equal(py::str(kScheme)) || !py::bool_(payload) || !py::bool_(signature))
        return py::str(kUnverified);

    py::object expected;
    try {
        py::bytes key = own("_load_or_create_secret")();
        expected = hmac_hex(key, payload.attr("encode")("utf-8"));
    } catch (py::error_already_set& e) {
        if (is_ordinary(e)) return py::str(kUnverified);
        throw;
    }

    // The constant-time comparison takes ASCII text only; anything else
    // cannot be a signature of ours. Asked of the text itself: a str
    // subclass's own isascii() may say anything.
    if (!PyUnicode_Check(signature.ptr()) || !PyUnicode_IS_ASCII(signature.ptr())) return py::str(kUnverified);
    if (!py::bool_(qv::import("hmac").attr("compare_digest")(expected, signature))) return py::str(kUnverified);

    py::object decoded;
    try {
        decoded = qv::import("json").attr("loads")(payload);
    } catch (py::error_already_set& e) {
        if (is_ordinary(e)) return py::str(kUnverified);
        throw;
    }
    if (!PyDict_Check(decoded.ptr())) return py::str(kUnverified);

    py::object signed_alias = decoded.attr("get")("alias");
    py::object record_alias = fields.attr("get")("alias");
    if (signed_alias.not_equal(record_alias)) return py::str(kUnverified);
    return py::str(kVerified);
}

}  // namespace

PYBIND11_MODULE(certseal, m) {
    qv::install_exit_barrier();
    m.doc() = "Solver registration certificates signed with the local key.";

    // Fixed once: moving the home directory later does not move the key.
    py::object home = qv::from_import("quenvar_platform.core.paths", "QUENVAR_HOME");
    m.attr("_SIGNING_SECRET_PATH") = home / py::str(".signing-secret");
    m.attr("_SIGNING_SECRET_LENGTH") = 32;

    m.def("_load_or_create_secret", &load_or_create_secret,
          "The signing key's bytes, made and stored (mode 0600) on first use.", qv::exit_guard);
    m.def("sign_solver_cert", &sign_solver_cert, py::arg("alias"), py::arg("image"), py::arg("image_digest"),
          py::arg("scope") = py::none(), "A certificate for a solver registration: payload, signature, scheme.",
          qv::exit_guard);
    m.def("verify_solver_cert", &verify_solver_cert, py::arg("record"),
          "'verified', 'unverified' or 'missing' for a solver registration record.", qv::exit_guard);
}
