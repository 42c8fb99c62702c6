"""What both language-model clients share: the records, the error, how an
endpoint is named, and that no credential ever shows."""

import base64
import dataclasses
import gc
import importlib.metadata
import json
import logging
import os
import socket
import time
import traceback
import warnings
from urllib.parse import quote, quote_plus

import httpcore
import httpx
import idna
import ollama
import pytest

from fakes.http_server import Answer, Blackhole, LoopbackServer, Request, free_port, ipv6_loopback_available
from fakes.llm_server import Reply, ScriptedModel
from fakes.socks_server import SocksProxy

from quenvar_platform.llm import wirechat
from quenvar_platform.llm.config import LLMConfig
from quenvar_platform.llm.hearthchat import LLMResponse, LLMUnavailableError, OllamaClient, ToolCall
from quenvar_platform.llm.wirechat import OpenAIClient

CLIENTS = [OllamaClient, OpenAIClient]
HI = [{"role": "user", "content": "hi"}]
DOWNLOAD_HINT = "   Make sure Ollama is running: https://ollama.com/download"


def every_record_at_debug(caplog):
    for name in [""] + list(logging.root.manager.loggerDict):
        caplog.set_level(logging.DEBUG, logger=name or None)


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
    ("https://a@b@models.example/x@y", "y"),
    ("ftp://user:secret@models.example", "ftp://models.example"),
    # A scheme that lacks a slash loses the user-info that follows it all the
    # same, and keeps what shows the slip.
    ("http:/alice:s3cret@127.0.0.1:9", "http:/127.0.0.1:9"),
    ("HTTP:/alice:s3cret@gpu.lan/v1", "HTTP:/gpu.lan/v1"),
    ("http:/alice@127.0.0.1:9", "http:/127.0.0.1:9"),
    ("http:/alice:s3cret@[fe80::1%eth0]:8080/v1", "http:/[fe80::1%eth0]:8080/v1"),
    ("http:/gpu.lan:8080/v1/@cf", "http:/gpu.lan:8080/v1/@cf"),
    ("http:alice:s3cret@127.0.0.1:9", "127.0.0.1:9"),
    ("http://alice:s3cret@[fe80::1%eth0]:8080/v1", "[fe80::1%eth0]:8080/v1"),
])
def test_host_is_the_address_without_scheme_or_user_info(client_class, base_url, host):
    assert client_class(LLMConfig(model="m", base_url=base_url)).host == host


# Only the scheme that leads the address goes, in whichever case it is
# written; the same letters further on (a query naming another address)
# belong to the address, but for the user-info an address there may hold.
SHOWN_HOSTS = [
    ("HTTP://gpu.lan:8080/v1", "gpu.lan:8080/v1"),
    ("Https://gpu.lan/v1", "gpu.lan/v1"),
    ("hTTp://me:pw@gpu.lan/v1", "gpu.lan/v1"),
    ("http://gpu.lan/v1?next=http://x@y", "gpu.lan/v1?next=http://y"),
    ("https://gpu.lan/v1?next=https://x&back=HTTP://z", "gpu.lan/v1?next=https://x&back=HTTP://z"),
    ("http://gpu.lan/v1#http://x", "gpu.lan/v1#http://x"),
    ("http://gpu.lan/proxy/http://inner:8080", "gpu.lan/proxy/http://inner:8080"),
    ("gpu.lan/v1?next=http://x@y", "gpu.lan/v1?next=http://y"),
    ("http://[fe80::1%eth0]:8080/v1", "[fe80::1%eth0]:8080/v1"),
    ("HTTPS://[fe80::1%25eth0]:8443", "[fe80::1%25eth0]:8443"),
    ("http://me%40corp.com:pw@gpu.lan/x@y?u=http://a@b", "y?u=http://b"),
]


@pytest.mark.parametrize("client_class", CLIENTS)
@pytest.mark.parametrize("base_url, host", SHOWN_HOSTS)
def test_host_drops_only_the_leading_scheme_in_any_case(client_class, base_url, host):
    assert client_class(LLMConfig(model="m", base_url=base_url, api_key=None)).host == host


@pytest.mark.parametrize("client_class", CLIENTS)
@pytest.mark.parametrize("scheme", ["HTTP://", "Http://", "http://"])
def test_an_address_whose_scheme_is_in_capitals_is_reached_and_probed(scripted_model, client_class, scheme):
    scripted_model.models = ["m"]
    client = client_class(LLMConfig(model="m", base_url=f"{scheme}127.0.0.1:{scripted_model.port}", api_key=None))
    assert client.host == f"127.0.0.1:{scripted_model.port}"
    assert client.health_check() is None
    assert scripted_model.requests[0].path in ("/api/tags", "/v1/models")


def test_only_the_openai_client_drops_trailing_slashes():
    config = LLMConfig(model="m", base_url="http://gpu-box:8000/v1///")
    assert OpenAIClient(config).host == "gpu-box:8000/v1"
    assert OllamaClient(config).host == "gpu-box:8000/v1///"


def test_neither_the_key_nor_a_password_in_the_address_shows_in_a_repr():
    config = LLMConfig(model="m", base_url="https://me:hunter2@models.example/v1", api_key="sk-secret")
    for shown in (repr(config), repr(OpenAIClient(config)), repr(OllamaClient(config))):
        assert "sk-secret" not in shown and "hunter2" not in shown
    assert repr(config) == "LLMConfig(model='m', base_url='https://models.example/v1')"


# The addresses the clients take, shown whole but for the user-info.
@pytest.mark.parametrize("base_url, shown", [
    ("http://me:pw@gpu.lan:8080/@cf/v1", "http://gpu.lan:8080/@cf/v1"),
    ("HTTP://me:pw@gpu.lan/v1", "HTTP://gpu.lan/v1"),
    ("me:pw@gpu.lan:8080", "gpu.lan:8080"),
    ("http://gpu.lan/v1?owner=me@corp.com", "http://corp.com"),
    ("http://gpu.lan/v1?next=http://x:pw@y", "http://gpu.lan/v1?next=http://y"),
    ("http://me%40corp.com:s3cr%2Fet@gpu.lan/@cf", "http://gpu.lan/@cf"),
    ("https://a@b@models.example/x@y", "https://y"),
    ("http://[fe80::1%eth0]:8080/v1", "http://[fe80::1%eth0]:8080/v1"),
    ("localhost:11434", "localhost:11434"),
    ("", ""),
    ("http:/alice:s3cret@127.0.0.1:9", "http:/127.0.0.1:9"),
    ("HTTP:/alice:s3cret@gpu.lan/v1", "HTTP:/gpu.lan/v1"),
    ("http:/alice:s3cret@[fe80::1%eth0]:8080/v1", "http:/[fe80::1%eth0]:8080/v1"),
    ("http:/gpu.lan:8080/v1/@cf", "http:/gpu.lan:8080/v1/@cf"),
    ("http:alice:s3cret@127.0.0.1:9", "127.0.0.1:9"),
])
def test_the_configuration_shows_an_address_the_clients_take_without_its_user_info(base_url, shown):
    assert repr(LLMConfig(model="m", base_url=base_url, api_key="k")) == f"LLMConfig(model='m', base_url={shown!r})"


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


