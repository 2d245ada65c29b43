"""What the tests and the benchmarks share: stand-ins for the parts around the system, and the
helpers that run it. Never shipped; importable from the project root (pytest's pythonpath,
``python -m bench...``, or PYTHONPATH for a child process).

- `waiting.wait_for`, `ports.free_port`: waiting for a condition, a free port on 127.0.0.1.
- `child_env.child_env`: the environment of a child process of the tests or the benchmarks;
  `mirevo_command`: the `mirevo` command under test and its settings file.
- `local_server.LocalServer`: a real HTTP server on 127.0.0.1, the base of the stand-ins below.
- `groq_server`: the Groq API as the real ``groq`` client meets it.
- `recording_bridge.RecordingBridge`: the WhatsApp bridge as the host meets it ("/send", "/presence",
  "/send-voice").
- `host_stand_in.Host`: the assistant's webhooks as the bridge meets them.
- `host_server.HostServer`: the real assistant (``mirevo serve``) in a child process.
- `in_process_fakes`: the groq client and ``requests`` in-process, for calls by the hundred thousand.
- `route_requests`: driving the routes by hand (request stand-ins, fixtures, `finish`).
- `whatsapp_account`: the owner's numbers and a paired session folder (no neonize needed).
- `whatsapp_core`: the real neonize client on a recorded Go core (`NativeRecorder`, `dispatch`);
  the core answers uploads as WhatsApp's media server would.
- `voice_check`: what a voice note must be (Ogg/Opus, mono, 16 kHz, its length), read back by hand.
- `bridge_run.Bridge`: one run of the WhatsApp bridge on that client; `road`: that bridge,
  ``mirevo serve`` and the Groq test server together.
- `bridge_process`, `scripted_core`: the bridge, or its Go core, in a process of its own.
"""
