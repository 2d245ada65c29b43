"""The intake: what the phone receives, on its way into the outbox (the courier's counterpart).

`Intake.take` stores each message event in the `Outbox` (with its message ID and chat) on
the Go core's thread, before the phone's handler returns, so that a crash from then on
does not lose it; a message whose ID was taken before is not taken again. Its worker
thread then classifies the stored messages in arrival order (`classify`), downloads the
voice notes (tried again with a growing pause, `Backoff`), and leaves what the assistant
must see in the outbox for the `Courier`. Between messages it looks after the outbox file
and sends the owner's notices (`OwnerNotices`). Once a webhook answered, `answered` has
the message marked read, and tells the owner when the assistant could not take theirs.
"""

from __future__ import annotations

import queue
import threading
import time
from collections.abc import Callable
from typing import Any

from loguru import logger

from mirevo_bridge import owner_notices
from mirevo_bridge.backoff import Backoff
from mirevo_bridge.classify import Dropped, classify, message_key
from mirevo_bridge.outbox import Arrival, Entry, Outbox
from mirevo_bridge.owner_notices import OwnerNotices
from mirevo_bridge.whatsapp_phone import WhatsAppPhone

__all__ = ["DOWNLOAD_FIRST_PAUSE", "DOWNLOAD_TRIES", "IDLE_TICK", "Intake"]

IDLE_TICK = 60.0  # an idle worker still looks after the outbox file this often
DOWNLOAD_TRIES = 3  # a voice note's download is tried this often before it is dropped
DOWNLOAD_FIRST_PAUSE = 1.0  # seconds before the second try; doubled before each next one


