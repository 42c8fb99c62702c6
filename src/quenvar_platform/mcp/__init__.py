"""MCP server side of the platform (stand-ins of the outside server and client)."""
