"""Posting what the phone received to the assistant's webhooks, what their answer came to, and
whether the assistant's server answers at all (`alive`)."""

from __future__ import annotations

import http.client
import json
import urllib.error
import urllib.request
from dataclasses import dataclass

from mirevo import ports, processes
from mirevo_bridge.contract import AUDIO_PATH, AUDIO_TIMEOUT, TEXT_PATH, TEXT_TIMEOUT

__all__ = ["PROBE_TIMEOUT", "Answer", "alive", "post_audio", "post_text"]

PROBE_TIMEOUT = 5.0  # seconds the server's health check may take

# What a failed post came to, in the words the status and the log use.
REFUSED = "refused"  # nothing reached the server (not listening, or the request could not be sent whole)
TIMED_OUT = "time-out"  # sent whole, no answer in time
BROKEN = "connection broken"  # sent whole, then the connection broke before the answer


@dataclass(frozen=True)
class Answer:
    """What a webhook post came to: ``status`` is the webhook's "status" member when the
    assistant answered (HTTP 200 with a JSON object holding one), else None and
    ``detail`` says what went wrong; ``code`` is the HTTP status when there was one.

    ``reached`` says whether the whole request went out, so that the server may act on it
    even without an answer; ``failure`` names what went wrong in a few words ("refused",
    "time-out", "connection broken", "HTTP 500", "no valid answer"), empty when answered."""

    status: str | None
    detail: str
    code: int | None = None
    reached: bool = True
    failure: str = ""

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
        return Answer(None, f"HTTP {e.code} {said}", e.code, failure=f"HTTP {e.code}")
    except urllib.error.URLError as e:
        # Raised while connecting or sending: the request did not go out whole, so the server
        # cannot act on it (a time-out here is one of a full listening queue).
        reason = e.reason
        failure = TIMED_OUT if isinstance(reason, TimeoutError) else REFUSED
        return Answer(None, str(reason) or type(reason).__name__, reached=False, failure=failure)
    except ValueError as e:  # no valid URL: nothing was sent
        return Answer(None, str(e) or type(e).__name__, reached=False, failure=REFUSED)
    except (OSError, http.client.HTTPException) as e:
        # After the whole request went out: no answer in time, a reset, a broken or cut-off answer.
        failure = TIMED_OUT if isinstance(e, TimeoutError) else BROKEN
        return Answer(None, str(e) or type(e).__name__, failure=failure)
    text = raw.decode(errors="replace")
    try:
        body = json.loads(text)
    except ValueError:
        body = None
    if code == 200 and isinstance(body, dict) and isinstance(body.get("status"), str):
        return Answer(body["status"], text, code)
    return Answer(None, f"HTTP {code} {text[:200]}", code, failure=f"HTTP {code}" if code != 200 else "no valid answer")


def post_text(host_url: str, sender: str, text: str, timeout: float = TEXT_TIMEOUT) -> Answer:
    body = json.dumps({"sender": sender, "message": text}).encode()
    return _post(host_url.rstrip("/") + TEXT_PATH, body, {"Content-Type": "application/json"}, timeout)


def post_audio(host_url: str, sender: str, audio: bytes, timeout: float = AUDIO_TIMEOUT) -> Answer:
    headers = {"X-Sender": sender, "Content-Type": "application/octet-stream"}
    return _post(host_url.rstrip("/") + AUDIO_PATH, audio, headers, timeout)



def alive(host_url: str, timeout: float = PROBE_TIMEOUT) -> bool:
    """Whether the assistant's server answers its health check now: a server that accepts
    connections but answers nothing (stopped, hung) is not alive."""
    return processes.answers_health(host_url.rstrip("/"), timeout=timeout)
