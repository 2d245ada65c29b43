"""The bridge's side of the assistant: the process that holds the phone connection.

It serves the bridge HTTP API on 127.0.0.1 (POST /send, POST /presence) and posts what
the phone receives to the assistant's webhooks. One noun a module:

- `contract`: paths, replies, the local-caller rule and the body rules, kept by both phone
  sides; `delivery_rules`: whom they deliver to and how often;
- `http_api`: the HTTP server; `webhooks`: the posts to the assistant;
- `whatsapp_phone`: the adapter to the WhatsApp client (`neonize_loader` loads it);
  `intake`: what it receives, into the outbox; `classify`: what a message is to the
  assistant; `owner_notices`: what the owner is told about messages the assistant did
  not answer; `simulator`: the terminal's phone side;
- `outbox` (the interface), `sqlite_outbox` (the store on disk), `courier` (delivery);
- `session`: the session folder and its lock; `settings`: the bridge's settings;
- `voice_note`: a spoken answer made into a WhatsApp voice note (Ogg/Opus, 16 kHz);
- `bridge_log`: the bridge's log lines, escaped as the server's;
- `commands`: the ``mirevo`` commands' arguments, and each command's module: `relay`,
  `pairing` (with `qr_screen`, `pairing_code`), `logout`, `status_report`, `demo`,
  `serve` (with `supervisor`), `systemd_unit` (that supervisor as a systemd user service,
  with `systemd_notify`: what it tells systemd); `bot_marker`, `port_check`,
  `installation`: what the commands check before they start;
- `exits`: the exit statuses that need the user; `backoff`: growing pauses;
- `stopper`: Ctrl-C and SIGTERM for the commands; `connection_errors`: connecting, and a
  failed connection in words; `live_status`: what the running bridge answers on GET /status.
- `message_age`: how late a message arrived, on WhatsApp's clock rather than this machine's.
"""
