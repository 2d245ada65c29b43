"""The bridge's side of the assistant: the process that holds the phone connection.

It serves the bridge HTTP API on 127.0.0.1 (POST /send, POST /presence) and posts
what the phone receives to the assistant's webhooks. `mirevo_bridge.simulator` is the
phone side for trying the assistant in a terminal.
"""
