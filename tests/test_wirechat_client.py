"""The OpenAI-compatible client against scripted chat-completions endpoints on
loopback: addresses, headers, request bodies, reply reading and every
failure's wording."""

import base64
import json
import logging

import httpx
import pytest

from fakes.http_server import Answer, LoopbackServer, free_port
from fakes.llm_server import Reply
from quenvar_platform.llm import wirechat
from quenvar_platform.llm.config import LLMConfig
from quenvar_platform.llm.hearthchat import LLMResponse, LLMUnavailableError, ToolCall
from quenvar_platform.llm.wirechat import OpenAIClient

MESSAGES = [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Drag of the aurora?"}]
TOOL = {"type": "function", "function": {"name": "run_aero", "description": "Run the aero solver.",
                                         "parameters": {"type": "object", "properties": {}}}}
CHAT = "/v1/chat/completions"


def client_for(server, model="scripted", api_key=None, suffix=""):
    return OpenAIClient(LLMConfig(model=model, base_url=server.url + suffix, api_key=api_key))


def completion(message):
    return (200, {"choices": [{"index": 0, "message": message, "finish_reason": "stop"}]})


def chat_failure(answer, api_key=None, **routes):
    """The LLMUnavailableError of one chat against an endpoint answering `answer`."""
    with LoopbackServer({CHAT: answer, **routes}) as server:
        client = client_for(server, api_key=api_key)
        with pytest.raises(LLMUnavailableError) as caught:
            client.chat(MESSAGES)
    return client, caught.value


@pytest.mark.parametrize("suffix, chat_path, models_path", [
    ("", "/v1/chat/completions", "/v1/models"),
    ("/", "/v1/chat/completions", "/v1/models"),
    ("/v1", "/v1/chat/completions", "/v1/models"),
    ("/v1/", "/v1/chat/completions", "/v1/models"),
    ("/openai/v1///", "/openai/v1/chat/completions", "/openai/v1/models"),
    ("/V1", "/V1/v1/chat/completions", "/V1/v1/models"),
])
def test_the_version_is_added_only_when_the_address_lacks_it(suffix, chat_path, models_path):
    with LoopbackServer({chat_path: completion({"content": "ok"}), models_path: (200, {"data": []})}) as server:
        client = client_for(server, suffix=suffix)
        assert client._endpoint() == server.url + chat_path
        assert client.chat(MESSAGES).content == "ok"
        assert client.list_models() == []
    assert [r.path for r in server.requests] == [chat_path, models_path]


@pytest.mark.parametrize("api_key, authorization", [(None, None), ("", None), ("sk-test", "Bearer sk-test")])
def test_a_key_is_sent_as_a_bearer_header_and_no_key_sends_no_header(scripted_model, api_key, authorization):
    client = client_for(scripted_model, api_key=api_key)
    assert client._headers() == ({} if authorization is None else {"Authorization": authorization})
    client.chat(MESSAGES)
    client.list_models()
    assert [r.headers.get("authorization") for r in scripted_model.requests] == [authorization] * 2


@pytest.mark.parametrize("api_key, userinfo, authorization", [
    ("sk-test", "me:hunter2@", "Bearer sk-test"),
    (None, "me:hunter2@", "Basic " + base64.b64encode(b"me:hunter2").decode()),
    ("", "me:hun%40ter2@", "Basic " + base64.b64encode(b"me:hun@ter2").decode()),
], ids=["key-wins", "address-credentials", "percent-encoded"])
def test_credentials_in_the_address_yield_to_the_key_and_never_reach_the_log(
        scripted_model, caplog, api_key, userinfo, authorization):
    caplog.set_level(logging.DEBUG)
    base_url = scripted_model.url.replace("://", "://" + userinfo)
    client = OpenAIClient(LLMConfig(model="scripted", base_url=base_url, api_key=api_key))
    client.chat(MESSAGES)
    client.list_models()
    assert [r.headers.get("authorization") for r in scripted_model.requests] == [authorization] * 2
    assert caplog.records and "hunter2" not in caplog.text and "hun%40ter2" not in caplog.text


def test_tls_settings_follow_the_certificate_environment(scripted_model, monkeypatch, tmp_path):
    # A plain-http request still builds its TLS settings, as httpx does for
    # every one-shot request: what they read from the environment shows.
    for name in ("SSL_CERT_FILE", "SSL_CERT_DIR", "SSLKEYLOGFILE"):
        monkeypatch.delenv(name, raising=False)
    client = client_for(scripted_model)
    client.chat(MESSAGES)
    keys = tmp_path / "tls-keys.log"
    monkeypatch.setenv("SSLKEYLOGFILE", str(keys))
    client.chat(MESSAGES)
    assert keys.exists()
    monkeypatch.setenv("SSL_CERT_FILE", str(tmp_path / "missing.pem"))
    with pytest.raises(LLMUnavailableError) as caught:
        client.list_models()
    assert isinstance(caught.value.__cause__, FileNotFoundError)
    monkeypatch.delenv("SSL_CERT_FILE")
    assert client.list_models() == ["scripted"]


def test_the_body_is_model_and_messages_then_tools_only_when_offered(scripted_model):
    client = client_for(scripted_model, model="qwen2.5-coder")
    client.chat(MESSAGES)
    client.chat(MESSAGES, tools=[])
    client.chat(MESSAGES, [TOOL])
    bodies = [r.json() for r in scripted_model.requests]
    assert [list(body) for body in bodies] == [["model", "messages"]] * 2 + [["model", "messages", "tools"]]
    assert bodies[0] == {"model": "qwen2.5-coder", "messages": MESSAGES}
    assert bodies[2]["tools"] == [TOOL]


def test_generate_is_one_user_message_and_ignores_options(scripted_model):
    scripted_model.replies = ["Forty-two."]
    client = client_for(scripted_model)
    assert client.generate("Answer?") == {"response": "Forty-two.", "done": True}
    assert client.generate("Answer?", {"temperature": 0}) == {"response": "Forty-two.", "done": True}
    first, second = scripted_model.requests
    assert first.path == second.path == CHAT
    assert first.body == second.body
    assert first.json() == {"model": "scripted", "messages": [{"role": "user", "content": "Answer?"}]}


@pytest.mark.parametrize("operation", ["chat", "generate"])
def test_without_a_model_nothing_is_sent(scripted_model, operation):
    client = client_for(scripted_model, model="")
    with pytest.raises(LLMUnavailableError) as caught:
        client.chat(MESSAGES) if operation == "chat" else client.generate("hi")
    assert str(caught.value) == (
        f"no model is set for the endpoint at {client.host}\n"
        "   Its model names are its own, so there is nothing to default to. Set one:\n"
        "   QUENVAR_MODEL=<a model this endpoint serves>")
    assert caught.value.__cause__ is None
    assert scripted_model.requests == []


ARGS = {"speed_kmh": 120, "yaw": [0, 5]}


@pytest.mark.parametrize("message, expected", [
    ({"content": "Cd is 0.27."}, LLMResponse("Cd is 0.27.", [])),
    ({"content": None, "tool_calls": [{"function": {"name": "run_aero", "arguments": json.dumps(ARGS)}},
                                      {"function": {"name": "report", "arguments": ARGS}}]},
     LLMResponse("", [ToolCall("run_aero", ARGS), ToolCall("report", ARGS)])),
    ({"content": "", "tool_calls": [{"function": {"name": "a", "arguments": "{not json"}},
                                    {"function": {"name": "b"}},
                                    {"function": {"name": "c", "arguments": "[1, 2]"}},
                                    {"function": {"name": "d", "arguments": None}},
                                    {"function": {"name": "e", "arguments": 7}}]},
     LLMResponse("", [ToolCall(name, {}) for name in "abcde"])),
    ({"tool_calls": [None, {"function": {"arguments": "{}"}}, {"function": None}, {}]},
     LLMResponse("", [ToolCall("", {})] * 4)),
    ({"content": 42, "tool_calls": None}, LLMResponse("42", [])),
    ({"content": False, "tool_calls": []}, LLMResponse("", [])),
], ids=["text", "tool-calls-only", "bad-arguments", "nameless", "number-content", "false-content"])
def test_replies_are_read_into_records_and_tool_arguments_never_fail(message, expected):
    with LoopbackServer({CHAT: completion(message)}) as server:
        reply = client_for(server).chat(MESSAGES, tools=[TOOL])
    assert reply == expected
    assert all(type(call.arguments) is dict for call in reply.tool_calls)


def test_copied_arguments_are_the_records_own():
    arguments = {"speed_kmh": 120}
    with LoopbackServer({CHAT: completion({"tool_calls": [{"function": {"name": "a", "arguments": arguments}}]})}) as s:
        call = client_for(s).chat(MESSAGES).tool_calls[0]
    call.arguments["speed_kmh"] = 0
    assert arguments == {"speed_kmh": 120}


def test_tool_calls_round_trip_through_the_scripted_model(scripted_model):
    scripted_model.replies = [Reply("", [("run_aero", ARGS)])]
    assert client_for(scripted_model).chat(MESSAGES, [TOOL]) == LLMResponse("", [ToolCall("run_aero", ARGS)])


LONG = "x" * 150 + "y" * 850


@pytest.mark.parametrize("answer, api_key, message", [
    ((401, "bad key"), "sk-test", "the LLM endpoint at {host} refused the API key (HTTP 401): bad key"),
    ((403, "forbidden"), "sk-test", "the LLM endpoint at {host} refused the API key (HTTP 403): forbidden"),
    ((401, "who are you"), None, "the LLM endpoint at {host} wants a credential (HTTP 401): who are you\n"
                                 "   Set QUENVAR_LLM_API_KEY to the key this endpoint expects."),
    ((403, ""), "", "the LLM endpoint at {host} wants a credential (HTTP 403): \n"
                    "   Set QUENVAR_LLM_API_KEY to the key this endpoint expects."),
    ((404, {"error": "no such route"}), None, 'the LLM endpoint at {host} answered HTTP 404: {{"error": "no such route"}}'),
    ((500, LONG), None, "the LLM endpoint at {host} answered HTTP 500: " + LONG[:200]),
    (Answer(302, "", {"Location": "http://127.0.0.1:9/elsewhere"}), None,
     "the LLM endpoint at {host} answered HTTP 302: "),
], ids=["401-key", "403-key", "401-no-key", "403-empty-key", "404", "500-long-body", "302-not-followed"])
def test_error_statuses_are_worded_with_the_start_of_the_body(answer, api_key, message):
    client, error = chat_failure(answer, api_key=api_key)
    assert str(error) == message.format(host=client.host)
    assert isinstance(error.__cause__, httpx.HTTPStatusError)
    assert error.__suppress_context__


@pytest.mark.parametrize("answer, message, cause", [
    ((200, "<html>proxy login</html>"), "LLM request failed at {host}: Expecting value: line 1 column 1 (char 0)",
     json.JSONDecodeError),
    ("drop", "LLM request failed at {host}: Server disconnected without sending a response.",
     httpx.RemoteProtocolError),
], ids=["not-json", "closed-connection"])
def test_other_failures_of_the_exchange_name_the_error(answer, message, cause):
    client, error = chat_failure(answer)
    assert str(error) == message.format(host=client.host)
    assert isinstance(error.__cause__, cause)


@pytest.mark.parametrize("document, cause", [
    ({"choices": []}, IndexError),
    ({"choices": [{"index": 0}]}, KeyError),
    ({"id": "x"}, KeyError),
    ([{"message": {"content": "hi"}}], TypeError),
    ({"choices": [{"message": "hi"}]}, None),
    ({"choices": [{"message": None}]}, None),
], ids=["empty-choices", "no-message", "no-choices", "array", "message-not-object", "message-null"])
def test_a_reply_without_a_first_message_shows_the_document(document, cause):
    client, error = chat_failure((200, document))
    assert str(error) == f"the LLM endpoint at {client.host} returned no choices[0].message: {str(document)[:200]}"
    assert (type(error.__cause__) if cause else error.__cause__) is cause


def test_the_document_shown_is_cut_at_200_characters():
    client, error = chat_failure((200, {"choices": [], "note": "z" * 500}))
    shown = str(error).split("choices[0].message: ", 1)[1]
    assert shown == str({"choices": [], "note": "z" * 500})[:200]


def test_a_closed_port_is_a_connection_failure_with_its_hint():
    client = OpenAIClient(LLMConfig(model="m", base_url=f"http://127.0.0.1:{free_port()}", api_key=None))
    for operation in (lambda: client.chat(MESSAGES), client.list_models):
        with pytest.raises(LLMUnavailableError) as caught:
            operation()
        assert str(caught.value) == (
            f"could not reach the LLM endpoint at {client.host}\n"
            "   Check the server is running and this machine can reach it, or set\n"
            "   QUENVAR_LLM_URL to the right address.")
        assert isinstance(caught.value.__cause__, httpx.ConnectError)


def test_a_chat_may_take_600_seconds_and_a_listing_30(scripted_model, monkeypatch):
    waits = []
    sent = httpx.Client.request
    monkeypatch.setattr(httpx.Client, "request",
                        lambda *a, **kw: waits.append(kw["timeout"]) or sent(*a, **kw))
    client = client_for(scripted_model)
    client.chat(MESSAGES)
    client.list_models()
    assert waits == [600.0, 30.0]
    assert type(wirechat._REQUEST_TIMEOUT_S) is float


@pytest.mark.parametrize(
    ("answer", "cause"),
    [
        (Answer(hang=True), httpx.ReadTimeout),
        # Each byte comes well within the time-out; the whole answer would not.
        (Answer(200, {"choices": [{"message": {"content": "late"}}]}, trickle=0.05), httpx.TimeoutException),
    ],
    ids=["silent", "trickling"],
)
def test_the_request_time_out_read_when_the_request_is_made_bounds_the_whole_request(monkeypatch, answer, cause):
    with LoopbackServer({CHAT: answer}) as server:
        client = client_for(server)
        monkeypatch.setattr(wirechat, "_REQUEST_TIMEOUT_S", 0.5)
        with pytest.raises(LLMUnavailableError) as caught:
            client.chat(MESSAGES)
    assert str(caught.value) == f"the LLM endpoint at {client.host} did not answer in time"
    assert isinstance(caught.value.__cause__, cause)


def test_a_time_out_while_connecting_is_a_time_out():
    client = OpenAIClient(LLMConfig(model="m", base_url="http://gpu-box:8000", api_key=None))
    made = client._unavailable(httpx.ConnectTimeout("timed out"))
    assert str(made) == "the LLM endpoint at gpu-box:8000 did not answer in time"
    assert made.__cause__ is None  # returned, not raised: the caller attaches the cause


def test_the_client_stays_usable_after_a_failure():
    with LoopbackServer({CHAT: [(500, "busy"), completion({"content": "ok"})]}) as server:
        client = client_for(server)
        with pytest.raises(LLMUnavailableError):
            client.chat(MESSAGES)
        assert client.chat(MESSAGES).content == "ok"


def test_list_models_keeps_the_order_and_skips_entries_without_an_id():
    data = [{"id": "b-model"}, {"object": "model"}, {"id": ""}, {"id": None}, {"id": "a-model"}, {"id": 7}]
    with LoopbackServer({"/v1/models": [(200, {"data": data}), (200, {"object": "list"}), (200, {"data": None})]}) as s:
        client = client_for(s)
        assert client.list_models() == ["b-model", "a-model", "7"]
        assert client.list_models() == []
        assert client.list_models() == []


def test_a_failed_listing_is_worded_like_a_failed_chat():
    with LoopbackServer({"/v1/models": (500, "listing broke")}) as server:
        client = client_for(server)
        with pytest.raises(LLMUnavailableError) as caught:
            client.list_models()
    assert str(caught.value) == f"the LLM endpoint at {client.host} answered HTTP 500: listing broke"


@pytest.mark.parametrize("model, served, reply, message", [
    ("llama-3.1-8b", ["llama-3.1-8b"], "hello", None),
    ("llama-3.1-8b", [], "hello", None),
    ("llama-3.1-8b", ["llama-3.1-8b-instruct", "qwen"], "hello",
     "model 'llama-3.1-8b' is not served by {host}\n   Available: llama-3.1-8b-instruct, qwen\n"
     "   Set QUENVAR_MODEL to one of those."),
    ("", ["qwen"], "hello",
     "model '' is not served by {host}\n   Available: qwen\n   Set QUENVAR_MODEL to one of those."),
    ("", [], "hello", "no model is set for the endpoint at {host}\n"
                      "   Its model names are its own, so there is nothing to default to. Set one:\n"
                      "   QUENVAR_MODEL=<a model this endpoint serves>"),
    ("llama-3.1-8b", ["llama-3.1-8b"], "", "{host} answered but returned no content"),
], ids=["served", "empty-listing", "tag-suffix-not-served", "no-model-listed", "no-model-unlisted", "no-content"])
def test_health_check_lists_then_chats_once(scripted_model, model, served, reply, message):
    scripted_model.models, scripted_model.replies = served, [reply]
    client = client_for(scripted_model, model=model)
    if message is None:
        assert client.health_check() is None
    else:
        with pytest.raises(LLMUnavailableError) as caught:
            client.health_check()
        assert str(caught.value) == message.format(host=client.host)
        assert caught.value.__cause__ is None
    chats = [r for r in scripted_model.requests if r.path == CHAT]
    assert [r.path for r in scripted_model.requests][0] == "/v1/models"
    if chats:
        assert chats[0].json()["messages"] == [{"role": "user", "content": "hi"}]


def test_health_check_passes_request_failures_through():
    with LoopbackServer({"/v1/models": (200, {"data": [{"id": "m"}]}), CHAT: (503, "overloaded")}) as server:
        client = client_for(server, model="m")
        with pytest.raises(LLMUnavailableError) as caught:
            client.health_check()
    assert str(caught.value) == f"the LLM endpoint at {client.host} answered HTTP 503: overloaded"


def test_no_message_shows_the_key_or_a_password_in_the_address():
    echo = "rejected key sk-live-123 for user me:hunter2@"
    with LoopbackServer({CHAT: (401, echo), "/v1/models": (200, "not json sk-live-123")}) as server:
        base_url = f"http://me:hunter2@127.0.0.1:{server.port}/v1"
        client = OpenAIClient(LLMConfig(model="m", base_url=base_url, api_key="sk-live-123"))
        assert client.host == f"127.0.0.1:{server.port}/v1"
        errors = []
        for operation in (lambda: client.chat(MESSAGES), client.list_models):
            with pytest.raises(LLMUnavailableError) as caught:
                operation()
            errors.append(str(caught.value))
    for message in errors:
        assert "sk-live-123" not in message and "hunter2" not in message
    assert errors[0] == f"the LLM endpoint at {client.host} refused the API key (HTTP 401): rejected key *** for user "


class EmptyRepr(str):
    """A key of a str subclass whose repr says nothing."""

    def __repr__(self):
        return ""


@pytest.mark.parametrize("api_key", ["sk-live-123\n", "sk-live-123\r\n", " sk-live-123\t", EmptyRepr("sk-live-123 ")])
def test_white_space_around_the_key_is_not_part_of_it(scripted_model, api_key):
    client = client_for(scripted_model, api_key=api_key)
    assert client.api_key == "sk-live-123"
    client.chat(MESSAGES)
    assert scripted_model.requests[-1].headers["authorization"] == "Bearer sk-live-123"


@pytest.mark.parametrize("api_key", ["sk-live\n-123", "sk-live\r-123'\"", "sk-live-123\x00", "sk-live-123\u00e9",
                                     "sk-live-123\udcff", EmptyRepr("sk-live\n-123")],
                         ids=["line-feed", "carriage-return", "nul", "not-ascii", "surrogate", "str-subclass"])
def test_a_key_no_header_may_carry_is_refused_before_sending_and_never_quoted(scripted_model, api_key):
    client = client_for(scripted_model, api_key=api_key)
    with pytest.raises(LLMUnavailableError) as caught:
        client.chat(MESSAGES)
    assert str(caught.value) == (
        f"LLM request failed at {client.host}: the API key is not a legal HTTP header value\n"
        "   A key is printable ASCII; check QUENVAR_LLM_API_KEY for stray characters.")
    assert caught.value.__cause__ is None and caught.value.__context__ is None
    assert scripted_model.requests == []


def test_a_str_subclass_key_echoed_by_the_endpoint_is_masked():
    echo = lambda request: Answer(401, "denied: you sent " + request.headers["authorization"])
    with LoopbackServer({CHAT: echo}) as server:
        client = client_for(server, api_key=EmptyRepr("sk-live-123"))
        with pytest.raises(LLMUnavailableError) as caught:
            client.chat(MESSAGES)
    assert str(caught.value) == f"the LLM endpoint at {client.host} refused the API key (HTTP 401): denied: you sent Bearer ***"


def test_basic_credentials_echoed_by_the_endpoint_are_masked():
    echo = lambda request: Answer(401, "denied: you sent " + request.headers["authorization"])
    with LoopbackServer({CHAT: echo}) as server:
        client = OpenAIClient(LLMConfig(model="m", base_url=server.url.replace("://", "://alice:hun%2Fter2@"),
                                        api_key=None))
        with pytest.raises(LLMUnavailableError) as caught:
            client.chat(MESSAGES)
    assert server.requests[0].headers["authorization"] == "Basic " + base64.b64encode(b"alice:hun/ter2").decode()
    assert str(caught.value).startswith(
        f"the LLM endpoint at {client.host} wants a credential (HTTP 401): denied: you sent Basic ***\n")


@pytest.mark.parametrize("trickle", [0.0, 0.05], ids=["answering", "trickling"])
def test_a_proxy_that_the_environment_names_carries_requests_within_their_time_out(monkeypatch, trickle):
    reply = Answer(200, {"choices": [{"message": {"content": "via the proxy"}}]}, trickle=trickle)
    # A proxy sees the absolute address as the request path.
    with LoopbackServer({"http://models.example/v1/chat/completions": reply}) as proxy:
        monkeypatch.delenv("NO_PROXY", raising=False)
        monkeypatch.delenv("no_proxy", raising=False)
        monkeypatch.setenv("HTTP_PROXY", proxy.url)
        monkeypatch.setattr(wirechat, "_REQUEST_TIMEOUT_S", 0.5)
        client = OpenAIClient(LLMConfig(model="m", base_url="http://models.example/v1", api_key=None))
        if not trickle:
            assert client.chat(MESSAGES).content == "via the proxy"
        else:
            with pytest.raises(LLMUnavailableError, match="did not answer in time"):
                client.chat(MESSAGES)


def test_a_key_that_is_a_number_is_sent_and_masked_as_its_digits():
    # As a YAML file gives `api_key: 98765432109876`.
    echo = lambda request: Answer(401, "no such key: " + request.headers["authorization"].partition(" ")[2])
    with LoopbackServer({CHAT: echo}) as server:
        client = client_for(server, api_key=98765432109876)
        assert client.api_key == "98765432109876" and client._headers() == {"Authorization": "Bearer 98765432109876"}
        with pytest.raises(LLMUnavailableError) as caught:
            client.chat(MESSAGES)
    assert server.requests[0].headers["authorization"] == "Bearer 98765432109876"
    assert str(caught.value) == f"the LLM endpoint at {client.host} refused the API key (HTTP 401): no such key: ***"


@pytest.mark.parametrize("api_key", [True, 1.5, b"sk-live-123", ["sk-live-123"]])
def test_a_key_that_is_neither_text_nor_a_whole_number_is_refused_when_the_client_is_made(api_key):
    with pytest.raises(TypeError, match=r"^api_key must be str, int or None, not "):
        OpenAIClient(LLMConfig(model="m", base_url="http://127.0.0.1:9", api_key=api_key))


def test_a_long_reply_that_echoes_the_key_throughout_is_masked_whole():
    # What masking costs as such a body grows is measured by `make bench`.
    body = "sk-1 " * 480_000
    with LoopbackServer({CHAT: (500, body)}) as server:
        client = client_for(server, api_key="sk-1")
        with pytest.raises(LLMUnavailableError) as caught:
            client.chat(MESSAGES)
    assert str(caught.value) == f"the LLM endpoint at {client.host} answered HTTP 500: " + ("*** " * 50)[:200]


@pytest.mark.parametrize("echo, shown", [
    ('{"error": "bad key sk-AbC\\/dEf+GhI\\/jKl\\"q"}', '{"error": "bad key ***"}'),
    ("bad key sk-AbC%2FdEf%2BGhI%2FjKl%22q", "bad key ***"),
    ("bad key sk-AbC%2fdEf%2bGhI%2fjKl%22q", "bad key ***"),
    ("token " + base64.b64encode(b'sk-AbC/dEf+GhI/jKl"q').decode(), "token ***"),
    # Inside longer encoded data, what only the key's own bits decide.
    ("token " + base64.urlsafe_b64encode(b'Bearer sk-AbC/dEf+GhI/jKl"q').decode(), "token QmVhcmVyIH***"),
    ("you sent sk-AbC/dEf+GhI/jKl\"q; sk-AbC/dEf+GhI/jKl\"q", "you sent ***; ***"),
], ids=["json-escaped", "percent-encoded", "percent-lower-case", "base64", "base64-inside", "twice"])
def test_the_key_is_masked_in_the_forms_a_server_echoes_it(echo, shown):
    client, error = chat_failure((401, echo), api_key='sk-AbC/dEf+GhI/jKl"q')
    assert str(error) == f"the LLM endpoint at {client.host} refused the API key (HTTP 401): {shown}"


@pytest.mark.parametrize("echo", [
    "bad key sk-AbC/dEf+GhI/jKl",                               # the key without its end
    'bad key sk-AbC/dEf+GhI/jKl"Q',                              # one character other
    "bad key sk-AbC%2FdEf%2BGhI%2FjKl",                          # encoded, but not all of it
    "token " + base64.b64encode(b"sk-AbC/dEf+GhI/jKl").decode(),  # encoded, but not all of it
], ids=["prefix", "one-other", "percent-prefix", "base64-prefix"])
def test_text_that_only_resembles_the_key_is_shown_as_it_is(echo):
    client, error = chat_failure((401, echo), api_key='sk-AbC/dEf+GhI/jKl"q')
    assert str(error) == f"the LLM endpoint at {client.host} refused the API key (HTTP 401): {echo}"


@pytest.mark.parametrize("echo, shown", [
    ("bad credentials alice:s3/cr:et", "bad credentials ***"),
    ("password s3/cr:et expired", "password *** expired"),
    ("password s3%2Fcr%3Aet expired", "password *** expired"),
    ("you are alice:s3%2Fcr%3Aet", "you are ***"),
    ("you sent Basic " + base64.b64encode(b"alice:s3/cr:et").decode(), "you sent Basic ***"),
])
def test_the_password_alone_and_the_decoded_user_and_password_are_masked(echo, shown):
    with LoopbackServer({CHAT: (401, echo)}) as server:
        client = OpenAIClient(LLMConfig(model="m", base_url=server.url.replace("://", "://alice:s3%2Fcr%3Aet@"),
                                        api_key=None))
        with pytest.raises(LLMUnavailableError) as caught:
            client.chat(MESSAGES)
    assert str(caught.value).startswith(f"the LLM endpoint at {client.host} wants a credential (HTTP 401): {shown}\n")


SLY_BASE_URL = """
import sys
from quenvar_platform.llm.config import LLMConfig
from quenvar_platform.llm.hearthchat import LLMUnavailableError
from quenvar_platform.llm.wirechat import OpenAIClient

class Sly(str):
    def rstrip(self, *args):
        return self
    def __add__(self, other):
        return 10 ** 100_000
    def endswith(self, *args):
        return 42

client = OpenAIClient(LLMConfig(model="m", base_url=Sly("http://127.0.0.1:{port}/v1/"), api_key=None))
print(type(client.base_url).__name__, client.base_url, client._endpoint())
try:
    client.chat([{{"role": "user", "content": "hi"}}])
except LLMUnavailableError as error:
    print(str(error).splitlines()[0])
for value in (42, None, b"http://127.0.0.1:9"):
    try:
        OpenAIClient(LLMConfig(model="m", base_url=value, api_key=None))
    except TypeError as error:
        print(error)
client.base_url = 42
try:
    client.chat([{{"role": "user", "content": "hi"}}])
except TypeError as error:
    print(error)
"""


def test_a_base_address_whose_own_methods_lie_is_read_as_the_text_it_holds(fresh_python):
    # The address of a str subclass whose rstrip() is itself and whose "+"
    # gives a number: the client used to take those results for text and
    # crash. In a process of its own, so that a crash cannot end the suite.
    port = free_port()
    done = fresh_python(SLY_BASE_URL.format(port=port))
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        f"str http://127.0.0.1:{port}/v1 http://127.0.0.1:{port}/v1/chat/completions",
        f"could not reach the LLM endpoint at 127.0.0.1:{port}/v1",
        "base_url must be str, not int",
        "base_url must be str, not NoneType",
        "base_url must be str, not bytes",
        "base_url must be str, not int",
    ]
