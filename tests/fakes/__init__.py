"""Fakes for what this machine lacks: command-line programs and servers."""
