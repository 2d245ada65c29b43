"""The bridge's side of the assistant: the process that holds the phone connection.

It serves the bridge HTTP API on 127.0.0.1 (POST /send, POST /presence) and posts what
the phone receives to the assistant's webhooks. One noun a module:

- `contract`: paths, replies, the local-caller rule, the body rules and `DeliveryRules`,
  kept by both phone sides;
- `http_api`: the HTTP server; `webhooks`: the posts to the assistant;
- `outbox` (the interface), `sqlite_outbox` (the store on disk), `courier` (delivery);
- `session`: the session folder and its lock; `settings`: the bridge's settings;
- `neonize_loader`, `whatsapp_phone`: the WhatsApp phone side; `simulator`: the terminal's;
- `owner_notices`: what the owner is told about messages the assistant did not answer;
- `voice_note`: a spoken answer made into a WhatsApp voice note (Ogg/Opus, 16 kHz);
- `bridge_log`: the bridge's log lines, escaped as the server's;
- `relay`, `pairing`, `demo`, `commands`: the ``mirevo`` commands; `backoff`, `exits`;
- `supervisor`: ``mirevo whatsapp serve``'s watch over the server and the bridge processes;
  `systemd_unit`: that supervisor as a systemd user service;
- `stopper`: Ctrl-C and SIGTERM for the commands; `connection_errors`: a failed connection
  in words; `live_status`: what the running bridge answers on GET /status.
"""
