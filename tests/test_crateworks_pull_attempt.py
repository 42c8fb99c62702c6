"""One pull attempt: the child on a terminal (or a pipe), a reader thread, a stall watchdog."""

import base64
import os
import signal
import threading
import time

import pytest

from fakes.pull_checks import children, open_fds, settle
from fakes.pulls import as_chunks, layer_id, terminal_pull
from quenvar_platform.core import crateworks as cw

HINT = ("Docker's credential helper failed, so the pull never ran. This is not an image problem.\n"
        "   Try: docker logout <registry>, or clear ~/.docker/config.json and restart Docker Desktop.")
ARGV = ["docker", "pull", "solvers/aero-rans:1.4"]


def b64(data):
    return {"b64": base64.b64encode(data).decode()}


@pytest.fixture(params=[True, False], ids=["terminal", "pipe"])
def mode(request, monkeypatch):
    monkeypatch.setattr(cw, "_HAVE_PTY", request.param)
    return "terminal" if request.param else "pipe"


@pytest.fixture
def clean_exit():
    """The attempt leaves no descriptor open and no child behind."""
    before_fds, before_kids = open_fds(), set(children())
    yield
    assert settle(lambda: open_fds() <= before_fds), open_fds() - before_fds
    assert set(children()) <= before_kids


class Recorder:
    def __init__(self):
        self.percents, self.layers, self.threads = [], [], set()

    def on_progress(self, pct):
        self.threads.add(threading.get_ident())
        self.percents.append(pct)

    def on_layers(self, done, total):
        self.threads.add(threading.get_ident())
        self.layers.append((done, total))


def pull(timeout=10, **kwargs):
    kwargs.setdefault("on_progress", None)
    kwargs.setdefault("echo", False)
    return cw._pull_once(list(ARGV), timeout=timeout, **kwargs)


def test_recorded_terminal_pull_with_a_plan_reaches_100_on_the_reader_thread(fake_docker, clean_exit):
    sizes = [20, 5, 42.5]
    text, ids = terminal_pull(sizes)
    fake_docker.on("pull", chunks=as_chunks(text, size=173, delay=0.002))
    seen = Recorder()
    result = pull(on_progress=seen.on_progress, on_layers=seen.on_layers,
                  plan=(3, int(sum(sizes) * 1e6), frozenset(ids)))
    assert result == cw.PullResult(True, "")
    assert seen.percents[-1] == 100.0
    assert seen.percents == sorted(seen.percents)
    assert seen.layers[-1] == (3, 3)
    assert threading.get_ident() not in seen.threads and len(seen.threads) == 1
    assert fake_docker.calls == [ARGV[1:]]


def test_without_a_plan_every_percent_stays_below_100(fake_docker):
    text, _ = terminal_pull([3, 8])
    fake_docker.on("pull", chunks=as_chunks(text, size=97))
    seen = Recorder()
    assert pull(on_progress=seen.on_progress, on_layers=seen.on_layers).ok
    assert seen.percents and max(seen.percents) == 99.0
    assert seen.layers[-1] == (2, None)


def test_echo_prints_cleaned_lines_and_drops_blank_pieces(fake_docker, capsys):
    fake_docker.on("pull", chunks=[[0, "latest: Pulling from x\r\n\x1b[2K\x1b[1A\r\n"],
                                   [0, "\x1b[38;5;208mabc123456789: Waiting\x1b[0m   \r"], [0, "Status: done\n"]])
    assert pull(echo=True).ok
    assert capsys.readouterr().out == "latest: Pulling from x\nabc123456789: Waiting\nStatus: done\n"


@pytest.mark.parametrize("mode_name, detail", [
    # each read of the terminal is decoded alone, and the unterminated last line is lost
    ("terminal", "caf\ufffd\ufffd ok\nbad \ufffd byte"),
    ("pipe", "café ok\nbad \ufffd byte\nlast words"),
])
def test_text_decoding_and_the_unterminated_last_line(fake_docker, monkeypatch, mode_name, detail, clean_exit):
    monkeypatch.setattr(cw, "_HAVE_PTY", mode_name == "terminal")
    fake_docker.on("pull", returncode=1, chunks=[
        [0, b64(b"caf\xc3")], [0.6, b64(b"\xa9 ok\n")], [0.05, b64(b"bad \xff byte\n")], [0.05, "last words"]])
    assert pull() == cw.PullResult(False, detail)


@pytest.mark.parametrize("lines, detail", [
    (["one", "two"], "one\ntwo"),
    ([f"line {i}" for i in range(7)], "line 2\nline 3\nline 4\nline 5\nline 6"),
    (["x" * 100 + str(i) for i in range(5)], ("\n".join("x" * 100 + str(i) for i in range(5)))[-300:]),
    (["pulling", "error getting credentials - err: exit status 1"],
     HINT + "\npulling\nerror getting credentials - err: exit status 1"),
])
def test_failure_detail_is_the_last_lines(fake_docker, mode, lines, detail):
    fake_docker.on("pull", returncode=1, stdout="".join(line + "\n" for line in lines))
    result = pull()
    assert result == cw.PullResult(False, detail)
    assert result.detail[0] != "\n"


