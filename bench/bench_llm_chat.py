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
import sys
from pathlib import Path

import httpx

from quenvar_platform.llm.config import LLMConfig
from quenvar_platform.llm.hearthchat import OllamaClient
from quenvar_platform.llm.wirechat import OpenAIClient

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from fakes.llm_server import Reply, ScriptedModel  # noqa: E402

_MODEL = ScriptedModel(models=["bench"], replies=[Reply("A short answer of a few words.", [("run_aero", {"v": 1})])])
_MODEL.__enter__()
atexit.register(_MODEL.__exit__, None, None, None)

_MESSAGES = [{"role": "system", "content": "You are terse. " * 20},
             {"role": "user", "content": "What is the drag coefficient of the aurora at 120 km/h?"}]
_OPENAI = OpenAIClient(LLMConfig(model="bench", base_url=_MODEL.url, api_key="sk-bench"))
_OLLAMA = OllamaClient(LLMConfig(model="bench", base_url=_MODEL.url))
_OLLAMA_HTTP = httpx.Client(base_url=_MODEL.url, timeout=600)  # as the package keeps one client
atexit.register(_OLLAMA_HTTP.close)


_TLS = httpx.create_ssl_context()


def _openai_bare(**tls):
    response = httpx.post(f"{_MODEL.url}/v1/chat/completions", json={"model": "bench", "messages": _MESSAGES},
                          headers={"Authorization": "Bearer sk-bench"}, timeout=600.0, **tls)
    return response.json()


def _ollama_package():
    return _OLLAMA._client.chat(model="bench", messages=_MESSAGES, tools=None, stream=False, keep_alive="0")


def _ollama_bare():
    body = {"model": "bench", "messages": _MESSAGES, "tools": [], "stream": False, "keep_alive": "0"}
    return _OLLAMA_HTTP.post("/api/chat", json=body).json()


assert _OPENAI.chat(_MESSAGES).tool_calls[0].name == _openai_bare()["choices"][0]["message"]["tool_calls"][0][
    "function"]["name"]
assert _OLLAMA.chat(_MESSAGES).content == _ollama_bare()["message"]["content"]

BENCHMARKS = [
    {"name": "wirechat: chat call on loopback", "ours": lambda: _OPENAI.chat(_MESSAGES),
     "alternative": lambda: _openai_bare(verify=_TLS),
     "alternative_label": "httpx.post of the same body with one reused TLS context, .json()",
     "target": ">= 0.91x (within 1.1x)"},
    {"name": "wirechat: chat call vs a plain httpx.post", "ours": lambda: _OPENAI.chat(_MESSAGES),
     "alternative": _openai_bare, "alternative_label": "httpx.post of the same body, .json()",
     "target": ">= 0.91x"},
    {"name": "hearthchat: chat call on loopback", "ours": lambda: _OLLAMA.chat(_MESSAGES),
     "alternative": _ollama_package, "alternative_label": "ollama.Client.chat of the same request",
     "target": ">= 0.91x (within 1.1x)"},
    {"name": "hearthchat: chat call vs a bare POST", "ours": lambda: _OLLAMA.chat(_MESSAGES),
     "alternative": _ollama_bare, "alternative_label": "httpx.Client.post of the same body, .json()",
     "target": "(the package's request and reply models)"},
]
