"""The WhatsApp phone side of the bridge, on the `neonize` client (a linked device).

`WhatsAppPhone` is the bridge's adapter to neonize: it registers its handlers on a neonize
``NewClient`` before it connects, and the Go core calls them one at a time. A message
event goes to the `Listener` (the intake) before the handler returns; the events that end
the session become a `Fatal`, with its exit status and sentence from `exits`. It answers
what the rest of the bridge asks of WhatsApp: the account's own number, the number behind
a LID, a voice note's bytes, a read receipt; and the bridge API's /send, /send-voice and
/presence become ``send_message`` (a voice note uploaded first with ``upload``) and
``send_chat_presence`` on the same client, within the contract's `DeliveryRules`.
`connect` runs one connection until it ends and says how.
"""

from __future__ import annotations

import collections
import sys
import threading
import time
from collections.abc import Callable, Sized
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Protocol

from loguru import logger

from mirevo.command import me
from mirevo_bridge import connection_errors
from mirevo_bridge.classify import USER_SERVER
from mirevo_bridge.contract import Refused
from mirevo_bridge.delivery_rules import DeliveryRules
from mirevo_bridge.exits import EXIT_BANNED, EXIT_LOGGED_OUT, EXIT_NOT_PAIRED, EXIT_OUTDATED, EXIT_REPLACED, EXITS
from mirevo_bridge.live_status import LiveStatus
from mirevo_bridge.neonize_loader import NEONIZE_VERSION, load_neonize
from mirevo_bridge.session import Session, SessionUnavailable
from mirevo_bridge.settings import BridgeSettings

if TYPE_CHECKING:
    from mirevo_bridge.voice_note import VoiceNote

__all__ = ["Connection", "Fatal", "Listener", "WhatsAppPhone"]

SENT_IDS_KEPT = 2000


@dataclass(frozen=True)
class Fatal:
    """WhatsApp ended the session: what to tell the user, and the exit status."""

    message: str
    status: int

    @classmethod
    def of(cls, status: int, **fields: object) -> Fatal:
        """The end with exit status ``status``, its sentence filled in with ``fields``."""
        return cls(EXITS[status].sentence.format(me=me(), **fields), status)


@dataclass(frozen=True)
class Connection:
    """How one connection ended: ``fatal`` when WhatsApp ended the session, ``failure`` (sentence, the
    library's text) when it could not be made, ``was_up`` when it had been connected."""

    fatal: Fatal | None
    failure: tuple[str, str] | None
    was_up: bool


class Listener(Protocol):
    """Who gets what arrives: called on the Go core's thread, each must return at once."""

    def take(self, ev: Any) -> bool:
        """Keep a message event; whether it is new (not delivered before)."""
        ...

    def connected(self) -> None: ...