def test_missing_docker(no_docker, mode, clean_exit):
    assert pull(on_progress=lambda p: None) == cw.PullResult(False, "Docker not found")


def test_a_silent_pull_is_killed_after_the_stall_timeout(fake_docker, mode, clean_exit):
    fake_docker.on("pull", chunks=[[0, "abc123456789: Pulling fs layer\n"]], hang=True)
    start = time.monotonic()
    result = pull(timeout=1)
    elapsed = time.monotonic() - start
    assert result == cw.PullResult(False, "pull stalled (no output for 1s)")
    assert 1.0 < elapsed < 3.5


def test_a_timeout_of_zero_stalls_at_the_first_check(fake_docker, clean_exit):
    fake_docker.on("pull", hang=True)
    start = time.monotonic()
    assert pull(timeout=0) == cw.PullResult(False, "pull stalled (no output for 0s)")
    assert time.monotonic() - start < 2.5


def test_a_pull_that_keeps_printing_outlives_its_timeout(fake_docker, mode):
    # the first line at once: the fake's own start-up is not one of the quiet gaps
    fake_docker.on("pull", chunks=[[0.9 if i > 1 else 0, f"{layer_id(0)}: Downloading {i}MB/9MB\n"]
                                   for i in range(1, 6)])
    start = time.monotonic()
    assert pull(timeout=2).ok
    assert time.monotonic() - start > 3.0  # half as long again as the timeout, never silent for as long


def test_callbacks_run_off_the_caller_and_other_threads_keep_running(fake_docker):
    fake_docker.on("pull", chunks=[[0.15, f"{layer_id(0)}: Downloading {i}MB/10MB\n"] for i in range(1, 9)])
    ticks, stop = [0], threading.Event()

    def busy():
        while not stop.is_set():
            ticks[0] += 1
            time.sleep(0.001)

    worker = threading.Thread(target=busy)
    worker.start()
    seen = Recorder()
    try:
        assert pull(on_progress=seen.on_progress).ok
    finally:
        stop.set()
        worker.join()
    assert seen.percents == [10.0 * i for i in range(1, 9)]
    assert threading.get_ident() not in seen.threads
    assert ticks[0] > 100  # about 1.2 s of pulling: the GIL was free while the pull waited and read


@pytest.mark.parametrize("which", ["on_progress", "on_layers"])
def test_a_raising_callback_is_reported_once_and_the_pull_drains_to_its_end(fake_docker, monkeypatch, which,
                                                                            clean_exit):
    reports = []
    monkeypatch.setattr(threading, "excepthook", reports.append)
    # far more than a terminal buffers: a reader that stopped would leave docker blocked
    lines = "".join(f"{layer_id(i % 5)}: Downloading {i % 50}MB/50MB\n" for i in range(6000))
    fake_docker.on("pull", returncode=3, chunks=as_chunks(lines, size=4000) + [[0, "final words\n"]])

    def boom(*args):
        raise ValueError("display gone")

    start = time.monotonic()
    result = pull(timeout=5, **{which: boom})
    assert time.monotonic() - start < 5
    assert result == cw.PullResult(False, "\n".join(lines.splitlines()[-4:] + ["final words"]))
    assert len(reports) == 1 and reports[0].exc_type is ValueError
    assert reports[0].thread is not threading.current_thread()


def test_callback_calls_per_line(fake_docker, mode):
    fake_docker.on("pull", stdout="".join(f"{line}\n" for line in [
        "latest: Pulling from x", f"{layer_id(0)}: Pulling fs layer", f"{layer_id(0)}: Downloading 1MB/4MB",
        "", f"{layer_id(0)}: Pull complete", "Digest: sha256:00"]))
    only_layers, only_progress = Recorder(), Recorder()
    assert pull(on_layers=only_layers.on_layers).ok
    assert only_layers.layers == [(0, None)] * 3 + [(1, None)] * 2  # once per non-blank line
    assert pull(on_progress=only_progress.on_progress).ok
    assert only_progress.percents == [25.0]  # only lines that carry a figure


def test_pipe_mode_with_a_plan_reports_no_bytes_but_counts_layers(fake_docker, monkeypatch):
    monkeypatch.setattr(cw, "_HAVE_PTY", False)
    a, b = layer_id(0), layer_id(1)
    fake_docker.on("pull", stdout="".join(f"{line}\n" for line in [
        f"{a}: Pulling fs layer", f"{b}: Pulling fs layer", f"{a}: Downloading", f"{a}: Download complete",
        f"{a}: Pull complete", f"{b}: Pull complete", "Digest: sha256:00"]))
    seen = Recorder()
    assert pull(on_progress=seen.on_progress, on_layers=seen.on_layers, plan=(2, 10_000_000, frozenset({a, b}))).ok
    assert seen.percents == [0.0] * 6
    assert [done for done, _ in seen.layers] == [0, 0, 0, 1, 1, 2, 2]


