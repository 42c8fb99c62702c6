"""Stand-in for the platform's language-model configuration."""

from dataclasses import dataclass, field
import os


@dataclass
class LLMConfig:
    model: str = field(default_factory=lambda: os.environ.get("QUENVAR_LLM_MODEL", "llama3.1"))
    base_url: str = field(default_factory=lambda: os.environ.get("QUENVAR_LLM_BASE_URL", "http://127.0.0.1:11434"))
    api_key: str = field(default_factory=lambda: os.environ.get("QUENVAR_LLM_API_KEY", ""), repr=False)
