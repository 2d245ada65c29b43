"""The WhatsApp phone side of the bridge, on the `neonize` client (a linked device).

`WhatsAppPhone` registers its handlers on a neonize ``NewClient`` before it connects.
The Go core calls them one at a time, so each handler only queues the event; a worker
thread sorts the messages and stores what the assistant must see in the `Outbox`,
whose `Courier` posts it to the webhooks and, once a webhook answered "received",
marks the message read. A voice note is stored as its raw event before its download,
and finished from there, after a restart too (once connected again). What is still
kept in memory only: an event from its arrival until the worker has stored it
(normally milliseconds; longer while the worker downloads an earlier voice note). The
bridge API's /send and /presence become ``send_message`` and ``send_chat_presence`` on
the same client, within the contract's `DeliveryRules`.
"""

from __future__ import annotations

import collections
import queue
import sys
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

from loguru import logger

from mirevo_bridge.contract import DeliveryRules, Refused
from mirevo_bridge.exits import EXIT_BANNED, EXIT_LOGGED_OUT, EXIT_NOT_PAIRED, EXIT_OUTDATED, EXIT_REPLACED
from mirevo_bridge.live_status import LiveStatus
from mirevo_bridge.neonize_loader import NEONIZE_VERSION, load_neonize
from mirevo_bridge.outbox import Entry, Outbox
from mirevo_bridge.session import Session
from mirevo_bridge.settings import BridgeSettings

__all__ = ["Fatal", "WhatsAppPhone"]

USER_SERVER = "s.whatsapp.net"
LID_SERVER = "lid"
SENT_IDS_KEPT = 2000


@dataclass(frozen=True)
class Fatal:
    """WhatsApp ended the session: what to tell the user, and the exit status."""

    message: str
    status: int


@dataclass(frozen=True)
class Inbound:
    kind: str  # "text" or "audio"
    sender: str  # digits
    text: str = ""


