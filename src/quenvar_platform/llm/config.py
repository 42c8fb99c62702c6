"""Stand-in for the platform's language-model configuration."""

from dataclasses import dataclass, field
import os

from quenvar_platform.llm.egress import _shown_address


def _default_base_url():
    return os.environ.get("QUENVAR_LLM_URL") or os.environ.get("QUENVAR_OLLAMA_URL", "http://localhost:11434")


@dataclass
class LLMConfig:
    model: str = field(default_factory=lambda: os.environ.get("QUENVAR_MODEL", "llama3.1"))
    base_url: str = field(default_factory=_default_base_url)
    api_key: str | None = field(default_factory=lambda: os.environ.get("QUENVAR_LLM_API_KEY"), repr=False)

    def __repr__(self):
        # Neither the key nor a password in the address is ever shown: the
        # address is shown as the clients show it, an address they refuse too.
        return f"LLMConfig(model={self.model!r}, base_url={_shown_address(self.base_url)!r})"
