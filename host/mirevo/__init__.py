"""Host application of the mirevo assistant: settings, conversation interpreter, web app and CLI."""
