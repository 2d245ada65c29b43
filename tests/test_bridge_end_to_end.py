"""The WhatsApp bridge end to end, with no network.

A message event goes through the real neonize client (only its native handle is a
recorder), the bridge's outbox and courier, to `mirevo serve` under uvicorn in its own
process, which asks the Groq test server and answers through the compiled bridge_link
and the bridge's real HTTP API, back to a recorded ``send_message``.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import time
from types import SimpleNamespace
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import pytest
import requests

pytest.importorskip("mirevo.routes.inbound_hooks")  # the compiled modules

from mirevo_bridge.courier import Courier  # noqa: E402
from mirevo_bridge.http_api import BridgeServer  # noqa: E402
from mirevo_bridge.intake import Intake  # noqa: E402
from mirevo_bridge.settings import BridgeSettings  # noqa: E402
from mirevo_bridge.sqlite_outbox import SqliteOutbox as Outbox  # noqa: E402
from mirevo_bridge.whatsapp_phone import WhatsAppPhone  # noqa: E402
from test_bridge_whatsapp import (  # noqa: E402
    OWNER,
    OWNER_TYPED,
    STRANGER,
    USER,
    VOICE,
    NativeRecorder,
    dispatch,
    jid,
    message_event,
    nc,
    pb,
)
from servers import free_port  # noqa: E402
from test_end_to_end import GroqService  # noqa: E402

from neonize.proto.waE2E.WAWebProtobufsE2E_pb2 import AudioMessage, Message  # noqa: E402

KEY = "gsk-bridge-road"
ANSWER = "Noted. I will remind you."
TRANSCRIPT = "Remind me to call the dentist."
WAIT_SECONDS = 30


def wait_for(condition: Callable[[], Any], seconds: float = WAIT_SECONDS) -> None:
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.02)


class Serve:
    """`mirevo serve` (uvicorn) in a child process on 127.0.0.1:``port``."""

    def __init__(self, home: Path, port: int, bridge_port: int, groq_url: str) -> None:
        self.url = f"http://127.0.0.1:{port}"
        self.log = home / f"serve-{port}.log"
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("MIREVO_", "GROQ_")) and k.lower() not in ("http_proxy", "https_proxy", "all_proxy")}
        env.update(HOME=str(home), MIREVO_CONFIG=str(home / "none.json"), NO_PROXY="127.0.0.1",
                   MIREVO_MASTER_NUMBER=OWNER_TYPED, MIREVO_GROQ_API_KEYS=KEY, MIREVO_BRIDGE_PORT=str(bridge_port),
                   GROQ_BASE_URL=groq_url)
        with open(self.log, "wb") as log:
            self.process = subprocess.Popen([sys.executable, "-m", "mirevo.cli", "serve", "--port", str(port)],
                                            env=env, stdout=log, stderr=subprocess.STDOUT)
        try:
            wait_for(self._healthy, 60)
        except BaseException:
            self.stop()
            raise

    def _healthy(self) -> bool:
        assert self.process.poll() is None, self.log.read_text()
        try:
            return bool(requests.get(self.url + "/health", timeout=2).json() == {"status": "ok"})
        except requests.RequestException:
            return False

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=30)


@dataclass
class Bridge:
    """One run of the WhatsApp bridge: client (recorded core), phone side, API, outbox, courier."""

    core: NativeRecorder
    client: Any
    intake: Intake
    api: BridgeServer
    outbox: Outbox
    courier: Courier

    @classmethod
    def start(cls, folder: Path, host_url: str, api_port: int = 0, core: NativeRecorder | None = None) -> Bridge:
        core = core or NativeRecorder()
        client = nc.NewClient(str(folder / "session.db"))
        client._NewClient__client = core
        outbox = Outbox(folder / "outbox.db")
        settings = BridgeSettings.from_config(SimpleNamespace(MASTER_NUMBER=OWNER_TYPED))
        intake = Intake(WhatsAppPhone(client, settings, waiting=outbox), outbox, settings.max_age).start()
        api = BridgeServer(intake.phone, api_port).start()
        courier = Courier(outbox, host_url, intake.answered, first_pause=0.1, longest_pause=0.5).start()
        dispatch(client, pb.Device(JID=jid(OWNER, device=7)))
        dispatch(client, pb.Connected(status=True))
        return cls(core, client, intake, api, outbox, courier)

    def stop(self) -> None:
        self.courier.stop()
        self.api.stop()
        self.intake.stop()
        self.outbox.close()


@pytest.fixture
def groq() -> Iterator[GroqService]:
    answer = json.dumps({"reply": ANSWER, "actions": [], "thought": "noted"})
    with GroqService(keys={KEY: answer}, transcripts={KEY: TRANSCRIPT}) as server:
        yield server


def conversation_of(groq: GroqService) -> list[str]:
    """The last user message of each chat request the model got."""
    return [r.json["messages"][-1]["content"] for r in groq.requests if r.json is not None]


def test_messages_travel_the_whole_road_and_only_the_owner_gets_answers(
    tmp_path: Path, groq: GroqService
) -> None:
    port = free_port()
    bridge = Bridge.start(tmp_path, f"http://127.0.0.1:{port}")
    serve = Serve(tmp_path, port, bridge.api.port, groq.url)
    core = bridge.core
    try:
        dispatch(bridge.client, message_event(Message(conversation="remind me"), msg_id="IN1"))
        wait_for(lambda: len(core.of("send")) == 1)
        dispatch(bridge.client, message_event(Message(audioMessage=AudioMessage(PTT=True)), msg_id="IN2"))
        wait_for(lambda: len(core.of("send")) == 2)
        dispatch(bridge.client, message_event(Message(conversation="let me in"), chat=jid(STRANGER), msg_id="IN3"))
        wait_for(lambda: len(bridge.outbox) == 0)
        time.sleep(1.0)  # room for anything that should not happen
    finally:
        serve.stop()
        bridge.stop()

    owner = (OWNER, USER, 0)
    answer_calls = [c for c in core.calls if c[0] in ("presence", "send")]
    assert [(c[0], (c[1].User, c[1].Server, c[1].Device), c[2] if c[0] == "presence" else c[2].conversation)
            for c in answer_calls] == [("presence", owner, 0), ("presence", owner, 1), ("send", owner, ANSWER)] * 2
    # Read marks only for what the assistant took; the stranger's message stays unread.
    assert [(ids, chat.User, sender.User, receipt) for ids, chat, sender, receipt in core.of("read")] == \
        [(["IN1"], OWNER, OWNER, b"read"), (["IN2"], OWNER, OWNER, b"read")]
    assert conversation_of(groq) == ["remind me", TRANSCRIPT]
    transcribed = [r for r in groq.requests if r.file_bytes is not None]
    assert [r.file_bytes for r in transcribed] == [VOICE]
    assert "Unauthorized! Sender 447700900123" in serve.log.read_text()


def test_the_outbox_delivers_once_after_the_server_comes_back_and_across_a_restart(
    tmp_path: Path, groq: GroqService, logs: list[tuple[str, str]]
) -> None:
    port = free_port()
    first = Bridge.start(tmp_path, f"http://127.0.0.1:{port}")
    dispatch(first.client, message_event(Message(conversation="first"), msg_id="IN1"))
    wait_for(lambda: any("kept in the outbox" in m for _, m in logs))
    api_port = first.api.port
    first.stop()  # the bridge ends with the message undelivered

    second = Bridge.start(tmp_path, f"http://127.0.0.1:{port}", api_port=api_port)
    dispatch(second.client, message_event(Message(conversation="second"), msg_id="IN2"))
    time.sleep(0.5)
    assert len(second.outbox) == 2
    serve = Serve(tmp_path, port, api_port, groq.url)
    try:
        wait_for(lambda: len(second.core.of("send")) == 2)
        time.sleep(1.0)
    finally:
        serve.stop()
        second.stop()
    # Each once, posted in arrival order (the two conversations then run side by side).
    assert sorted(conversation_of(groq)) == ["first", "second"]
    log = serve.log.read_text()
    assert log.count("Processing text message") == 2
    assert log.index("Processing text message from 15550100: 'first") < \
        log.index("Processing text message from 15550100: 'second")
    assert len(second.core.of("send")) == 2 and first.core.of("send") == []
    assert [ids for ids, *_ in second.core.of("read")] == [["IN1"], ["IN2"]]


def test_the_compiled_bridge_link_talks_to_the_real_bridge(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, logs: list[tuple[str, str]]
) -> None:
    from mirevo.core import config
    from mirevo.whatsapp import bridge_link

    bridge = Bridge.start(tmp_path, "http://127.0.0.1:9")
    monkeypatch.setattr(config, "BRIDGE_PORT", bridge.api.port)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    try:
        assert bridge_link.send_message(OWNER_TYPED, "hello from the assistant") is True
        assert bridge_link.set_typing(OWNER_TYPED, True) is True
        assert bridge_link.set_typing(OWNER_TYPED, False) is True
        assert bridge_link.send_message("+44 7700 900123", "to a stranger") is False
        dispatch(bridge.client, pb.Disconnected())
        assert bridge_link.send_message(OWNER_TYPED, "while offline") is False
        assert bridge_link.set_typing(OWNER_TYPED, True) is False
    finally:
        bridge.stop()
    sends = bridge.core.of("send")
    assert [(to.User, message.conversation) for to, message in sends] == [(OWNER, "hello from the assistant")]
    assert [state for _, state, _ in bridge.core.of("presence")] == [0, 1]
    errors = [m for level, m in logs if level == "ERROR" and m.startswith("Go bridge returned status")]
    assert errors[0].startswith("Go bridge returned status 403: ")
    assert json.loads(errors[0].split(": ", 1)[1])["error"].startswith("recipient +447700900123 is not allowed")
    assert errors[1] == 'Go bridge returned status 503: {"error": "not connected to WhatsApp"}'