# An "@" after the authority is the path's or the query's own (RFC 3986):
# such an address builds. `host` shows it whole where the "@" begins a path
# segment; anywhere else, what stands before it could be a password with an
# unencoded "/", "?" or "#" (u:8080/v1?owner=me), and does not show.
LEGAL_ADDRESSES = [
    ("http://gpu.lan:8080/models/@cf/v1", "gpu.lan:8080/models/@cf/v1"),
    ("https://api.example.com/accounts/x/ai/run/@cf/meta", "api.example.com/accounts/x/ai/run/@cf/meta"),
    ("http://127.0.0.1:8080/npm/@scope/v1", "127.0.0.1:8080/npm/@scope/v1"),
    ("http://gpu.lan:8080/v1?owner=me@corp.com", "corp.com"),
    ("http://gpu.lan/v1#me@corp", "corp"),
    ("http://gpu.lan:8080/models@v2/v1", "v2/v1"),
    ("http://[::1]:8080/@cf/v1", "[::1]:8080/@cf/v1"),
    ("http://me:pw@gpu.lan:8080/@cf/v1", "gpu.lan:8080/@cf/v1"),
    ("http://me%40corp.com:s3cr%2Fet@gpu.lan/@cf", "gpu.lan/@cf"),
    ("gpu.lan:8080/models/@cf/v1", "gpu.lan:8080/models/@cf/v1"),
]

# What stands before the first "/", "?" or "#" is no host[:port] (its port is
# no number), and an "@" follows: user-info whose separator was not
# percent-encoded. The refusal names the address after the last "@".
UNENCODED_USERINFO = [
    ("http://bob:hunter2#x@127.0.0.1:9/v1", "http://127.0.0.1:9/v1"),
    ("http://bob:hunter2?x@127.0.0.1:9/v1", "http://127.0.0.1:9/v1"),
    ("http://bob:hun/ter2@127.0.0.1:9/v1", "http://127.0.0.1:9/v1"),
    ("http://me@corp.com:s3cr/etpass@api.example.com/v1", "http://api.example.com/v1"),
    ("https://me@corp.com:s3cr?etpass@api.example.com", "https://api.example.com"),
    ("bob:hun/ter2@127.0.0.1:9/v1", "127.0.0.1:9/v1"),
    ("//bob:hun/ter2@127.0.0.1:9/v1", "127.0.0.1:9/v1"),
    # As with both slashes, so with one.
    ("http:/bob:hun/ter2@127.0.0.1:9/v1", "http:/127.0.0.1:9/v1"),
    ("http:/me@corp.com:s3cr/etpass@api.example.com/v1", "http:/api.example.com/v1"),
]


# Addresses typed amiss, and where the libraries send them. A scheme that
# lacks a slash is a path to the grammar: the Ollama package sends it to a
# host named "http", the password in the path, and httpx refuses it for the
# OpenAI-compatible client. User-info before an empty port goes, with the
# Ollama package, to that host's port 11434 and the path /v1, and httpx
# takes "alice" for a scheme it refuses. The password shows in no message,
# cause, traceback or log record all the same. (base_url, the name the
# package's request goes to, the path it asks for, the host as the clients
# name it, that path as a message shows it.)
TYPED_AMISS = {
    "missing-slash": ("http:/alice:s3cret@127.0.0.1:9", "http", "/alice:s3cret@127.0.0.1:9/api/chat",
                      "http:/127.0.0.1:9", "/127.0.0.1:9/api/chat"),
    "empty-port": ("alice:s3cret@model.test:/v1", "model.test", "/v1/api/chat", "model.test:/v1", "/v1/api/chat"),
}


@pytest.mark.parametrize("client_class, answered", [(OllamaClient, False), (OllamaClient, True),
                                                    (OpenAIClient, False)],
                         ids=["ollama-unreachable", "ollama-answered", "openai"])
@pytest.mark.parametrize("base_url, name, path, host, shown_path", TYPED_AMISS.values(), ids=TYPED_AMISS)
def test_an_address_typed_amiss_never_shows_its_password(no_proxies, names, caplog, client_class, answered, base_url,
                                                         name, path, host, shown_path):
    every_record_at_debug(caplog)
    answer = lambda request: Answer(404, {"error": f"nothing at {request.path}"})
    with LoopbackServer({path: answer} if answered else {}) as server:
        names[name] = [("127.0.0.1", server.port if answered else free_port())]
        config = LLMConfig(model="m", base_url=base_url, api_key=None)
        client = client_class(config)
        with pytest.raises(LLMUnavailableError) as caught:
            client.chat(HI)
    message = {(OllamaClient, False): f"Could not reach Ollama at {host}\n{DOWNLOAD_HINT}",
               (OllamaClient, True): f"Ollama error 404: nothing at {shown_path}",
               (OpenAIClient, False): f"LLM request failed at {host}: "}[client_class, answered]
    assert str(caught.value).startswith(message)
    assert [request.path for request in server.requests] == ([path] if answered else [])
    logging.getLogger("quenvar.test").exception("the call failed", exc_info=caught.value)
    texts = [repr(config), client.host] + shown_texts(caught.value) + [caplog.text]
    assert not [text for text in texts if "s3cret" in text]


@pytest.mark.parametrize("client_class", CLIENTS)
@pytest.mark.parametrize("base_url, host", LEGAL_ADDRESSES)
def test_an_at_sign_in_the_path_or_query_is_a_legal_address(client_class, base_url, host):
    assert client_class(LLMConfig(model="m", base_url=base_url, api_key=None)).host == host


@pytest.mark.parametrize("client_class, path", [(OllamaClient, "/npm/@scope/v1/api/chat"),
                                                (OpenAIClient, "/npm/@scope/v1/chat/completions")])
def test_an_address_with_an_at_sign_in_its_path_is_reached_there(client_class, path):
    with ScriptedModel() as server:
        server.routes[path] = server.routes["/api/chat" if client_class is OllamaClient else "/v1/chat/completions"]
        client = client_class(LLMConfig(model="m", base_url=server.url + "/npm/@scope/v1", api_key=None))
        assert client.chat(HI).content == "Hello from the scripted model."
    assert [r.path for r in server.requests] == [path]


