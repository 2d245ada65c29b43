"""Language-model access (the compiled model_gateway module lives here)."""
