// Life cycle of the MCP server: the detached start with its readiness wait,
// the ensure that reuses, restarts or starts it before a dispatch, the stop
// with a grace period and a kill, and the stop of running solver containers.
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "qv/args.hpp"
#include "qv/exit_barrier.hpp"
#include "qv/hint.hpp"
#include "qv/interp.hpp"
#include "qv/process.hpp"
#include "serverkeeper.hpp"

#ifdef _WIN32
#define NOMINMAX
#include <windows.h>
#endif

namespace serverkeeper {

namespace {

using qv::Kind;

// Windows creation flags: no console of its own and a process group of its
// own, so that a Ctrl-C in the caller's console does not reach the server.
constexpr int kDetachedProcess = 0x00000008;
constexpr int kCreateNewProcessGroup = 0x00000200;

// The module started with "-m"; is_own_server also recognises our server by finding this exact
// name right after a "-m" in a process's argument list, so both uses must stay the same string.
constexpr const char* kServerModule = "quenvar_platform.mcp.mcp_server";

// A result dict with only a "status" word; callers such as ensure_server and started_or_running
// branch on that word ("started", "already_running", "stopped", "not_running" or "error").
py::dict status(const char* word) {
    py::dict result;
    result["status"] = word;
    return result;
}

// An "error" result; ensure_server reads the message back from the "error" key to print it.
py::dict error_status(py::handle message) {
    py::dict result = status("error");
    result["error"] = message;
    return result;
}

// Flushes each line so progress shows at once even when output is piped.
void say(const py::str& line) { py::print(line, py::arg("flush") = true); }

// Reads a timing constant by name at call time through own(), so a value set on the module takes
// effect; the defaults come from register_lifecycle.
double seconds(const char* constant) { return own(constant).cast<double>(); }

// Wall-clock seconds, used only as differences for the stop deadlines.
double wall_clock() { return qv::import("time").attr("time")().cast<double>(); }

void pause(double duration) { qv::import("time").attr("sleep")(duration); }

// ---------------------------------------------------------------- start ----

// Starts the server with its output appended to the log, in a session of its
// own (a new process group on Windows), holding none of our descriptors but
// the standard three.
py::object spawn_detached(const py::list& argv, const py::dict& env, const py::object& log) {
    py::object subprocess = qv::import("subprocess");
    // Append mode keeps earlier output above the new server's; rotate_log_file has already moved
    // an oversized log aside.
    py::object file = qv::import("builtins").attr("open")(log, "ab");
    py::dict options;
    options["stdout"] = file;
    options["stderr"] = subprocess.attr("STDOUT");
    options["env"] = env;
    // Without close_fds the server could inherit our other descriptors and hold them open for as
    // long as it runs.
    options["close_fds"] = true;
    if (is_windows())
        options["creationflags"] = kDetachedProcess | kCreateNewProcessGroup;
    else
        options["start_new_session"] = true;
    py::object child;
    try {
        child = subprocess.attr("Popen")(argv, **options);
    } catch (...) {
        // The file is closed on a failed start too; after a successful start the child has its own
        // copy of the descriptor, so closing ours does not cut off its output.
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return child;
}

// Drops our handle on the child. The server is meant to outlive us, so the
// "still running" warning that Popen gives for a forgotten child is expected
// here and silenced for this one release.
void let_go(py::object& child) {
    py::object warnings = qv::import("warnings");
    // catch_warnings entered and left by hand: the filter set inside lasts only until __exit__
    // restores the previous filters.
    py::object guard = warnings.attr("catch_warnings")();
    guard.attr("__enter__")();
    warnings.attr("simplefilter")("ignore", qv::import("builtins").attr("ResourceWarning"));
    // Dropping our reference while the filter is active is what keeps the ResourceWarning for a
    // still-running child from being shown.
    child = py::object();
    guard.attr("__exit__")(py::none(), py::none(), py::none());
}

// The last lines of the log, for a failure message; an unreadable or missing log gives "", any
// other error propagates.
py::str log_tail(const py::object& log) {
    py::str text;
    try {
        text = log.attr("read_text")(py::arg("encoding") = "utf-8", py::arg("errors") = "replace");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return py::str("");
    }
    py::list lines = text.attr("splitlines")();
    const py::ssize_t count = py::len(lines);
    py::object last = lines[py::slice(std::max<py::ssize_t>(0, count - 15), count, 1)];
    return py::str("\n").attr("join")(last);
}

// Every helper is reached through own(), so a patched module attribute is what runs: probe,
// ownership check, rotate, spawn, then poll until the port answers.
qv::Hint<"dict[str, Any]"> start_server() {
    py::object probe = own("_is_server_running")();
    // Something already answers: it counts as running only when no ownership conflict is found,
    // and its pid may be -1 when the port answers but its PID is unknown.
    if (!probe.is_none()) {
        py::object conflict = own("_server_owner_conflict")(own("_server_port")());
        if (!conflict.is_none()) return error_status(conflict);
        py::dict result = status("already_running");
        result["port"] = own("_server_port")();
        result["pid"] = probe;
        return std::move(result);
    }

    // Logs live under <QUENVAR_HOME>/logs, created on demand; rotating before the spawn gives the
    // new server a fresh or short file.
    py::object logs = qv::import("pathlib").attr("Path")(own("QUENVAR_HOME")).attr("__truediv__")("logs");
    logs.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    py::object log = logs.attr("__truediv__")("mcp-server.log");
    own("rotate_log_file")(log);

    // A copy of our environment; a QUENVAR_ROOT already set is kept, and only a missing one is
    // filled from workspace_root().
    py::dict env = py::dict(qv::import("os").attr("environ"));
    py::object root = qv::module_attr("quenvar_platform.core.workspace", "workspace_root")();
    if (!env.contains("QUENVAR_ROOT")) env["QUENVAR_ROOT"] = py::str(root);

    py::list argv;
    // The server runs under this process's own interpreter, so health_owner_is_us can later match
    // the executable a server reports against ours.
    argv.append(qv::import("sys").attr("executable"));
    argv.append("-m");
    argv.append(kServerModule);
    argv.append("--port");
    // The port passes through int() before str(), so the command line gets plain digits.
    argv.append(py::str(py::int_(own("_server_port")())));
    argv.append("--host");
    argv.append(own("hostconfig")().attr("host"));

    py::object child = spawn_detached(argv, env, log);
    // Read now, because let_go drops the Popen object before the result reports the pid.
    const py::object pid = child.attr("pid");
    // Up to _START_ATTEMPTS polls _START_POLL_S apart: with the defaults, 30 × 0.5 s, about 15 s
    // of waiting at most.
    const long attempts = own("_START_ATTEMPTS").cast<long>();
    bool answered = false;
    try {
        // Ends early on the first answer, or when poll() shows the child has already exited, since
        // a dead child will never answer.
        for (long attempt = 0; attempt < attempts && !answered; ++attempt) {
            pause(seconds("_START_POLL_S"));
            // Readiness means the port answers HTTP; nothing checks that the answering process is
            // the child just spawned.
            answered = !own("_is_server_running")().is_none();
            if (!answered && !child.attr("poll")().is_none()) break;
        }
    } catch (...) {
        let_go(child);  // an interrupted wait leaves the server running, as any other outcome does
        throw;
    }
    // Released whether or not it answered; the server is left to run detached either way.
    let_go(child);
    if (answered) {
        py::dict result = status("started");
        result["port"] = own("_server_port")();
        result["pid"] = pid;
        result["log"] = py::str(log);
        return std::move(result);
    }

    // On failure the message names the log and, when it can be read, adds its last 15 lines.
    py::str message = py::str("MCP server failed to start (check {})").format(log);
    py::str tail = log_tail(log);
    if (py::len(tail) > 0) message = py::str("{}\n{}").format(message, tail);
    return error_status(message);
}

// ----------------------------------------------------------------- stop ----

bool alive(py::handle pid) {
#ifdef _WIN32
    // A process counts as alive when a handle opens and a zero-time-out wait on it times out; a
    // failed open counts as gone.
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid.cast<DWORD>());
    if (!process) return false;  // gone, or not ours to look at
    const DWORD state = WaitForSingleObject(process, 0);
    CloseHandle(process);
    return state == WAIT_TIMEOUT;
#else
    py::object os = qv::import("os");
    // A server we started ourselves lingers as a zombie after it exits and
    // would still accept signal 0: reap it first.
    try {
        // WNOHANG returns at once; a reaped pid equal to ours means it had exited.
        // ChildProcessError means it is not our child, and the signal-0 probe below decides
        // instead.
        py::tuple reaped = os.attr("waitpid")(pid, os.attr("WNOHANG"));
        if (py::object(reaped[0]).equal(py::reinterpret_borrow<py::object>(pid))) return false;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ChildProcessError)) throw;
    }
    try {
        // Signal 0 delivers nothing and only tests whether the pid exists and may be signalled; a
        // PermissionError also counts as not alive.
        os.attr("kill")(pid, 0);
        return true;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ProcessLookupError) || e.matches(PyExc_PermissionError)) return false;
        throw;
    }