# What stands before the first ":/" is read as a scheme however it is spelt;
# when it holds an "@", which no scheme does, it reads as well as user-info
# and a host before an empty port, and the user-info of either reading goes.
# (base_url, as the configuration shows it, as the clients name it.)
EMPTY_PORT_ADDRESSES = [
    ("alice:s3cret@127.0.0.1:/v1", "127.0.0.1:/v1", "127.0.0.1:/v1"),
    ("alice@127.0.0.1:/v1", "127.0.0.1:/v1", "127.0.0.1:/v1"),
    ("http:alice:s3cret@gpu.lan:/v1", "gpu.lan:/v1", "gpu.lan:/v1"),
    ("https:alice:s3cret@[::1]:/v1", "[::1]:/v1", "[::1]:/v1"),
    ("HTTP:alice:s3cret@[fe80::1%eth0]:/v1/@cf", "[fe80::1%eth0]:/v1/@cf", "[fe80::1%eth0]:/v1/@cf"),
    ("alice:s3cret@gpu.lan:/v1/@cf", "gpu.lan:/v1/@cf", "gpu.lan:/v1/@cf"),
    ("ht@tp://alice:s3cret@gpu.lan/v1", "tp://gpu.lan/v1", "tp://gpu.lan/v1"),
    # No host at all: the Ollama package sends to 127.0.0.1, and the "@"
    # after the path's first "/" is still the path's.
    ("alice:s3cret@:/v1/@cf", ":/v1/@cf", ":/v1/@cf"),
    # Without its user-info, a scheme's lone slash keeps the "@" before the
    # path: "http://v1" would name a host v1.
    ("http:/alice:s3cret@/v1", "http:/@/v1", "http:/@/v1"),
    # Neighbours that read as before.
    ("http://alice:s3cret@127.0.0.1:/v1", "http://127.0.0.1:/v1", "127.0.0.1:/v1"),
    ("http:/alice:s3cret@127.0.0.1:/v1", "http:/127.0.0.1:/v1", "http:/127.0.0.1:/v1"),
    ("http://alice:s3cret@/v1", "http:///v1", "/v1"),
    ("127.0.0.1:/v1", "127.0.0.1:/v1", "127.0.0.1:/v1"),
    ("localhost:/v1/@cf", "localhost:/v1/@cf", "localhost:/v1/@cf"),
    ("http:/gpu.lan:8080/v1/@cf", "http:/gpu.lan:8080/v1/@cf", "http:/gpu.lan:8080/v1/@cf"),
]


@pytest.mark.parametrize("base_url, shown, host", EMPTY_PORT_ADDRESSES)
def test_user_info_before_an_empty_port_never_shows(base_url, shown, host):
    config = LLMConfig(model="m", base_url=base_url, api_key=None)
    assert repr(config) == f"LLMConfig(model='m', base_url={shown!r})"
    assert [client_class(config).host for client_class in CLIENTS] == [host, host]


@pytest.mark.parametrize("client_class", CLIENTS)
@pytest.mark.parametrize("base_url, shown", UNENCODED_USERINFO)
def test_an_address_whose_user_info_is_not_percent_encoded_is_refused(client_class, base_url, shown):
    with pytest.raises(LLMUnavailableError) as caught:
        client_class(LLMConfig(model="m", base_url=base_url, api_key=None))
    assert str(caught.value) == (
        f"the address {shown} has user-info that is not percent-encoded\n"
        '   Percent-encode the user name and password in it: "#" as %23, "?" as %3F, "/" as %2F, "@" as %40.')
    assert caught.value.__cause__ is None and caught.value.__context__ is None


@pytest.mark.parametrize("base_url, shown", UNENCODED_USERINFO)
def test_the_configuration_shows_an_address_the_clients_refuse_as_they_name_it(base_url, shown):
    assert repr(LLMConfig(model="m", base_url=base_url, api_key="k")) == f"LLMConfig(model='m', base_url={shown!r})"


# Addresses typed amiss, whose user-info the grammar reads as something else:
# a path after a scheme pasted twice or a colon left out, a host and a port
# before a password's unencoded "/", "?" or "#", a host before a token's "/".
# No reading tells such a password from a real port and path, so whatever
# stands before an at sign that does not begin a path segment, from the last
# "//" before it, does not show. (base_url, as the configuration shows it, as
# the clients name it.)
AMISS_SHOWN = [
    ("http://http://alice:s3cret@gpu.lan:11434", "http://http://gpu.lan:11434", "http://gpu.lan:11434"),
    ("https://http://alice:s3cret@gpu.lan:11434", "https://http://gpu.lan:11434", "http://gpu.lan:11434"),
    ("http:/http://alice:s3cret@gpu.lan:11434", "http:/http://gpu.lan:11434", "http:/http://gpu.lan:11434"),
    ("http//alice:s3cret@gpu.lan:11434", "http//gpu.lan:11434", "http//gpu.lan:11434"),
    ("HTTP//alice:s3cret@gpu.lan:11434", "HTTP//gpu.lan:11434", "HTTP//gpu.lan:11434"),
    ("http;//alice:s3cret@gpu.lan:11434", "http;//gpu.lan:11434", "http;//gpu.lan:11434"),
    ("http\uff1a//alice:s3cret@gpu.lan:11434", "http\uff1a//gpu.lan:11434", "http\uff1a//gpu.lan:11434"),
    ("http/alice:s3cret@gpu.lan:11434", "gpu.lan:11434", "gpu.lan:11434"),
    ("http://alice:2024/s3cret@gpu.lan:11434/v1", "http://gpu.lan:11434/v1", "gpu.lan:11434/v1"),
    ("http://alice:2024?s3cret@gpu.lan:11434/v1", "http://gpu.lan:11434/v1", "gpu.lan:11434/v1"),
    ("http://alice:2024#s3cret@gpu.lan:11434/v1", "http://gpu.lan:11434/v1", "gpu.lan:11434/v1"),
    ("http://Ab/s3cret+x==@gpu.lan:11434/v1", "http://gpu.lan:11434/v1", "gpu.lan:11434/v1"),
    # A full-width at sign is one to the URL splitter and to IDNA.
    ("http://alice:s3cret\uff20gpu.lan:11434/v1", "http://gpu.lan:11434/v1", "gpu.lan:11434/v1"),
]

# Their nearest legal neighbours show as before.
LEGAL_SHOWN = [
    ("http://gpu.lan:8080/v1/@cf", "http://gpu.lan:8080/v1/@cf", "gpu.lan:8080/v1/@cf"),
    ("http://alice:s3cret@gpu.lan:11434/v1", "http://gpu.lan:11434/v1", "gpu.lan:11434/v1"),
    ("http://alice:2024@gpu.lan:11434/v1", "http://gpu.lan:11434/v1", "gpu.lan:11434/v1"),
    ("http://alice:20%2F24@gpu.lan:11434/v1/@cf", "http://gpu.lan:11434/v1/@cf", "gpu.lan:11434/v1/@cf"),
    ("http://gpu.lan:2024/s3cret/v1", "http://gpu.lan:2024/s3cret/v1", "gpu.lan:2024/s3cret/v1"),
    ("http://gpu.lan/http://inner:8080/v1", "http://gpu.lan/http://inner:8080/v1", "gpu.lan/http://inner:8080/v1"),
    ("http://gpu.lan\uff1a11434/v1", "http://gpu.lan\uff1a11434/v1", "gpu.lan\uff1a11434/v1"),
    ("http://[fe80::1%eth0]:8080/npm/@scope/v1", "http://[fe80::1%eth0]:8080/npm/@scope/v1",
     "[fe80::1%eth0]:8080/npm/@scope/v1"),
]


