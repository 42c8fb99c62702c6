// Solver container images, first half: the docker helpers, registry manifest
// reads (with one anonymous retry when the registry refuses a stale login),
// the architecture decisions, the layer plan, and reading a file out of an
// image.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crateworks.hpp"
#include "qv/args.hpp"
#include "qv/exit_barrier.hpp"
#include "qv/gil.hpp"
#include "qv/hint.hpp"
#include "qv/interp.hpp"
#include "qv/process.hpp"

namespace crateworks {
namespace {

using qv::Kind;

constexpr const char* kModule = "quenvar_platform.core.crateworks";

constexpr const char* kCredentialHint =
    "Docker's credential helper failed, so the pull never ran. This is not an image problem.\n"
    "   Try: docker logout <registry>, or clear ~/.docker/config.json and restart Docker Desktop.";

constexpr double kInspectTimeout = 10;     // seconds for `docker image inspect`
constexpr double kCleanupTimeout = 10;     // seconds for removing a container left behind
constexpr std::size_t kCatOutputCap = 16u << 20;  // a file read out of an image: 16 MiB at most
// Time limits beyond a century are taken as "practically none" (the clock
// arithmetic of the child runner must not overflow).
constexpr double kLongestTimeout = 100.0 * 365 * 24 * 3600;

// Module globals are read at call time, as a Python module reads its
// globals, so that a patched attribute is what runs.
py::object module_attr(const char* name) { return qv::module_attr(kModule, name); }

// A reference that docker would read as an option ("--privileged" for
// `docker run`), or an empty one, never reaches a command line.
bool usable_reference(const py::object& image) {
    return PyUnicode_GET_LENGTH(image.ptr()) > 0 && PyUnicode_READ_CHAR(image.ptr(), 0) != '-';
}

double seconds(const py::object& timeout) {
    double limit = PyLong_AsDouble(timeout.ptr());
    if (limit == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();  // beyond any double: practically none, or long passed
        limit = timeout < py::int_(0) ? 0.0 : kLongestTimeout;
    }
    // As subprocess does: a limit already passed (zero or negative) expires at once.
    return std::clamp(limit, 0.0, kLongestTimeout);
}

py::str utf8_replace(const std::string& bytes) {
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// Child output as subprocess's text mode with encoding="utf-8" and
// errors="replace" gives it: universal newlines included.
py::str utf8_text(const std::string& bytes) {
    return utf8_replace(bytes).attr("replace")("\r\n", "\n").attr("replace")("\r", "\n");
}

bool is_missing_program(const py::error_already_set& error) { return error.matches(PyExc_FileNotFoundError); }

py::str lower(py::handle text) { return text.attr("lower")(); }

bool contains_any(const py::str& haystack, const py::object& markers) {
    for (py::handle marker : markers)
        if (PySequence_Contains(haystack.ptr(), marker.ptr()) == 1) return true;
    return false;
}

// ---------------------------------------------------------------------------
// Escape codes and the credential-helper hint

bool is_param_char(Py_UCS4 c) { return (c >= '0' && c <= '9') || c == ';' || c == '?'; }
bool is_ascii_letter(Py_UCS4 c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Removes every "ESC [ <digits ; ?>* <letter>" sequence, scanning left to
// right, as `_ANSI.sub("", text)` does; works on code points so that any
// string (lone surrogates included) is handled.
py::str strip_ansi(qv::Hint<"str"> text) {
    qv::require(text, Kind::Str, "text");
    PyObject* s = text.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const char* data = static_cast<const char*>(PyUnicode_DATA(s));
    std::string kept;  // code units of the same kind, outside the sequences
    Py_ssize_t from = 0;
    for (Py_ssize_t i = 0; i + 1 < n; ++i) {
        if (PyUnicode_READ(kind, data, i) != 0x1b || PyUnicode_READ(kind, data, i + 1) != '[') continue;
        Py_ssize_t j = i + 2;
        while (j < n && is_param_char(PyUnicode_READ(kind, data, j))) ++j;
        if (j >= n || !is_ascii_letter(PyUnicode_READ(kind, data, j))) continue;
        kept.append(data + from * kind, static_cast<std::size_t>((i - from) * kind));
        from = j + 1;
        i = j;
    }
    if (from == 0) return py::reinterpret_borrow<py::str>(text);
    kept.append(data + from * kind, static_cast<std::size_t>((n - from) * kind));
    // FromKindAndData picks the narrowest form, as every str must have.
    PyObject* stripped = PyUnicode_FromKindAndData(kind, kept.data(), static_cast<Py_ssize_t>(kept.size() / kind));
    if (stripped == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(stripped);
}

qv::Hint<"str | None"> credential_helper_hint(qv::Hint<"str"> stderr_text) {
    qv::require(stderr_text, Kind::Str, "stderr");
    if (contains_any(lower(stderr_text), module_attr("_CREDENTIAL_ERROR_MARKERS"))) return py::str(kCredentialHint);
    return py::none();
}

// ---------------------------------------------------------------------------
// The anonymous docker configuration folder

constexpr const char* kAnonPrefix = "quenvar-anon-docker-";
constexpr const char* kAnonConfig = "config.json";
constexpr const char* kAnonContent = "{}";

std::mutex anon_mutex;  // only one folder is ever needed: its first creation is serialised

// The cached folder is reused only while it is still the one we made: a
// folder of ours (owner, mode 0700, not a link) holding nothing but the
// empty configuration. Anything else could hand docker a configuration
// someone else wrote.
bool still_ours(const py::object& cached) {
    py::object os = qv::import("os");
    py::object stat = qv::import("stat");
    try {
        py::object path = os.attr("fspath")(cached);
        if (!qv::is_exact(path, Kind::Str)) return false;
        py::object info = os.attr("lstat")(path);
        py::object mode = info.attr("st_mode");
        if (!qv::truthy(stat.attr("S_ISDIR")(mode))) return false;  // a link to a folder is a link
        if (py::hasattr(os, "geteuid")) {
            py::object owner = info.attr("st_uid");
            if (!owner.equal(os.attr("geteuid")())) return false;
            if (stat.attr("S_IMODE")(mode).cast<long>() != 0700) return false;
        }
        py::list entries = os.attr("listdir")(path);
        if (py::len(entries) != 1 || !py::object(entries[0]).equal(py::str(kAnonConfig))) return false;
        py::object config = os.attr("path").attr("join")(path, kAnonConfig);
        if (!qv::truthy(stat.attr("S_ISREG")(os.attr("lstat")(config).attr("st_mode")))) return false;
        return qv::read_file(config, "rb", nullptr, 3).equal(py::bytes(kAnonContent));
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_OSError) || e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return false;
        throw;
    }
}

// The folder is the process's own: it goes when the process that made it
// exits. A forked child inherits the exit handler but leaves the folder to
// its parent, which may still be using it.
void remove_at_exit(const py::object& folder) {
    py::object getpid = qv::import("os").attr("getpid");
    py::object maker = getpid();
    py::cpp_function remove([getpid, maker](py::object path) {
        if (!getpid().equal(maker)) return;
        qv::import("shutil").attr("rmtree")(path, py::arg("ignore_errors") = true);
    }, qv::exit_guard);
    qv::import("atexit").attr("register")(remove, folder);
}

py::object make_anonymous_config() {
    py::object os = qv::import("os");
    try {
        py::object folder = qv::import("tempfile").attr("mkdtemp")(py::arg("prefix") = kAnonPrefix);
        remove_at_exit(folder);
        py::object config = os.attr("path").attr("join")(folder, kAnonConfig);
        py::object file = qv::import("builtins").attr("open")(config, "x", py::arg("encoding") = "utf-8");
        try {
            file.attr("write")(kAnonContent);
        } catch (...) {
            file.attr("close")();
            throw;
        }
        file.attr("close")();
        return folder;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_OSError)) return py::none();
        throw;
    }
}

qv::Hint<"str | None"> anonymous_docker_config() {
    std::unique_lock<std::mutex> lock = [] {
        qv::ReleasedGil unlocked;  // never wait for the lock while holding the interpreter
        return std::unique_lock<std::mutex>(anon_mutex);
    }();
    py::module_ module = qv::import(kModule);
    py::object cached = module.attr("_ANON_CONFIG_DIR");
    if (qv::truthy(cached) && still_ours(cached)) return cached;
    py::object made = make_anonymous_config();
    if (!made.is_none()) module.attr("_ANON_CONFIG_DIR") = made;
    return made;
}

// ---------------------------------------------------------------------------
// Manifest reads

// The arguments as the caller gave them (os.fsdecode undoes qv::fs_encode).
py::list as_list(const std::vector<std::string>& argv) {
    py::object fsdecode = qv::import("os").attr("fsdecode");
    py::list list;
    for (const auto& arg : argv) list.append(fsdecode(py::bytes(arg)));
    return list;
}

py::object completed(const std::vector<std::string>& argv, const qv::ProcessResult& done) {
    return qv::import("subprocess").attr("CompletedProcess")(as_list(argv), done.returncode, utf8_text(done.out),
                                                                utf8_text(done.err));
}

qv::Hint<"subprocess.CompletedProcess[str]"> run_manifest_inspect(qv::Hint<"str"> image, qv::Hint<"Any"> verbose,
                                                                  qv::Hint<"int"> timeout) {
    qv::require(image, Kind::Str, "image");
    qv::require(timeout, Kind::Int, "timeout");
    if (!usable_reference(image))
        throw py::value_error("image reference must not be empty or start with '-': " + qv::repr(image));

    std::vector<std::string> argv{"docker", "manifest", "inspect"};
    if (qv::truthy(verbose)) argv.push_back("--verbose");
    argv.push_back(qv::fs_encode(image));
    const double limit = seconds(timeout);

    // The first run is not guarded: a missing docker and a time-out are the caller's to see.
    const qv::ProcessResult first = qv::run_process(argv, {.timeout = limit});
    py::object first_result = completed(argv, first);
    if (first.returncode == 0) return first_result;

    py::str said = lower(first_result.attr("stderr") + first_result.attr("stdout"));
    if (!contains_any(said, module_attr("_REJECTED_CREDENTIAL_MARKERS"))) return first_result;

    py::object anon = module_attr("_anonymous_docker_config")();
    if (anon.is_none()) return first_result;
    const std::string folder = qv::fs_encode(anon);

    try {
        const qv::ProcessResult retry = qv::run_process(argv, {.timeout = limit, .env = {{"DOCKER_CONFIG", folder}}});
        if (retry.returncode == 0) return completed(argv, retry);
    } catch (py::error_already_set& e) {
        if (!is_missing_program(e) && !qv::is_timeout(e)) throw;
    }
    return first_result;
}

// The registry's JSON, or nullopt when it cannot be had: docker missing or
// too slow, a failed read, output that is not JSON. `read` is the manifest
// reader as the caller wants it called.
template <class Read>
std::optional<py::object> read_manifest(Read read) {
    try {
        py::object done = read();
        py::object status = done.attr("returncode");
        if (!status.equal(py::int_(0))) return std::nullopt;
        return qv::import("json").attr("loads")(done.attr("stdout"));
    } catch (py::error_already_set& e) {
        // RecursionError: output nested deeper than the parser goes is no manifest either.
        if (is_missing_program(e) || qv::is_timeout(e) || e.matches(PyExc_ValueError) ||
            e.matches(PyExc_TypeError) || e.matches(PyExc_RecursionError))
            return std::nullopt;
        throw;
    }
}

py::list entries_of(const py::object& parsed) {
    if (PyList_Check(parsed.ptr())) return py::reinterpret_borrow<py::list>(parsed);
    py::list single;
    single.append(parsed);
    return single;
}

// Registry output is outside input: a member of the wrong shape counts as
// absent, so no manifest can stop the caller with an error.
std::optional<py::dict> object_member(py::handle holder, const char* name) {
    if (!PyDict_Check(holder.ptr())) return std::nullopt;
    PyObject* value = PyDict_GetItemString(holder.ptr(), name);
    if (value == nullptr || !PyDict_Check(value) || PyDict_Size(value) == 0) return std::nullopt;
    return py::reinterpret_borrow<py::dict>(value);
}

py::object member(const py::dict& holder, const char* name) {
    PyObject* value = PyDict_GetItemString(holder.ptr(), name);
    return value ? py::reinterpret_borrow<py::object>(value) : py::object(py::none());
}

bool is_linux(const py::dict& platform) {
    py::object os = member(platform, "os");
    return PyUnicode_Check(os.ptr()) && os.equal(py::str("linux"));
}

py::str architecture_text(const py::object& value) { return lower(py::str(value)); }

void add_linux_architecture(py::set& found, const std::optional<py::dict>& platform) {
    if (!platform || !is_linux(*platform)) return;
    py::object arch = member(*platform, "architecture");
    if (qv::truthy(arch)) found.add(architecture_text(arch));
}

// ---------------------------------------------------------------------------
// Architecture decisions

py::str host_machine_arch() {
    const std::string machine = lower(qv::import("platform").attr("machine")()).cast<std::string>();
    if (machine == "x86_64" || machine == "amd64") return py::str("amd64");
    if (machine == "aarch64" || machine == "arm64") return py::str("arm64");
    return py::str(machine);
}

qv::Hint<"str | None"> local_image_arch(qv::Hint<"str"> image) {
    qv::require(image, Kind::Str, "image");
    if (!usable_reference(image)) return py::none();
    qv::ProcessResult done;
    try {
        done = qv::run_process(
            {"docker", "image", "inspect", qv::fs_encode(image), "--format", "{{.Architecture}}"},
            {.timeout = kInspectTimeout});
    } catch (py::error_already_set& e) {
        if (is_missing_program(e) || qv::is_timeout(e)) return py::none();
        throw;
    }
    // Only the text decides: an image absent locally prints nothing.
    py::str arch = lower(utf8_replace(done.out).attr("strip")());
    if (py::len(arch) == 0) return py::none();
    return std::move(arch);
}

py::list platform_flags_for_local_image(qv::Hint<"str"> image) {
    qv::require(image, Kind::Str, "image");
    py::object arch = module_attr("local_image_arch")(image);
    py::list flags;
    if (arch.is_none() || arch.equal(module_attr("host_machine_arch")())) return flags;
    flags.append("--platform");
    flags.append(py::str("linux/") + arch);
    return flags;
}

py::set registry_linux_architectures(qv::Hint<"str"> image) {
    qv::require(image, Kind::Str, "image");
    py::set found;
    if (!usable_reference(image)) return found;
    std::optional<py::object> parsed = read_manifest([&] { return module_attr("run_manifest_inspect")(image); });
    if (!parsed) return found;

    for (py::handle entry : entries_of(*parsed)) {
        if (!PyDict_Check(entry.ptr())) continue;
        PyObject* manifests = PyDict_GetItemString(entry.ptr(), "manifests");
        if (manifests != nullptr && PyList_Check(manifests)) {
            // An image index: one record per platform build.
            for (py::handle item : py::reinterpret_borrow<py::list>(manifests)) {
                if (!PyDict_Check(item.ptr())) continue;
                PyObject* platform = PyDict_GetItemString(item.ptr(), "platform");
                if (platform == nullptr || !PyDict_Check(platform)) continue;
                add_linux_architecture(found, py::reinterpret_borrow<py::dict>(platform));
            }
            continue;
        }
        std::optional<py::dict> platform = object_member(entry, "platform");
        if (!platform) {
            std::optional<py::dict> descriptor = object_member(entry, "Descriptor");
            if (descriptor) platform = object_member(*descriptor, "platform");
        }
        add_linux_architecture(found, platform);
    }
    return found;
}

py::tuple resolve_pull(qv::Hint<"str"> image) {
    qv::require(image, Kind::Str, "image");
    py::object arches = module_attr("registry_linux_architectures")(image);
    if (!qv::truthy(arches)) return py::make_tuple(py::list(), py::none());
    py::object host = module_attr("host_machine_arch")();
    if (PySequence_Contains(arches.ptr(), host.ptr()) == 1) return py::make_tuple(py::list(), py::none());
    py::object ships = py::str(", ").attr("join")(qv::import("builtins").attr("sorted")(arches));
    py::str refusal = py::str("{} has no {} build. The registry ships: {}. Quenvar does not run a foreign "
                              "architecture, so the pull is refused.")
                          .format(image, host, ships);
    return py::make_tuple(py::list(), refusal);
}

// ---------------------------------------------------------------------------
// Layer plan

// The platform of a verbose manifest entry: its Descriptor's first, then its own.
std::optional<py::dict> entry_platform(py::handle entry) {
    if (std::optional<py::dict> descriptor = object_member(entry, "Descriptor"))
        if (std::optional<py::dict> platform = object_member(*descriptor, "platform")) return platform;
    return object_member(entry, "platform");
}

bool platform_matches(py::handle entry, const py::str& wanted) {
    std::optional<py::dict> platform = entry_platform(entry);
    if (!platform) return false;  // an empty platform names no "os"
    PyObject* arch = PyDict_GetItemString(platform->ptr(), "architecture");
    py::str text = arch ? architecture_text(py::reinterpret_borrow<py::object>(arch)) : py::str("");
    return text.equal(wanted) && is_linux(*platform);
}

std::optional<py::list> layers_of(py::handle entry) {
    std::optional<py::dict> manifest = object_member(entry, "OCIManifest");
    if (!manifest) return std::nullopt;
    PyObject* layers = PyDict_GetItemString(manifest->ptr(), "layers");
    if (layers == nullptr || !PyList_Check(layers) || PyList_GET_SIZE(layers) == 0) return std::nullopt;
    return py::reinterpret_borrow<py::list>(layers);
}

qv::Hint<"tuple[int, int, frozenset[str]] | None"> image_layer_plan(qv::Hint<"str"> image,
                                                                    qv::Hint<"str | None"> arch) {
    qv::require(image, Kind::Str, "image");
    qv::require_or_none(arch, Kind::Str, "arch");
    if (!usable_reference(image)) return py::none();
    py::str wanted = lower(qv::truthy(arch) ? arch : module_attr("host_machine_arch")());

    std::optional<py::object> parsed =
        read_manifest([&] { return module_attr("run_manifest_inspect")(image, py::arg("verbose") = true); });
    if (!parsed) return py::none();
    py::list entries = entries_of(*parsed);

    std::optional<py::object> chosen;
    for (py::handle entry : entries) {
        if (PyDict_Check(entry.ptr()) && platform_matches(entry, wanted)) {
            chosen = py::reinterpret_borrow<py::object>(entry);
            break;
        }
    }
    // No build for the wanted architecture: the first entry still tells how
    // big the image is, when it carries layers at all.
    if (!chosen && py::len(entries) > 0 && layers_of(entries[0])) chosen = entries[0];
    if (!chosen) return py::none();

    py::list layers;
    if (std::optional<py::list> listed = layers_of(*chosen))
        for (py::handle layer : *listed)
            if (PyDict_Check(layer.ptr())) layers.append(layer);
    if (py::len(layers) == 0) return py::none();

    py::object builtins = qv::import("builtins");
    py::set ids;
    py::object total = py::int_(0);
    for (py::handle layer : layers) {
        py::dict fields = py::reinterpret_borrow<py::dict>(layer);
        py::object digest = member(fields, "digest");
        if (qv::truthy(digest)) {
            py::object hex = py::str(digest).attr("split")(":", 1)[py::int_(-1)];
            ids.add(hex[py::slice(0, 12, 1)]);
        }
        py::object size = member(fields, "size");
        if (!qv::truthy(size)) continue;
        try {
            total = total + builtins.attr("int")(size);
        } catch (py::error_already_set& e) {
            // A size that is no number leaves no true total: better no plan
            // (the pull then counts as it goes) than a wrong denominator.
            if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError) || e.matches(PyExc_OverflowError))
                return py::none();
            throw;
        }
    }
    // A total beyond what a float holds is no denominator either.
    if (PyLong_AsDouble(total.ptr()) == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    return py::make_tuple(py::len(layers), total, py::frozenset(ids));
}

// ---------------------------------------------------------------------------
// Reading a file out of an image

std::string container_name() {
    return "quenvar-cat-" + qv::import("secrets").attr("token_hex")(8).cast<std::string>();
}

// `docker run` is only the client of the container: killing it leaves the
// container running, so a run we gave up on is removed by name.
void remove_container(const std::string& name) {
    try {
        qv::run_process({"docker", "rm", "-f", name}, {.timeout = kCleanupTimeout});
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError) && !qv::is_timeout(e)) throw;
    }
}

