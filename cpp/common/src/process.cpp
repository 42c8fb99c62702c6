#include "qv/process.hpp"

#include <pybind11/stl.h>

#include "qv/gil.hpp"
#include "qv/interp.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#endif

namespace qv {

bool is_timeout(const py::error_already_set& error) {
    return error.matches(import("subprocess").attr("TimeoutExpired"));
}

py::str decode_text(const std::string& bytes) {
    py::object encoding = import("locale").attr("getpreferredencoding")(false);
    py::object text = py::bytes(bytes).attr("decode")(encoding);
    return text.attr("replace")("\r\n", "\n").attr("replace")("\r", "\n");
}

namespace {

// The arguments as the caller gave them: os.fsdecode gives back the str that
// os.fsencode made, undecodable bytes (surrogate escapes) included.
py::list argv_list(const std::vector<std::string>& argv) {
    py::object fsdecode = import("os").attr("fsdecode");
    py::list list;
    for (const auto& arg : argv) list.append(fsdecode(py::bytes(arg)));
    return list;
}

[[noreturn]] void raise_timeout(const std::vector<std::string>& argv, double timeout, const std::string& out,
                                const std::string& err) {
    py::object expired = import("subprocess").attr("TimeoutExpired");
    PyErr_SetObject(expired.ptr(),
                    expired(argv_list(argv), timeout, py::bytes(out), py::bytes(err)).ptr());
    throw py::error_already_set();
}

}  // namespace

#ifdef _WIN32

// No native runner here: subprocess.run does the same job on Windows.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    py::object subprocess = import("subprocess");
    py::dict env = import("os").attr("environ").attr("copy")();
    for (const auto& [key, value] : options.env) {
        if (value) env[py::str(key)] = py::str(*value);
        else if (env.contains(key)) PyDict_DelItemString(env.ptr(), key.c_str());
    }
    py::object timeout = options.timeout < 0 ? py::object(py::none()) : py::object(py::float_(options.timeout));
    py::object cwd = options.cwd ? import("os").attr("fsdecode")(py::bytes(*options.cwd)) : py::object(py::none());
    py::object done = subprocess.attr("run")(
        argv_list(argv), py::arg("stdin") = subprocess.attr("DEVNULL"), py::arg("stdout") = subprocess.attr("PIPE"),
        py::arg("stderr") = options.merge_stderr ? subprocess.attr("STDOUT") : subprocess.attr("PIPE"),
        py::arg("env") = env, py::arg("timeout") = timeout, py::arg("cwd") = cwd);
    ProcessResult result;
    result.returncode = done.attr("returncode").cast<int>();
    result.out = done.attr("stdout").cast<std::string>();
    if (!done.attr("stderr").is_none()) result.err = done.attr("stderr").cast<std::string>();
    return result;
}

std::optional<std::string> which(const std::string& name) {
    py::object found = import("shutil").attr("which")(name);
    if (found.is_none()) return std::nullopt;
    return found.cast<std::string>();
}

#else

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> build_environment(const ProcessOptions& options, std::string& path_out) {
    std::vector<std::pair<std::string, std::string>> vars;
    py::dict environ = py::dict(import("os").attr("environb"));
    for (auto item : environ) vars.emplace_back(item.first.cast<std::string>(), item.second.cast<std::string>());
    for (const auto& [key, value] : options.env) {
        std::erase_if(vars, [&](const auto& kv) { return kv.first == key; });
        if (value) vars.emplace_back(key, *value);
    }
    path_out = "/bin:/usr/bin";  // os.defpath minus the current directory
    std::vector<std::string> env;
    for (const auto& [key, value] : vars) {
        if (key == "PATH") path_out = value;
        env.push_back(key + "=" + value);
    }
    return env;
}

// Finds `name` along `path` as exec would; sets `error` to ENOENT or EACCES.
std::optional<std::string> search_path(const std::string& name, const std::string& path, int& error) {
    error = ENOENT;
    if (name.find('/') != std::string::npos) {
        if (access(name.c_str(), X_OK) == 0) return name;
        error = errno;
        return std::nullopt;
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        struct stat info {};
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
            error = EACCES;
        }
        start = end + 1;
    }
    return std::nullopt;
}

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

struct Child {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};

Child spawn(const std::string& program, const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const ProcessOptions& options, int& spawn_error) {
    const bool merge_stderr = options.merge_stderr;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Never started elsewhere than asked: a folder change that cannot be
    // arranged fails the start.
    if (options.cwd) spawn_error = posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
    int out_pipe[2], err_pipe[2] = {-1, -1};
    if (spawn_error == 0 && pipe2(out_pipe, O_CLOEXEC) != 0) spawn_error = errno;
    if (spawn_error == 0 && !merge_stderr && pipe2(err_pipe, O_CLOEXEC) != 0) {
        spawn_error = errno;
        close(out_pipe[0]);
        close(out_pipe[1]);
    }
    if (spawn_error != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return {};
    }
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, merge_stderr ? out_pipe[1] : err_pipe[1], 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);

    // The interpreter ignores SIGPIPE and SIGXFSZ, and an ignored signal stays
    // ignored across exec: give the child their default actions back, as
    // subprocess does, so that it ends on a closed pipe instead of carrying on.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t restored;
    sigemptyset(&restored);
    sigaddset(&restored, SIGPIPE);
    sigaddset(&restored, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attributes, &restored);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    Child child;
    spawn_error = posix_spawn(&child.pid, program.c_str(), &actions, &attributes, cargv.data(), cenv.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    if (!merge_stderr) close(err_pipe[1]);
    child.out = out_pipe[0];
    child.err = merge_stderr ? -1 : err_pipe[0];
    if (spawn_error != 0) {
        close_fd(child.out);
        close_fd(child.err);
        child.pid = -1;
    }
    return child;
}