@pytest.mark.parametrize("base_url, shown, host", AMISS_SHOWN + LEGAL_SHOWN)
def test_an_address_typed_amiss_shows_nothing_that_could_be_its_user_info(base_url, shown, host):
    config = LLMConfig(model="m", base_url=base_url, api_key=None)
    assert repr(config) == f"LLMConfig(model='m', base_url={shown!r})"
    assert OpenAIClient(config).host == host
    if "\uff1a" not in base_url and "\uff20" not in base_url:  # the ollama package refuses those
        assert OllamaClient(config).host == host


# The ollama package splits the address when a client is made, and the URL
# splitter refuses punctuation in its full-width form (NFKC would make a
# delimiter of it), quoting the whole authority: the refusal reaches the
# caller as the package raised it, less the password.
@pytest.mark.parametrize("base_url", ["http://alice:s3cret@gpu.lan\uff1a11434/v1",
                                      "http://alice:s3cret\uff20gpu.lan:11434/v1",
                                      "http://alice:s3cret@gpu.lan\uff0f11434/v1",
                                      "http://alice:2024\uff0fs3cret@gpu.lan:11434/v1"])
def test_an_address_the_ollama_package_refuses_never_shows_its_password(base_url):
    with pytest.raises(ValueError) as caught:
        OllamaClient(LLMConfig(model="m", base_url=base_url))
    assert str(caught.value).endswith("contains invalid characters under NFKC normalization")
    assert not [text for text in shown_texts(caught.value) if "s3cret" in text]


# Where such an address sends its requests, as the libraries read it: the
# password travels in the path (or its first part as the port), and a server
# that names the path it was asked for says it back. (base_url, the names
# that the requests go to, the path of the Ollama client's chat, that of the
# OpenAI-compatible client's.)
AMISS_SENT = {
    "scheme-twice": ("http://http://alice:s3cret@gpu.lan:11434", ["http"], "/alice:s3cret@gpu.lan:11434/api/chat",
                     "/alice:s3cret@gpu.lan:11434/v1/chat/completions"),
    "no-colon": ("http//alice:s3cret@gpu.lan:11434", ["http"], "/alice:s3cret@gpu.lan:11434/api/chat", None),
    "digits-then-slash": ("http://alice:2024/s3cret@gpu.lan:11434/v1", ["alice"],
                          "/s3cret@gpu.lan:11434/v1/api/chat", "/s3cret@gpu.lan:11434/v1/chat/completions"),
    "default-port": ("http://alice:80/s3cret@gpu.lan:11434/v1", ["alice"],
                     "/s3cret@gpu.lan:11434/v1/api/chat", "/s3cret@gpu.lan:11434/v1/chat/completions"),
    "token-with-slash": ("http://Ab/s3cret+x==@gpu.lan:11434/v1", ["ab"],
                         "/s3cret+x==@gpu.lan:11434/v1/api/chat", "/s3cret+x==@gpu.lan:11434/v1/chat/completions"),
}


def request_urls(error):
    """The addresses of the HTTP requests that the errors of a chain hold."""
    return [str(value.url) for link in errors_in_chain(error) for value in vars(link).values()
            if isinstance(value, httpx.Request)]


@pytest.mark.parametrize("client_class", CLIENTS)
@pytest.mark.parametrize("base_url, hosts, ollama_path, openai_path", AMISS_SENT.values(), ids=AMISS_SENT)
def test_the_requests_of_an_address_typed_amiss_show_its_password_nowhere(no_proxies, names, caplog, client_class,
                                                                          base_url, hosts, ollama_path, openai_path):
    every_record_at_debug(caplog)
    path = ollama_path if client_class is OllamaClient else openai_path
    answer = lambda request: Answer(404, {"error": f"nothing at {request.path}"})
    with LoopbackServer({path: answer} if path else {}) as server:
        for host in hosts:
            names[host] = [("127.0.0.1", server.port)]
        client = client_class(LLMConfig(model="m", base_url=base_url, api_key=None))
        with pytest.raises(LLMUnavailableError) as caught:
            client.chat(HI)
    assert [request.path for request in server.requests] == ([path] if path else [])
    logging.getLogger("quenvar.test").exception("the call failed", exc_info=caught.value)
    texts = shown_texts(caught.value) + request_urls(caught.value) + [caplog.text]
    assert not [text for text in texts if "s3cret" in text]
    assert request_urls(caught.value)


# ---- where the data goes -------------------------------------------------------

HELLO = [{"role": "user", "content": "hi"}]


@pytest.mark.parametrize("client_class", CLIENTS)
@pytest.mark.parametrize("server_host, url_host", [
    ("127.0.0.1", "127.0.0.1"),
    ("127.0.0.2", "127.0.0.2"),
    ("127.0.0.1", "localhost"),
    pytest.param("::1", "[::1]", marks=pytest.mark.skipif(not ipv6_loopback_available(), reason="no IPv6 loopback")),
], ids=["127.0.0.1", "127.0.0.2", "localhost", "ipv6"])
def test_a_loopback_endpoint_is_reached_directly_whatever_the_proxy_variables_say(proxy, client_class, server_host,
                                                                                  url_host):
    with ScriptedModel(models=["m"], replies=["answered directly"], host=server_host) as model:
        client = client_class(LLMConfig(model="m", base_url=f"http://{url_host}:{model.port}", api_key=None))
        assert client.chat(HELLO).content == "answered directly"
        assert client.list_models() == ["m"]
    assert proxy.requests == []


@pytest.mark.parametrize("client_class, path, refusal", [
    (OllamaClient, "/api/chat", "Ollama error 307: "),
    (OpenAIClient, "/v1/chat/completions", "the LLM endpoint at {host} answered HTTP 307: "),
], ids=["ollama", "openai"])
@pytest.mark.parametrize("location", ["{elsewhere}{path}", "//127.0.0.2:{port}{path}"], ids=["absolute", "no-scheme"])
def test_a_redirect_to_another_host_is_not_followed(no_proxies, client_class, path, refusal, location):
    with ScriptedModel(models=["m"], replies=["moved"], host="127.0.0.2") as elsewhere, LoopbackServer() as server:
        target = location.format(elsewhere=elsewhere.url, port=elsewhere.port, path=path)
        server.routes[path] = Answer(307, "", {"Location": target})
        client = client_class(LLMConfig(model="m", base_url=server.url, api_key=None))
        with pytest.raises(LLMUnavailableError) as caught:
            client.chat(HELLO)
    assert str(caught.value).startswith(refusal.format(host=client.host))
    assert elsewhere.requests == []


# ---- deadlines ----------------------------------------------------------------

TWIN_STACK = "twin-stack.test"