qv::Hint<"str | None"> docker_cat(qv::Hint<"str"> image, qv::Hint<"str"> path, qv::Hint<"int"> timeout) {
    qv::require(image, Kind::Str, "image");
    qv::require(path, Kind::Str, "path");
    qv::require(timeout, Kind::Int, "timeout");
    if (!usable_reference(image)) return py::none();

    const std::string name = container_name();
    qv::ProcessResult done;
    try {
        py::object flags = module_attr("platform_flags_for_local_image")(image);
        std::vector<std::string> argv{"docker", "run", "--rm"};
        for (py::handle flag : flags) argv.push_back(qv::fs_encode(py::str(flag)));
        for (const char* arg : {"--name", name.c_str(), "--entrypoint", "cat"}) argv.push_back(arg);
        argv.push_back(qv::fs_encode(image));
        argv.push_back(qv::fs_encode(path));
        done = qv::run_process(argv, {.timeout = seconds(timeout), .max_output = kCatOutputCap});
    } catch (py::error_already_set& e) {
        if (is_missing_program(e)) return py::none();
        if (qv::is_timeout(e)) {
            remove_container(name);
            return py::none();
        }
        if (e.matches(PyExc_KeyboardInterrupt)) remove_container(name);
        throw;
    }
    if (done.output_capped) {
        remove_container(name);
        return py::none();
    }
    if (done.returncode != 0) return py::none();
    return utf8_replace(done.out);
}

}  // namespace

