"""What the replaced Go core does in a test's `mirevo` process, by the name in MIREVO_TEST_CORE.

Each script is a list of what one connect() after another does (see
`whatsapp_core.NativeRecorder.sessions`); a connect() beyond the list stays connected
until stopped. Every call into the core is appended as one line to the file named by
MIREVO_TEST_CORE_LOG, so that the test sees what the process did.

tests/scripted_core/sitecustomize.py, on a child's PYTHONPATH with the project root, puts the
script in place of the child's Go core.
"""

from __future__ import annotations

import ctypes
import os
import time
from typing import Any

from testkit.whatsapp_account import OWNER, store_device
from testkit.whatsapp_core import NativeRecorder, pb

# What the Go core answers when there is no network (its own words).
NO_NETWORK = ("failed to dial whatsapp web websocket: failed to WebSocket dial: failed to send handshake request: "
              "Get \"https://web.whatsapp.com/ws/chat\": dial tcp: lookup web.whatsapp.com on 10.255.255.53:53: "
              "dial udp 10.255.255.53:53: connect: network is unreachable")


def note(line: str) -> None:
    with open(os.environ["MIREVO_TEST_CORE_LOG"], "a") as log:
        log.write(line + "\n")


class ScriptedCore(NativeRecorder):
    def __init__(self, name: str) -> None:
        super().__init__()
        self.script = name
        self.error = b""
        self.qr: Any = None
        self.database = ""

    def Neonize(self, name: bytes, uuid: bytes, jid: bytes, jid_size: int, new_device: int, level: int, qr: Any,
                *rest: Any) -> bytes:
        self.qr, self.database = qr, name.decode()
        note("connect")
        if len(self.sessions) == 1:  # the last script goes on for every connect() after it
            self.sessions.append(self.sessions[0])
        super().Neonize(name, uuid, jid, jid_size, new_device, level, qr, *rest)
        return self.error

    def show_qr(self, data: bytes) -> None:
        code = ctypes.create_string_buffer(data)
        self.qr(0, ctypes.addressof(code))

    def PairPhone(self, uuid: bytes, payload: bytes, size: int) -> bytes:
        note(f"pair-phone {pb.PairPhoneParams.FromString(payload).phone}")
        return pb.PairPhoneReturnFunction(Code="K7QW-2XRM").SerializeToString()

    def Stop(self, uuid: bytes) -> bytes:
        note("stop")
        return super().Stop(uuid)


def stay(emit: Any) -> bool:
    emit(pb.Connected(status=True))
    return True


def core(name: str) -> ScriptedCore:
    scripted = ScriptedCore(name)

    def hang(emit: Any) -> bool:
        time.sleep(60)  # a server that accepts and never answers: the core ignores Stop meanwhile
        return False

    def no_network(emit: Any) -> bool:
        scripted.error = NO_NETWORK.encode()
        return False

    def logged_out(emit: Any) -> bool:
        emit(pb.Connected(status=True))
        emit(pb.LoggedOut(OnConnect=False))
        return False

    def link(emit: Any) -> bool:
        scripted.show_qr(b"2@first-ref,key,identity,adv")
        scripted.show_qr(b"2@second-ref,key,identity,adv")
        # The phone scanned the second: the core stores the device and connects.
        store_device(scripted.database)
        emit(pb.PairStatus(ID=pb.JID(User=OWNER, Server="s.whatsapp.net"), Status=pb.PairStatus.SUCCESS))
        emit(pb.Connected(status=True))
        return False  # pairing stops the core once connected

    def pairing_code(emit: Any) -> bool:
        scripted.show_qr(b"2@first-ref,key,identity,adv")
        return True  # waits for the code to be entered, until stopped

    scripts = {"stay": [stay], "hang": [hang], "no-network": [no_network], "logged-out": [logged_out],
               "link": [link, stay], "pairing-code": [pairing_code]}
    scripted.sessions = list(scripts[name])
    return scripted