#endif
}

// True once the process is gone. A process seen gone is never probed again:
// its PID may already belong to someone else (a child of ours frees it the
// moment alive() reaps it), and a later kill would reach that process.
bool wait_until_gone(py::handle pid, double grace) {
    // With grace 10.0 and _STOP_POLL_S 0.25, alive() is asked about every 0.25 s until 10 s have
    // passed; a process already gone returns true without any pause.
    const double deadline = wall_clock() + grace;
    const double interval = seconds("_STOP_POLL_S");
    while (alive(pid)) {
        if (wall_clock() >= deadline) return false;
        pause(interval);
    }
    return true;
}

// Kills without grace: SIGKILL on POSIX, taskkill /F with a 10 s time-out on Windows, whose
// outcome is not examined.
void force_kill(qv::Hint<"int"> pid) {
    qv::require(pid, Kind::Int, "pid");
    if (is_windows()) {
        qv::run_process({"taskkill", "/F", "/PID", py::str(pid).cast<std::string>()}, {.timeout = 10});
        return;
    }
    qv::import("os").attr("kill")(pid, qv::import("signal").attr("SIGKILL"));
}

// On Linux the list comes from /proc/<pid>/cmdline, elsewhere from ps; Windows always gives None.
qv::Hint<"list[str] | None"> process_command_line(qv::Hint<"int"> pid) {
    qv::require(pid, Kind::Int, "pid");
    const std::string system = qv::import("platform").attr("system")().cast<std::string>();
    if (system == "Windows") return py::none();
    try {
        if (system == "Linux") {
            py::object path = py::str("/proc/{}/cmdline").format(pid);
            py::bytes raw = qv::import("pathlib").attr("Path")(path).attr("read_bytes")();
            // Arguments are NUL-separated with a trailing NUL, stripped first so no empty last
            // argument appears: b"py\0-m\0mod\0" gives ["py", "-m", "mod"].
            py::list parts = raw.attr("rstrip")(py::bytes("\0", 1)).attr("split")(py::bytes("\0", 1));
            // An empty cmdline file reads as unknown rather than as an empty list.
            if (py::len(raw) == 0) return py::none();
            py::list args;
            for (py::handle part : parts) args.append(part.attr("decode")("utf-8", "replace"));
            return std::move(args);
        }
        // -ww lifts the width limit so the full command shows, and "args=" prints it with no
        // header; splitting on whitespace turns an argument containing spaces into several tokens.
        qv::ProcessResult done = qv::run_process(
            {"ps", "-ww", "-p", py::str(pid).cast<std::string>(), "-o", "args="}, {.timeout = 5});
        py::str out = py::bytes(done.out).attr("decode")("utf-8", "replace");
        py::list args = out.attr("split")();
        if (done.returncode != 0 || py::len(args) == 0) return py::none();
        return std::move(args);
    } catch (py::error_already_set& e) {
        // A missing /proc entry, a failed ps or any other ordinary error gives None.
        if (!is_ordinary(e)) throw;
        return py::none();
    }
}

