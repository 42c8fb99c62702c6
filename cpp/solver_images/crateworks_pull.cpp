// The image pull: one `docker pull` attempt read on a thread of its own while
// the calling thread watches for silence, and the pull around it that
// refuses foreign architectures, reads the layer plan and retries a refused
// login anonymously.
//
// The pull is bounded by silence, not by time: a multi-gigabyte image on a
// slow link may take hours and that is fine, but a pull that prints nothing
// for `timeout` seconds is killed. Docker draws byte counts only for a
// terminal, so on POSIX the child writes to a pseudo-terminal.
#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#endif
#include "crateworks.hpp"
#include "crateworks_pull.hpp"
#include "qv/args.hpp"
#include "qv/exit_barrier.hpp"
#include "qv/gil.hpp"
#include "qv/hint.hpp"
#include "qv/interp.hpp"
#include "qv/items.hpp"
#include "qv/process.hpp"
#include "qv/pyclass.hpp"

namespace crateworks {

namespace {

using qv::Kind;

constexpr std::size_t kTailLines = 40;     // kept for the failure detail
constexpr std::size_t kDetailLines = 5;    // of them shown
constexpr Py_ssize_t kDetailChars = 300;
constexpr unsigned kReadSize = 4096;
constexpr double kWatchSlice = 1.0;        // seconds between stall checks
constexpr double kReaderGrace = 5.0;       // seconds the reader gets after a kill
constexpr double kReapWait = 1.0;          // seconds to collect a killed child
constexpr int kPollMillis = 200;           // how soon an abandoned reader notices

py::object module_fn(const char* name) { return qv::module_attr(kModule, name); }

// `_strip_ansi` as the module defined it, to tell a replaced one apart.
py::handle& native_strip_ansi() {
    static py::handle original;  // held for the life of the process, as the module's own functions are
    return original;
}

py::object pull_result(bool ok, py::object detail) { return module_fn("PullResult")(py::bool_(ok), detail); }

double monotonic_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

py::str decode_replacing(const char* data, std::size_t size) {
    PyObject* text = PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), "replace");
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// Everything one attempt shares with its reader thread. Both hold it, so it
// stays valid for a reader that outlives a stalled attempt. It holds
// interpreter objects and is only ever released with the GIL held.
struct Attempt {
    py::object proc;
    py::object progress_object;         // the _LayerProgress of this attempt
    LayerProgress* progress = nullptr;  // the same, when it is our own class (not replaced)
    py::object strip_ansi;              // the module's `_strip_ansi` when replaced, else None
    py::object on_progress;
    py::object on_layers;
    bool echo = false;
    bool pty = false;
    py::object master;  // pseudo-terminal mode: the reading end (an int)
    int fd = -1;        // what the reader reads: the terminal's reading end or the pipe

    // The reader's clock of the last output, read by the watchdog.
    std::atomic<double> last_output{0.0};
    // Set when the attempt has given up on the reader (stall, interrupt):
    // it stops at its next wait instead of reading on.
    std::atomic<bool> abandoned{false};
    // The reader saw the end of the output (not an abandonment or an error).
    std::atomic<bool> reached_end{false};
    std::atomic<bool> output_closed{false};

    // Reader-only while it runs; the calling thread reads it after.
    std::deque<std::string> tail;
    bool quiet = false;  // a callback or the echo raised: only collect from now on

    // Closes the descriptor the reader reads, once. Called by the reader when
    // it stops, or by the calling thread when no reader runs, so a number is
    // never closed under a reader that might still read it. GIL held.
    void close_output() {
        if (output_closed.exchange(true)) return;
        if (pty) qv::import("os").attr("close")(master);
        else proc.attr("stdout").attr("close")();
    }
};

// Calls `fn` from a thread of the pull that may be a daemon: the reader, or
// a caller's background thread. What it calls may let go of the GIL (a
// display that writes, a wait) and so be ended there by a finalizing
// interpreter: the forced unwind is stopped here, before any destructor of
// ours runs.
py::object call_or_park(py::handle fn, std::initializer_list<py::handle> args, py::handle kwnames = {}) {
    std::vector<PyObject*> argv;
    for (py::handle arg : args) argv.push_back(arg.ptr());
    const std::size_t positional = argv.size() - (kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames.ptr())) : 0);
    PyObject* result =
        qv::park_if_ended([&] { return PyObject_Vectorcall(fn.ptr(), argv.data(), positional, kwnames.ptr()); });
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// A callback's exception goes where an uncaught exception of the thread goes,
// once; the pull itself carries on.
void report_from_reader(py::error_already_set& error) {
    try {
        py::object threading = qv::import("threading");
        py::object trace = error.trace() ? py::object(error.trace()) : py::object(py::none());
        py::object args = threading.attr("ExceptHookArgs")(
            py::make_tuple(error.type(), error.value(), trace, threading.attr("current_thread")()));
        call_or_park(threading.attr("excepthook"), {args});
    } catch (py::error_already_set& hook_error) {
        hook_error.discard_as_unraisable("the exception hook of a pull's reader thread");
    }
}

