"""A scripted language model on loopback: no model runs, it replays a script.

It speaks the part of the Ollama API and of the OpenAI chat-completions API
that the platform's clients use, from one script:

    with ScriptedModel(models=["llama3.1:8b"], replies=["Hello."]) as model:
        client = OpenAIClient(LLMConfig(model="llama3.1:8b", base_url=model.url, api_key=None))
        assert client.chat([{"role": "user", "content": "hi"}]).content == "Hello."
        sent = model.requests[-1].json()          # the body the client sent

- ``models``: the names it lists (``GET /api/tags``, ``GET /v1/models``).
- ``replies``: what chat and generate requests get, one per request in turn,
  the last one repeating: a text, or a ``Reply`` with tool calls or with
  ``done=False`` (a generation that did not finish). Each reply goes out in
  the shape of the API that was asked: ``POST /api/chat``, ``POST
  /api/generate`` or ``POST /v1/chat/completions`` (tool-call arguments as
  JSON text there, as that API sends them).
- ``model.url`` is the base address (``http://127.0.0.1:<port>``), for either
  client. ``model.requests`` records every request (method, path, lower-cased
  headers, body; ``.json()`` decodes it).
- Any route can be scripted by hand instead, for failures:
  ``model.routes["/v1/chat/completions"] = Answer(status=500, body="boom")``,
  ``"drop"`` (connection closed) or ``Answer(hang=True)`` (see http_server.py).
"""

import json
from dataclasses import dataclass, field

from fakes.http_server import Answer, LoopbackServer

_CREATED = "2024-01-01T00:00:00Z"


@dataclass
class Reply:
    content: str = ""
    tool_calls: list = field(default_factory=list)  # (name, arguments dict) pairs
    done: bool = True


class ScriptedModel(LoopbackServer):
    def __init__(self, models=("scripted",), replies=("Hello from the scripted model.",), host="127.0.0.1", tls=False):
        self.models = list(models)
        self.replies = replies
        super().__init__({
            "/api/tags": self._ollama_tags,
            "/api/chat": self._ollama_chat,
            "/api/generate": self._ollama_generate,
            "/v1/models": self._openai_models,
            "/v1/chat/completions": self._openai_chat,
        }, host=host, tls=tls)

    @property
    def replies(self):
        return self._replies

    @replies.setter
    def replies(self, replies):
        self._replies = [r if isinstance(r, Reply) else Reply(r) for r in replies]

    def _next_reply(self):
        return self._replies.pop(0) if len(self._replies) > 1 else self._replies[0]

    def _asked_model(self, request):
        return request.json().get("model", "")

    def _ollama_tags(self, request):
        return Answer(body={"models": [{"name": name, "model": name, "modified_at": _CREATED, "size": 1,
                                        "digest": "0" * 64} for name in self.models]})

    def _ollama_chat(self, request):
        reply = self._next_reply()
        message = {"role": "assistant", "content": reply.content}
        if reply.tool_calls:
            message["tool_calls"] = [{"function": {"name": name, "arguments": arguments}}
                                     for name, arguments in reply.tool_calls]
        return Answer(body={"model": self._asked_model(request), "created_at": _CREATED, "message": message,
                            "done": reply.done})

    def _ollama_generate(self, request):
        reply = self._next_reply()
        return Answer(body={"model": self._asked_model(request), "created_at": _CREATED,
                            "response": reply.content, "done": reply.done})

    def _openai_models(self, request):
        return Answer(body={"object": "list", "data": [{"id": name, "object": "model"} for name in self.models]})

    def _openai_chat(self, request):
        reply = self._next_reply()
        message = {"role": "assistant", "content": reply.content or None}
        if reply.tool_calls:
            message["tool_calls"] = [
                {"id": f"call_{index}", "type": "function",
                 "function": {"name": name, "arguments": json.dumps(arguments)}}
                for index, (name, arguments) in enumerate(reply.tool_calls)]
        return Answer(body={"id": "chatcmpl-scripted", "object": "chat.completion", "model": self._asked_model(request),
                            "choices": [{"index": 0, "message": message, "finish_reason": "stop"}]})
