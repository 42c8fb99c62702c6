"""Core modules: run provenance, the product twin store, the solver execution host and solver images."""
