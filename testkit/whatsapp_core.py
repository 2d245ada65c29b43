"""The real neonize client on a recorded Go core, with no network.

Events go through the client's own dispatcher (`dispatch`: the ctypes callback the Go core
calls, with the serialized protobuf in native memory). Only the client's native handle is
replaced: `NativeRecorder` takes the calls the Python layer makes into the Go core, decodes
their protobuf arguments, and answers as the core would; any other call into the core
(connecting, pairing) fails the test.

Importing this module loads neonize as the bridge does, never downloading its native
library: it raises NeonizeUnavailable, which says what to install, when neonize is missing or
of another version. The protobuf classes are imported from here for that reason: importing
neonize's own modules first would load it unchecked.
"""

from __future__ import annotations

import ctypes
import hashlib
import threading
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

from mirevo_bridge.neonize_loader import load_neonize
from testkit.whatsapp_account import OWNER, OWNER_LID

nc = load_neonize()  # neonize.client, checked

from google.protobuf.message import Message as Proto  # noqa: E402
from neonize._binder import func_callback_bytes  # noqa: E402
from neonize.events import EVENT_TO_INT  # noqa: E402
from neonize.proto import Neonize_pb2 as pb  # noqa: E402
from neonize.proto.waE2E.WAWebProtobufsE2E_pb2 import (  # noqa: E402
    AudioMessage,
    ExtendedTextMessage,
    ImageMessage,
    Message,
    ReactionMessage,
)

__all__ = ["EVENT_TO_INT", "USER", "VOICE", "AudioMessage", "ExtendedTextMessage", "ImageMessage", "Message",
           "NativeRecorder", "Proto", "ReactionMessage", "complete", "dispatch", "jid", "message_event",
           "nc", "new_client", "pb"]

USER = "s.whatsapp.net"
VOICE = b"OggS\x00\x02voice\x00bytes"  # what every voice note download gives, unless told otherwise


def complete(message: Proto) -> Proto:
    """Fill the required proto2 fields the Go core always sets (with their defaults)."""
    for field in message.DESCRIPTOR.fields:
        if field.message_type is not None and not field.is_repeated:
            if field.is_required or message.HasField(field.name):
                sub = getattr(message, field.name)
                sub.SetInParent()
                if field.message_type.full_name.startswith("neonize."):
                    complete(sub)
        elif field.is_required and not message.HasField(field.name):
            setattr(message, field.name, field.default_value)
    return message


def jid(user: str, server: str = USER, device: int = 0) -> pb.JID:
    return pb.JID(User=user, Server=server, Device=device)