class WhatsAppPhone:
    """The bridge's phone side on a neonize client: hands inbound messages to its `Listener`, carries out
    /send and /presence, answers for the account; ``waiting`` (its length) goes into the live status."""

    def __init__(
        self,
        client: Any,
        settings: BridgeSettings,
        *,
        session: Session | None = None,
        waiting: Sized = (),
        clock: Callable[[], float] = time.time,
        monotonic: Callable[[], float] = time.monotonic,
    ) -> None:
        if "neonize.client" not in sys.modules:
            load_neonize()  # the events and protobufs below come with it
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
        from neonize.proto.waE2E.WAWebProtobufsE2E_pb2 import AudioMessage, Message
        from neonize.utils.enum import ChatPresence, ChatPresenceMedia, MediaType, ReceiptType

        self._Message = Message
        self._AudioMessage = AudioMessage
        self._MediaType = MediaType
        self._ChatPresence = ChatPresence
        self._ChatPresenceMedia = ChatPresenceMedia
        self._ReceiptType = ReceiptType
        self.client = client
        self.clock = clock
        self.rules = DeliveryRules(settings.owner, settings.allowed, settings.sends_per_minute, monotonic)
        self.session = session
        self.waiting = waiting
        self.listener: Listener | None = None
        self.live = LiveStatus(clock)  # what GET /status answers (`status`)
        if session is not None:
            self.live.linked = session.paired_as() or ""
        self._connected = threading.Event()
        self._connections = 0  # Connected events seen
        self._fatal: Fatal | None = None
        self._sent_ids: collections.OrderedDict[str, None] = collections.OrderedDict()
        self._send_lock = threading.Lock()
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

    # -- the connection --

    def listen(self, listener: Listener) -> None:
        """Hand what arrives from now on to ``listener``."""
        self.listener = listener

    @property
    def fatal(self) -> Fatal | None:
        """How WhatsApp ended the session; None while it has not."""
        return self._fatal

    def connect(self) -> Connection:
        """Connect, and relay until the connection ends (or a stop request ends it); how it ended."""
        before = self._connections
        failure = connection_errors.connect(self.client)
        if failure is not None:
            self.live.failed(failure[0])
        self._connected.clear()
        return Connection(self._fatal, failure, self._connections > before)

    def _end(self, fatal: Fatal) -> None:
        if self._fatal is None:
            self._fatal = fatal
            self.live.failed(fatal.message)
        self._connected.clear()
        self.live.disconnected()
        from neonize.events import event as stop_connecting

        stop_connecting.set()  # connect() returns and stops the Go core

    # -- handlers: called by the Go core one at a time; each returns at once --

    def _on_message(self, client: Any, ev: Any) -> None:
        if self.listener is not None and self.listener.take(ev):
            self.live.message_in()

    def _on_connected(self, client: Any, ev: Any) -> None:
        self._connections += 1
        self._connected.set()
        self.live.connected()
        if self.session is not None:
            try:
                widened = self.session.tighten()
            except SessionUnavailable as e:
                self._end(Fatal(str(e), 1))
                return
            for path in widened:
                logger.warning(f"{path} was readable by others; set to 0600.")
        logger.success(f"Connected to WhatsApp as +{self.own_number() or '?'}.")
        if self.listener is not None:
            self.listener.connected()

    def _on_disconnected(self, client: Any, ev: Any) -> None:
        self._connected.clear()
        self.live.disconnected()
        logger.warning("Disconnected from WhatsApp; the client reconnects by itself.")

    def _on_logged_out(self, client: Any, ev: Any) -> None:
        self._end(Fatal.of(EXIT_LOGGED_OUT))

    def _on_stream_replaced(self, client: Any, ev: Any) -> None:
        self._end(Fatal.of(EXIT_REPLACED))

    def _on_temporary_ban(self, client: Any, ev: Any) -> None:
        minutes = max(1, round(ev.Expire / 60)) if ev.Expire else None
        try:
            why = type(ev).TempBanReason.Name(ev.Code).lower().replace("_", " ")
        except ValueError:
            why = f"code {ev.Code}"
        self._end(Fatal.of(EXIT_BANNED, until=f" for about {minutes} minutes" if minutes else "", why=why))

    def _on_client_outdated(self, client: Any, ev: Any) -> None:
        self._end(Fatal.of(EXIT_OUTDATED, version=NEONIZE_VERSION))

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
        self._end(Fatal.of(EXIT_NOT_PAIRED))

    # -- the account (mirevo_bridge.classify.Account) --

    def _me(self) -> Any:
        me = getattr(self.client, "me", None)
        if me is None:
            me = self.client.get_me()
            self.client.me = me
        return me

    def own_number(self) -> str:
        return str(self._me().JID.User)

    def own_users(self) -> set[str]:
        me = self._me()
        return {u for u in (me.JID.User, me.LID.User) if u}

    def sent_here(self, message_id: str) -> bool:
        with self._send_lock:  # a send in flight records its ID first
            return message_id in self._sent_ids

    def number_of_lid(self, lid: Any) -> str:
        from neonize.utils.jid import JIDToNonAD

        try:
            found = self.client.get_pn_from_lid(JIDToNonAD(lid))
        except Exception as e:
            logger.warning(f"Could not resolve the phone number of {lid.User}@lid: {e}")
            return ""
        return str(found.User) if found.Server == USER_SERVER else ""

    # -- what the intake and the courier ask of WhatsApp --

    def download(self, message: Any) -> bytes:
        """The bytes of a media message (a voice note); raises what neonize raises, empty when it gave none."""
        return bytes(self.client.download_any(message) or b"")

    def mark_read(self, message_id: str, chat: bytes, sender: bytes) -> None:
        """Mark a message read (``chat`` and ``sender`` are serialized JIDs); not while disconnected."""
        if not self._connected.is_set():
            logger.info(f"Not connected: message {message_id} stays unread.")
            return
        from neonize.proto.Neonize_pb2 import JID

        self.client.mark_read(message_id, chat=JID.FromString(chat), sender=JID.FromString(sender),
                              receipt=self._ReceiptType.READ)

    # -- the bridge API's side (mirevo_bridge.contract.Phone) --

    def _recipient(self, to: str) -> Any:
        if self._fatal is not None or not self._connected.is_set():
            raise Refused(503, "not connected to WhatsApp")
        number = self.rules.recipient(to)
        from neonize.utils.jid import build_jid

        return build_jid(number, USER_SERVER)

    def _send(self, jid: Any, message: Any, what: str) -> str:
        """Send ``message`` (a slot of the rate taken) and remember its ID; `Refused` (502) when WhatsApp refuses."""
        with self._send_lock:  # the ID is recorded before an echo of the message can be asked about
            try:
                sent = self.client.send_message(jid, message)
            except Exception as e:
                why = _one_line(e)
                logger.error(f"WhatsApp refused a {what} to +{jid.User}: {why}")
                self.live.failed(f"WhatsApp refused a {what} to +{jid.User}: {why}")
                raise Refused(502, f"WhatsApp refused the {what}: {why}") from None
            self._sent_ids[sent.ID] = None
            while len(self._sent_ids) > SENT_IDS_KEPT:
                self._sent_ids.popitem(last=False)
        self.live.message_out()
        return str(sent.ID)

    def send_text(self, to: str, text: str) -> dict[str, str]:
        jid = self._recipient(to)
        self.rules.take_send()
        # A plain text message, as the phone app sends it: no mention parsing, no link
        # preview fetched from the web.
        sent = self._send(jid, self._Message(conversation=text), "message")
        logger.success(f"Sent a message to +{jid.User}.")
        return {"status": "sent", "id": sent}

    def send_voice(self, to: str, note: VoiceNote, text: str) -> dict[str, str]:
        """Upload ``note`` (encrypted by the client) and send it as a push-to-talk voice note; ``text``
        is not sent. `Refused`: 403/429 by the rules, 502 when the upload fails or WhatsApp refuses,
        503 when not connected."""
        jid = self._recipient(to)
        self.rules.take_send()
        # Outside the send lock: a text may go out while a long note uploads.
        try:
            uploaded = self.client.upload(note.ogg, self._MediaType.MediaAudio)
        except Exception as e:
            why = _one_line(e)
            logger.error(f"The voice note to +{jid.User} could not be uploaded: {why}")
            self.live.failed(f"The voice note to +{jid.User} could not be uploaded: {why}")
            raise Refused(502, f"the voice note could not be uploaded: {why}") from None
        audio = self._AudioMessage(
            URL=uploaded.url, directPath=uploaded.DirectPath, mediaKey=uploaded.MediaKey,
            fileEncSHA256=uploaded.FileEncSHA256, fileSHA256=uploaded.FileSHA256, fileLength=uploaded.FileLength,
            mediaKeyTimestamp=int(self.clock()), mimetype=note.mimetype, seconds=note.seconds, PTT=True,
            waveform=note.waveform,
        )
        sent = self._send(jid, self._Message(audioMessage=audio), "voice note")
        logger.success(f"Sent a voice note of {note.seconds} s to +{jid.User}.")
        return {"status": "sent", "id": sent}

    def set_presence(self, to: str, state: str) -> dict[str, str]:
        jid = self._recipient(to)
        self.rules.take_presence()
        # "recording" is WhatsApp's composing with audio as its media: "recording audio..." on the phone.
        presence = (self._ChatPresence.CHAT_PRESENCE_PAUSED if state == "paused"
                    else self._ChatPresence.CHAT_PRESENCE_COMPOSING)
        media = (self._ChatPresenceMedia.CHAT_PRESENCE_MEDIA_AUDIO if state == "recording"
                 else self._ChatPresenceMedia.CHAT_PRESENCE_MEDIA_TEXT)
        try:
            self.client.send_chat_presence(jid, presence, media)
        except Exception as e:
            raise Refused(502, f"WhatsApp refused the typing indicator: {_one_line(e)}") from None
        return {"status": "ok"}

    # -- the live status (GET /status) --

    def status(self) -> dict[str, Any]:
        """The live status: the `LiveStatus` record, messages waiting, sends left this minute."""
        answer = self.live.snapshot()
        answer["connected"] = answer["connected"] and self._connected.is_set()
        answer["waiting"] = len(self.waiting)
        answer["sends_left_this_minute"] = self.rules.sends_left()
        answer["sends_per_minute"] = self.rules.sends_per_minute
        return answer



def _one_line(error: Exception) -> str:
    """What neonize says about a failure, on one line."""
    return " ".join(str(error).split()) or type(error).__name__