void register_registry(py::module_& m) {
    m.attr("_ANSI") = qv::import("re").attr("compile")(R"(\x1b\[[0-9;?]*[A-Za-z])");
    m.attr("_CREDENTIAL_ERROR_MARKERS") = py::make_tuple("error getting credentials", "credential helper", "credentials");
    m.attr("_REJECTED_CREDENTIAL_MARKERS") =
        py::make_tuple("denied", "unauthorized", "insufficient_scope", "authentication required");
    m.attr("_ANON_CONFIG_DIR") = py::none();

    m.def("_strip_ansi", &strip_ansi, py::arg("text"), "The text without terminal control sequences.", qv::exit_guard);
    m.def("credential_helper_hint", &credential_helper_hint, py::arg("stderr"),
          "The fix to show when docker's credential helper failed, or None.", qv::exit_guard);
    m.def("_anonymous_docker_config", &anonymous_docker_config,
          "A docker configuration folder without credentials (made once per process), or None.", qv::exit_guard);
    m.def("run_manifest_inspect", &run_manifest_inspect, py::arg("image"), py::kw_only(),
          py::arg("verbose") = false, py::arg("timeout") = 30,
          "`docker manifest inspect`, read once more anonymously when the registry refused the stored login.",
          qv::exit_guard);

    m.def("host_machine_arch", &host_machine_arch, "The host's processor architecture in docker's names.",
          qv::exit_guard);
    m.def("local_image_arch", &local_image_arch, py::arg("image"),
          "The architecture of a local image, or None when it is not there.", qv::exit_guard);
    m.def("platform_flags_for_local_image", &platform_flags_for_local_image, py::arg("image"),
          "The --platform flags that run a local image built for another architecture.", qv::exit_guard);
    m.def("registry_linux_architectures", &registry_linux_architectures, py::arg("image"),
          "The Linux architectures the registry ships for an image; empty when unknown.", qv::exit_guard);
    m.def("resolve_pull", &resolve_pull, py::arg("image"),
          "The pull decision: (flags, refusal text or None).", qv::exit_guard);
    m.def("image_layer_plan", &image_layer_plan, py::arg("image"), py::arg("arch") = py::none(),
          "(layer count, total bytes, short layer ids) of the build a pull downloads, or None.", qv::exit_guard);
    m.def("docker_cat", &docker_cat, py::arg("image"), py::arg("path"), py::arg("timeout") = 15,
          "A text file read out of an image, or None when it cannot be read.", qv::exit_guard);
}

}  // namespace crateworks
