"""WhatsApp bridge access (the compiled bridge_link module lives here)."""
