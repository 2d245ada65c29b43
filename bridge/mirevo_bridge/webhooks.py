"""Posting what the phone received to the assistant's webhooks, and what their answer came to."""

from __future__ import annotations

import http.client
import json
import urllib.error
import urllib.request
from dataclasses import dataclass

from mirevo import ports
from mirevo_bridge.contract import AUDIO_PATH, AUDIO_TIMEOUT, TEXT_PATH, TEXT_TIMEOUT

__all__ = ["Answer", "post_audio", "post_text"]




@dataclass(frozen=True)
class Answer:
    """What a webhook post came to: ``status`` is the webhook's "status" member when the
    assistant answered (HTTP 200 with a JSON object holding one), else None and
    ``detail`` says what went wrong; ``code`` is the HTTP status when there was one."""

    status: str | None
    detail: str
    code: int | None = None

    @property
    def answered(self) -> bool:
        return self.status is not None


def _post(url: str, data: bytes, headers: dict[str, str], timeout: float) -> Answer:
    request = urllib.request.Request(url, data=data, headers=headers, method="POST")
    try:
        with ports.local_opener.open(request, timeout=timeout) as response:
            code, raw = response.status, response.read()
    except urllib.error.HTTPError as e:
        try:
            said = e.read().decode(errors="replace")[:200]
        except (OSError, http.client.HTTPException):
            said = ""
        return Answer(None, f"HTTP {e.code} {said}", e.code)
    except (OSError, ValueError, http.client.HTTPException) as e:
        # not listening, reset, time-out, bad URL, a broken or cut-off answer
        return Answer(None, str(getattr(e, "reason", None) or e) or type(e).__name__)
    text = raw.decode(errors="replace")
    try:
        body = json.loads(text)
    except ValueError:
        body = None
    if code == 200 and isinstance(body, dict) and isinstance(body.get("status"), str):
        return Answer(body["status"], text, code)
    return Answer(None, f"HTTP {code} {text[:200]}", code)


def post_text(host_url: str, sender: str, text: str, timeout: float = TEXT_TIMEOUT) -> Answer:
    body = json.dumps({"sender": sender, "message": text}).encode()
    return _post(host_url.rstrip("/") + TEXT_PATH, body, {"Content-Type": "application/json"}, timeout)


def post_audio(host_url: str, sender: str, audio: bytes, timeout: float = AUDIO_TIMEOUT) -> Answer:
    headers = {"X-Sender": sender, "Content-Type": "application/octet-stream"}
    return _post(host_url.rstrip("/") + AUDIO_PATH, audio, headers, timeout)

