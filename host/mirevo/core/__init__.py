"""Core of the assistant: settings, conversation interpreter and the model gateway."""