void emit(Attempt& a, const py::str& piece) {
    py::str line = a.strip_ansi.is_none() ? clean_piece(piece) : py::str(a.strip_ansi(piece).attr("strip")());
    if (PyUnicode_GET_LENGTH(line.ptr()) == 0) return;
    if (a.echo && !a.quiet) {
        try {
            call_or_park(qv::import("builtins").attr("print"), {line, Py_True}, py::make_tuple("flush"));
        } catch (py::error_already_set& error) {
            report_from_reader(error);
            a.quiet = true;
        }
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(line.ptr(), &size);
    if (!utf8) throw py::error_already_set();
    a.tail.emplace_back(utf8, static_cast<std::size_t>(size));
    if (a.tail.size() > kTailLines) a.tail.pop_front();

    if (a.quiet || (a.on_progress.is_none() && a.on_layers.is_none())) return;
    try {
        py::object pct = a.progress ? a.progress->feed(line) : py::object(a.progress_object.attr("feed")(line));
        if (!a.on_layers.is_none()) {
            py::tuple readout = a.progress ? a.progress->layers() : py::tuple(a.progress_object.attr("layers")());
            call_or_park(a.on_layers, {readout[0], readout[1]});
        }
        if (!a.on_progress.is_none() && !pct.is_none()) call_or_park(a.on_progress, {pct});
    } catch (py::error_already_set& error) {
        // Stopping here would leave the child blocked on a full terminal
        // buffer; the output is drained to its end without callbacks.
        report_from_reader(error);
        a.quiet = true;
    }
}

// Blocks (GIL released by the caller) until there is output or the attempt
// gave up on the reader. Returns what read() returned; 0 at the end or when
// abandoned.
long read_some(Attempt& a, char* buffer) {
    for (;;) {
        if (a.abandoned.load()) return 0;
#ifdef _WIN32
        return _read(a.fd, buffer, kReadSize);
#else
        pollfd ready{a.fd, POLLIN, 0};
        int n = poll(&ready, 1, kPollMillis);
        if (n < 0 && errno != EINTR) return -1;
        if (n <= 0) continue;
        ssize_t got = read(a.fd, buffer, kReadSize);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return static_cast<long>(got);
#endif
    }
}

// Pseudo-terminal mode splits at every carriage return and every line feed
// (Docker redraws its bars with carriage returns) and decodes each read on its
// own; whatever follows the last break when the terminal closes is dropped.
void split_terminal_text(Attempt& a, py::str& pending, const py::str& chunk) {
    pending = py::reinterpret_steal<py::str>(PyUnicode_Concat(pending.ptr(), chunk.ptr()));
    if (!pending) throw py::error_already_set();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(pending.ptr());
    const int kind = PyUnicode_KIND(pending.ptr());
    const void* data = PyUnicode_DATA(pending.ptr());
    Py_ssize_t start = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c != '\r' && c != '\n') continue;
        emit(a, py::reinterpret_steal<py::str>(PyUnicode_Substring(pending.ptr(), start, i)));
        start = i + 1;
    }
    if (start > 0) pending = py::reinterpret_steal<py::str>(PyUnicode_Substring(pending.ptr(), start, n));
}

// Pipe mode reads whole lines (a line ends after a line feed; the last one may
// not) and decodes each line as a whole.
void emit_pipe_line(Attempt& a, const std::string& bytes, std::size_t begin, std::size_t end) {
    while (end > begin && (bytes[end - 1] == '\r' || bytes[end - 1] == '\n')) --end;
    emit(a, decode_replacing(bytes.data() + begin, end - begin));
}