@pytest.fixture
def twin_stack(no_proxies, monkeypatch):
    """The base address of a name that resolves to eight addresses, none of
    which ever completes a connection (a dual-stack host behind a firewall
    that drops packets, and more)."""
    with Blackhole() as hole:
        resolve = socket.getaddrinfo

        def getaddrinfo(host, port, *args, **kwargs):
            if host == TWIN_STACK:
                return [(socket.AF_INET, socket.SOCK_STREAM, socket.IPPROTO_TCP, "", hole.address)] * 8
            return resolve(host, port, *args, **kwargs)

        monkeypatch.setattr(socket, "getaddrinfo", getaddrinfo)
        yield f"http://{TWIN_STACK}:{hole.address[1]}"


@pytest.mark.parametrize("client_class, refusal", [
    (OllamaClient, "^Ollama request timed out at "),
    (OpenAIClient, "did not answer in time$"),
], ids=["ollama", "openai"])
def test_the_deadline_bounds_the_connection_attempts_to_every_address_of_a_name(monkeypatch, twin_stack,
                                                                              client_class, refusal):
    monkeypatch.setattr(wirechat, "_REQUEST_TIMEOUT_S", 0.5)
    client = client_class(LLMConfig(model="m", base_url=twin_stack, api_key=None))
    if client_class is OllamaClient:
        client._client._client.timeout = 0.5
    started = time.monotonic()
    with pytest.raises(LLMUnavailableError, match=refusal):
        client.chat(HELLO)
    # Each of the eight attempts would take the whole 0.5 s on its own: 4 s in all.
    assert time.monotonic() - started < 2.5


def leaving_out(cls, attribute):
    """`cls.__init__` that leaves `attribute` out of the object it makes."""
    init = cls.__init__

    def made_without(self, *args, **kwargs):
        init(self, *args, **kwargs)
        delattr(self, attribute)

    return made_without


@pytest.mark.parametrize("base_url", ["http://127.0.0.1:9", "http://models.example:9"], ids=["loopback", "remote"])
@pytest.mark.parametrize("client_class, owner, attribute, package", [
    *[pytest.param(client_class, owner, attribute, package, id=f"{client_class.__name__}-{attribute}")
      for client_class in CLIENTS
      for owner, attribute, package in [(httpx.HTTPTransport, "_pool", "httpx"),
                                        (httpcore.ConnectionPool, "_network_backend", "httpcore"),
                                        (httpx.Client, "_mounts", "httpx"),
                                        (httpx.Client, "_transport", "httpx")]],
    pytest.param(OllamaClient, ollama.Client, "_client", "ollama", id="OllamaClient-_client"),
])
def test_a_client_that_cannot_bound_its_requests_by_their_deadline_is_not_made(monkeypatch, proxy, base_url,
                                                                                client_class, owner, attribute,
                                                                                package):
    # The proxy variables make the HTTP client mount transports for the proxies, which must be bounded too.
    monkeypatch.setattr(owner, "__init__", leaving_out(owner, attribute))
    with pytest.raises(LLMUnavailableError) as caught:
        client_class(LLMConfig(model="m", base_url=base_url, api_key=None))
    message = str(caught.value)
    assert f"{owner.__name__} has no attribute {attribute!r}" in message
    assert f"({package} {importlib.metadata.version(package)})" in message
    assert proxy.requests == []


# ---- no secret in any failure ------------------------------------------------
# Every way a call of either client fails, against endpoints that echo the
# credentials they were sent (in the status line, a redirect, a broken header
# line, the body: as sent, JSON-escaped, percent-encoded, base64-encoded) and
# the password, with every logger at DEBUG: no form of the key, the password
# or the Basic credentials may show in an error, its causes and contexts, a
# printed traceback, `logging.exception` or a log record. The Ollama client's
# key is the one the `ollama` package sends from OLLAMA_API_KEY.

KEY, PASSWORD = 'sk-AbC/dEf+GhI/jKl"7f3a', "hun/ter2pw"
USERINFO = "alice:" + quote(PASSWORD, safe="") + "@"


def forms(secret):
    escaped = json.dumps(secret)[1:-1]
    return {secret, escaped, escaped.replace("/", "\\/"), quote(secret, safe=""),
            base64.b64encode(secret.encode()).decode()}


LEAK_FORMS = forms(KEY) | forms(PASSWORD) | forms(f"alice:{PASSWORD}")


def echoed(request):
    """What a careless server says back about the credentials it was sent."""
    sent = request.headers.get("authorization") or ""
    credential = sent.partition(" ")[2]
    return (f"denied: you sent {sent} | {json.dumps(sent)[1:-1].replace('/', '\\/')} | "
            f"{quote(credential, safe='')} | {base64.b64encode(credential.encode()).decode()} | "
            f"bad credentials alice:{PASSWORD} | password {PASSWORD} expired")


def echo(status):
    return lambda request: Answer(status, echoed(request))


def echoed_document(request):
    return Answer(200, {"echo": echoed(request)})


def told():
    """What such a server says of the credentials even to a request that carries none (the health probe's)."""
    return echoed(Request("GET", "/", {"authorization": "Bearer " + KEY}, b""))


def in_error_object(status):
    return lambda request: Answer(status, {"error": {"message": echoed(request), "detail": [{"input": echoed(request)}]}})


def in_status_line(request):
    return Answer(401, echoed(request), reason="Denied " + (request.headers.get("authorization") or "none"))


def in_redirect(request):
    sent = request.headers.get("authorization") or "none"
    return Answer(302, "", {"Location": "/login?was=" + quote_plus(sent)})


def in_header_line(request):
    return Answer(200, {}, raw_headers=[request.headers.get("authorization") or "none"])


OPENAI_CHAT = "/v1/chat/completions"
OPENAI_FAILURES = {
    "refused-key": ({OPENAI_CHAT: echo(401)}, KEY, lambda c: c.chat(HI)),
    "wants-credential": ({OPENAI_CHAT: echo(401)}, None, lambda c: c.chat(HI)),
    "status": ({OPENAI_CHAT: echo(500)}, KEY, lambda c: c.generate("hi")),
    "error-object": ({OPENAI_CHAT: in_error_object(401)}, KEY, lambda c: c.chat(HI)),
    "status-line": ({OPENAI_CHAT: in_status_line}, KEY, lambda c: c.chat(HI)),
    "status-line-basic": ({OPENAI_CHAT: in_status_line}, None, lambda c: c.chat(HI)),
    "redirect": ({OPENAI_CHAT: Answer(302, "", {"Location": "http://127.0.0.1:9/"})}, None, lambda c: c.chat(HI)),
    "redirect-echo": ({OPENAI_CHAT: in_redirect}, KEY, lambda c: c.chat(HI)),
    "header-line": ({OPENAI_CHAT: in_header_line}, KEY, lambda c: c.chat(HI)),
    "not-json": ({OPENAI_CHAT: echo(200)}, KEY, lambda c: c.chat(HI)),
    "no-choices": ({OPENAI_CHAT: echoed_document}, None, lambda c: c.chat(HI)),
    "closed-connection": ({OPENAI_CHAT: "drop"}, KEY, lambda c: c.chat(HI)),
    "time-out": ({OPENAI_CHAT: Answer(hang=True)}, KEY, lambda c: c.chat(HI)),
    "listing": ({"/v1/models": echo(403)}, KEY, lambda c: c.list_models()),
    "listing-status-line": ({"/v1/models": in_status_line}, KEY, lambda c: c.health_check()),
    "not-served": ({"/v1/models": (200, {"data": [{"id": "other"}]})}, KEY, lambda c: c.health_check()),
    "no-content": ({"/v1/models": (200, {"data": []}), OPENAI_CHAT: (200, {"choices": [{"message": {}}]})},
                   KEY, lambda c: c.health_check()),
    "illegal-key": ({}, KEY + "\n" + KEY, lambda c: c.chat(HI)),
    "no-model": ({}, KEY, lambda c: c.__setattr__("model", "") or c.chat(HI)),
}

