"""Web routes (the compiled inbound_hooks module lives here)."""
