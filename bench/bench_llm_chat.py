"""One chat call through each language-model client against a scripted model
on loopback, beside the bare HTTP request that carries the same body.

The server, the network stack and the HTTP client cost the same on both
sides; the ratio shows what the client adds: argument checks, the request
body, the reply's reading into records, and for the Ollama client the
`ollama` package's own request and reply models, which is why the Ollama
client is also measured against the package's own call. The
OpenAI-compatible client keeps its TLS settings while the environment they
read stays the same, where a plain one-shot `httpx.post` makes them on every
call: it is measured against both.
"""

import atexit
import re
import sys
from pathlib import Path

import httpx

from quenvar_platform.llm.config import LLMConfig
from quenvar_platform.llm.hearthchat import LLMUnavailableError, OllamaClient
from quenvar_platform.llm.wirechat import OpenAIClient

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from fakes.llm_server import Reply, ScriptedModel  # noqa: E402

_MODEL = ScriptedModel(models=["bench"], replies=[Reply("A short answer of a few words.", [("run_aero", {"v": 1})])])
_MODEL.__enter__()
atexit.register(_MODEL.__exit__, None, None, None)

_OPENAI = OpenAIClient(LLMConfig(model="bench", base_url=_MODEL.url, api_key="sk-bench"))
_OLLAMA = OllamaClient(LLMConfig(model="bench", base_url=_MODEL.url))
_OLLAMA_HTTP = httpx.Client(base_url=_MODEL.url, timeout=600)  # as the package keeps one client
atexit.register(_OLLAMA_HTTP.close)

_TLS = httpx.create_ssl_context()


def _messages(count):
    """A conversation of `count` messages: the system prompt, then user and assistant turns."""
    messages = [{"role": "system", "content": "You are terse. " * 20}]
    for i in range(count - 1):
        messages.append({"role": ("user", "assistant")[i % 2],
                         "content": f"Turn {i}: what is the drag coefficient of the aurora at 120 km/h?"})
    return messages


def _openai_bare(messages, **tls):
    response = httpx.post(f"{_MODEL.url}/v1/chat/completions", json={"model": "bench", "messages": messages},
                          headers={"Authorization": "Bearer sk-bench"}, timeout=600.0, **tls)
    return response.json()


def _ollama_package(messages):
    return _OLLAMA._client.chat(model="bench", messages=messages, tools=None, stream=False, keep_alive="0")


def _ollama_bare(messages):
    body = {"model": "bench", "messages": messages, "tools": [], "stream": False, "keep_alive": "0"}
    return _OLLAMA_HTTP.post("/api/chat", json=body).json()


def _openai_tool(reply):
    return reply["choices"][0]["message"]["tool_calls"][0]["function"]["name"]


_RAW = "the reply's JSON as a dict, where ours reads it into a response record"


def _setup_openai(reused_tls):
    def setup(size):
        messages = _messages(size)
        tls = {"verify": _TLS} if reused_tls else {}
        label = ("httpx.post of the same body with one reused TLS context, .json()" if reused_tls
                 else "httpx.post of the same body, .json()")
        return {"ours": lambda: _OPENAI.chat(messages),
                "alternatives": [{"label": label, "run": lambda: _openai_bare(messages, **tls), "goal": 0.91,
                                  "differs": _RAW + " (its tool call checked)",
                                  "same": lambda mine, theirs: mine.tool_calls[0].name == _openai_tool(theirs)}]}

    return setup


def _setup_ollama(size):
    messages = _messages(size)
    return {"ours": lambda: _OLLAMA.chat(messages),
            "alternatives": [
                {"label": "ollama.Client.chat of the same request", "run": lambda: _ollama_package(messages),
                 "goal": 0.91, "differs": "the package's own reply model, where ours gives a response record "
                                          "(its text checked)",
                 "same": lambda mine, theirs: mine.content == theirs.message.content},
                {"label": "httpx.Client.post of the same body, .json()", "run": lambda: _ollama_bare(messages),
                 "differs": _RAW + " (its text checked)",
                 "same": lambda mine, theirs: mine.content == theirs["message"]["content"]},
            ]}


# An error answer that echoes a short key all through its body: the client
# masks every form of the key in the whole body before it cuts the detail, so
# its cost must grow with the body's length alone.
_ECHO_KEY = "sk-1"
_ECHO_URL = "/echo"
_ECHO_FORMS = re.compile("|".join(re.escape(form) for form in (_ECHO_KEY, "sk%2D1", "c2stMQ==")))


def _setup_echoed_key(size):
    body = f"bad key {_ECHO_KEY} " * (size * 1000 // 12)
    _MODEL.routes[_ECHO_URL + "/v1/chat/completions"] = (500, body)
    client = OpenAIClient(LLMConfig(model="bench", base_url=_MODEL.url + _ECHO_URL, api_key=_ECHO_KEY))
    messages = _messages(2)

    def ours():
        try:
            client.chat(messages)
        except LLMUnavailableError as error:
            return str(error)

    def bare():
        response = httpx.post(f"{_MODEL.url}{_ECHO_URL}/v1/chat/completions",
                              json={"model": "bench", "messages": messages},
                              headers={"Authorization": f"Bearer {_ECHO_KEY}"}, timeout=600.0)
        shown = _ECHO_FORMS.sub("***", response.text)[:200]
        return f"the LLM endpoint at {client.host} answered HTTP {response.status_code}: {shown}"

    return {"ours": ours,
            "alternatives": [{"label": "httpx.post of the same body, the key's forms masked by one re.sub",
                              "run": bare}]}


# Within 1.1x of the bare request is the aim (ratio >= 0.91).
BENCHMARKS = [
    {"name": "wirechat: chat call on loopback, one TLS context", "sizes": (2, 20, 200), "unit": "messages",
     "setup": _setup_openai(reused_tls=True), "goal_size": 2},
    {"name": "wirechat: chat call on loopback, TLS per call", "sizes": (2, 20, 200), "unit": "messages",
     "setup": _setup_openai(reused_tls=False), "goal_size": 2},
    {"name": "hearthchat: chat call on loopback", "sizes": (2, 20, 200), "unit": "messages",
     "setup": _setup_ollama, "goal_size": 2},
    {"name": "wirechat: an error answer that echoes the key throughout", "sizes": (100, 400, 1600),
     "unit": "kB", "setup": _setup_echoed_key},
]