// True only for a 200 /health whose owner names an interpreter resolving to ours and, where uids
// exist, our uid; without uids the home must equal QUENVAR_HOME as text. A uid int() cannot read
// raises and is caught as false.
bool health_owner_is_us(py::handle port) {
    try {
        py::object response = loopback_get(port, "/health");
        if (response.attr("status_code").cast<int>() != 200) return false;
        py::object body = json_object(response);
        if (body.is_none()) return false;
        py::object owner = body.attr("get")("owner");
        if (!py::bool_(owner) || !PyDict_Check(owner.ptr())) return false;
        py::object exe = owner.attr("get")("executable");
        py::object mine = qv::import("sys").attr("executable");
        if (!py::bool_(exe) || !py::bool_(mine) || !same_interpreter(py::str(exe), mine)) return false;
        py::object uid = my_uid();
        if (!uid.is_none()) {
            py::object theirs = owner.attr("get")("uid");
            return !theirs.is_none() && qv::import("builtins").attr("int")(theirs).equal(uid);
        }
        py::object home = owner.attr("get")("home");
        return py::bool_(home) && py::str(home).equal(py::str(own("QUENVAR_HOME")));
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return false;
    }
}

bool is_own_server(qv::Hint<"int"> pid, qv::Hint<"int"> port) {
    qv::require(pid, Kind::Int, "pid");
    if (health_owner_is_us(port)) return true;
    // A server that names another interpreter or account is not ours, whatever
    // module it runs; only one whose owner cannot be told (an older release
    // publishes none) is known by its command line.
    if (!own("_server_owner_conflict")(port).is_none()) return false;
    py::object args = own("_process_command_line")(pid);
    if (args.is_none()) return false;
    // Scanning from index 1 keeps tokens[i - 1] in range; an empty or one-token list never
    // matches.
    auto tokens = args.cast<std::vector<std::string>>();
    for (std::size_t i = 1; i < tokens.size(); ++i)
        if (tokens[i - 1] == "-m" && tokens[i] == kServerModule) return true;
    return false;
}

