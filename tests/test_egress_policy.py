import io
import os
import pty
import select
import subprocess
import sys
import textwrap
import time

import pytest

from quenvar_platform.llm import egress
from quenvar_platform.llm.egress import confirm_egress, host_of, is_local_endpoint, is_local_host

ASSESS = "the regulation document and the release's facts"
DESIGN = "your product's design data and run history"
UNCONFIRMED = (False, "not sent (you did not confirm)")


def refusal(what, host):
    return (False, f"This sends {what} to {host} (a remote LLM endpoint).\n"
                   "  To allow it: set QUENVAR_LLM_EGRESS=allow, or run interactively and confirm.")


@pytest.fixture
def no_consent(monkeypatch):
    monkeypatch.delenv("QUENVAR_LLM_EGRESS", raising=False)


@pytest.fixture
def nobody_asked(monkeypatch):
    """Fails the test if the policy looks at the terminal or asks a question."""
    def refuse(*args):
        raise AssertionError("the policy consulted the terminal")

    monkeypatch.setattr(egress, "_prompt", refuse)
    monkeypatch.setattr(egress, "_tty_available", refuse)
    monkeypatch.setattr(sys.stdin, "isatty", refuse, raising=False)


@pytest.fixture
def answer(monkeypatch):
    """Standard input holding `text` (no terminal behind it)."""
    def answer(text):
        monkeypatch.setattr(sys, "stdin", io.StringIO(text))

    return answer


# ---- reading the host -------------------------------------------------------

@pytest.mark.parametrize(
    ("base_url", "host"),
    [
        ("http://localhost:11434", "localhost"),
        ("localhost:8000", "localhost"),
        ("  https://API.Example.COM:8443/v1  ", "api.example.com"),
        ("http://user:secret@[::1]:8080/v1", "::1"),
        ("http://a@b@Remote.example/", "remote.example"),
        ("http://[fe80::1%ETH0]:1/", "fe80::1%ETH0"),
        ("http://loc\talhost:1/", "localhost"),
        ("http:///v1", ""),
        ("", ""),
        (" \t\n", ""),
        ("example.com", "example.com"),
        ("http://localhost./", "localhost."),
        ("http://127.1/", "127.1"),
    ],
)
def test_host_of(base_url, host):
    assert host_of(base_url) == host


@pytest.mark.parametrize("base_url", ["http://[::1:8080/", "http://::1]:8080/", "http://[not-an-address]/"])
def test_unbalanced_or_invalid_brackets_reach_the_caller_before_anything_is_decided(
        base_url, monkeypatch, nobody_asked):
    monkeypatch.setenv("QUENVAR_LLM_EGRESS", "allow")
    with pytest.raises(ValueError):
        host_of(base_url)
    with pytest.raises(ValueError):
        confirm_egress(base_url, "ask", interactive=True)


# Punctuation in its full-width form, as an input method types it, is no
# delimiter to the generic syntax: the host runs up to the first colon or at
# sign of ASCII. The URL splitter refuses such an authority (NFKC makes a
# delimiter of it), quoting it whole, user-info and all. Beside them, the
# nearest hosts beyond ASCII that the splitter always took.
@pytest.mark.parametrize(("base_url", "host"), [
    ("http://alice:s3cret@gpu.lan\uff1a11434/v1", "gpu.lan\uff1a11434"),
    ("http://alice:s3cret\uff20gpu.lan:11434/v1", "alice"),
    ("http://alice:s3cret@gpu.lan:11434\uff0fv1", "gpu.lan"),
    ("http://alice:s3cret@GPU.lan\uff0f11434\uff0fv1", "gpu.lan\uff0f11434\uff0fv1"),
    (" \thttp://alice:s3cret@[fe80::1%eth0]\uff1a11434/v1", "fe80::1%eth0"),
    ("alice:s3cret@gpu.lan\uff1a11434", "gpu.lan\uff1a11434"),
    ("http://alice:s3cret@b\u00fccher.lan:11434/v1", "b\u00fccher.lan"),
    ("http://alice:s3cret@B\u00dcCHER.lan/v1", "b\u00fccher.lan"),
    ("http://[fe80::1%\u00e9th0]:1/", "fe80::1%\u00e9th0"),
])
def test_an_address_beyond_ascii_has_the_host_the_syntax_reads(base_url, host, no_consent, nobody_asked):
    assert host_of(base_url) == host
    assert confirm_egress(base_url, "ask", interactive=False) == refusal(DESIGN, host)


@pytest.mark.parametrize("base_url", ["http://al[ice:s3cret@gpu.lan]/v1", "http://al[ice:s3cret@gpu.lan\uff1a1]/v1"])
def test_a_refusal_of_the_brackets_never_quotes_a_password(base_url, no_consent, nobody_asked):
    with pytest.raises(ValueError) as caught:
        confirm_egress(base_url, "ask", interactive=False)
    assert "s3cret" not in str(caught.value)


