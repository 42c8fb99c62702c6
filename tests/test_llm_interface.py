"""What both language-model clients share: the records, the error, how an
endpoint is named, and that no credential ever shows."""

import dataclasses

import pytest

from fakes.http_server import free_port

from quenvar_platform.llm import wirechat
from quenvar_platform.llm.config import LLMConfig
from quenvar_platform.llm.hearthchat import LLMResponse, LLMUnavailableError, OllamaClient, ToolCall
from quenvar_platform.llm.wirechat import OpenAIClient

CLIENTS = [OllamaClient, OpenAIClient]


def test_records_are_mutable_value_records():
    call = ToolCall("lookup", {"id": 1})
    assert call == ToolCall(name="lookup", arguments={"id": 1})
    assert call != ToolCall("lookup", {"id": 2})
    assert LLMResponse("", [call]) == LLMResponse(content="", tool_calls=[ToolCall("lookup", {"id": 1})])
    assert [f.name for f in dataclasses.fields(LLMResponse)] == ["content", "tool_calls"]
    call.name = "other"
    assert call.name == "other"
    assert repr(call) == "ToolCall(name='other', arguments={'id': 1})"
    with pytest.raises(TypeError):
        ToolCall("no arguments")


def test_the_error_is_a_runtime_error_shared_by_both_modules():
    assert issubclass(LLMUnavailableError, RuntimeError)
    with pytest.raises(RuntimeError, match="^boom$"):
        raise LLMUnavailableError("boom")
    assert wirechat.LLMUnavailableError is LLMUnavailableError
    assert wirechat.LLMResponse is LLMResponse and wirechat.ToolCall is ToolCall
    assert wirechat.__all__ == ["OpenAIClient"]
    assert LLMUnavailableError.__module__ == OllamaClient.__module__ == "quenvar_platform.llm.hearthchat"


def test_construction_sends_nothing_and_keeps_what_it_read():
    config = LLMConfig(model="m", base_url="http://127.0.0.1:9", api_key="k")
    ollama_client, openai_client = OllamaClient(config), OpenAIClient(config)
    config.model = "changed"
    assert ollama_client.model == openai_client.model == "m"
    assert openai_client.api_key == "k"


@pytest.mark.parametrize("client_class", CLIENTS)
@pytest.mark.parametrize("base_url, host", [
    ("https://gpu-box:8443/llm", "gpu-box:8443/llm"),
    ("http://127.0.0.1:11434", "127.0.0.1:11434"),
    ("localhost:11434", "localhost:11434"),
    ("http://user:secret@models.example:8080/v1", "models.example:8080/v1"),
    ("user:secret@models.example", "models.example"),
    ("https://a@b@models.example/x@y", "models.example/x@y"),
    ("ftp://user:secret@models.example", "ftp://models.example"),
])
def test_host_is_the_address_without_scheme_or_user_info(client_class, base_url, host):
    assert client_class(LLMConfig(model="m", base_url=base_url)).host == host


def test_only_the_openai_client_drops_trailing_slashes():
    config = LLMConfig(model="m", base_url="http://gpu-box:8000/v1///")
    assert OpenAIClient(config).host == "gpu-box:8000/v1"
    assert OllamaClient(config).host == "gpu-box:8000/v1///"


def test_neither_the_key_nor_a_password_in_the_address_shows_in_a_repr():
    config = LLMConfig(model="m", base_url="https://me:hunter2@models.example/v1", api_key="sk-secret")
    for shown in (repr(config), repr(OpenAIClient(config)), repr(OllamaClient(config))):
        assert "sk-secret" not in shown and "hunter2" not in shown
    assert repr(config) == "LLMConfig(model='m', base_url='https://models.example/v1')"


@pytest.mark.parametrize("call", [
    lambda c: c.chat(("role", "user")),
    lambda c: c.chat(None),
    lambda c: c.chat([], tools=()),
    lambda c: c.generate(b"prompt"),
    lambda c: c.generate("prompt", options=[("num_predict", 1)]),
], ids=["tuple-messages", "none-messages", "tuple-tools", "bytes-prompt", "list-options"])
@pytest.mark.parametrize("client_class", CLIENTS)
def test_wrong_argument_kinds_are_refused_before_anything_is_sent(scripted_model, client_class, call):
    client = client_class(LLMConfig(model="scripted", base_url=scripted_model.url))
    with pytest.raises(TypeError):
        call(client)
    assert scripted_model.requests == []


def test_members_are_declared_in_the_interface_order():
    interface = ["host", "chat", "generate", "list_models", "health_check"]
    for client_class in CLIENTS:
        declared = [name for name in vars(client_class) if name in interface]
        assert declared == interface
    assert isinstance(vars(OllamaClient)["_ping_ollama"], staticmethod)


@pytest.mark.parametrize("missing", ["ollama", "httpx", "quenvar_platform.llm.config"])
def test_neither_module_loads_without_what_it_needs(fresh_python, missing):
    code = (f"import sys; sys.modules[{missing!r}] = None\n"
            "for name in ('wirechat', 'hearthchat'):\n"
            "    try:\n"
            "        __import__('quenvar_platform.llm.' + name)\n"
            "    except ImportError:\n"
            "        print(name, 'refused')\n")
    done = fresh_python(code)
    assert done.stdout.split("\n")[:2] == ["wirechat refused", "hearthchat refused"], done.stderr


@pytest.mark.parametrize("client_class", CLIENTS)
def test_a_failure_message_never_shows_a_password_in_the_address(client_class):
    port = free_port()
    client = client_class(LLMConfig(model="m", base_url=f"http://me:hunter2@127.0.0.1:{port}"))
    with pytest.raises(LLMUnavailableError) as caught:
        client.chat([{"role": "user", "content": "hi"}])
    assert f" at 127.0.0.1:{port}\n" in str(caught.value)
    assert "hunter2" not in str(caught.value) and "me:" not in str(caught.value)
