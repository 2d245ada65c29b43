"""The WhatsApp bridge end to end, with no network.

A message event goes through the real neonize client (only its native handle is a
recorder), the bridge's outbox and courier, to `mirevo serve` under uvicorn in its own
process, which asks the Groq test server and answers through the compiled bridge_link
and the bridge's real HTTP API, back to a recorded ``send_message``.
"""

from __future__ import annotations

import json
import time
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

pytest.importorskip("mirevo.routes.inbound_hooks")  # the compiled modules

from testkit.bridge_run import Bridge  # noqa: E402
from testkit.groq_server import CHAT_PATH, GroqService  # noqa: E402
from testkit.ports import free_port  # noqa: E402
from testkit.road import ANSWER, TRANSCRIPT, groq_service, start_serve  # noqa: E402
from testkit.waiting import wait_for  # noqa: E402
from testkit.whatsapp_account import OWNER, OWNER_TYPED, STRANGER  # noqa: E402
from testkit.whatsapp_core import USER, VOICE, AudioMessage, Message, dispatch, jid, message_event, pb  # noqa: E402


@pytest.fixture
def groq() -> Iterator[GroqService]:
    with groq_service() as server:
        yield server


def conversation_of(groq: GroqService) -> list[str]:
    """The last user message of each chat request the model got."""
    return [r.json["messages"][-1]["content"] for r in groq.requests if r.path == CHAT_PATH and r.json is not None]


def test_messages_travel_the_whole_road_and_only_the_owner_gets_answers(
    tmp_path: Path, groq: GroqService
) -> None:
    port = free_port()
    bridge = Bridge.start(tmp_path, f"http://127.0.0.1:{port}")
    serve = start_serve(tmp_path, port, bridge.api.port, groq.url)
    core = bridge.core
    try:
        dispatch(bridge.client, message_event(Message(conversation="remind me"), msg_id="IN1"))
        assert wait_for(lambda: len(core.of("send")) == 1)
        dispatch(bridge.client, message_event(Message(audioMessage=AudioMessage(PTT=True)), msg_id="IN2"))
        assert wait_for(lambda: len(core.of("send")) == 2)
        dispatch(bridge.client, message_event(Message(conversation="let me in"), chat=jid(STRANGER), msg_id="IN3"))
        assert wait_for(lambda: len(bridge.outbox) == 0)
        time.sleep(1.0)  # room for anything that should not happen
    finally:
        serve.stop()
        bridge.stop()

    owner = (OWNER, USER, 0)
    answer_calls = [c for c in core.calls if c[0] in ("presence", "send")]

    def said(message: Any) -> str:
        return f"voice note of {message.audioMessage.seconds} s" if message.audioMessage.PTT else message.conversation

    # The typed message is answered in text; the voice message by voice (typing, then recording audio).
    assert [(c[0], (c[1].User, c[1].Server, c[1].Device), c[2] if c[0] == "presence" else said(c[2]))
            for c in answer_calls] == [("presence", owner, 0), ("presence", owner, 1), ("send", owner, ANSWER),
                                       ("presence", owner, 0), ("presence", owner, 1), ("presence", owner, 0),
                                       ("presence", owner, 1), ("send", owner, "voice note of 2 s")]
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
    assert wait_for(lambda: any("kept in the outbox" in m for _, m in logs))
    api_port = first.api.port
    first.stop()  # the bridge ends with the message undelivered

    second = Bridge.start(tmp_path, f"http://127.0.0.1:{port}", api_port=api_port)
    dispatch(second.client, message_event(Message(conversation="second"), msg_id="IN2"))
    time.sleep(0.5)
    assert len(second.outbox) == 2
    serve = start_serve(tmp_path, port, api_port, groq.url)
    try:
        assert wait_for(lambda: len(second.core.of("send")) == 2)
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
