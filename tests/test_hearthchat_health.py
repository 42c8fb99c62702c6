"""The Ollama client's health check: reachable, serving the model, generating;
with the waits between generation attempts for a local and a remote server."""

import logging
import re
import time

import ollama
import pytest

from fakes.http_server import Answer, LoopbackServer, free_port
from fakes.llm_server import Reply, ScriptedModel
from quenvar_platform.llm.config import LLMConfig
from quenvar_platform.llm.hearthchat import LLMUnavailableError, OllamaClient

LOCAL_HINT = "   Make sure Ollama is running: https://ollama.com/download"
REMOTE_HINT = "   Check the remote machine is running Ollama\n   and is accessible from this network."
NOT_GENERATING = "Ollama at {host} is reachable but not generating\n   Model may still be loading. Wait a moment and retry."


@pytest.fixture
def sleeps(monkeypatch):
    slept = []
    monkeypatch.setattr(time, "sleep", slept.append)
    return slept


@pytest.fixture
def remote_model():
    """A scripted model on 127.0.0.2: loopback, but not an address the client takes for this machine."""
    with ScriptedModel(host="127.0.0.2") as model:
        yield model


def client_for(server, model="llama3.1:8b"):
    return OllamaClient(LLMConfig(model=model, base_url=server.url))


def test_a_healthy_server_is_probed_listed_and_asked_for_one_token(scripted_model, sleeps):
    scripted_model.models = ["llama3.1:8b"]
    assert client_for(scripted_model).health_check() is None
    probe, listing, generation = scripted_model.requests
    assert (probe.method, probe.path) == ("GET", "/api/tags")
    assert not probe.headers["user-agent"].startswith("ollama-python")  # the probe is a plain GET of its own
    assert (listing.method, listing.path) == ("GET", "/api/tags")
    assert generation.path == "/api/generate"
    assert (generation.json()["prompt"], generation.json()["options"]) == ("hi", {"num_predict": 1})
    assert sleeps == []


@pytest.mark.parametrize("server_host, hint", [("127.0.0.1", LOCAL_HINT), ("127.0.0.2", REMOTE_HINT)],
                         ids=["local", "remote"])
def test_nothing_listening_is_not_reachable_with_the_hint_for_where_it_runs(server_host, hint):
    client = OllamaClient(LLMConfig(model="m", base_url=f"http://{server_host}:{free_port()}"))
    with pytest.raises(LLMUnavailableError) as caught:
        client.health_check()
    assert str(caught.value) == f"Ollama not reachable at {client.host}\n{hint}"
    assert caught.value.__cause__ is None


def test_the_probes_log_records_are_kept_with_the_secrets_masked(monkeypatch, caplog):
    # The probe sends no credential, but a server may name one it knows in
    # any answer; the records of a request without one are left whole.
    caplog.set_level(logging.DEBUG, logger="httpx")
    monkeypatch.setenv("OLLAMA_API_KEY", "ol-7f3a/9c")
    with LoopbackServer({"/api/tags": [Answer(503, "", reason="Denied Bearer ol-7f3a/9c"),
                                       Answer(503, "", reason="Denied Bearer none")]}) as server:
        client = OllamaClient(LLMConfig(model="m", base_url=server.url))
        for _ in range(2):
            with pytest.raises(LLMUnavailableError, match="^Ollama not reachable at "):
                client.health_check()
    assert [record.getMessage() for record in caplog.records if record.name == "httpx"] == [
        f'HTTP Request: GET {server.url}/api/tags "HTTP/1.0 503 Denied Bearer ***"',
        f'HTTP Request: GET {server.url}/api/tags "HTTP/1.0 503 Denied Bearer none"']


# A redirect whose body is shorter than announced: following it reads the body first.
SHORT_REDIRECT = Answer(302, "x", {"Location": "/api/elsewhere", "Content-Length": "100"})


@pytest.mark.parametrize("answer", [(500, {"error": "starting"}), SHORT_REDIRECT], ids=["error-status", "short-redirect"])
def test_a_probe_that_does_not_complete_counts_as_not_reachable(answer):
    with LoopbackServer({"/api/tags": answer}) as server:
        assert OllamaClient._ping_ollama(f"127.0.0.1:{server.port}") is False
        with pytest.raises(LLMUnavailableError, match="^Ollama not reachable at"):
            client_for(server).health_check()