// The holder's command line, when readable, is joined with spaces into the message so the user can
// see what holds the port.
py::str foreign_process_message(py::handle pid, py::handle port) {
    py::object args = own("_process_command_line")(pid);
    py::str named = args.is_none() ? py::str("PID {}").format(pid)
                                   : py::str("PID {} ({})").format(pid, py::str(" ").attr("join")(args));
    return py::str("port {} is held by {}, which is not an MCP server of this quenvar install and account; "
                   "it was left running.\n  Stop that process yourself, or set QUENVAR_MCP_PORT to a free port.")
        .format(port, named);
}

// Order: probe, confirm ownership, SIGTERM, wait _STOP_GRACE_S, force kill, wait _KILL_WAIT_S.
qv::Hint<"dict[str, Any]"> stop_server() {
    py::object pid = own("_is_server_running")();
    if (pid.is_none()) return status("not_running");
    // A pid of -1 is refused before any signal: os.kill with -1 would reach many processes, not
    // one.
    if (pid.equal(py::int_(-1))) return error_status(py::str("MCP server running but PID unknown"));

    // Only a process confirmed as our own server is ever signalled.
    py::object port = own("_server_port")();
    if (!py::bool_(own("_is_own_server")(pid, port))) {
        // A server that exited since the probe can no longer be confirmed
        // either; with nothing answering any more, there is nothing to stop.
        if (own("_is_server_running")().is_none()) return status("not_running");
        return error_status(foreign_process_message(pid, port));
    }

    py::object os = qv::import("os");
    try {
        os.attr("kill")(pid, qv::import("signal").attr("SIGTERM"));
    } catch (py::error_already_set& e) {
        // A process gone between the check and the signal counts as not running; a refused signal
        // is reported rather than raised.
        if (e.matches(PyExc_ProcessLookupError)) return status("not_running");
        if (e.matches(PyExc_PermissionError)) return error_status(py::str("Cannot kill PID {}").format(pid));
        throw;
    }
    // Still alive after the grace period: a failure of the kill itself is ignored, and only the
    // second wait decides the outcome.
    if (!wait_until_gone(pid, seconds("_STOP_GRACE_S"))) {
        try {
            own("_force_kill")(pid);
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;
        }
        if (!wait_until_gone(pid, seconds("_KILL_WAIT_S")))
            return error_status(
                py::str("MCP server (PID {}) did not exit after SIGTERM and force-kill").format(pid));
    }
    py::dict result = status("stopped");
    result["pid"] = pid;
    return std::move(result);
}

// --------------------------------------------------------------- ensure ----

qv::Hint<"str | None"> stale_server_version(qv::Hint<"int"> port) {
    // None when the versions match, when the server reports none or "unknown", or on any ordinary
    // failure, the installed version lookup included. A non-200 answer still has its body read.
    try {
        py::object installed = qv::import("importlib.metadata").attr("version")("quenvar");
        py::object body = json_object(loopback_get(port, "/health"));
        if (body.is_none()) return py::none();
        py::object running = body.attr("get")("version");
        if (!py::bool_(running) || running.equal(installed) || running.equal(py::str("unknown"))) return py::none();
        return py::str(running);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return py::none();
    }
}

// Both words mean a server now answers; ensure_server prints "ready" only for these.
bool started_or_running(const py::object& result) {
    py::object word = result.attr("get")("status");
    return word.equal(py::str("started")) || word.equal(py::str("already_running"));
}

