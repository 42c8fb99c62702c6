"""The Ollama client's chat, generate and model listing against a scripted
Ollama server on loopback, and how it words a failed request."""

import json
import threading
import traceback

import httpx
import ollama
import pytest

from fakes.http_server import Answer, LoopbackServer, free_port
from fakes.llm_server import Reply
from quenvar_platform.llm import hearthchat
from quenvar_platform.llm.config import LLMConfig
from quenvar_platform.llm.hearthchat import LLMResponse, LLMUnavailableError, OllamaClient, ToolCall

MESSAGES = [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Drag of the aurora?"}]
TOOL = {"type": "function", "function": {"name": "run_aero", "description": "Run the aero solver.",
                                         "parameters": {"type": "object", "properties": {}}}}
DOWNLOAD_HINT = "   Make sure Ollama is running: https://ollama.com/download"


@pytest.fixture(autouse=True)
def default_keep_alive(monkeypatch):
    monkeypatch.delenv("QUENVAR_OLLAMA_KEEP_ALIVE", raising=False)


def client_for(server, model="llama3.1:8b"):
    return OllamaClient(LLMConfig(model=model, base_url=server.url))


def test_chat_sends_the_messages_unchanged_with_model_and_keep_alive(scripted_model):
    scripted_model.replies = ["Cd is 0.27."]
    reply = client_for(scripted_model).chat(MESSAGES)
    assert reply == LLMResponse("Cd is 0.27.", [])
    request = scripted_model.requests[-1]
    assert (request.method, request.path) == ("POST", "/api/chat")
    body = request.json()
    assert body["model"] == "llama3.1:8b"
    assert body["messages"] == MESSAGES
    assert body["keep_alive"] == "0"
    assert body["stream"] is False


def test_no_tools_and_an_empty_tool_list_send_the_same_request(scripted_model):
    client = client_for(scripted_model)
    client.chat(MESSAGES)
    client.chat(MESSAGES, tools=[])
    client.chat(MESSAGES, [TOOL])
    without, empty, offered = (r.json() for r in scripted_model.requests)
    assert without == empty
    assert not without.get("tools")
    assert offered["tools"][0]["function"]["name"] == "run_aero"


def test_tool_calls_become_records_with_arguments_of_their_own(scripted_model):
    scripted_model.replies = [Reply("", [("run_aero", {"speed_kmh": 120, "yaw": [0, 5]}), ("report", {})])]
    reply = client_for(scripted_model).chat(MESSAGES, tools=[TOOL])
    assert reply == LLMResponse("", [ToolCall("run_aero", {"speed_kmh": 120, "yaw": [0, 5]}), ToolCall("report", {})])
    assert all(type(call.arguments) is dict for call in reply.tool_calls)


def test_a_reply_with_neither_text_nor_tool_calls_is_empty(scripted_model):
    scripted_model.routes["/api/chat"] = (200, {"message": {"role": "assistant", "content": None,
                                                            "tool_calls": None}, "done": True})
    assert client_for(scripted_model).chat(MESSAGES) == LLMResponse("", [])


def test_a_reply_without_a_message_is_not_reworded(scripted_model):
    scripted_model.routes["/api/chat"] = (200, {"done": True})
    with pytest.raises(Exception) as caught:
        client_for(scripted_model).chat(MESSAGES)
    assert not isinstance(caught.value, LLMUnavailableError)


@pytest.mark.parametrize("setting, sent", [(None, "0"), ("30m", "30m"), ("", ""), ("-1", "-1")])
def test_keep_alive_is_read_once_and_sent_as_found(scripted_model, monkeypatch, setting, sent):
    if setting is not None:
        monkeypatch.setenv("QUENVAR_OLLAMA_KEEP_ALIVE", setting)
    client = client_for(scripted_model)
    monkeypatch.setenv("QUENVAR_OLLAMA_KEEP_ALIVE", "changed later")
    assert client._keep_alive == sent
    client.chat(MESSAGES)
    client.generate("hi")
    assert [r.json()["keep_alive"] for r in scripted_model.requests] == [sent, sent]


def test_generate_returns_the_whole_reply_and_always_sends_options(scripted_model):
    scripted_model.replies = ["Forty-two."]
    client = client_for(scripted_model)
    reply = client.generate("Answer?")
    client.generate("Answer?", {})
    client.generate("Answer?", {"num_predict": 1})
    assert type(reply) is dict
    assert (reply["response"], reply["done"], reply["model"]) == ("Forty-two.", True, "llama3.1:8b")
    bodies = [r.json() for r in scripted_model.requests]
    assert [r.path for r in scripted_model.requests] == ["/api/generate"] * 3
    assert [b["options"] for b in bodies] == [{}, {}, {"num_predict": 1}]
    assert bodies[0]["prompt"] == "Answer?" and bodies[0]["stream"] is False


def test_list_models_keeps_the_server_order_and_skips_nameless_entries(scripted_model):
    scripted_model.routes["/api/tags"] = (200, {"models": [
        {"model": "qwen2.5:7b"}, {"model": ""}, {"name": "only-a-name"}, {"model": "llama3.1:8b"}]})
    assert client_for(scripted_model).list_models() == ["qwen2.5:7b", "llama3.1:8b"]
    assert scripted_model.requests[-1].path == "/api/tags"


def test_list_models_lets_failures_through_unchanged(scripted_model):
    scripted_model.routes["/api/tags"] = (500, {"error": "disk full"})
    with pytest.raises(ollama.ResponseError):
        client_for(scripted_model).list_models()
    with pytest.raises(ConnectionError):
        OllamaClient(LLMConfig(model="m", base_url=f"http://127.0.0.1:{free_port()}")).list_models()


@pytest.mark.parametrize("answer, message", [
    ((500, {"error": "model runner crashed"}), "Ollama error 500: model runner crashed"),
    ((404, {"error": "model 'llama3.1:8b' not found"}), "Ollama error 404: model 'llama3.1:8b' not found"),
    ((503, ""), "Ollama error 503:  (status code: 503)"),
    ((401, {"error": "unauthorized"}), "Ollama error 401: unauthorized"),
    ((403, "forbidden"), "Ollama error 403: forbidden"),
    ("drop", "Could not reach Ollama at {host}\n" + DOWNLOAD_HINT),
], ids=["500", "404", "empty-error", "401", "403-not-json", "closed-connection"])
@pytest.mark.parametrize("operation", ["chat", "generate"])
def test_failed_requests_are_worded_for_the_user_with_the_cause_kept(answer, message, operation):
    with LoopbackServer({"/api/chat": answer, "/api/generate": answer}) as server:
        client = client_for(server)
        with pytest.raises(LLMUnavailableError) as caught:
            client.chat(MESSAGES) if operation == "chat" else client.generate("hi")
    assert str(caught.value) == message.format(host=client.host)
    assert isinstance(caught.value.__cause__, (ollama.ResponseError, httpx.TransportError))
    assert caught.value.__suppress_context__


def test_a_closed_port_is_unreachable():
    client = OllamaClient(LLMConfig(model="m", base_url=f"http://127.0.0.1:{free_port()}"))
    with pytest.raises(LLMUnavailableError) as caught:
        client.chat(MESSAGES)
    assert str(caught.value) == f"Could not reach Ollama at {client.host}\n" + DOWNLOAD_HINT
    assert isinstance(caught.value.__cause__, ConnectionError)


def test_the_package_client_bounds_every_phase_of_a_request_by_600_seconds():
    client = OllamaClient(LLMConfig(model="m", base_url="http://gpu-box:11434"))
    assert client._client._client.timeout == httpx.Timeout(600)


def test_a_server_that_never_answers_times_out():
    with LoopbackServer({"/api/chat": Answer(hang=True)}) as server:
        client = client_for(server)
        client._client = ollama.Client(host=server.url, timeout=0.3)  # the built-in 600 s would do the same
        with pytest.raises(LLMUnavailableError) as caught:
            client.chat(MESSAGES)
    assert str(caught.value) == (f"Ollama request timed out at {client.host}\n"
                                 "   The model may still be loading, or the host is busy. Wait a moment and retry.")
    assert isinstance(caught.value.__cause__, httpx.ReadTimeout)


def test_a_trickling_server_is_cut_off_at_the_request_time_out():
    # Each byte comes well within the time-out; the whole answer would not.
    reply = Answer(200, {"model": "m", "message": {"role": "assistant", "content": "late"}, "done": True},
                   trickle=0.05)
    with LoopbackServer({"/api/chat": reply}) as server:
        client = client_for(server)
        client._client._client.timeout = 0.5  # the package client's own 600 s would do the same
        with pytest.raises(LLMUnavailableError) as caught:
            client.chat(MESSAGES)
    assert str(caught.value).startswith(f"Ollama request timed out at {client.host}\n")
    assert isinstance(caught.value.__cause__, httpx.TimeoutException)


def test_a_reply_that_is_not_json_is_not_reworded(scripted_model):
    scripted_model.routes["/api/chat"] = (200, "<html>proxy login</html>")
    with pytest.raises(json.JSONDecodeError):
        client_for(scripted_model).chat(MESSAGES)


def test_the_client_stays_usable_after_a_failure(scripted_model):
    scripted_model.routes["/api/chat"] = [(500, {"error": "busy"}), (200, {"message": {"role": "assistant",
                                                                                      "content": "ok"}})]
    client = client_for(scripted_model)
    with pytest.raises(LLMUnavailableError):
        client.chat(MESSAGES)
    assert client.chat(MESSAGES).content == "ok"


HOST = "gpu-box:11434"


@pytest.mark.parametrize("error, message", [
    (httpx.ConnectTimeout("connect timed out"),
     f"Ollama request timed out at {HOST}\n"
     "   The model may still be loading, or the host is busy. Wait a moment and retry."),
    (httpx.ReadError("connection reset"), f"Could not reach Ollama at {HOST}\n" + DOWNLOAD_HINT),
    (ConnectionRefusedError("refused"), f"Could not reach Ollama at {HOST}\n" + DOWNLOAD_HINT),
    (ollama.ResponseError("bad model", 400), "Ollama error 400: bad model"),
    (ollama.ResponseError("", 500), "Ollama error 500:  (status code: 500)"),
    (ollama.RequestError("must provide a model"), f"Ollama request failed at {HOST}: must provide a model"),
    (ValueError("odd"), "LLM request failed: odd"),
], ids=["timeout-first", "transport", "connection", "response", "response-empty", "request", "other"])
def test_unavailable_from_picks_the_first_matching_wording(error, message):
    made = hearthchat._unavailable_from(error, HOST)
    assert type(made) is LLMUnavailableError
    assert str(made) == message
    assert made.__cause__ is None  # the caller attaches it when it raises


@pytest.mark.parametrize("trickle", [0.0, 0.05], ids=["answering", "trickling"])
def test_a_proxy_that_the_environment_names_carries_requests_within_their_time_out(monkeypatch, trickle):
    reply = Answer(200, {"model": "m", "message": {"role": "assistant", "content": "via the proxy"}, "done": True},
                   trickle=trickle)
    # A proxy sees the absolute address as the request path.
    with LoopbackServer({"http://ollama.example:11434/api/chat": reply}) as proxy:
        monkeypatch.delenv("NO_PROXY", raising=False)
        monkeypatch.delenv("no_proxy", raising=False)
        monkeypatch.setenv("HTTP_PROXY", proxy.url)
        client = OllamaClient(LLMConfig(model="m", base_url="http://ollama.example:11434"))
        client._client._client.timeout = 0.5
        if not trickle:
            assert client.chat(MESSAGES).content == "via the proxy"
        else:
            with pytest.raises(LLMUnavailableError, match="timed out"):
                client.chat(MESSAGES)


def test_the_key_the_package_sends_from_the_environment_is_masked(monkeypatch):
    monkeypatch.setenv("OLLAMA_API_KEY", "ol-7f3a/9c")
    echo = lambda request: Answer(401, {"error": "unknown key " + request.headers["authorization"]})
    with LoopbackServer({"/api/chat": echo, "/api/tags": echo}) as server:
        client = client_for(server)
        with pytest.raises(LLMUnavailableError) as caught:
            client.chat(MESSAGES)
        with pytest.raises(ollama.ResponseError) as listing:
            client.list_models()
    assert server.requests[0].headers["authorization"] == "Bearer ol-7f3a/9c"
    assert str(caught.value) == "Ollama error 401: unknown key Bearer ***"
    assert str(caught.value.__cause__) == "unknown key Bearer *** (status code: 401)"
    assert type(caught.value.__cause__) is ollama.ResponseError
    assert str(listing.value) == "unknown key Bearer *** (status code: 401)"


# Gateways often answer a bad key with an error object rather than a text:
# every text inside it is masked, at any depth, as the text form is, keys
# included; the server's own words and every value that is no text stay.
KEY = "ol-7f3a/9c"
SENT = "Bearer " + KEY


def nested(depth, innermost):
    for level in range(depth):
        innermost = {"detail": innermost} if level % 2 else [innermost]
    return innermost


ERROR_OBJECTS = {
    "object": ({"message": "unknown key {sent}"}, {"message": "unknown key Bearer ***"}),
    "fields": ({"detail": [{"loc": ["header", "authorization"], "msg": "invalid", "input": "{sent}", "code": 401,
                            "retry": None, "fatal": True, "score": 0.5}]},
               {"detail": [{"loc": ["header", "authorization"], "msg": "invalid", "input": "Bearer ***", "code": 401,
                            "retry": None, "fatal": True, "score": 0.5}]}),
    "in-a-key": ({"unknown key {sent}": 1, "hint": "check the key"},
                 {"unknown key Bearer ***": 1, "hint": "check the key"}),
    "deep": (nested(200, "unknown key {sent}"), nested(200, "unknown key Bearer ***")),
}


def with_key(value):
    return json.loads(json.dumps(value).replace("{sent}", SENT))


def failed_call(server, operation):
    """The package's error that the call met: the cause of a chat's or a generation's error, or the listing's own."""
    client = client_for(server)
    if operation == "list_models":
        with pytest.raises(ollama.ResponseError) as caught:
            client.list_models()
        return None, caught.value
    with pytest.raises(LLMUnavailableError) as caught:
        getattr(client, operation)(MESSAGES if operation == "chat" else "hi")
    return caught.value, caught.value.__cause__


@pytest.mark.parametrize("operation", ["chat", "generate", "list_models"])
@pytest.mark.parametrize("sent, shown", ERROR_OBJECTS.values(), ids=ERROR_OBJECTS)
def test_a_key_inside_an_error_object_is_masked_at_any_depth(monkeypatch, operation, sent, shown):
    monkeypatch.setenv("OLLAMA_API_KEY", KEY)
    answer = Answer(401, {"error": with_key(sent)})
    with LoopbackServer({"/api/chat": answer, "/api/generate": answer, "/api/tags": answer}) as server:
        error, cause = failed_call(server, operation)
    assert type(cause) is ollama.ResponseError and cause.status_code == 401
    assert cause.error == shown and cause.args == (shown,) and cause.args[0] is cause.error
    assert json.dumps(cause.error) == json.dumps(shown)  # in the server's order
    for raised in filter(None, (error, cause)):
        assert KEY not in "".join(traceback.format_exception(raised))
    if error is not None:
        assert str(error) == f"Ollama error 401: {shown}"


# Error objects that hold no secret reach the caller as the package read them.
@pytest.mark.parametrize("operation", ["chat", "list_models"])
@pytest.mark.parametrize("sent", [
    {"message": "unknown key", "code": 401, "retry": None, "fatal": False, "ratio": 1.5},
    {"z": 1, "a": [True, None, 0, -1e300, "ol-7f3a/9", "Bearer"], "m": {"": ""}},
    {"message": "clé inconnue \u2028 🔑 \ud83d"},
    [],
    nested(200, "unknown key"),
], ids=["scalars", "key-order-and-near-misses", "non-ascii", "empty", "deep"])
def test_an_error_object_without_a_secret_is_kept_as_it_came(monkeypatch, operation, sent):
    monkeypatch.setenv("OLLAMA_API_KEY", KEY)
    answer = Answer(401, {"error": sent})
    with LoopbackServer({"/api/chat": answer, "/api/tags": answer}) as server:
        _, cause = failed_call(server, operation)
    assert cause.args == (sent,) and cause.args[0] is cause.error
    assert json.dumps(cause.error) == json.dumps(sent)


def test_an_error_of_the_call_is_masked_however_its_values_nest_or_share_or_hold_themselves(monkeypatch):
    monkeypatch.setenv("OLLAMA_API_KEY", KEY)
    deep = nested(100_000, SENT)
    shared = core = [SENT]
    for _ in range(64):
        shared = [shared, {"again": shared}]
    looped = [SENT]
    looped.append(looped)
    in_a_tuple = ([SENT],)
    in_a_tuple[0].append(in_a_tuple)
    values = (deep, shared, looped, in_a_tuple)

    def failing(**request):
        raise RuntimeError(*values)

    client = OllamaClient(LLMConfig(model="m", base_url=f"http://127.0.0.1:{free_port()}"))
    monkeypatch.setattr(client._client, "chat", failing)
    outcome = []
    # Masking keeps no native frame per level: a thread with a small stack
    # masks the deepest value as the main thread does.
    threading.stack_size(256 * 1024)
    try:
        worker = threading.Thread(target=lambda: outcome.append(pytest.raises(RuntimeError, client.chat, MESSAGES)))
        worker.start()
        worker.join()
    finally:
        threading.stack_size(0)
    deep_shown, shared_shown, looped_shown, tuple_shown = outcome[0].value.args

    for _ in range(100_000):
        deep_shown = deep_shown["detail"] if isinstance(deep_shown, dict) else deep_shown[0]
    assert deep_shown == "Bearer ***"
    for _ in range(64):
        assert shared_shown[1]["again"] is shared_shown[0]  # a shared part is masked once and stays shared
        shared_shown = shared_shown[0]
    assert shared_shown == ["Bearer ***"]
    assert looped_shown[0] == "Bearer ***" and looped_shown[1] is looped_shown
    assert tuple_shown[0][0] == "Bearer ***" and tuple_shown[0][1] is tuple_shown
    # The values the error was made with are not touched.
    assert core == [SENT] and looped[0] == SENT and looped[1] is looped
    assert in_a_tuple[0][0] == SENT and in_a_tuple[0][1] is in_a_tuple


# ---- OLLAMA_API_KEY as it is pasted ---------------------------------------------
# The `ollama` package reads the variable itself, when it loads. A key pasted
# with a character outside ASCII, a line break or white space around it
# stops no module from loading, and the Ollama client takes it as the
# OpenAI-compatible client takes its own key: the white space around it
# dropped, and a key that is still no header's value refused by every call
# before anything is sent, naming the variable and never showing the key.
# Run in a fresh interpreter, with the variable set before anything loads.

PASTED_KEY_CALLS = """
import json, logging, traceback
records = []
handler = logging.Handler()
handler.emit = lambda record: records.append(record.getMessage())
logging.basicConfig(level=logging.DEBUG, handlers=[handler])
from quenvar_platform.llm.wirechat import OpenAIClient
from quenvar_platform.llm.hearthchat import LLMUnavailableError, OllamaClient
from quenvar_platform.llm.config import LLMConfig
client = OllamaClient(LLMConfig(model="m", base_url={base_url!r}))
outcomes, shown = [], []
for call in (lambda: client.chat([{{"role": "user", "content": "hi"}}]).content, client.list_models,
             client.health_check):
    try:
        outcomes.append(["done", call()])
    except LLMUnavailableError as error:
        outcomes.append(["refused", str(error), error.__cause__ is None and error.__context__ is None])
        shown += traceback.format_exception(error) + [repr(error), repr(vars(error))]
print(json.dumps({{"outcomes": outcomes, "shown": shown + records}}))
"""

REFUSED = ("Ollama request failed at {host}: the API key is not a legal HTTP header value\n"
           "   A key is printable ASCII; check OLLAMA_API_KEY for stray characters.")


@pytest.mark.parametrize("pasted, sent", [
    ("ol-7f3a\u00a09c", None),
    ("\u201col-7f3a9c\u201d", None),
    ("ol-7f3a9c\nol-7f3a9c", None),
    ("ol-7f3a9c\r\n", "ol-7f3a9c"),
    (" \tol-7f3a9c ", "ol-7f3a9c"),
    ("\u00a0ol-7f3a9c\u00a0", "ol-7f3a9c"),
    ("ol-7f3a9c", "ol-7f3a9c"),
    ("ol-7f3a 9c", "ol-7f3a 9c"),
    ("", ""),
    (" \n", ""),
], ids=["no-break-space-inside", "curly-quotes", "line-break-inside", "line-end", "spaces-around",
        "no-break-spaces-around", "clean", "space-inside", "empty", "only-white-space"])
def test_a_pasted_key_loads_and_is_sent_clean_or_refused_unseen(fresh_python, scripted_model, pasted, sent):
    scripted_model.models = ["m"]
    done = fresh_python(PASTED_KEY_CALLS.format(base_url=scripted_model.url), env={"OLLAMA_API_KEY": pasted})
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    if sent is None:
        refusal = ["refused", REFUSED.format(host=f"127.0.0.1:{scripted_model.port}"), True]
        assert result["outcomes"] == [refusal] * 3
        assert scripted_model.requests == []
        assert not [text for text in result["shown"] + [done.stderr] if "7f3a" in text]
    else:
        assert [outcome[0] for outcome in result["outcomes"]] == ["done"] * 3
        # Every request of the package's (the health check's probe is not).
        keyed = [r for r in scripted_model.requests if r.headers["user-agent"].startswith("ollama-python/")]
        assert len(keyed) == 4  # chat, listing, and the check's listing and generation
        assert {r.headers.get("authorization") for r in keyed} == {f"Bearer {sent}" if sent else None}


def test_a_clean_key_goes_exactly_as_the_package_sends_it(scripted_model, monkeypatch):
    monkeypatch.setenv("OLLAMA_API_KEY", "ol-7f3a/9c")
    client_for(scripted_model).chat(MESSAGES)
    ollama.Client(host=scripted_model.url).chat(model="llama3.1:8b", messages=MESSAGES, stream=False, keep_alive="0")
    ours, package = ([item for item in r.headers.items() if item[0] != "content-length"] for r in scripted_model.requests)
    assert ours == package
    assert ("authorization", "Bearer ol-7f3a/9c") in ours


@pytest.mark.parametrize("location", ["/api/chat", "http://127.0.0.1:{port}/api/chat", "//127.0.0.1:{port}/api/chat"],
                         ids=["path", "absolute", "no-scheme"])
def test_a_redirect_within_the_host_is_followed(no_proxies, scripted_model, location):
    scripted_model.replies = ["moved along"]
    scripted_model.routes["/old/api/chat"] = Answer(307, "", {"Location": location.format(port=scripted_model.port)})
    client = OllamaClient(LLMConfig(model="m", base_url=scripted_model.url + "/old"))
    assert client.chat(MESSAGES).content == "moved along"
    assert [r.path for r in scripted_model.requests] == ["/old/api/chat", "/api/chat"]
    assert scripted_model.requests[1].json()["messages"] == MESSAGES
