"""The language-model client interface's records and error, and the client for an Ollama server."""

from dataclasses import dataclass
from typing import Any

import ollama

from quenvar_platform.llm.config import LLMConfig as LLMConfig

@dataclass
class ToolCall:
    name: str
    arguments: dict[str, Any]

@dataclass
class LLMResponse:
    content: str
    tool_calls: list[ToolCall]

class LLMUnavailableError(RuntimeError): ...

class OllamaClient:
    model: str
    base_url: str
    _api_key: str | None
    _client: ollama.Client
    _proxies: tuple[str, ...]
    _keep_alive: str
    def __init__(self, config: LLMConfig) -> None: ...
    @property
    def host(self) -> str: ...
    def chat(self, messages: list[dict[str, Any]], tools: list[dict[str, Any]] | None = None) -> LLMResponse: ...
    def generate(self, prompt: str, options: dict[str, Any] | None = None) -> dict[str, Any]: ...
    def list_models(self) -> list[str]: ...
    def health_check(self) -> None: ...
    @staticmethod
    def _ping_ollama(host: str, timeout: int = 5) -> bool: ...

def _unavailable_from(e: BaseException, host: str) -> LLMUnavailableError: ...