@pytest.mark.parametrize("answer, timeout, reachable", [
    ((200, {"models": []}), 5, True),
    ((404, "no such path"), 5, False),
    ("drop", 5, False),
    (Answer(hang=True), 1, False),
    (SHORT_REDIRECT, 5, False),
], ids=["answer", "error-status", "closed-connection", "no-answer-in-time", "short-redirect"])
def test_the_probe_is_true_only_when_the_get_completes(answer, timeout, reachable):
    with LoopbackServer({"/api/tags": answer}) as server:
        assert OllamaClient._ping_ollama(f"127.0.0.1:{server.port}", timeout) is reachable
    assert [(r.method, r.path) for r in server.requests] == [("GET", "/api/tags")]


def test_a_probe_runs_out_of_time_as_a_whole():
    # Every byte of a long header line comes well within the time-out: 20 s in all.
    trickling = Answer(200, {"models": []}, {"X-Padding": "x" * 1000}, trickle=0.02)
    with LoopbackServer({"/api/tags": trickling}) as server:
        started = time.monotonic()
        assert OllamaClient._ping_ollama(f"127.0.0.1:{server.port}", 1) is False
        assert time.monotonic() - started < 5


@pytest.mark.parametrize("location, reachable, moved", [
    ("{elsewhere}/api/tags", False, 0),
    ("/api/tags/", True, 1),
], ids=["another-host", "same-host"])
def test_the_probe_follows_a_redirect_only_within_the_host(no_proxies, location, reachable, moved):
    with ScriptedModel(host="127.0.0.2") as elsewhere, LoopbackServer() as server:
        server.routes["/api/tags"] = Answer(307, "", {"Location": location.format(elsewhere=elsewhere.url)})
        server.routes["/api/tags/"] = (200, {"models": []})
        assert OllamaClient._ping_ollama(f"127.0.0.1:{server.port}") is reachable
    assert len(server.requests) == 1 + moved
    assert elsewhere.requests == []


def test_a_local_server_is_checked_directly_whatever_the_proxy_variables_say(proxy, scripted_model, sleeps):
    scripted_model.models = ["llama3.1:8b"]
    assert client_for(scripted_model).health_check() is None
    assert len(scripted_model.requests) == 3
    assert proxy.requests == []


def test_the_probe_of_a_remote_server_goes_through_the_proxy_the_environment_names(proxy):
    # A proxy sees the absolute address as the request path.
    proxy.routes["http://ollama.example:11434/api/tags"] = (200, {"models": []})
    assert OllamaClient._ping_ollama("ollama.example:11434") is True
    assert [r.path for r in proxy.requests] == ["http://ollama.example:11434/api/tags"]


# The package drops a base address's query and fragment; the probe appends
# its path after them, so it asks for the address's own path: a path that
# an Ollama server does not serve, or "/", which it answers.
@pytest.mark.parametrize("suffix, probed, passes", [
    ("?team=a", "/?team=a/api/tags", True),
    ("#team-a", "/", True),
    ("/v1?team=a", "/v1?team=a/api/tags", False),
    ("/v1#team-a", "/v1", False),
])
def test_a_query_or_fragment_in_the_address_takes_in_the_probes_path(scripted_model, sleeps, suffix, probed, passes):
    scripted_model.models = ["m"]
    if passes:
        scripted_model.routes[probed] = Answer(200, "Ollama is running")
    client = OllamaClient(LLMConfig(model="m", base_url=scripted_model.url + suffix))
    if passes:
        assert client.health_check() is None
        assert [r.path for r in scripted_model.requests] == [probed, "/api/tags", "/api/generate"]
    else:
        with pytest.raises(LLMUnavailableError, match=f"^Ollama not reachable at {re.escape(client.host)}\n"):
            client.health_check()
        assert [r.path for r in scripted_model.requests] == [probed]


def test_the_probe_uses_plain_http_whatever_the_scheme(scripted_model):
    client = OllamaClient(LLMConfig(model="llama3.1:8b", base_url=f"https://127.0.0.1:{scripted_model.port}"))
    with pytest.raises(LLMUnavailableError) as caught:
        client.health_check()
    # The plain-http probe reached the server; the package's own https listing could not.
    assert [r.path for r in scripted_model.requests] == ["/api/tags"]
    assert str(caught.value).startswith(f"Could not list models on 127.0.0.1:{scripted_model.port}: ")
    assert caught.value.__cause__ is not None


