"""The groq client and the ``requests`` package, in-process, for tests that make calls by the
hundred thousand (a server round trip each would take minutes). Anything that a real server
can show belongs on `groq_server.GroqTestServer` or `recording_bridge.RecordingBridge` instead.
"""

from __future__ import annotations

from types import SimpleNamespace
from typing import Any

from testkit.whatsapp_account import OWNER


def completion(content: object) -> Any:
    """A chat completion whose one choice says ``content``."""
    return SimpleNamespace(choices=[SimpleNamespace(message=SimpleNamespace(content=content))])


# What the fake service answers, by API key; any other key gets DEFAULT_CHAT and DEFAULT_TRANSCRIPT.
CHAT_ANSWERS: dict[str, Any] = {
    "good": completion("Hello"),
    "no-content": completion(None),
    "not-text": completion(42),  # fails the gateway's str check
    "no-choices": SimpleNamespace(choices=[]),
}
TRANSCRIPTS: dict[str, Any] = {"good": "  a transcript \n", "number": 42, "no-strip": None}
DEFAULT_CHAT = CHAT_ANSWERS["good"]
DEFAULT_TRANSCRIPT = TRANSCRIPTS["good"]


class FakeGroq:
    """Stands in for groq.Groq: answers from the tables above by API key; the key "refused" fails
    when the client is made, as a refused key fails the real client's first call."""

    def __init__(self, api_key: str) -> None:
        if api_key == "refused":
            raise PermissionError("Error code: 401 - invalid API key")
        self.api_key = api_key
        self.chat = SimpleNamespace(completions=SimpleNamespace(create=self._chat))
        self.audio = SimpleNamespace(transcriptions=SimpleNamespace(create=self._transcribe))

    def _chat(self, *, model: str, messages: list[Any]) -> Any:
        return CHAT_ANSWERS.get(self.api_key, DEFAULT_CHAT)

    def _transcribe(self, *, file: tuple[str, bytes], model: str, response_format: str) -> Any:
        return TRANSCRIPTS.get(self.api_key, DEFAULT_TRANSCRIPT)


class FakeRequests:
    """Stands in for the requests package as the bridge link uses it: answers by the chat id that a
    call names. The owner's gets 200, anyone else's 500, a chat id without digits a refused
    connection."""

    ok = SimpleNamespace(status_code=200, text="")
    refused = SimpleNamespace(status_code=500, text="bridge not ready")

    @classmethod
    def post(cls, url: str, *, json: dict[str, str], timeout: int) -> Any:
        to = json["to"]
        if to == "@s.whatsapp.net":
            raise ConnectionError("connection refused")
        return cls.ok if to.startswith(OWNER) else cls.refused
