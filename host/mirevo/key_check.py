"""The check of Groq API keys: one cheap call per key (the model list) that says whether Groq takes it.

`check` asks about one key, `check_all` about several at once; a `Verdict` says the answer
in words ("works", "refused by Groq (401)", "could not reach Groq (...)"), and `summary`
says the answers for a whole pool in one line. Nothing here changes a key or shows one:
onboarding lets the owner keep or drop a key, the server only says what it found.

The calls go through the ``groq`` client, so GROQ_BASE_URL points them elsewhere as it
does the model gateway's; unlike the gateway's, they are not retried and wait
`CHECK_SECONDS` at most.
"""

from __future__ import annotations

import threading
from collections.abc import Sequence
from dataclasses import dataclass

CHECK_SECONDS = 10.0  # how long one check waits for Groq
REFUSED_STATUSES = (401, 403)  # a key Groq does not take (invalid, revoked, no permission)


@dataclass(frozen=True)
class Verdict:
    """What Groq said of one key: it works, it answered an HTTP error ``status``, or it could not be
    reached (``reason``, e.g. "[Errno 111] Connection refused")."""

    works: bool
    status: int | None = None
    reason: str = ""

    @property
    def refused(self) -> bool:
        """Groq refused the key itself (401 or 403): using it again cannot help."""
        return self.status in REFUSED_STATUSES

    def __str__(self) -> str:
        if self.works:
            return "works"
        if self.refused:
            return f"refused by Groq ({self.status})"
        if self.status is not None:
            return f"Groq answered with HTTP status {self.status}"
        return f"could not reach Groq ({self.reason})"


def check(key: str, seconds: float = CHECK_SECONDS) -> Verdict:
    """Ask Groq for its model list with ``key``; never raises for what Groq or the network does."""
    import groq

    try:
        client = groq.Groq(api_key=key, timeout=seconds, max_retries=0)
        client.models.list()
    except groq.APIStatusError as e:
        return Verdict(False, status=e.status_code)
    except groq.APITimeoutError:
        return Verdict(False, reason=f"no answer within {seconds:g} s")
    except groq.APIConnectionError as e:
        cause = e.__cause__
        return Verdict(False, reason=str(cause) or type(cause).__name__ if cause is not None else str(e))
    except Exception as e:  # a malformed key or base address: said, never raised
        return Verdict(False, reason=f"{type(e).__name__}: {e}")
    return Verdict(True)


def check_all(keys: Sequence[str], seconds: float = CHECK_SECONDS) -> list[Verdict]:
    """``check`` for every key at once (one thread each); the verdicts in the keys' order."""
    verdicts: list[Verdict | None] = [None] * len(keys)

    def one(index: int) -> None:
        verdicts[index] = check(keys[index], seconds)

    threads = [threading.Thread(target=one, args=(i,), name=f"key-check-{i + 1}", daemon=True)
               for i in range(len(keys))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return [v if v is not None else Verdict(False, reason="the check failed") for v in verdicts]


def all_refused(verdicts: Sequence[Verdict]) -> bool:
    """Whether there are keys and Groq refused every one of them."""
    return bool(verdicts) and all(v.refused for v in verdicts)


def summary(verdicts: Sequence[Verdict]) -> str:
    """The verdicts of a pool in a few words, keys named by their place ("key 2"), never by their text:
    "works", "all 2 keys refused by Groq (401)", "key 1 works; key 2 could not reach Groq (...)"."""
    if not verdicts:
        return "no key to check"
    if len(verdicts) == 1:
        return str(verdicts[0])
    if len({str(v) for v in verdicts}) == 1:
        return f"all {len(verdicts)} keys {verdicts[0]}" if not verdicts[0].works else f"all {len(verdicts)} keys work"
    return "; ".join(f"key {i} {v}" for i, v in enumerate(verdicts, 1))


def say_in_background(keys: Sequence[str]) -> threading.Thread:
    """Check ``keys`` from a thread of its own and log the result in one line: a warning unless every key
    works, naming the command that changes them when Groq refused them all."""

    def run() -> None:
        from loguru import logger

        from mirevo import command

        verdicts = check_all(keys)
        line = summary(verdicts)
        if all(v.works for v in verdicts):
            logger.info(f"Groq API key check: {line}.")
        elif all_refused(verdicts):
            logger.warning(f"Groq API key check: {line}: every answer will be the fixed fallback reply; "
                           f"change the keys with '{command.me()} onboard'.")
        else:
            logger.warning(f"Groq API key check: {line}.")

    thread = threading.Thread(target=run, name="key-check", daemon=True)
    thread.start()
    return thread