// The reader thread's body. It holds the GIL only while it handles what it
// read, never across a read.
void run_reader(const std::shared_ptr<Attempt>& attempt) {
    Attempt& a = *attempt;
    char buffer[kReadSize];
    py::str pending("");     // terminal text after the last break
    std::string line_bytes;  // pipe bytes after the last line feed
    try {
        // Ended inside a callback, the thread parks: the GIL is not ours then.
        qv::park_if_ended([&] {
            for (;;) {
                long got = 0;
                {
                    qv::ReleasedGil unlocked;
                    got = read_some(a, buffer);
                }
                // A failed read ends the reader too: reading the terminal after
                // the child's side has closed fails that way.
                if (got <= 0) break;
                a.last_output.store(monotonic_now());
                if (a.pty) {
                    split_terminal_text(a, pending, decode_replacing(buffer, static_cast<std::size_t>(got)));
                } else {
                    line_bytes.append(buffer, static_cast<std::size_t>(got));
                    std::size_t begin = 0;
                    for (std::size_t nl; (nl = line_bytes.find('\n', begin)) != std::string::npos; begin = nl + 1)
                        emit_pipe_line(a, line_bytes, begin, nl + 1);
                    line_bytes.erase(0, begin);
                }
            }
            if (!a.abandoned.load()) {
                if (!a.pty && !line_bytes.empty()) emit_pipe_line(a, line_bytes, 0, line_bytes.size());
                a.reached_end.store(true);
            }
        });
    } catch (...) {
        a.close_output();
        throw;
    }
    a.close_output();
}

// --- the calling thread's side --------------------------------------------------

void kill_child(Attempt& a) {
    // Popen.kill() skips a child that it has already seen end, so a reused
    // process id is never hit.
    a.proc.attr("kill")();
}

// Collects a killed child's exit status so that no zombie is left; one that
// does not go within the bound is left to the interpreter's own reaping.
void reap_killed_child(Attempt& a) {
    try {
        call_or_park(a.proc.attr("wait"), {py::float_(kReapWait)});
    } catch (py::error_already_set& error) {
        if (!qv::is_timeout(error)) throw;
    }
}

void let_go_of_reader(Attempt& a, const py::object& reader) {
    a.abandoned.store(true);
    if (!reader.attr("is_alive")().cast<bool>()) a.close_output();
}

// An interrupt or any other error while the caller waits: the child goes at
// once and the error continues on its way.
void abort_attempt(Attempt& a, const py::object& reader) {
    try {
        kill_child(a);
        let_go_of_reader(a, reader);
        reap_killed_child(a);
    } catch (py::error_already_set& cleanup_error) {
        cleanup_error.discard_as_unraisable("stopping an interrupted image pull");
    }
}

double seconds_of(const py::object& timeout) {
    const double limit = PyLong_AsDouble(timeout.ptr());
    if (limit == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();  // beyond any double: never reached
        return Py_HUGE_VAL;
    }
    return limit;
}

py::object failure_detail(const Attempt& a) {
    py::list lines;
    const std::size_t first = a.tail.size() > kDetailLines ? a.tail.size() - kDetailLines : 0;
    for (std::size_t i = first; i < a.tail.size(); ++i) lines.append(decode_replacing(a.tail[i].data(), a.tail[i].size()));
    py::object detail = py::str("\n").attr("join")(lines).attr("strip")();
    const Py_ssize_t length = PyUnicode_GET_LENGTH(detail.ptr());
    if (length > kDetailChars)
        detail = py::reinterpret_steal<py::object>(PyUnicode_Substring(detail.ptr(), length - kDetailChars, length));
    py::object hint = module_fn("credential_helper_hint")(detail);
    if (!hint.is_none()) detail = hint + py::str("\n") + detail;
    return detail;
}

// Starts the child writing to a new pseudo-terminal or pipe; false when
// there is no such program (and nothing is left open then).
bool start_child(Attempt& a, const py::object& argv, const py::object& env) {
    py::object os = qv::import("os");
    py::object subprocess = qv::import("subprocess");
    if (a.pty) {
        py::tuple ends = os.attr("openpty")();
        py::object slave = ends[1];
        a.master = ends[0];
        try {
            a.proc = subprocess.attr("Popen")(argv, py::arg("stdin") = subprocess.attr("DEVNULL"),
                                              py::arg("stdout") = slave, py::arg("stderr") = slave,
                                              py::arg("env") = env);
        } catch (py::error_already_set& error) {
            a.output_closed.store(true);
            os.attr("close")(a.master);
            os.attr("close")(slave);
            if (error.matches(PyExc_FileNotFoundError)) return false;
            throw;
        }
        // The child holds its own copy; ours would keep the terminal open
        // after the child ends.
        os.attr("close")(slave);
        a.fd = a.master.cast<int>();
    } else {
        try {
            a.proc = subprocess.attr("Popen")(argv, py::arg("bufsize") = 0,
                                              py::arg("stdin") = subprocess.attr("DEVNULL"),
                                              py::arg("stdout") = subprocess.attr("PIPE"),
                                              py::arg("stderr") = subprocess.attr("STDOUT"), py::arg("env") = env);
        } catch (py::error_already_set& error) {
            if (error.matches(PyExc_FileNotFoundError)) return false;
            throw;
        }
        a.fd = a.proc.attr("stdout").attr("fileno")().cast<int>();
    }
    return true;
}