# The key here is OLLAMA_API_KEY.
OLLAMA_FAILURES = {
    "error-answer": ({"/api/chat": echo(500)}, KEY, lambda c: c.chat(HI)),
    "status-line": ({"/api/chat": in_status_line}, KEY, lambda c: c.chat(HI)),
    "redirect-echo": ({"/api/generate": in_redirect}, KEY, lambda c: c.generate("hi")),
    "header-line": ({"/api/chat": in_header_line}, KEY, lambda c: c.chat(HI)),
    "not-json": ({"/api/generate": echo(200)}, KEY, lambda c: c.generate("hi")),
    "error-object": ({"/api/chat": in_error_object(401)}, KEY, lambda c: c.chat(HI)),
    "error-object-generate": ({"/api/generate": in_error_object(500)}, KEY, lambda c: c.generate("hi")),
    "error-object-listing": ({"/api/tags": in_error_object(401)}, KEY, lambda c: c.list_models()),
    "closed-connection": ({"/api/chat": "drop"}, KEY, lambda c: c.chat(HI)),
    "time-out": ({"/api/chat": Answer(hang=True)}, KEY, lambda c: c.chat(HI)),
    "listing": ({"/api/tags": echo(500)}, KEY, lambda c: c.list_models()),
    "listing-status-line": ({"/api/tags": in_status_line}, KEY, lambda c: c.list_models()),
    "not-reachable": ({"/api/tags": echo(503)}, KEY, lambda c: c.health_check()),
    "probe-status-line": ({"/api/tags": lambda r: Answer(503, "", reason="Denied " + told())}, KEY,
                          lambda c: c.health_check()),
    "probe-header": ({"/api/tags": lambda r: Answer(503, "", {"X-Denied": told()})}, KEY, lambda c: c.health_check()),
    "probe-redirect": ({"/api/tags": Answer(302, "", {"Location": f"/login?was={quote_plus('Bearer ' + KEY)}"
                                                                  f"&pw={quote(PASSWORD, safe='/')}"})},
                       KEY, lambda c: c.health_check()),
    "cannot-list": ({"/api/tags": [(200, {"models": []}), echo(500)]}, KEY, lambda c: c.health_check()),
    "cannot-list-status-line": ({"/api/tags": [(200, {"models": []}), in_status_line]}, KEY,
                                lambda c: c.health_check()),
    "not-served": ({"/api/tags": (200, {"models": [{"model": "other:1b"}]})}, KEY, lambda c: c.health_check()),
    "not-generating": ({"/api/generate": echo(500)}, KEY, lambda c: c.health_check()),
    "no-key": ({"/api/chat": echo(500)}, None, lambda c: c.chat(HI)),
    "illegal-key": ({}, KEY + "\n" + KEY, lambda c: c.chat(HI)),
    "illegal-key-listing": ({}, KEY + "\n" + KEY, lambda c: c.list_models()),
    "illegal-key-health": ({}, "\u201c" + KEY + "\u201d", lambda c: c.health_check()),
}

CASES = ([pytest.param(OpenAIClient, routes, key, call, id=f"openai-{name}")
          for name, (routes, key, call) in OPENAI_FAILURES.items()]
         + [pytest.param(OllamaClient, routes, key, call, id=f"ollama-{name}")
            for name, (routes, key, call) in OLLAMA_FAILURES.items()])


def errors_in_chain(error):
    seen, waiting = [], [error]
    while waiting:
        error = waiting.pop()
        if error is not None and not any(error is known for known in seen):
            seen.append(error)
            waiting += [error.__cause__, error.__context__]
    return seen


def shown_texts(error):
    """Every text in which `error` and the errors of its chain can be shown."""
    texts = ["".join(traceback.format_exception(error))]
    for link in errors_in_chain(error):
        texts += [str(link), repr(link), *map(repr, link.args)]
        texts += [repr(value) for value in vars(link).values() if isinstance(value, (str, bytes))]
    return texts


@pytest.mark.parametrize("client_class, routes, api_key, call", CASES)
def test_no_failure_shows_the_key_or_the_password(monkeypatch, caplog, client_class, routes, api_key, call):
    every_record_at_debug(caplog)
    monkeypatch.setattr(wirechat, "_REQUEST_TIMEOUT_S", 0.3)
    monkeypatch.setattr(time, "sleep", lambda seconds: None)
    with ScriptedModel(models=["m"], replies=[Reply("", done=False)]) as server:
        server.routes.update(routes)
        base_url = server.url.replace("://", "://" + USERINFO)
        if client_class is OllamaClient:
            if api_key is None:
                monkeypatch.delenv("OLLAMA_API_KEY", raising=False)
            else:
                monkeypatch.setenv("OLLAMA_API_KEY", api_key)
            client = OllamaClient(LLMConfig(model="m", base_url=base_url))
            client._client._client.timeout = 0.3
        else:
            client = OpenAIClient(LLMConfig(model="m", base_url=base_url, api_key=api_key))
        with pytest.raises(Exception) as caught:
            call(client)
    logging.getLogger("quenvar.test").exception("the call failed", exc_info=caught.value)
    texts = shown_texts(caught.value) + [record.getMessage() for record in caplog.records] + [caplog.text]
    leaks = [(form, text) for text in texts for form in LEAK_FORMS if form in text]
    assert not leaks


# What the HTTP client reads as the host (and the port) of such an address
# is the head of the user-info, in lower case: where it refuses it, or sends
# the rest as a fragment, none of it shows either.
@pytest.mark.parametrize("base_url, sent", [
    ("http://Ab0\uff1as3cret\uff20gpu.lan/v1", False),
    ("http://Ab0\uff0fs3cret/y@gpu.lan/v1", False),
    ("http://alice:s3cret\uff20gpu.lan:11434/v1", False),
    ("http://Ab0#s3cret\uff20[::1]:11434/v1", True),
])
def test_user_info_that_the_http_client_reads_as_a_host_shows_nowhere(no_proxies, names, caplog, base_url, sent):
    every_record_at_debug(caplog)
    with LoopbackServer() as server:
        names["ab0"] = [("127.0.0.1", server.port)]
        with pytest.raises(LLMUnavailableError) as caught:
            OpenAIClient(LLMConfig(model="m", base_url=base_url, api_key=None)).chat(HI)
    assert len(server.requests) == sent
    logging.getLogger("quenvar.test").exception("the call failed", exc_info=caught.value)
    texts = shown_texts(caught.value) + request_urls(caught.value) + [caplog.text]
    assert not [text for text in texts if "s3cret" in text]


