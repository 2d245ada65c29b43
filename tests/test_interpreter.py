"""The conversation interpreter's memory, through the real groq client.

Every exchange goes through the compiled model gateway and the real ``groq`` client
to the Groq test server, and the answer through the bridge link to the recording
bridge. What the interpreter remembers of a sender shows in the conversation that
the next request of that sender carries to the test server.
"""

from __future__ import annotations

import json
from collections.abc import Iterator
from types import ModuleType
from typing import Any

import pytest

from testkit.groq_server import CHAT_PATH, REFUSED, GroqTestServer
from testkit.recording_bridge import RecordingBridge

pytest.importorskip("mirevo.routes.inbound_hooks")

from mirevo.core import interpreter  # noqa: E402

OWNER = "+15550100"
JID = "15550100@s.whatsapp.net"
KEY = "gsk-interpreter"
REPLY = "Noted."


def answer(reply: str) -> str:
    return json.dumps({"reply": reply, "actions": [], "thought": "test"})


@pytest.fixture
def wired(gateway: ModuleType, groq_server: GroqTestServer, bridge: RecordingBridge) -> Iterator[ModuleType]:
    """The interpreter with an empty memory, one working key, and the real servers behind it."""
    gateway.API_KEYS = [KEY]
    groq_server.keys[KEY] = answer(REPLY)
    interpreter.forget()
    yield interpreter
    interpreter.forget()


def conversations(groq_server: GroqTestServer) -> list[list[dict[str, Any]]]:
    """The turns (system prompt left out) of every chat request the test server received."""
    chats = [r.json["messages"] for r in groq_server.requests if r.path == CHAT_PATH]
    for messages in chats:
        assert messages[0] == {"role": "system", "content": interpreter.SYSTEM_PROMPT}
    return [messages[1:] for messages in chats]


def delivered(bridge: RecordingBridge) -> list[Any]:
    return [r.json for r in bridge.requests if r.path == "/send"]


def user(text: str) -> dict[str, str]:
    return {"role": "user", "content": text}


def assistant(text: str) -> dict[str, str]:
    return {"role": "assistant", "content": text}


@pytest.mark.parametrize(
    "text, kept",
    [
        ("x \ud800", "x \ufffd"),  # what a JSON body with a lone "\ud800" escape holds
        ("\udfff", "\ufffd"),
        ("\ude00\ud83d reversed pair", "\ufffd\ufffd reversed pair"),
        ("\ud83d" + "\ude00 split pair", "\U0001f600 split pair"),
    ],
)
def test_unencodable_characters_are_replaced_and_poison_nothing(
    wired: ModuleType, groq_server: GroqTestServer, bridge: RecordingBridge, text: str, kept: str
) -> None:
    wired.handle_conversation(OWNER, text)
    wired.handle_conversation(OWNER, "next")
    wired.handle_conversation(OWNER, "and again")
    assert conversations(groq_server) == [
        [user(kept)],
        [user(kept), assistant(REPLY), user("next")],
        [user(kept), assistant(REPLY), user("next"), assistant(REPLY), user("and again")],
    ]
    assert delivered(bridge) == [{"to": JID, "text": REPLY}] * 3


def test_an_unencodable_model_reply_is_sent_and_kept_replaced(
    wired: ModuleType, groq_server: GroqTestServer, bridge: RecordingBridge
) -> None:
    groq_server.keys[KEY] = answer("odd \ud800 reply")
    wired.handle_conversation(OWNER, "hello")
    groq_server.keys[KEY] = answer(REPLY)
    wired.handle_conversation(OWNER, "next")
    assert conversations(groq_server)[1] == [user("hello"), assistant("odd \ufffd reply"), user("next")]
    assert delivered(bridge) == [{"to": JID, "text": "odd \ufffd reply"}, {"to": JID, "text": REPLY}]


