"""halvo: stand-in host framework for the brevin job runner."""
