"""Stand-in for the platform's text user interface: console styles."""

STYLE_HEADER = "bold cyan"
