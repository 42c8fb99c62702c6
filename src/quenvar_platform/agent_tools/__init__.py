"""Agent tool sets per physics domain."""
