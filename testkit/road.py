"""The whole road with real parts, as the bridge's end-to-end tests and `bench.ledger` run it: the
bridge (`bridge_run.Bridge`) posting to ``mirevo serve`` in a child process, which asks the Groq
test server and answers through the bridge's API."""

from __future__ import annotations

import json
from pathlib import Path

from testkit.groq_server import GroqService, tone_wav
from testkit.host_server import HostServer
from testkit.whatsapp_account import OWNER_TYPED

KEY = "gsk-bridge-road"
ANSWER = "Noted. I will remind you."
TRANSCRIPT = "Remind me to call the dentist."
SPOKEN = tone_wav(2.0)  # the WAV the speech service answers with


def groq_service() -> GroqService:
    """The Groq test server (not started) that answers every chat with ANSWER, transcribes every
    voice note as TRANSCRIPT and speaks every answer as SPOKEN, for the key KEY."""
    answer = json.dumps({"reply": ANSWER, "actions": [], "thought": "noted"})
    return GroqService(keys={KEY: answer}, transcripts={KEY: TRANSCRIPT}, speech={KEY: SPOKEN})


def start_serve(home: Path, port: int, bridge_port: int, groq_url: str) -> HostServer:
    """``mirevo serve`` on 127.0.0.1:``port`` for the owner, with the key KEY at ``groq_url`` and the
    bridge's API on ``bridge_port``; raises as HostServer does."""
    return HostServer(home, {"MIREVO_CONFIG": str(home / "none.json"), "MIREVO_MASTER_NUMBER": OWNER_TYPED,
                             "MIREVO_GROQ_API_KEYS": KEY, "MIREVO_BRIDGE_PORT": str(bridge_port),
                             "GROQ_BASE_URL": groq_url}, port=port)