@pytest.mark.parametrize(
    "break_it",
    [
        pytest.param(lambda groq, bridge: groq.keys.__setitem__(KEY, REFUSED), id="every-key-refused"),
        pytest.param(lambda groq, bridge: groq.keys.__setitem__(KEY, "   "), id="empty-model-answer"),
        pytest.param(lambda groq, bridge: groq.keys.__setitem__(KEY, '{"thought": "no reply"}'), id="no-reply-text"),
        pytest.param(lambda groq, bridge: setattr(bridge, "status", 500), id="bridge-refuses-delivery"),
    ],
)
def test_a_failed_exchange_leaves_no_turn_behind(
    wired: ModuleType, groq_server: GroqTestServer, bridge: RecordingBridge, break_it: Any
) -> None:
    wired.handle_conversation(OWNER, "first")
    break_it(groq_server, bridge)
    wired.handle_conversation(OWNER, "lost")
    groq_server.keys[KEY] = answer(REPLY)
    bridge.status = 200
    wired.handle_conversation(OWNER, "after")
    assert conversations(groq_server)[-1] == [user("first"), assistant(REPLY), user("after")]


def test_a_message_that_is_not_text_is_neither_sent_nor_kept(
    wired: ModuleType, groq_server: GroqTestServer, bridge: RecordingBridge, logs: list[tuple[str, str]]
) -> None:
    # The text webhook hands on any "message" that can be cut to 30 characters: a JSON array too.
    wired.handle_conversation(OWNER, ["not", "text"])
    wired.handle_conversation(OWNER, "hello")
    assert conversations(groq_server) == [[user("hello")]]
    assert ("WARNING", f"Message from {OWNER} is not text; it is not answered.") in logs


def test_senders_are_remembered_least_recently_used_first_out(
    wired: ModuleType, groq_server: GroqTestServer, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setattr(wired, "SENDER_LIMIT", 3)
    # The owner check admits every sender that ends with the owner's digits (or is a tail of them).
    for sender in ["+15550100", "15550100", "0100", "+15550100", "1 555 0100"]:
        wired.handle_conversation(sender, f"from {sender}")
    groq_server.requests.clear()
    for sender in ["15550100", "+15550100", "1 555 0100", "0100"]:
        wired.handle_conversation(sender, "again")
    first, second, third, fourth = conversations(groq_server)
    # "15550100" was least recently used when "1 555 0100" came: forgotten.
    assert first == [user("again")]
    assert second == [user("from +15550100"), assistant(REPLY), user("from +15550100"), assistant(REPLY),
                      user("again")]
    assert third == [user("from 1 555 0100"), assistant(REPLY), user("again")]
    # Writing as "15550100" again made it a fourth sender and pushed out "0100".
    assert fourth == [user("again")]


def test_each_remembered_turn_is_cut_to_the_limit(
    wired: ModuleType, groq_server: GroqTestServer, bridge: RecordingBridge, monkeypatch: pytest.MonkeyPatch
) -> None:
    limit = wired.TURN_CHAR_LIMIT
    long_text = "a" * (limit * 5)
    groq_server.keys[KEY] = answer("b" * (limit + 1))
    wired.handle_conversation(OWNER, long_text)
    groq_server.keys[KEY] = answer(REPLY)
    wired.handle_conversation(OWNER, "next")
    first, second = conversations(groq_server)
    assert first == [user(long_text)]  # the message itself goes to the model whole
    assert second == [user("a" * (limit - 1) + "…"), assistant("b" * (limit - 1) + "…"), user("next")]
    assert delivered(bridge)[0]["text"] == "b" * (limit + 1)
    assert all(len(turn["content"]) == limit for turn in second[:2])


def test_the_window_holds_the_last_messages_of_a_sender(wired: ModuleType, groq_server: GroqTestServer) -> None:
    for i in range(wired.HISTORY_LIMIT + 3):
        wired.handle_conversation(OWNER, f"m{i}")
    last = conversations(groq_server)[-1]
    assert len(last) == wired.HISTORY_LIMIT
    assert last[-1] == user(f"m{wired.HISTORY_LIMIT + 2}")
    assert [turn["role"] for turn in last] == ["assistant", "user"] * (wired.HISTORY_LIMIT // 2)