# ---- errors that masking meets ---------------------------------------------
# Masking never raises and never changes an error's type, whatever fields the
# error has: the IDNA codec's errors are UnicodeErrors without the `reason`
# of the three kinds that say where a text failed. A host that IDNA refuses
# fails the OpenAI-compatible client's request as any other request failure
# does; a label too long (a UnicodeEncodeError, reason and all) is the
# neighbour that always did.

IDNA_HOSTS = {
    "zero-width-space": ("gpu.lan\u200b", "Invalid IDNA hostname: 'gpu.lan\\u200b'"),
    "ideographic-space": ("gpu\u3000lan", "Invalid IDNA hostname: 'gpu\\u3000lan'"),
    "soft-hyphen": ("gpu\u00adlan", "Invalid IDNA hostname: 'gpu\\xadlan'"),
    "label-too-long": ("a" * 64 + ".lan", "'idna' codec can't encode characters in position 0-63: label too long"),
}


@pytest.mark.parametrize("secret", ["key", "user-info", "proxy-password"])
@pytest.mark.parametrize("host, detail", IDNA_HOSTS.values(), ids=IDNA_HOSTS)
def test_a_host_that_idna_refuses_fails_as_a_request_whatever_secret_is_masked(no_proxies, monkeypatch, secret, host,
                                                                              detail):
    if secret == "proxy-password":
        monkeypatch.setenv("HTTPS_PROXY", "http://jdoe:pw@proxy.corp.example:3128")
    userinfo = "alice:pw@" if secret == "user-info" else ""
    client = OpenAIClient(LLMConfig(model="m", base_url=f"http://{userinfo}{host}:8000/v1",
                                    api_key="sk-pw" if secret == "key" else None))
    for call in (lambda: client.chat(HI), client.list_models, client.health_check):
        with pytest.raises(LLMUnavailableError) as caught:
            call()
        assert str(caught.value) == f"LLM request failed at {host}:8000/v1: {detail}"
        assert isinstance(caught.value.__cause__, (httpx.InvalidURL, UnicodeError))


# The Ollama client lets any error but a failed request through as it was
# raised: one that the redirect's host raises reaches the caller as the IDNA
# codec's own error. A redirect to another, valid host is refused as ever.
@pytest.mark.parametrize("secret", ["key", "proxy-password"])
@pytest.mark.parametrize("location, chat_error, listing_error", [
    ("http://xn--zz.lan/api", idna.IDNAError, idna.IDNAError),
    ("http://xn--bcher-kva.lan/api", LLMUnavailableError, ollama.ResponseError),
], ids=["undecodable-host", "another-host"])
def test_a_redirect_to_a_host_that_idna_refuses_fails_with_the_error_it_raises(no_proxies, monkeypatch, secret,
                                                                               location, chat_error, listing_error):
    if secret == "key":
        monkeypatch.setenv("OLLAMA_API_KEY", "key-pw")
    else:
        monkeypatch.setenv("ALL_PROXY", "socks5://jdoe:pw@proxy:1080")
    moved = Answer(302, "", {"Location": location})
    with LoopbackServer({"/api/chat": moved, "/api/tags": moved}) as server:
        client = OllamaClient(LLMConfig(model="m", base_url=server.url))
        with pytest.raises(chat_error) as by_chat:
            client.chat(HI)
        with pytest.raises(listing_error) as by_listing:
            client.list_models()
    assert not [text for error in (by_chat, by_listing) for text in shown_texts(error.value) if "key-pw" in text]


# ---- proxy passwords ----------------------------------------------------------
# A password in a proxy variable is a secret as the key is, whichever variable
# names the proxy and however it is written: it shows in no message, cause,
# traceback or DEBUG record, not in httpcore's record of the SOCKS handshake
# and not where a proxy echoes the Proxy-Authorization it was sent.

PROXY_PASSWORD = "pass word/7f3a"
PROXY_USERINFO = "tunnel:" + quote(PROXY_PASSWORD, safe="") + "@"
PROXY_LEAK_FORMS = forms(PROXY_PASSWORD) | forms(f"tunnel:{PROXY_PASSWORD}")
PROXY_VALUES = ["{scheme}://{userinfo}127.0.0.1:{port}", "{userinfo}127.0.0.1:{port}"]



def proxy_leaks(texts):
    return [(form, text) for text in texts for form in PROXY_LEAK_FORMS if form in text]


@pytest.mark.parametrize("variable", ["ALL_PROXY", "all_proxy", "HTTP_PROXY"])
@pytest.mark.parametrize("accepted", [True, False], ids=["accepted", "refused"])
def test_a_socks_proxy_password_shows_in_no_record_or_error(no_proxies, monkeypatch, caplog, variable, accepted):
    every_record_at_debug(caplog)
    texts = []
    with ScriptedModel(models=["m"], replies=["through the tunnel"]) as model:
        names = {"model.socks.test": ("127.0.0.1", model.port)}
        with SocksProxy(names=names, credentials=("tunnel", PROXY_PASSWORD if accepted else "other")) as proxy:
            monkeypatch.setenv(variable, proxy.url("socks5").replace("://", "://" + PROXY_USERINFO))
            for client_class in CLIENTS:
                client = client_class(LLMConfig(model="m", base_url=f"http://model.socks.test:{model.port}"))
                if accepted:
                    assert client.chat(HI).content == "through the tunnel"
                    continue
                with pytest.raises(LLMUnavailableError) as caught:
                    client.chat(HI)
                texts += shown_texts(caught.value)
                # httpcore leaves its connection to a proxy that refused the
                # handshake open (as a plain httpx client does), held by the
                # error's frames until collected.
                del caught
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", ResourceWarning)
                    gc.collect()
    assert "auth=(b'tunnel', b'***')" in caplog.text
    assert not proxy_leaks(texts + [caplog.text])


def echoed_to_proxy(request):
    """What a careless proxy says back about the credentials it was sent."""
    sent = request.headers.get("proxy-authorization") or "none"
    pair = base64.b64decode(sent.partition(" ")[2] or "").decode()
    return Answer(502, f"bad gateway for {sent} ({pair}) | {json.dumps(pair)[1:-1].replace('/', '\\/')} | "
                       f"{quote(pair, safe='')}", reason="Denied " + sent)