int decode_status(int status) {
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return WEXITSTATUS(status);
}

}  // namespace

std::optional<std::string> which(const std::string& name) {
    std::string path;
    build_environment({}, path);
    int error = 0;
    return search_path(name, path, error);
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    if (argv.empty()) throw py::value_error("empty argument vector");
    // Refused as subprocess refuses them: exec would silently cut the text
    // at the NUL and run with another argument than the one given.
    auto has_nul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
    for (const auto& arg : argv)
        if (has_nul(arg)) throw py::value_error("embedded null byte");
    for (const auto& [key, value] : options.env)
        if (has_nul(key) || (value && has_nul(*value))) throw py::value_error("embedded null byte");
    if (options.cwd && has_nul(*options.cwd)) throw py::value_error("embedded null byte");
    std::string path;
    std::vector<std::string> env = build_environment(options, path);
    int error = 0;
    std::optional<std::string> program = search_path(argv[0], path, error);
    if (!program) raise_os_error(error, argv[0]);

    ProcessResult result;
    int spawn_error = 0;
    Child child;
    bool timed_out = false;
    bool interrupted = false;
    // Signal handlers run on the main thread only: elsewhere the GIL is never
    // taken back before the child is done.
    const bool main_thread = import("threading").attr("main_thread")().is(import("threading").attr("current_thread")());
    {
        ReleasedGil unlocked;
        child = spawn(*program, argv, env, options, spawn_error);
        if (child.pid > 0) {
            const auto deadline = options.timeout < 0
                                      ? Clock::time_point::max()
                                      : Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                           std::chrono::duration<double>(options.timeout));
            // On the heap: the calling thread's stack may be as small as 32 KiB.
            std::vector<char> buffer(65536);
            int status = 0;
            bool reaped = false;
            std::chrono::microseconds exit_poll{50};
            auto kill_child = [&] {
                kill(child.pid, SIGKILL);
                while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {}
                reaped = true;
            };
            // Drain both pipes until they close, then wait for the exit, all
            // within the deadline and in short slices so that a pending signal
            // (Ctrl-C) is seen promptly.
            while (!reaped) {
                const auto now = Clock::now();
                if (now >= deadline) { timed_out = true; kill_child(); break; }
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
                const int slice = static_cast<int>(std::min<long long>(left + 1, 200));
                if (child.out < 0 && child.err < 0) {
                    pid_t done = waitpid(child.pid, &status, WNOHANG);
                    if (done == child.pid) { reaped = true; break; }
                    // No such child any more: reaped elsewhere, or never kept
                    // because SIGCHLD is ignored. Its exit status is lost;
                    // subprocess counts it as 0, and so do we.
                    if (done < 0 && errno == ECHILD) { status = 0; reaped = true; break; }
                    // The pipes close as the child exits, so it is usually
                    // gone within microseconds: look again soon, backing off
                    // to 20 ms for a child that lingers after closing them.
                    std::this_thread::sleep_for(std::min<std::chrono::microseconds>(exit_poll, std::chrono::milliseconds(slice)));
                    exit_poll = std::min<std::chrono::microseconds>(exit_poll * 2, std::chrono::milliseconds(20));
                } else {
                    pollfd fds[2];
                    int n = 0;
                    if (child.out >= 0) fds[n++] = {child.out, POLLIN, 0};
                    if (child.err >= 0) fds[n++] = {child.err, POLLIN, 0};
                    int ready = poll(fds, n, slice);
                    if (ready < 0 && errno != EINTR) { kill_child(); break; }
                    for (int i = 0; i < n && ready > 0; ++i) {
                        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                        int& fd = fds[i].fd == child.out ? child.out : child.err;
                        std::string& sink = fds[i].fd == child.out ? result.out : result.err;
                        ssize_t got = read(fd, buffer.data(), buffer.size());
                        if (got > 0) sink.append(buffer.data(), static_cast<std::size_t>(got));
                        else if (got == 0 || (errno != EINTR && errno != EAGAIN)) close_fd(fd);
                    }
                    if (options.max_output && result.out.size() + result.err.size() > options.max_output) {
                        result.output_capped = true;
                        kill_child();
                        break;
                    }
                }
                if (main_thread && unlocked.with_gil([] { return PyErr_CheckSignals() != 0; })) {
                    interrupted = true;
                    kill_child();
                }
            }
            close_fd(child.out);
            close_fd(child.err);
            result.returncode = decode_status(status);
        }
    }
    if (child.pid <= 0) {
        // The start fails alike whether the folder or the program was at
        // fault; name the folder when it is the one that cannot be entered.
        if (options.cwd) {
            const int folder = open(options.cwd->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (folder < 0) raise_os_error(errno, *options.cwd);
            close(folder);
            if (access(options.cwd->c_str(), X_OK) != 0) raise_os_error(errno, *options.cwd);
        }
        raise_os_error(spawn_error, argv[0]);
    }
    if (interrupted) throw py::error_already_set();
    if (timed_out) raise_timeout(argv, options.timeout, result.out, result.err);
    return result;
}

#endif

}  // namespace qv
