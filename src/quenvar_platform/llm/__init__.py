"""Language-model access.

``get_client`` is a stand-in for the platform's client factory, which lives
outside this delivery.
"""


def get_client(config=None):
    """Stand-in: the client for ``config`` (default: ``llm.config.LLMConfig()``)."""
    from .config import LLMConfig

    config = config or LLMConfig()
    raise RuntimeError(f"no language-model client is available here for model {config.model!r}")