@pytest.mark.parametrize("variable", ["HTTP_PROXY", "http_proxy", "ALL_PROXY"])
@pytest.mark.parametrize("value", PROXY_VALUES, ids=["with-scheme", "bare"])
def test_an_http_proxy_password_echoed_back_shows_in_no_record_or_error(no_proxies, monkeypatch, caplog, variable,
                                                                         value):
    every_record_at_debug(caplog)
    monkeypatch.setattr(time, "sleep", lambda seconds: None)
    base_url = "http://models.example:9"
    paths = ["/api/chat", "/api/tags", "/v1/chat/completions", "/v1/models"]
    texts = []
    with LoopbackServer({base_url + path: echoed_to_proxy for path in paths}) as proxy:
        monkeypatch.setenv(variable, value.format(scheme="http", userinfo=PROXY_USERINFO, port=proxy.port))
        for client_class in CLIENTS:
            client = client_class(LLMConfig(model="m", base_url=base_url))
            for call in (lambda: client.chat(HI), client.list_models, client.health_check):
                with pytest.raises(Exception) as caught:
                    call()
                texts += shown_texts(caught.value)
        sent = {request.headers.get("proxy-authorization") for request in proxy.requests}
    assert sent == {"Basic " + base64.b64encode(f"tunnel:{PROXY_PASSWORD}".encode()).decode()}
    assert any("bad gateway for Basic ***" in text for text in texts)
    assert not proxy_leaks(texts + [caplog.text])


def test_the_proxy_a_client_was_made_with_stays_masked_after_the_environment_changes(no_proxies, monkeypatch, caplog):
    # The Ollama client's requests go through the proxies it was made with,
    # for its whole life; their passwords stay among its secrets.
    every_record_at_debug(caplog)
    with ScriptedModel(models=["m"], replies=["through the tunnel"]) as model:
        names = {"model.socks.test": ("127.0.0.1", model.port)}
        with SocksProxy(names=names, credentials=("tunnel", PROXY_PASSWORD)) as proxy:
            monkeypatch.setenv("ALL_PROXY", proxy.url("socks5").replace("://", "://" + PROXY_USERINFO))
            client = OllamaClient(LLMConfig(model="m", base_url=f"http://model.socks.test:{model.port}"))
            monkeypatch.delenv("ALL_PROXY")
            assert client.chat(HI).content == "through the tunnel"
    assert "auth=(b'tunnel', b'***')" in caplog.text
    assert not proxy_leaks([caplog.text])


# ---- reading the environment ----------------------------------------------------
# A call reads the proxy variables as the HTTP stack that sends its request
# reads them, and no more often: a one-shot httpx request reads them for
# every request (the standard library looks through the whole environment
# for "*_proxy" variables), the ollama package's client once, when it is
# made, and a loopback endpoint, always reached directly, needs none.

@pytest.fixture
def environment_walks(monkeypatch):
    """How often the environment is looked through, name by name."""
    walks = []
    walk = os._Environ.__iter__

    def counted(self):
        walks.append(self)
        return walk(self)

    monkeypatch.setattr(os._Environ, "__iter__", counted)
    return walks


@pytest.mark.parametrize("remote", [False, True], ids=["loopback", "remote"])
def test_a_call_looks_through_the_environment_no_more_often_than_its_http_stack(no_proxies, names, monkeypatch,
                                                                                 environment_walks, remote):
    monkeypatch.setenv("ALL_PROXY", "http://jdoe:pw@127.0.0.1:9")
    monkeypatch.setenv("NO_PROXY", "model.test,127.0.0.1")

    def walks_of(call):
        environment_walks.clear()
        call()
        return len(environment_walks)

    with ScriptedModel(models=["m"], replies=["answered"]) as model:
        names["model.test"] = [("127.0.0.1", model.port)]
        url = f"http://{'model.test' if remote else '127.0.0.1'}:{model.port}"
        openai_client = OpenAIClient(LLMConfig(model="m", base_url=url, api_key="sk-1"))
        ollama_client = OllamaClient(LLMConfig(model="m", base_url=url))
        package = ollama.Client(host=url)
        ours = [walks_of(lambda: openai_client.chat(HI)), walks_of(lambda: openai_client.list_models()),
                walks_of(lambda: ollama_client.chat(HI)), walks_of(lambda: ollama_client.generate("hi")),
                walks_of(lambda: ollama_client.list_models())]
        stack = walks_of(lambda: httpx.post(url + "/v1/chat/completions", json={"model": "m", "messages": HI}))
        assert walks_of(lambda: package.chat(model="m", messages=HI, stream=False)) == 0
    assert ours == ([stack, stack] if remote else [0, 0]) + [0, 0, 0]


def test_only_the_records_of_a_clients_own_calls_are_masked(caplog):
    caplog.set_level(logging.INFO, logger="httpx")
    with LoopbackServer({OPENAI_CHAT: in_status_line}) as server:
        client = OpenAIClient(LLMConfig(model="m", base_url=server.url, api_key=KEY))
        with pytest.raises(LLMUnavailableError):
            client.chat(HI)
        httpx.post(server.url + OPENAI_CHAT, headers={"Authorization": "Bearer not-the-clients"})
    first, second = [record.getMessage() for record in caplog.records if record.name == "httpx"]
    assert KEY not in first and "401 Denied Bearer ***" in first
    assert "401 Denied Bearer not-the-clients" in second


# ---- the server's words in the health check --------------------------------
# What a health check says of the models a server lists is built from the
# server's answer, which may echo the credentials it was sent.

def health_client(monkeypatch, client_class, server, model):
    base_url = server.url.replace("://", "://" + USERINFO)
    if client_class is OllamaClient:
        monkeypatch.setenv("OLLAMA_API_KEY", KEY)
        return OllamaClient(LLMConfig(model=model, base_url=base_url))
    return OpenAIClient(LLMConfig(model=model, base_url=base_url, api_key=KEY))


@pytest.mark.parametrize("client_class", CLIENTS)
@pytest.mark.parametrize("served, available", [
    ([KEY], "***"),
    (["llama3", f"echo-{PASSWORD}", "qwen"], "llama3, echo-***, qwen"),
    ([f"alice:{PASSWORD}"], "***"),
    ([base64.b64encode(KEY.encode()).decode()], "***"),
    # Names that only resemble a secret are the server's own.
    (["llama3", "qwen2.5:7b"], "llama3, qwen2.5:7b"),
    ([KEY[:-1], PASSWORD[1:]], f"{KEY[:-1]}, {PASSWORD[1:]}"),
])
def test_the_models_a_health_check_names_are_masked(monkeypatch, client_class, served, available):
    with ScriptedModel(models=served) as server:
        client = health_client(monkeypatch, client_class, server, "wanted")
        with pytest.raises(LLMUnavailableError) as caught:
            client.health_check()
    assert f"\n   Available: {available}\n" in str(caught.value)


def test_a_listing_the_package_cannot_read_is_reported_masked(monkeypatch):
    # The package's own reading error quotes the reply's value, which pydantic
    # makes and masking does not reach; the health check's message does.
    malformed = {"models": [{"model": "m", "size": f"{KEY} bytes"}]}
    with ScriptedModel() as server:
        server.routes["/api/tags"] = [(200, {"models": []}), (200, malformed)]
        client = health_client(monkeypatch, OllamaClient, server, "m")
        with pytest.raises(LLMUnavailableError) as caught:
            client.health_check()
    message = str(caught.value)
    assert message.startswith(f"Could not list models on {client.host}: ")
    assert "*** bytes" in message and KEY not in message
    assert caught.value.__cause__ is not None