def test_a_failed_listing_is_reported_with_its_cause(scripted_model):
    scripted_model.routes["/api/tags"] = [(200, {"models": []}), (500, {"error": "disk full"})]
    client = client_for(scripted_model)
    with pytest.raises(LLMUnavailableError) as caught:
        client.health_check()
    assert str(caught.value) == f"Could not list models on {client.host}: disk full (status code: 500)"
    assert isinstance(caught.value.__cause__, ollama.ResponseError)


@pytest.mark.parametrize("configured, served, found", [
    ("llama3.1:8b", ["llama3.1:8b"], True),
    ("llama3.1:70b", ["qwen2.5:7b", "llama3.1:8b"], True),  # another tag of the same model
    ("llama3.1", ["llama3.1:latest"], True),
    ("llama3", ["llama3.1:8b"], True),  # a served name that merely begins with it
    ("mistral:7b", ["llama3.1:8b", "qwen2.5:7b"], False),
    ("llama3.1:8b", ["Llama3.1:8b"], False),
    ("llama3.1:8b", [], False),
])
def test_the_model_matches_any_served_name_starting_with_its_base_name(scripted_model, sleeps, configured, served,
                                                                      found):
    scripted_model.models = served
    client = client_for(scripted_model, model=configured)
    if found:
        assert client.health_check() is None
        return
    with pytest.raises(LLMUnavailableError) as caught:
        client.health_check()
    names = ", ".join(served) or "none"
    assert str(caught.value) == (f"Model '{configured}' not found on {client.host}\n   Available: {names}\n"
                                 f"   Pull it with: ollama pull {configured}")
    assert caught.value.__cause__ is None
    assert not any(r.path == "/api/generate" for r in scripted_model.requests)


@pytest.mark.parametrize("where, sleeps_between", [("local", [1, 2]), ("remote", [3, 3, 3])])
def test_a_model_that_never_finishes_is_retried_then_reported(scripted_model, remote_model, sleeps, where,
                                                            sleeps_between):
    model = scripted_model if where == "local" else remote_model
    model.models = ["llama3.1:8b"]
    model.replies = [Reply("", done=False)]
    client = client_for(model)
    with pytest.raises(LLMUnavailableError) as caught:
        client.health_check()
    assert str(caught.value) == NOT_GENERATING.format(host=client.host)
    assert caught.value.__cause__ is None
    assert sleeps == sleeps_between
    assert sum(r.path == "/api/generate" for r in model.requests) == len(sleeps_between) + 1


def test_errors_of_a_generation_attempt_count_as_a_failed_attempt(scripted_model, sleeps):
    scripted_model.models = ["llama3.1:8b"]
    scripted_model.routes["/api/generate"] = [(500, {"error": "loading"}), (200, {"response": "", "done": False}),
                                              (200, {"response": "h", "done": True})]
    assert client_for(scripted_model).health_check() is None
    assert sleeps == [1, 2]


@pytest.mark.parametrize("base_url, attempts", [
    ("http://localhost:11434", 3),
    ("http://127.0.0.1", 3),
    ("http://my-localhost-box:11434", 3),  # plain substring tests
    ("http://[::1]:11434", 4),
    ("https://gpu-box.lab:11434", 4),
])
def test_local_or_remote_is_told_by_the_host_text(monkeypatch, sleeps, base_url, attempts):
    client = OllamaClient(LLMConfig(model="m", base_url=base_url))
    calls = []
    monkeypatch.setattr(OllamaClient, "_ping_ollama", staticmethod(lambda host, timeout=5: calls.append(host) or True))
    client.list_models = lambda: ["m:latest"]
    client.generate = lambda prompt, options=None: calls.append((prompt, options)) or {"done": False}
    with pytest.raises(LLMUnavailableError):
        client.health_check()
    assert calls[0] == client.host
    assert calls[1:] == [("hi", {"num_predict": 1})] * attempts
    assert sleeps == ([1, 2] if attempts == 3 else [3, 3, 3])