class Intake:
    """Takes ``phone``'s messages into ``outbox`` and makes them ready for the courier, from its own thread;
    drops those older than ``max_age`` seconds (the owner hears of theirs). Made, it is ``phone``'s listener."""

    def __init__(self, phone: WhatsAppPhone, outbox: Outbox, max_age: float,
                 clock: Callable[[], float] = time.time) -> None:
        from neonize.proto.Neonize_pb2 import Message as MessageEvent

        self._MessageEvent = MessageEvent
        self.phone = phone
        self.outbox = outbox
        self.max_age = max_age
        self.clock = clock
        self._wakeups: queue.Queue[str | threading.Event | None] = queue.Queue()  # why the worker should look
        self._worker: threading.Thread | None = None
        self._may_classify = False  # connected or got a message: the account is known to the phone
        self._trouble = ""  # what the worker could not do, while it cannot
        self._backoff = Backoff()  # pauses between tries of what failed (the outbox file, a notice)
        self.notices = OwnerNotices(phone.rules.owner, phone.send_text, max_age, clock,
                                    wake=lambda: self._wakeups.put("notice"))
        phone.listen(self)

    # -- lifecycle --

    def start(self) -> Intake:
        self._worker = threading.Thread(target=self._work, name="bridge-intake", daemon=True)
        self._worker.start()
        return self

    def stop(self) -> None:
        if self._worker is not None:
            self._wakeups.put(None)
            self._worker.join()
            self._worker = None

    def drain(self) -> None:
        """Wait until every message taken so far has been handled (for callers that need to know)."""
        done = threading.Event()
        self._wakeups.put(done)
        done.wait()

    # -- on the Go core's thread: each returns at once --

    def take(self, ev: Any) -> bool:
        """Store the message event before returning (a crash from now on does not lose it), then wake the
        worker; whether it is new. Never raises (nothing may go into the Go core)."""
        new = False
        try:
            info = ev.Info
            taken = self.outbox.receive(message_key(ev), ev.SerializeToString(), message_id=info.ID,
                                        chat=info.MessageSource.Chat.SerializeToString(), at=self.clock())
            if taken is None:
                logger.info(f"Dropped WhatsApp message {info.ID}: already taken (delivered again).")
                return False
            new = True
            if not taken[1]:
                sender = info.MessageSource.Sender
                logger.warning(f"WhatsApp message {info.ID} from {sender.User}@{sender.Server} is kept in memory "
                               "only: the outbox cannot be written.")
        except Exception as e:
            logger.error(f"Could not take a WhatsApp message: {type(e).__name__}: {e}")
        self._wakeups.put("message")
        return new

    def connected(self) -> None:
        self._wakeups.put("connected")

    # -- after the webhook answered (the courier's ``on_answer``) --

    def answered(self, entry: Entry, status: str) -> None:
        """Mark a relayed message read once the assistant took it; tell the owner when it failed on one of
        theirs ("ignored" for a voice note: its transcription failed; "error" for any)."""
        self.notices.after_answer(entry.sender, entry.kind, status)
        if status == "received" and entry.message_id and entry.from_jid:
            self.phone.mark_read(entry.message_id, entry.chat, entry.from_jid)

    # -- the worker --

    def _work(self) -> None:
        while True:
            try:
                why = self._wakeups.get(timeout=self._pause())
            except queue.Empty:
                why = "tick"
            if why is None:
                return
            try:
                if why in ("connected", "message"):
                    self._may_classify = True
                if self._may_classify and self.phone.fatal is None:
                    self._classify_all()
                self._upkeep()
                if self._trouble:
                    logger.info("The bridge's worker goes on normally again.")
                    self._trouble = ""
                    self._backoff.reset()
            except Exception as e:
                problem = f"{type(e).__name__}: {e}"
                if problem != self._trouble:
                    logger.error(f"Could not handle the stored WhatsApp messages ({problem}); trying again "
                                 "in a while.")
                self._trouble = problem
            if isinstance(why, threading.Event):
                why.set()

    def _pause(self) -> float:
        """How long the worker may wait for the next wake-up."""
        if self._trouble or self.notices.waiting or self.outbox.unwritten:
            return self._backoff.next()
        self._backoff.reset()
        quiet = self.notices.quiet_in()
        return IDLE_TICK if quiet is None else quiet

    def _classify_all(self) -> None:
        """Classify the stored messages and download the voice notes, oldest first."""
        for arrival in self.outbox.unclassified():
            if self.phone.fatal is not None:
                return
            self._classify(arrival)

    def _classify(self, arrival: Arrival) -> None:
        try:
            ev = self._MessageEvent.FromString(arrival.raw)
        except Exception as e:
            logger.error(f"Dropped a stored WhatsApp message {arrival.message_id}: it cannot be read ({e}).")
            self.outbox.drop(arrival.seq)
            return
        sender = arrival.sender  # a pending voice note was classified before its download
        if arrival.state != "pending":
            verdict = classify(ev, arrival.arrived, self.max_age, self.phone, self.phone.live.whatsapp.lateness)
            if isinstance(verdict, Dropped):
                logger.info(f"Dropped WhatsApp message {ev.Info.ID}: {verdict.reason}.")
                self.outbox.drop(arrival.seq)
                if verdict.late is not None:
                    self.notices.late(verdict.late.sender, verdict.late.sent, verdict.late.text)
                return
            source = ev.Info.MessageSource
            from_jid = b"" if source.IsFromMe else source.Sender.SerializeToString()
            self.outbox.classified(arrival.seq, verdict.kind, verdict.sender, text=verdict.text, from_jid=from_jid)
            if verdict.kind != "audio":
                return
            sender = verdict.sender
        self._finish_voice(arrival.seq, ev, sender)

    def _finish_voice(self, seq: int, ev: Any, sender: str) -> None:
        audio = self._download(ev, sender)
        self.outbox.finish(seq, audio)
        if audio is None:
            self.notices.tell(sender, owner_notices.VOICE_NOT_DOWNLOADED)

    def _download(self, ev: Any, sender: str) -> bytes | None:
        """The voice note's bytes, tried `DOWNLOAD_TRIES` times; None when it cannot be had."""
        pauses = Backoff(DOWNLOAD_FIRST_PAUSE)
        problem = ""
        for attempt in range(DOWNLOAD_TRIES):
            if attempt:
                time.sleep(pauses.next())
            try:
                audio = self.phone.download(ev.Message)
            except Exception as e:
                problem = f"{type(e).__name__}: {e}"
            else:
                if audio:
                    return audio
                problem = "the download was empty"
        logger.error(f"Dropped voice note {ev.Info.ID} from {sender}: {problem}.")
        return None

    def _upkeep(self) -> None:
        """Write what the outbox file still lacks, tell the owner what they must know, forget old IDs."""
        self.outbox.flush()
        if self._wakeups.empty():
            self.outbox.settle()
        self.outbox.prune()
        self.notices.send_due()