qv::Hint<"PullResult"> pull_once(qv::Hint<"list[str]"> argv, qv::Hint<"int"> timeout,
                                 qv::Hint<"Callable[[float], object] | None"> on_progress, qv::Hint<"Any"> echo,
                                 qv::Hint<"Callable[[int, int | None], object] | None"> on_layers,
                                 qv::Hint<"tuple[int, int, frozenset[str]] | tuple[()] | None"> plan,
                                 qv::Hint<"dict[str, str] | None"> env) {
    qv::require(argv, Kind::List, "argv");
    qv::require(timeout, Kind::Int, "timeout");
    qv::require_or_none(plan, Kind::Tuple, "plan");
    qv::require_or_none(env, Kind::Dict, "env");

    auto attempt = std::make_shared<Attempt>();
    Attempt& a = *attempt;
    // The module's own progress model and escape stripping, looked up now as
    // any module global would be; the native ones are then used directly.
    py::object progress_class = module_fn("_LayerProgress");
    if (!plan.is_none() && py::len(plan) > 0) {
        py::tuple items = plan;
        if (items.size() != 3)
            throw py::type_error("plan must be a (layer count, total bytes, layer ids) tuple or None");
        a.progress_object = progress_class(py::arg("layer_count") = items[0], py::arg("total_bytes") = items[1],
                                           py::arg("layer_ids") = items[2]);
    } else {
        a.progress_object = progress_class();
    }
    if (Py_IS_TYPE(a.progress_object.ptr(), reinterpret_cast<PyTypeObject*>(py::type::of<LayerProgress>().ptr())))
        a.progress = a.progress_object.cast<LayerProgress*>();
    py::object strip_ansi = module_fn("_strip_ansi");
    a.strip_ansi = strip_ansi.is(native_strip_ansi()) ? py::object(py::none()) : strip_ansi;
    a.on_progress = on_progress;
    a.on_layers = on_layers;
    a.echo = py::bool_(echo);
    a.pty = py::bool_(module_fn("_HAVE_PTY"));

    if (!start_child(a, argv, env)) return pull_result(false, py::str("Docker not found"));

    py::object threading = qv::import("threading");
    py::object reader;
    a.last_output.store(monotonic_now());
    try {
        reader = threading.attr("Thread")(py::arg("target") = py::cpp_function([attempt] { run_reader(attempt); },
        qv::exit_guard),
                                          py::arg("name") = "quenvar-pull-reader", py::arg("daemon") = true);
        call_or_park(reader.attr("start"), {});
    } catch (py::error_already_set&) {
        // An interrupt may come after the thread started: then the reader
        // closes the output itself, as after a stall.
        try {
            kill_child(a);
            if (reader) let_go_of_reader(a, reader);
            else a.close_output();
            reap_killed_child(a);
        } catch (py::error_already_set& cleanup_error) {
            cleanup_error.discard_as_unraisable("stopping an image pull whose reader did not start");
        }
        throw;
    }

    const double limit = seconds_of(timeout);
    py::object rc;
    try {
        while (reader.attr("is_alive")().cast<bool>()) {
            call_or_park(reader.attr("join"), {py::float_(kWatchSlice)});
            if (monotonic_now() - a.last_output.load() > limit) {
                kill_child(a);
                call_or_park(reader.attr("join"), {py::float_(kReaderGrace)});
                let_go_of_reader(a, reader);
                reap_killed_child(a);
                return pull_result(false, py::str("pull stalled (no output for {}s)").format(timeout));
            }
        }
        // A reader that stopped short leaves output nobody reads; the child
        // could block on it forever.
        if (!a.reached_end.load()) kill_child(a);
        rc = call_or_park(a.proc.attr("wait"), {});
    } catch (py::error_already_set&) {
        abort_attempt(a, reader);
        throw;
    }
    a.close_output();
    if (rc.cast<long long>() == 0) return pull_result(true, py::str(""));
    return pull_result(false, failure_detail(a));
}