qv::Hint<"dict[str, Any]"> ensure_server() {
    // Something answers: it is reused unless another install or account owns it or its version is
    // stale.
    if (!own("_is_server_running")().is_none()) {
        py::object conflict = own("_server_owner_conflict")(own("_server_port")());
        if (!conflict.is_none()) {
            say(py::str("Could not use the MCP server: {}").format(conflict));
            return error_status(conflict);
        }
        // With "1.4.0" installed and a server reporting "1.3.2", stale is "1.3.2", so the server
        // is stopped and started again.
        py::object stale = own("_stale_server_version")(own("_server_port")());
        if (stale.is_none()) {
            py::dict result = status("already_running");
            result["port"] = own("_server_port")();
            return std::move(result);
        }
        say(py::str("MCP server was running {}, this CLI is newer — restarting it ...").format(stale));
        // Through own(), so stop_server's ownership check applies: a server it cannot confirm as
        // ours gives an error here and no start.
        py::object stopped = own("stop_server")();
        if (stopped.attr("get")("status").equal(py::str("error"))) {
            // Starting now would only find the old server still answering.
            py::object message = stopped.attr("get")("error");
            say(py::str("Could not restart the MCP server: {}").format(message));
            return error_status(message);
        }
        // start_server's result is returned as it is, an error included; the ready line prints
        // only on success.
        py::object restarted = own("start_server")();
        if (started_or_running(restarted)) say(py::str("MCP server ready on port {}.").format(own("_server_port")()));
        return restarted;
    }

    // Nothing answered: start one, report the outcome in words and return start_server's dict
    // unchanged.
    say(py::str("MCP server not running — starting it on port {} ...").format(own("_server_port")()));
    py::object result = own("start_server")();
    py::object word = result.attr("get")("status");
    if (word.equal(py::str("started"))) {
        say(py::str("MCP server ready (pid {}, log {}). Running in the background.")
                .format(result.attr("get")("pid"), result.attr("get")("log")));
    } else if (word.equal(py::str("already_running"))) {
        say(py::str("MCP server active on port {}").format(own("_server_port")()));
    } else {
        say(py::str("Could not start the MCP server: {}").format(result.attr("get")("error")));
        say(py::str("Start it manually with: quenvar mcp start"));
    }
    return result;
}

// -------------------------------------------------------------- solvers ----

py::list stop_running_solvers() {
    try {
        // Names of running containers matching the name filter, one per line, untruncated.
        qv::ProcessResult listing = qv::run_process(
            {"docker", "ps", "--filter", "name=quenvar-solver", "--format", "{{.Names}}", "--no-trunc"},
            {.timeout = 5});
        py::str out = py::bytes(listing.out).attr("decode")("utf-8", "replace");
        // Line endings are normalised so "\r\n" output splits into names without a trailing "\r".
        out = out.attr("replace")("\r\n", "\n").attr("replace")("\r", "\n");
        py::list names;
        // Empty pieces are skipped, so empty output means no names and no stop command.
        for (py::handle name : out.attr("strip")().attr("split")("\n"))
            if (py::len(name) > 0) names.append(name);
        if (py::len(names) > 0) {
            // One stop call for every name, each container given 5 s before being killed; its
            // outcome is not examined, so the list holds the names asked to stop.
            std::vector<std::string> argv{"docker", "stop", "--time", "5"};
            for (py::handle name : names) argv.push_back(name.cast<std::string>());
            qv::run_process(argv, {.timeout = 10});
        }
        return names;
    } catch (py::error_already_set& e) {
        // An ordinary failure anywhere gives [] rather than a partial list.
        if (!is_ordinary(e)) throw;
        return py::list();
    }
}

}  // namespace

// Defaults set as module attributes and read at call time through own() and seconds(), so setting
// them on the module changes the waits.
void register_lifecycle(py::module_& m) {
    m.attr("_START_ATTEMPTS") = 30;
    m.attr("_START_POLL_S") = 0.5;
    // A stop can take about 10 s of grace plus 5 s after the kill before it reports failure.
    m.attr("_STOP_GRACE_S") = 10.0;
    m.attr("_KILL_WAIT_S") = 5.0;
    m.attr("_STOP_POLL_S") = 0.25;

    m.def("start_server", &start_server, "Start the MCP server in the background and wait until it answers.",
          qv::exit_guard);
    m.def("ensure_server", &ensure_server,
          "Make sure this install's MCP server answers: reuse it, restart a stale one, or start one.", qv::exit_guard);
    m.def("_stale_server_version", &stale_server_version, py::arg("port"),
          "The running server's version when it differs from the installed one, else None.", qv::exit_guard);
    m.def("stop_server", &stop_server, "Stop the MCP server: SIGTERM, a grace period, then a kill.", qv::exit_guard);
    m.def("_force_kill", &force_kill, py::arg("pid"), "Kill a process outright (taskkill /F on Windows).",
          qv::exit_guard);
    m.def("_process_command_line", &process_command_line, py::arg("pid"),
          "A process's argument list, or None when it cannot be read.", qv::exit_guard);
    m.def("_is_own_server", &is_own_server, py::arg("pid"), py::arg("port"),
          "Whether the process on the port is an MCP server of this install and account.", qv::exit_guard);
    m.def("stop_running_solvers", &stop_running_solvers,
          "Stop every running solver container; the names asked to stop, or [] on any failure.", qv::exit_guard);
}

}  // namespace serverkeeper