class WhatsAppPhone:
    """The bridge's phone side on a neonize client: relays inbound, carries out /send and /presence."""

    DOWNLOAD_PAUSES: tuple[float, ...] = (1.0, 4.0)

    def __init__(
        self,
        client: Any,
        outbox: Outbox,
        settings: BridgeSettings,
        *,
        session: Session | None = None,
        clock: Callable[[], float] = time.time,
    ) -> None:
        nc = sys.modules.get("neonize.client") or load_neonize()
        from neonize.events import (
            ClientOutdatedEv,
            ConnectedEv,
            ConnectFailureEv,
            DisconnectedEv,
            LoggedOutEv,
            MessageEv,
            StreamErrorEv,
            StreamReplacedEv,
            TemporaryBanEv,
        )
        from neonize.proto.Neonize_pb2 import Message as MessageEvent
        from neonize.proto.waE2E.WAWebProtobufsE2E_pb2 import Message
        from neonize.utils.enum import ChatPresence, ChatPresenceMedia, ReceiptType

        self._nc = nc
        self._Message = Message
        self._MessageEv = MessageEvent
        self._ChatPresence = ChatPresence
        self._ChatPresenceMedia = ChatPresenceMedia
        self._ReceiptType = ReceiptType
        self.client = client
        self.outbox = outbox
        self.session = session
        self.rules = DeliveryRules(settings.owner, settings.allowed, settings.sends_per_minute, clock)
        self.max_age = settings.max_age
        self.clock = clock
        self.connected = threading.Event()
        self.connections = 0  # Connected events seen
        self.fatal: Fatal | None = None
        self.ended = threading.Event()
        self.live = LiveStatus(clock)  # what GET /status answers (`status`)
        self._sent_ids: collections.OrderedDict[str, None] = collections.OrderedDict()
        self._send_lock = threading.Lock()
        self._inbox: queue.Queue[Any] = queue.Queue()
        self._worker: threading.Thread | None = None
        # The call form: as a decorator, neonize's event registration returns None.
        client.event(MessageEv)(self._on_message)
        client.event(ConnectedEv)(self._on_connected)
        client.event(DisconnectedEv)(self._on_disconnected)
        client.event(LoggedOutEv)(self._on_logged_out)
        client.event(StreamReplacedEv)(self._on_stream_replaced)
        client.event(TemporaryBanEv)(self._on_temporary_ban)
        client.event(ClientOutdatedEv)(self._on_client_outdated)
        client.event(ConnectFailureEv)(self._on_connect_failure)
        client.event(StreamErrorEv)(self._on_stream_error)
        client.event.qr(self._on_qr)

    # -- lifecycle --

    def start(self) -> WhatsAppPhone:
        self._worker = threading.Thread(target=self._work, name="bridge-inbound", daemon=True)
        self._worker.start()
        return self

    def stop(self) -> None:
        if self._worker is not None:
            self._inbox.put(None)
            self._worker.join()
            self._worker = None

    def drain(self) -> None:
        """Wait until every event queued so far has been handled (for callers that need to know)."""
        done = threading.Event()
        self._inbox.put(done)
        done.wait()

    def _end(self, fatal: Fatal) -> None:
        if self.fatal is None:
            self.fatal = fatal
            self.live.failed(fatal.message)
        self.connected.clear()
        self.live.disconnected()
        self.ended.set()
        from neonize.events import event as stop_connecting

        stop_connecting.set()  # connect() returns and stops the Go core

    # -- handlers: called by the Go core one at a time; each returns at once --

    def _on_message(self, client: Any, ev: Any) -> None:
        self.live.message_in()
        self._inbox.put(ev)

    def _on_connected(self, client: Any, ev: Any) -> None:
        self.connections += 1
        self.connected.set()
        self.live.connected()
        self._inbox.put("connected")

    def _on_disconnected(self, client: Any, ev: Any) -> None:
        self.connected.clear()
        self.live.disconnected()
        logger.warning("Disconnected from WhatsApp; the client reconnects by itself.")

    def _on_logged_out(self, client: Any, ev: Any) -> None:
        self._end(Fatal("WhatsApp logged this bridge out (the linked device was removed on the phone, or the "
                        "session expired). Link it again with: mirevo whatsapp pair", EXIT_LOGGED_OUT))

    def _on_stream_replaced(self, client: Any, ev: Any) -> None:
        self._end(Fatal("Another program connected with this WhatsApp session, and WhatsApp closed this one "
                        "(stream replaced). Stop the other one, then start this bridge again: mirevo whatsapp",
                        EXIT_REPLACED))

    def _on_temporary_ban(self, client: Any, ev: Any) -> None:
        minutes = max(1, round(ev.Expire / 60)) if ev.Expire else None
        until = f" for about {minutes} minutes" if minutes else ""
        try:
            reason = type(ev).TempBanReason.Name(ev.Code).lower().replace("_", " ")
        except ValueError:
            reason = f"code {ev.Code}"
        self._end(Fatal(f"WhatsApp has temporarily banned this account{until} ({reason}). Do not reconnect "
                        "before it ends; then run: mirevo whatsapp. Further automated use may lead to a "
                        "permanent ban.", EXIT_BANNED))

    def _on_client_outdated(self, client: Any, ev: Any) -> None:
        self._end(Fatal(f"WhatsApp refuses this client as outdated (neonize {NEONIZE_VERSION}). Update mirevo, "
                        "whose 'whatsapp' extra then brings a newer neonize, and start the bridge again.",
                        EXIT_OUTDATED))

    def _on_connect_failure(self, client: Any, ev: Any) -> None:
        try:
            reason = type(ev).DESCRIPTOR.fields_by_name["Reason"].enum_type.values_by_number[ev.Reason].name
        except KeyError:
            reason = f"reason {ev.Reason}"
        refused = f"WhatsApp refused the connection ({reason.lower().replace('_', ' ')}" \
                  f"{': ' + ev.Message if ev.Message else ''})"
        self.live.failed(refused)
        logger.warning(f"{refused}; connecting again.")

    def _on_stream_error(self, client: Any, ev: Any) -> None:
        self.live.failed(f"WhatsApp ended the connection with a stream error (code {ev.Code or '?'})")
        logger.warning(f"WhatsApp ended the connection with a stream error (code {ev.Code or '?'}); "
                       "the client reconnects by itself.")

    def _on_qr(self, client: Any, data: bytes) -> None:
        self._end(Fatal("This bridge is not linked to a WhatsApp account yet. Link it first with: "
                        "mirevo whatsapp pair", EXIT_NOT_PAIRED))

    # -- the worker --

    def _work(self) -> None:
        while True:
            item = self._inbox.get()
            if item is None:
                return
            if isinstance(item, threading.Event):
                item.set()
                continue
            try:
                if item == "connected":
                    self._after_connect()
                else:
                    self._take(item)
            except Exception as e:
                logger.error(f"Could not handle a WhatsApp event: {type(e).__name__}: {e}")

    def _after_connect(self) -> None:
        if self.session is not None:
            for path in self.session.tighten():
                logger.warning(f"{path} was readable by others; set to 0600.")
        logger.success(f"Connected to WhatsApp as +{self.own_number() or '?'}.")
        # Voice notes whose download an earlier run of the bridge did not finish.
        for seq, sender, raw in self.outbox.pending():
            self._finish_voice(seq, self._MessageEv.FromString(raw), sender)

    def _me(self) -> Any:
        me = getattr(self.client, "me", None)
        if me is None:
            me = self.client.get_me()
            self.client.me = me
        return me

    def own_number(self) -> str:
        return str(self._me().JID.User)

    def _own_users(self) -> set[str]:
        me = self._me()
        return {u for u in (me.JID.User, me.LID.User) if u}

    def _take(self, ev: Any) -> None:
        info = ev.Info
        verdict = self.sort(ev)
        if isinstance(verdict, str):
            logger.info(f"Dropped WhatsApp message {info.ID}: {verdict}.")
            return
        source = info.MessageSource
        chat = source.Chat.SerializeToString()
        from_jid = b"" if source.IsFromMe else source.Sender.SerializeToString()
        if verdict.kind == "audio":
            # Kept before the download, which may take a while: a crash now does not lose it.
            seq = self.outbox.add_pending(verdict.sender, ev.SerializeToString(), message_id=info.ID, chat=chat,
                                          from_jid=from_jid, received=self.clock())
            self._finish_voice(seq, ev, verdict.sender)
            return
        self.outbox.add(verdict.kind, verdict.sender, text=verdict.text, message_id=info.ID, chat=chat,
                        from_jid=from_jid, received=self.clock())

    def _finish_voice(self, seq: int, ev: Any, sender: str) -> None:
        self.outbox.finish(seq, self._download(ev, sender))

    def _download(self, ev: Any, sender: str) -> bytes | None:
        """The voice note's bytes, tried again after each of DOWNLOAD_PAUSES; None when it cannot be had."""
        problem = ""
        for pause in (*self.DOWNLOAD_PAUSES, None):
            try:
                audio = self.client.download_any(ev.Message)
            except Exception as e:
                problem = f"{type(e).__name__}: {e}"
            else:
                if audio:
                    return bytes(audio)
                problem = "the download was empty"
            if pause is not None:
                time.sleep(pause)
        logger.error(f"Dropped voice note {ev.Info.ID} from {sender}: {problem}.")
        return None

    def sort(self, ev: Any) -> Inbound | str:
        """What the assistant must see of a message event, or why it is dropped."""
        info = ev.Info
        source = info.MessageSource
        chat = source.Chat
        if source.IsGroup or chat.Server == "g.us":
            return "group chat"
        if chat.Server == "broadcast":
            return "status update" if chat.User == "status" else "broadcast list"
        if chat.Server not in (USER_SERVER, LID_SERVER):
            return f"not a direct chat ({chat.Server})"
        if source.IsFromMe:
            with self._send_lock:  # a send in flight records its ID first
                ours = info.ID in self._sent_ids
            if ours:
                return "sent by this bridge"
            if chat.User not in self._own_users():
                return "written by the account's owner on another device"
        if ev.IsEdit or info.Edit:
            return "an edit"
        message = ev.Message
        if message.HasField("reactionMessage"):
            return "a reaction"
        age = self.clock() - _seconds(info.Timestamp)
        if info.Timestamp and age > self.max_age:
            return f"{int(age // 60)} minutes old (the limit is {int(self.max_age // 60)})"
        if message.conversation:
            kind, text = "text", message.conversation
        elif message.HasField("extendedTextMessage") and message.extendedTextMessage.text:
            kind, text = "text", message.extendedTextMessage.text
        elif message.HasField("audioMessage") and message.audioMessage.PTT:
            kind, text = "audio", ""
        else:
            fields = [f.name for f, _ in message.ListFields()]
            return f"not a text or voice note ({', '.join(fields) or 'empty'})"
        sender = self.own_number() if source.IsFromMe else self._phone_number(source)
        if not sender:
            return "the sender's phone number is unknown (only a LID)"
        return Inbound(kind, sender, text)

    def _phone_number(self, source: Any) -> str:
        """The digits of the sender's phone number; a LID is resolved, never passed on."""
        sender = source.Sender
        if sender.Server == USER_SERVER:
            return str(sender.User)
        if sender.Server != LID_SERVER:
            return ""
        alt = source.SenderAlt
        if alt.Server == USER_SERVER and alt.User:
            return str(alt.User)
        from neonize.utils.jid import JIDToNonAD

        try:
            found = self.client.get_pn_from_lid(JIDToNonAD(sender))
        except Exception as e:
            logger.warning(f"Could not resolve the phone number of {sender.User}@lid: {e}")
            return ""
        return str(found.User) if found.Server == USER_SERVER else ""

    # -- after the webhook answered --

    def answered(self, entry: Entry, status: str) -> None:
        """Mark a relayed message read once the assistant took it."""
        if status != "received" or not entry.message_id or not entry.from_jid:
            return
        if not self.connected.is_set():
            logger.info(f"Not connected: message {entry.message_id} stays unread.")
            return
        from neonize.proto.Neonize_pb2 import JID

        self.client.mark_read(entry.message_id, chat=JID.FromString(entry.chat),
                              sender=JID.FromString(entry.from_jid), receipt=self._ReceiptType.READ)

    # -- the bridge API's side (mirevo_bridge.contract.Phone) --

    def _recipient(self, to: str) -> Any:
        if self.fatal is not None or not self.connected.is_set():
            raise Refused(503, "not connected to WhatsApp")
        number = self.rules.recipient(to)
        from neonize.utils.jid import build_jid

        return build_jid(number, USER_SERVER)

    def send_text(self, to: str, text: str) -> dict[str, str]:
        jid = self._recipient(to)
        with self._send_lock:
            self.rules.take_send()
            # A plain text message, as the phone app sends it: no mention parsing, no link
            # preview fetched from the web.
            try:
                sent = self.client.send_message(jid, self._Message(conversation=text))
            except Exception as e:
                logger.error(f"WhatsApp refused a message to +{jid.User}: {e}")
                self.live.failed(f"WhatsApp refused a message to +{jid.User}: {e}")
                raise Refused(502, f"WhatsApp refused the message: {e}") from None
            self._sent_ids[sent.ID] = None
            while len(self._sent_ids) > SENT_IDS_KEPT:
                self._sent_ids.popitem(last=False)
        self.live.message_out()
        logger.success(f"Sent a message to +{jid.User}.")
        return {"status": "sent", "id": sent.ID}

    def set_presence(self, to: str, state: str) -> dict[str, str]:
        jid = self._recipient(to)
        presence = (self._ChatPresence.CHAT_PRESENCE_COMPOSING if state == "composing"
                    else self._ChatPresence.CHAT_PRESENCE_PAUSED)
        try:
            self.client.send_chat_presence(jid, presence, self._ChatPresenceMedia.CHAT_PRESENCE_MEDIA_TEXT)
        except Exception as e:
            raise Refused(502, f"WhatsApp refused the typing indicator: {e}") from None
        return {"status": "ok"}

    # -- the live status (GET /status) --

    def status(self) -> dict[str, Any]:
        """The live status: the `LiveStatus` record, messages waiting, sends left this minute."""
        answer = self.live.snapshot()
        answer["connected"] = answer["connected"] and self.connected.is_set()
        answer["waiting"] = len(self.outbox)
        answer["sends_left_this_minute"] = self.rules.sends_left()
        answer["sends_per_minute"] = self.rules.sends_per_minute
        return answer


def _seconds(timestamp: int) -> float:
    """A message time in seconds (the core gives seconds; milliseconds are recognised too)."""
    return timestamp / 1000 if timestamp > 100_000_000_000 else float(timestamp)