py::object as_timeout(py::object timeout) {
    if (qv::is_exact(timeout, Kind::Int)) return timeout;
    if (py::isinstance(timeout, qv::import("numbers").attr("Number"))) {
        PyObject* whole = PyNumber_Long(timeout.ptr());  // int(timeout): a bool becomes a plain int too
        if (!whole) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(whole);
    }
    throw py::type_error("timeout must be int or float, not " + qv::type_name(timeout));
}

// An image reference reaches docker as an argument: an empty one or one that
// starts with "-" would be taken for something else.
py::object refuse_reference(const py::str& image) {
    if (py::len(image) == 0) return py::str("no image given: the image reference is empty");
    if (image.attr("startswith")("-").cast<bool>())
        return py::str("invalid image reference {!r}: it starts with \"-\", which docker would read as an option")
            .format(image);
    return py::none();
}

bool names_refused_login(const py::object& detail) {
    py::object text = py::bool_(detail) ? detail : py::object(py::str(""));
    py::object lowered = text.attr("lower")();
    for (py::handle marker : module_fn("_REJECTED_CREDENTIAL_MARKERS")) {
        if (PySequence_Contains(lowered.ptr(), marker.ptr()) == 1) return true;
    }
    return false;
}

qv::Hint<"PullResult"> pull_image(qv::Hint<"str"> image, qv::Hint<"float"> timeout,
                                  qv::Hint<"Callable[[float], object] | None"> on_progress,
                                  qv::Hint<"Callable[[int, int | None], object] | None"> on_layers,
                                  qv::Hint<"Any"> echo) {
    qv::require(image, Kind::Str, "image");
    timeout = as_timeout(timeout);
    py::object refusal = refuse_reference(image);
    if (!refusal.is_none()) return pull_result(false, refusal);

    py::object flags;
    std::tie(flags, refusal) = qv::unpack_pair(module_fn("resolve_pull")(image));
    if (py::bool_(refusal)) return pull_result(false, refusal);

    py::list argv;
    argv.append("docker");
    argv.append("pull");
    for (py::handle flag : flags) argv.append(flag);
    argv.append(image);
    py::object plan = module_fn("image_layer_plan")(image);

    auto attempt = [&](py::object env) {
        return module_fn("_pull_once")(argv, py::arg("timeout") = timeout, py::arg("on_progress") = on_progress,
                                       py::arg("on_layers") = on_layers, py::arg("plan") = plan,
                                       py::arg("echo") = echo, py::arg("env") = env);
    };
    py::object result = attempt(py::none());
    if (py::bool_(result.attr("ok"))) return result;
    if (!names_refused_login(result.attr("detail"))) return result;

    // A stale stored login must not make a public image look absent.
    py::object anonymous = module_fn("_anonymous_docker_config")();
    if (anonymous.is_none()) return result;
    py::dict env = qv::import("os").attr("environ").attr("copy")();
    env["DOCKER_CONFIG"] = anonymous;
    py::object retry = attempt(env);
    return py::bool_(retry.attr("ok")) ? retry : result;
}

}  // namespace

void register_pull(py::module_& m) {
    register_progress(m);
    native_strip_ansi() = py::object(m.attr("_strip_ansi")).release();

    py::object dataclasses = qv::import("dataclasses");
    py::list fields;
    fields.append(py::make_tuple("ok", qv::import("builtins").attr("bool")));
    fields.append(py::make_tuple("detail", qv::import("builtins").attr("str"),
                                 dataclasses.attr("field")(py::arg("default") = "")));
    py::dict ns;
    ns["__doc__"] = "The outcome of one image pull, with the reason when it failed.";
    qv::make_record(m, "PullResult", fields, ns, /*frozen=*/true);

    m.attr("_HAVE_PTY") = py::hasattr(qv::import("os"), "openpty");

    m.def("_pull_once", &pull_once, py::arg("argv"), py::kw_only(), py::arg("timeout"), py::arg("on_progress"),
          py::arg("echo"), py::arg("on_layers") = py::none(), py::arg("plan") = py::none(),
          py::arg("env") = py::none(),
          "Run one `docker pull` to its end, killing it only when it falls silent for `timeout` seconds.",
          qv::exit_guard);
    m.def("pull_image", &pull_image, py::arg("image"), py::kw_only(), py::arg("timeout") = 900,
          py::arg("on_progress") = py::none(), py::arg("on_layers") = py::none(), py::arg("echo") = false,
          "Pull a solver image: refuse a foreign architecture, report one byte-weighted percent and the "
          "finished layers, retry once anonymously when the registry refused the stored login.", qv::exit_guard);
}

}  // namespace crateworks
