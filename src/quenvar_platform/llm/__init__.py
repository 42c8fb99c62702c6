"""Language-model access.

``get_client`` is a stand-in for the platform's client factory, which lives
outside this delivery.
"""

import os


# ---- client factory ---------------------------------------------------------
# The backend is the config's ``backend`` when it has one, else
# QUENVAR_LLM_BACKEND: "ollama" (the default) or "openai" (any endpoint that
# speaks the chat-completions API). The client modules are imported only here,
# so a machine without one still imports this package.

def get_client(config=None):
    """Stand-in: the client for ``config`` (default: ``llm.config.LLMConfig()``)."""
    from .config import LLMConfig

    config = config or LLMConfig()
    backend = getattr(config, "backend", None) or os.environ.get("QUENVAR_LLM_BACKEND", "ollama")
    if backend == "ollama":
        from .hearthchat import OllamaClient

        return OllamaClient(config)
    if backend == "openai":
        from .wirechat import OpenAIClient

        return OpenAIClient(config)
    raise ValueError(f"unknown language-model backend {backend!r}: use 'ollama' or 'openai'")