class NativeRecorder:
    """Stands in for neonize's handle on the Go core; decodes and records every call."""

    def __init__(self) -> None:
        self.calls: list[tuple[Any, ...]] = []
        # What each connect() does, as the Go core would, without any network: a script
        # gets ``emit(event)`` and returns True to stay "connected" until Stop.
        self.sessions: list[Callable[[Callable[[Proto], None]], bool]] = []
        self.stopped = threading.Event()
        self.sent = 0
        self.send_error = ""
        self.upload_error = ""  # the answer of every upload while set
        self.download_errors: list[str] = []  # answers of the next downloads, then VOICE
        self.die_in_download = False  # the bridge process dies during a download
        self.lids: dict[str, str] = {}
        self.me = complete(pb.Device(JID=jid(OWNER, device=7), LID=jid(OWNER_LID, "lid"), PushName="Owner"))

    def of(self, kind: str) -> list[tuple[Any, ...]]:
        return [c[1:] for c in self.calls if c[0] == kind]

    def SendMessage(self, uuid: bytes, to: bytes, to_size: int, message: bytes, size: int) -> bytes:
        assert (len(to), len(message)) == (to_size, size)
        self.calls.append(("send", pb.JID.FromString(to), Message.FromString(message)))
        if self.send_error:
            return pb.SendMessageReturnFunction(Error=self.send_error).SerializeToString()
        self.sent += 1
        response = complete(pb.SendResponse(ID=f"3EB0SENT{self.sent}", Timestamp=int(time.time())))
        return complete(pb.SendMessageReturnFunction(SendResponse=response)).SerializeToString()

    def Upload(self, uuid: bytes, data: bytes, size: int, media_type: int) -> bytes:
        """Records ("upload", the bytes, the media type) and answers as WhatsApp's media server would."""
        assert len(data) == size
        self.calls.append(("upload", bytes(data), media_type))
        if self.upload_error:
            return pb.UploadReturnFunction(Error=self.upload_error).SerializeToString()
        n = len(self.of("upload"))
        digest = hashlib.sha256(data).digest()
        response = pb.UploadResponse(
            url=f"https://mmg.whatsapp.net/v/t62.7117-24/upload{n}.enc", DirectPath=f"/v/t62.7117-24/upload{n}.enc",
            Handle=f"handle{n}", MediaKey=bytes([n]) * 32, FileEncSHA256=hashlib.sha256(b"enc" + data).digest(),
            FileSHA256=digest, FileLength=len(data))
        return complete(pb.UploadReturnFunction(UploadResponse=response)).SerializeToString()

    def SendChatPresence(self, uuid: bytes, to: bytes, size: int, state: int, media: int) -> bytes:
        self.calls.append(("presence", pb.JID.FromString(to), state, media))
        return b""

    def DownloadAny(self, uuid: bytes, message: bytes, size: int) -> bytes:
        self.calls.append(("download", Message.FromString(message)))
        if self.die_in_download:
            raise SystemExit  # ends the worker thread where a crash would end the process
        if self.download_errors:
            return pb.DownloadReturnFunction(Error=self.download_errors.pop(0)).SerializeToString()
        return pb.DownloadReturnFunction(Binary=VOICE).SerializeToString()

    def MarkRead(self, uuid: bytes, ids: bytes, timestamp: int, chat: bytes, chat_size: int, sender: bytes,
                 sender_size: int, receipt: bytes) -> bytes:
        self.calls.append(("read", ids.decode().split(" "), pb.JID.FromString(chat), pb.JID.FromString(sender),
                           receipt))
        return b""

    def GetPNFromLID(self, uuid: bytes, lid: bytes, size: int) -> bytes:
        user = pb.JID.FromString(lid).User
        self.calls.append(("pn-of-lid", user))
        if user not in self.lids:
            return pb.GetJIDFromStoreReturnFunction(Error="no phone number known").SerializeToString()
        return complete(pb.GetJIDFromStoreReturnFunction(Jid=jid(self.lids[user]))).SerializeToString()

    def GetMe(self, uuid: bytes) -> bytes:
        return bytes(self.me.SerializeToString())

    def Neonize(self, name: bytes, uuid: bytes, jid: bytes, jid_size: int, new_device: int, level: int, qr: Any,
                login: Any, event_cb: Any, log: Any, subscribed: Any, count: int, *rest: Any) -> bytes:
        if not self.sessions:
            raise AssertionError("the test called the Go core's Neonize: no test may connect or pair")
        self.calls.append(("connect", name.decode(), sorted(bytes(subscribed)[:count])))
        self.stopped.clear()

        def emit(event: Proto) -> None:
            data = complete(event).SerializeToString()
            buffer = ctypes.create_string_buffer(data, len(data))
            event_cb(uuid, ctypes.addressof(buffer), len(data), EVENT_TO_INT[type(event)])

        if self.sessions.pop(0)(emit):
            assert self.stopped.wait(30)
        return b""

    def Stop(self, uuid: bytes) -> bytes:
        self.stopped.set()
        return b""

    def __getattr__(self, name: str) -> Any:
        raise AssertionError(f"the test called the Go core's {name}: no test may connect or pair")


def new_client(database: Path | str, core: NativeRecorder) -> Any:
    """A real neonize client on the session database ``database`` whose Go core is ``core``."""
    client = nc.NewClient(str(database))
    client._NewClient__client = core
    return client


def dispatch(client: Any, event: Proto) -> None:
    """Hand ``event`` to the client the way the Go core does: through the ctypes callback."""
    data = complete(event).SerializeToString()
    buffer = ctypes.create_string_buffer(data, len(data))
    func_callback_bytes(client.event.execute)(client.uuid, ctypes.addressof(buffer), len(data),
                                              EVENT_TO_INT[type(event)])


def message_event(
    body: Message, *, chat: pb.JID | None = None, sender: pb.JID | None = None, sender_alt: pb.JID | None = None,
    from_me: bool = False, group: bool = False, age: float = 0.0, edit: bool = False, msg_id: str = "MSG1",
) -> pb.Message:
    """A message event as the Go core hands it over: ``body`` in ``chat`` (the owner's by default),
    sent ``age`` seconds ago."""
    chat = chat or jid(OWNER)
    source = pb.MessageSource(Chat=chat, Sender=sender or chat, IsFromMe=from_me, IsGroup=group)
    if sender_alt is not None:
        source.SenderAlt.CopyFrom(sender_alt)
    info = pb.MessageInfo(ID=msg_id, Timestamp=int(time.time() - age), MessageSource=source, Type="text")
    return pb.Message(Info=info, Message=body, IsEdit=edit)
