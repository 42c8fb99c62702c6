// Finding the MCP server: whether anything serves the configured port, which
// process listens there, and whether a server found there belongs to this
// installation and account. Also the size rotation of its log.
#include "serverkeeper.hpp"

#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "qv/args.hpp"
#include "qv/exit_barrier.hpp"
#include "qv/hint.hpp"
#include "qv/interp.hpp"
#include "qv/process.hpp"

namespace serverkeeper {

py::object own(const char* name) { return qv::module_attr(kModule, name); }

bool is_ordinary(const py::error_already_set& error) { return error.matches(PyExc_Exception); }

py::object loopback_get(py::handle port, const char* path) {
    py::str url = py::str("http://127.0.0.1:{}{}").format(port, path);
    return qv::import("httpx").attr("get")(url, py::arg("timeout") = 3.0, py::arg("trust_env") = false);
}

py::object json_object(py::handle response) {
    py::object body = response.attr("json")();
    if (!py::bool_(body)) return py::dict();
    if (!PyDict_Check(body.ptr())) return py::none();
    return body;
}

bool is_windows() {
    return qv::import("platform").attr("system")().cast<std::string>() == "Windows";
}

py::object my_uid() {
    py::object os = qv::import("os");
    if (is_windows() || !py::hasattr(os, "getuid")) return py::none();
    return os.attr("getuid")();
}

bool same_interpreter(py::handle theirs, py::handle mine) {
    py::object realpath = qv::import("os").attr("path").attr("realpath");
    try {
        return realpath(theirs).equal(realpath(mine));
    } catch (py::error_already_set& e) {
        // A path the file system cannot even look up (an embedded NUL) is
        // certainly not our interpreter.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OSError)) throw;
        return false;
    }
}

namespace {

// An integer argument: a number that is not an integer is truncated toward
// zero, anything else (bool included) is refused.
py::object whole_number(py::handle value, const char* name) {
    if (PyBool_Check(value.ptr())) throw py::type_error(std::string(name) + " must be int, not bool");
    if (PyLong_Check(value.ptr())) return py::int_(py::reinterpret_borrow<py::object>(value));
    if (py::isinstance(value, qv::import("numbers").attr("Real")))
        return qv::import("math").attr("trunc")(value);
    throw py::type_error(std::string(name) + " must be int, not " + qv::type_name(value));
}

qv::Hint<"int"> server_port() { return own("hostconfig")().attr("port"); }

bool answers(py::handle port) {
    for (const char* path : {"/health", "/mcp/"}) {
        try {
            loopback_get(port, path);
            return true;  // any HTTP answer, whatever its status, means the port is served
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;
        }
    }
    return false;
}

// A PID read from a tool's output. Zero or a negative number would make a
// later signal reach a whole process group, so it counts as not found.
py::object listener_pid(py::handle field) {
    py::object pid = qv::import("builtins").attr("int")(field);
    return PyObject_RichCompareBool(pid.ptr(), py::int_(0).ptr(), Py_GT) == 1 ? pid : py::int_(-1);
}

py::str utf8(const std::string& bytes) { return py::bytes(bytes).attr("decode")("utf-8", "replace"); }

py::object lsof_pid(py::handle port) {
    const std::string spec = "-tiTCP:" + py::str(port).cast<std::string>();
    qv::ProcessResult done = qv::run_process({"lsof", spec, "-sTCP:LISTEN"}, {.timeout = 5});
    py::str out = utf8(done.out).attr("strip")();
    if (done.returncode != 0 || py::len(out) == 0) return py::int_(-1);
    return listener_pid(out.attr("split")()[py::int_(0)]);
}

// The PID of the first TCP line whose local address ends in exactly ":<port>"
// and whose state is LISTENING ("0.0.0.0:8100" must not match ":80").
py::object netstat_pid(py::handle port) {
    qv::ProcessResult done = qv::run_process({"netstat", "-ano"}, {.timeout = 10});
    const std::string wanted = py::str(port).cast<std::string>();
    for (py::handle line : utf8(done.out).attr("splitlines")()) {
        auto fields = py::reinterpret_borrow<py::str>(line).attr("split")().cast<std::vector<std::string>>();
        if (fields.size() < 5 || fields[3] != "LISTENING") continue;
        const std::string& local = fields[1];
        const auto colon = local.rfind(':');
        if (colon == std::string::npos || local.substr(colon + 1) != wanted) continue;
        return listener_pid(py::str(fields.back()));
    }
    return py::int_(-1);
}

qv::Hint<"int | None"> is_server_running() {
    py::object port = own("_server_port")();
    if (!answers(port)) return py::none();
    try {
        return is_windows() ? netstat_pid(port) : lsof_pid(port);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return py::int_(-1);
    }
}

py::str text_or_empty(const py::object& value) { return py::bool_(value) ? py::str(value) : py::str(""); }

qv::Hint<"str | None"> server_owner_conflict(qv::Hint<"int"> port_arg) {
    py::object port = whole_number(port_arg, "port");
    py::object owner;
    try {
        py::object response = loopback_get(port, "/health");
        if (response.attr("status_code").cast<int>() != 200) return py::none();
        py::object body = json_object(response);
        if (body.is_none()) return py::none();
        owner = body.attr("get")("owner");
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return py::none();  // an owner that cannot be told is never a conflict
    }
    if (!py::bool_(owner) || !PyDict_Check(owner.ptr())) return py::none();

    py::str theirs = text_or_empty(owner.attr("get")("executable"));
    py::str mine = text_or_empty(qv::import("sys").attr("executable"));
    if (py::len(theirs) > 0 && py::len(mine) > 0 && !same_interpreter(theirs, mine))
        return py::str("the MCP server on port {} was started by a DIFFERENT quenvar install ({}), not this one ({}). "
                       "Stop it with that install, or set QUENVAR_MCP_PORT to a free port.")
            .format(port, theirs, mine);

    py::object user = owner.attr("get")("user");
    py::object uid = my_uid();
    py::object their_uid = owner.attr("get")("uid");
    if (!uid.is_none() && !their_uid.is_none()) {
        bool same = false;
        try {
            same = qv::import("builtins").attr("int")(their_uid).equal(uid);
        } catch (py::error_already_set& e) {
            // A uid that is not a number cannot be ours: a mismatch, not a crash.
            if (!is_ordinary(e)) throw;
        }
        if (same) return py::none();
        py::object who = py::bool_(user) ? py::str(user) : py::str("uid {}").format(their_uid);
        return py::str("the MCP server on port {} is owned by {} (uid {}), not you (uid {}). "
                       "Stop it as that user, or set QUENVAR_MCP_PORT to a free port.")
            .format(port, who, their_uid, uid);
    }

    py::object their_home = owner.attr("get")("home");
    py::str my_home = py::str(own("QUENVAR_HOME"));
    if (py::bool_(their_home) && !py::str(their_home).equal(my_home)) {
        py::object who = py::bool_(user) ? py::str(user) : py::str("another account");
        return py::str("the MCP server on port {} is owned by {} (home {}), not you (home {}). "
                       "Stop it as that user, or set QUENVAR_MCP_PORT to a free port.")
            .format(port, who, their_home, my_home);
    }
    return py::none();
}

// Best effort: a file-system error ends the rotation where it stands, since
// logging must never take down the process that logs.
void rotate_log_file(qv::Hint<"str | os.PathLike[str]"> path_arg, qv::Hint<"int"> max_bytes_arg,
                     qv::Hint<"int | None"> keep_arg) {
    py::object max_bytes = whole_number(max_bytes_arg, "max_bytes");
    py::object keep = keep_arg.is_none() ? py::object(py::none()) : whole_number(keep_arg, "keep");
    py::object path_type = qv::import("pathlib").attr("PurePath");
    py::object path = py::isinstance(path_arg, path_type) ? path_arg : qv::import("pathlib").attr("Path")(path_arg);

    auto backup = [&](long long k) -> py::object {
        return py::type::of(path)(py::str("{}.{}").format(path, k));
    };
    try {
        if (!py::bool_(path.attr("exists")())) return;
        py::object size = path.attr("stat")().attr("st_size");
        if (PyObject_RichCompareBool(size.ptr(), max_bytes.ptr(), Py_LT) == 1) return;

        long long highest = 0;  // backups highest..1 move up by one
        if (keep.is_none()) {
            long long free = 1;
            while (py::bool_(backup(free).attr("exists")())) ++free;
            highest = free - 1;
        } else {
            // A cap below 1 keeps one backup, as a cap of 1 does: the log
            // becomes backup 1 and nothing else is touched.
            const long long wanted = PyLong_AsLongLong(keep.ptr());  // OverflowError beyond 64 bits
            if (wanted == -1 && PyErr_Occurred()) throw py::error_already_set();
            const long long cap = std::max<long long>(1, wanted);
            py::object oldest = backup(cap);
            if (py::bool_(oldest.attr("exists")())) oldest.attr("unlink")();
            highest = cap - 1;
        }
        for (long long i = highest; i >= 1; --i) {
            py::object older = backup(i);
            if (py::bool_(older.attr("exists")())) older.attr("rename")(backup(i + 1));
        }
        path.attr("rename")(backup(1));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

}  // namespace

}  // namespace serverkeeper

PYBIND11_MODULE(serverkeeper, m) {
    qv::install_exit_barrier();
    using namespace serverkeeper;
    m.doc() = "Life cycle of the MCP server process: discovery, ownership, log rotation, start, ensure and stop.";

    m.attr("QUENVAR_HOME") = py::module_::import("quenvar_platform.core.paths").attr("QUENVAR_HOME");
    m.attr("hostconfig") = py::module_::import("quenvar_platform.core.hostconfig").attr("hostconfig");

    m.def("_server_port", &server_port, "The configured MCP server port.", qv::exit_guard);
    m.def("_is_server_running", &is_server_running,
          "PID of the process serving the MCP port, -1 when it answers but its PID is unknown, None when nothing "
          "answers.", qv::exit_guard);
    m.def("_server_owner_conflict", &server_owner_conflict, py::arg("port"),
          "A message when the server on the port belongs to another install or account, else None.", qv::exit_guard);
    m.def("rotate_log_file", &rotate_log_file, py::arg("path"), py::arg("max_bytes") = 20971520,
          py::arg("keep") = py::none(),
          "Move a log of at least max_bytes aside as <path>.1, shifting older backups up by one.", qv::exit_guard);

    register_lifecycle(m);
}