def test_the_child_gets_exactly_the_environment_given(fake_docker, monkeypatch):
    monkeypatch.setenv("DOCKER_CONFIG", "/stored/login")
    fake_docker.on("pull", stdout="ok\n")
    assert pull().ok
    assert pull(env={**os.environ, "DOCKER_CONFIG": "/anonymous"}).ok
    assert [entry["env"]["DOCKER_CONFIG"] for entry in fake_docker.log] == ["/stored/login", "/anonymous"]


@pytest.mark.parametrize("kwargs, name", [
    ({"argv": tuple(ARGV)}, "argv"),
    ({"timeout": 10.0}, "timeout"),
    ({"timeout": None}, "timeout"),
    ({"plan": [1, 2, frozenset()]}, "plan"),
    ({"env": [("A", "b")]}, "env"),
])
def test_arguments_of_the_wrong_type_are_refused_before_anything_runs(fake_docker, kwargs, name):
    fake_docker.on("pull", stdout="ok\n")
    call = {"argv": list(ARGV), "timeout": 10, "on_progress": None, "echo": False, **kwargs}
    with pytest.raises(TypeError, match=name):
        cw._pull_once(call.pop("argv"), **call)
    assert fake_docker.calls == []


@pytest.fixture
def ctrl_c_raises():
    """Ctrl-C raises KeyboardInterrupt, also where a shell started us as a background job (SIGINT ignored)."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


def test_an_interrupt_kills_the_child_at_once(fake_docker, mode, clean_exit, ctrl_c_raises):
    fake_docker.on("pull", chunks=[[0, "abc123456789: Waiting\n"]], hang=True)
    timer = threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT))
    start = time.monotonic()
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        pull(timeout=60)
    timer.join()
    assert time.monotonic() - start < 2.5


EXIT_DURING_A_PULL = """
import sys, threading, time
from quenvar_platform.core import crateworks as cw

def shown(*values):  # a display that writes and lets go of the GIL
    sys.stderr.write(repr(values) + "\\n")
    time.sleep(0.001)

def pull():
    cw._pull_once(["docker", "pull", "x"], timeout=30, echo={writing}, on_progress={callback}, on_layers={callback})

threading.Thread(target=pull, daemon=True).start()
time.sleep(0.8)
"""


@pytest.mark.parametrize("writing", [False, True], ids=["quiet", "writing-callbacks"])
def test_the_process_exits_cleanly_while_a_pull_runs_on_a_daemon_thread(fake_docker, fresh_python, writing):
    fake_docker.on("pull", chunks=[[0.002, f"{layer_id(0)}: Downloading {i % 50}MB/50MB\n"] for i in range(20000)])
    code = EXIT_DURING_A_PULL.format(writing=writing, callback="shown" if writing else "None")
    for _ in range(3):  # the interpreter ends the daemon threads at a different point each time
        done = fresh_python(code)
        assert done.returncode == 0, done.stderr[-2000:]


def test_the_attempt_uses_the_modules_escape_stripping_and_progress_model_as_they_are_now(fake_docker, monkeypatch):
    class Model:
        def __init__(self, **plan):
            self.plan, self.lines = plan, []

        def feed(self, line):
            self.lines.append(line)
            return 42.0

        def layers(self):
            return 7, self.plan["layer_count"]

    made = []
    monkeypatch.setattr(cw, "_LayerProgress", lambda **plan: made.append(Model(**plan)) or made[-1])
    monkeypatch.setattr(cw, "_strip_ansi", lambda text: text.replace("#", ""))
    fake_docker.on("pull", stdout="#a#: Waiting \x1b[2K\n##\n")
    seen = Recorder()
    assert pull(on_progress=seen.on_progress, on_layers=seen.on_layers, plan=(9, 10, frozenset())).ok
    assert made[0].plan == {"layer_count": 9, "total_bytes": 10, "layer_ids": frozenset()}
    assert made[0].lines == ["a: Waiting \x1b[2K"]  # only the replaced stripping ran; "##" came out blank
    assert (seen.percents, seen.layers) == ([42.0], [(7, 9)])



def test_an_interrupt_while_the_reader_starts_leaves_it_no_closed_descriptor(tmp_path, monkeypatch, clean_exit):
    # a docker whose own child keeps the terminal open after docker is killed
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "docker").write_text("#!/bin/sh\nsleep 3 &\nwait\n")
    (bin_dir / "docker").chmod(0o755)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    real_start = threading.Thread.start

    def start_then_interrupt(thread):
        real_start(thread)
        time.sleep(0.3)  # the reader is at its first wait
        raise KeyboardInterrupt

    monkeypatch.setattr(threading.Thread, "start", start_then_interrupt)
    with pytest.raises(KeyboardInterrupt):
        pull(timeout=60)
    monkeypatch.setattr(threading.Thread, "start", real_start)
    # a new descriptor likely takes the number of the terminal's reading end
    ours, theirs = os.pipe()
    try:
        os.set_blocking(ours, False)
        os.write(theirs, b"not the pull's\n")
        time.sleep(0.6)  # a reader still at work on that number would have taken it by now
        assert os.read(ours, 100) == b"not the pull's\n"
    finally:
        os.close(ours)
        os.close(theirs)