@pytest.mark.parametrize(
    ("host", "local"),
    [
        ("localhost", True), ("LOCALHOST", True), ("localhost.", True), ("api.localhost", True),
        ("127.0.0.1", True), ("127.4.5.6", True), ("::1", True),
        ("localhost..", False), ("foo.localhost.", False), ("[::1]", False), ("127.0.0.1.", False),
        ("127.1", False), ("127.000.0.1", False), ("0.0.0.0", False), ("::", False), ("myhost.local", False),
        ("notlocalhost", False), ("", False), (" localhost", False), ("128.0.0.1", False),
    ],
)
def test_is_local_host(host, local):
    assert is_local_host(host) is local


# ---- the decision -----------------------------------------------------------

@pytest.mark.parametrize(
    "base_url",
    [
        "http://localhost:11434", "localhost:8000", "http://LOCALHOST/", "http://127.0.0.1:8000/v1",
        "http://127.4.5.6", "http://[::1]:8080/v1", "http://api.localhost/v1", "http://localhost./",
    ],
)
@pytest.mark.parametrize("setting", [None, "no", "allow"])
def test_a_local_endpoint_is_allowed_silently_whatever_the_setting(base_url, setting, monkeypatch, nobody_asked):
    if setting is None:
        monkeypatch.delenv("QUENVAR_LLM_EGRESS", raising=False)
    else:
        monkeypatch.setenv("QUENVAR_LLM_EGRESS", setting)
    assert is_local_endpoint(base_url)
    assert confirm_egress(base_url, "ask") == (True, "")


@pytest.mark.parametrize(
    ("setting", "decision"),
    [
        (" Allow ", (True, "")),
        ("YES", (True, "")),
        ("1", (True, "")),
        ("true", (True, "")),
        ("No", (False, "LLM egress is set to QUENVAR_LLM_EGRESS='no'; refusing to send to api.example.com.")),
        ("0", (False, "LLM egress is set to QUENVAR_LLM_EGRESS='0'; refusing to send to api.example.com.")),
        ("it's", (False, "LLM egress is set to QUENVAR_LLM_EGRESS=\"it's\"; refusing to send to api.example.com.")),
    ],
)
def test_the_environment_decides_for_a_remote_endpoint_without_a_question(setting, decision, monkeypatch, nobody_asked):
    monkeypatch.setenv("QUENVAR_LLM_EGRESS", setting)
    assert confirm_egress("https://API.example.com:443/v1", "assess") == decision
    assert confirm_egress("https://API.example.com:443/v1", "assess", interactive=True) == decision


def test_the_setting_is_read_anew_at_every_call(monkeypatch, nobody_asked):
    monkeypatch.setenv("QUENVAR_LLM_EGRESS", "yes")
    assert confirm_egress("http://gpu-box:8000", "ask", interactive=False) == (True, "")
    monkeypatch.setenv("QUENVAR_LLM_EGRESS", "   ")  # blank counts as unset
    assert confirm_egress("http://gpu-box:8000", "ask", interactive=False) == refusal(DESIGN, "gpu-box")


@pytest.mark.parametrize(
    ("base_url", "feature", "decision"),
    [
        ("http://0.0.0.0:8000", "assess", refusal(ASSESS, "0.0.0.0")),
        ("http://myhost.local/v1", "ask", refusal(DESIGN, "myhost.local")),
        ("https://api.example.com", "brief", refusal(DESIGN, "api.example.com")),
        ("https://api.example.com", "Assess", refusal("your data", "api.example.com")),
        ("https://api.example.com", "translate", refusal("your data", "api.example.com")),
        ("", "ask", refusal(DESIGN, "")),
        ("   ", "ask", refusal(DESIGN, "   ")),
        ("http:///v1", "ask", refusal(DESIGN, "http:///v1")),
        ("http://me:secret@:8080/v1", "ask", refusal(DESIGN, "http://:8080/v1")),  # no host, no credentials
        # User-info that is not percent-encoded: named as the clients name such an address.
        ("http://:s3cr/et@models.example/v1", "ask", refusal(DESIGN, "http://models.example/v1")),
        ("http://:s3cr#et@models.example", "ask", refusal(DESIGN, "http://models.example")),
    ],
)
def test_without_consent_or_terminal_a_remote_endpoint_is_refused(
        base_url, feature, decision, no_consent, nobody_asked):
    assert confirm_egress(base_url, feature, interactive=False) == decision


def test_the_machines_own_network_name_is_remote():
    name = os.uname().nodename
    if name.lower().rstrip(".").split(".")[-1] == "localhost":
        pytest.skip(f"this machine is named {name}")
    assert not is_local_endpoint(f"http://{name}:8000")


@pytest.mark.parametrize(
    ("typed", "decision"),
    [
        ("y\n", (True, "")), ("  y  \n", (True, "")), ("Y\n", (True, "")), ("Yes\n", (True, "")),
        ("\n", UNCONFIRMED), ("n\n", UNCONFIRMED), ("yep\n", UNCONFIRMED), ("ok\n", UNCONFIRMED),
        ("", UNCONFIRMED),  # end of input
    ],
)
def test_the_question(typed, decision, no_consent, answer, capsys):
    answer(typed)
    assert confirm_egress("https://api.example.com/v1", "assess", interactive=True) == decision
    assert capsys.readouterr().out == (
        "\n⚠ assess would send the regulation document and the release's facts to api.example.com"
        " (a remote LLM endpoint).\nSend it to api.example.com? [y/N] "
    )


@pytest.mark.parametrize("failure", [EOFError, KeyboardInterrupt, OSError])
def test_nobody_to_answer_is_an_empty_answer(failure, monkeypatch):
    def ask(prompt):
        raise failure()

    monkeypatch.setattr("builtins.input", ask)
    assert egress._prompt("Send it? ") == ""


def test_other_failures_at_the_question_reach_the_caller(monkeypatch):
    def ask(prompt):
        raise UnicodeDecodeError("utf-8", b"\xff", 0, 1, "invalid start byte")

    monkeypatch.setattr("builtins.input", ask)
    with pytest.raises(UnicodeDecodeError):
        egress._prompt("Send it? ")


@pytest.mark.parametrize(
    ("stdin_is_terminal", "tty_opens", "asked"),
    [(False, True, False), (True, False, False), (True, True, True)],
)
def test_without_an_answer_given_the_terminal_decides(stdin_is_terminal, tty_opens, asked, monkeypatch, no_consent):
    probes = []

    def tty_available():
        probes.append("tty")
        return tty_opens

    monkeypatch.setattr(sys, "stdin", io.StringIO("y\n"))
    monkeypatch.setattr(sys.stdin, "isatty", lambda: stdin_is_terminal)
    monkeypatch.setattr(egress, "_tty_available", tty_available)
    expected = (True, "") if asked else refusal(DESIGN, "gpu-box")
    assert confirm_egress("http://gpu-box:8000", "ask") == expected
    assert probes == (["tty"] if stdin_is_terminal else [])


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        ((b"http://x", "ask"), {}),
        ((None, "ask"), {}),
        (("http://x", None), {}),
        (("http://x", "ask"), {"interactive": 1}),
        (("http://x", "ask"), {"interactive": "yes"}),
        (("http://x", "ask", True), {}),  # interactive is passed by name only
    ],
)
def test_wrong_argument_types_are_refused(args, kwargs, nobody_asked):
    with pytest.raises(TypeError):
        confirm_egress(*args, **kwargs)


# ---- through a real terminal ------------------------------------------------

_CHILD = textwrap.dedent("""
    import os, sys
    if sys.argv[1] == "claim":
        # Our own session has no controlling terminal yet: opening the
        # terminal makes it ours, as a login shell's would be.
        os.close(os.open(os.ttyname(0), os.O_RDWR))
    from quenvar_platform.llm.egress import confirm_egress
    print("RESULT", confirm_egress("https://api.example.com/v1", "brief"), flush=True)
""")


def _run_on_a_terminal(mode, typed):
    main, child_side = pty.openpty()
    env = {k: v for k, v in os.environ.items() if k != "QUENVAR_LLM_EGRESS"}
    try:
        child = subprocess.Popen([sys.executable, "-c", _CHILD, mode], stdin=child_side, stdout=child_side,
                                 stderr=child_side, start_new_session=True, env=env)
        os.close(child_side)
        os.write(main, typed)
        output = b""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if not select.select([main], [], [], 1)[0]:
                continue
            try:
                chunk = os.read(main, 4096)
            except OSError:  # the child ended and the terminal closed
                break
            if not chunk:
                break
            output += chunk
        else:
            child.kill()
        assert child.wait(timeout=60) == 0, output
    finally:
        os.close(main)
    return output.decode().replace("\r\n", "\n")


def test_on_a_controlling_terminal_the_person_is_asked():
    output = _run_on_a_terminal("claim", b"yes\n")
    assert "⚠ brief would send your product's design data and run history to api.example.com" in output
    assert "Send it to api.example.com? [y/N] " in output
    assert "RESULT (True, '')" in output


def test_a_terminal_on_stdin_without_a_controlling_terminal_is_not_asked():
    output = _run_on_a_terminal("no-claim", b"yes\n")
    assert "Send it to" not in output
    assert 'RESULT (False, "This sends your product' in output
