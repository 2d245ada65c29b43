"""The bridge's contract layer without WhatsApp: the HTTP API's checks (in front of the
simulator) and the outbox with its courier. Every server is a real one on 127.0.0.1."""

from __future__ import annotations

import http.client
import json
import os
import socket
import sqlite3
import stat
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Any

import pytest

from mirevo_bridge.contract import foreign_caller
from mirevo_bridge.delivery_rules import DeliveryRules
from mirevo_bridge.courier import Courier
from mirevo_bridge.simulator import BridgeSimulator
from mirevo_bridge.sqlite_outbox import SqliteOutbox as Outbox
from testkit.host_stand_in import Host
from testkit.ports import free_port
from testkit.waiting import wait_for

# The Python around the compiled modules: the sanitizer run skips it.
pytestmark = pytest.mark.python_only

JID = "15550100@s.whatsapp.net"


def raw_post(port: int, path: str, body: bytes, headers: dict[str, str]) -> tuple[int, dict[str, Any]]:
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("POST", path, body=body, headers=headers)
        response = conn.getresponse()
        return response.status, json.loads(response.read())
    finally:
        conn.close()


JSON = {"Content-Type": "application/json"}


@pytest.mark.parametrize(
    "headers, status, error",
    [
        (JSON, 200, None),
        ({"Content-Type": "application/json; charset=utf-8", "Host": "localhost:3001"}, 200, None),
        ({**JSON, "Host": "[::1]:3001"}, 200, None),
        ({**JSON, "Sec-Fetch-Site": "none"}, 200, None),
        ({**JSON, "Origin": "http://127.0.0.1:3001"}, 403, "Origin"),
        ({**JSON, "Sec-Fetch-Site": "cross-site"}, 403, "Sec-Fetch-Site"),
        ({**JSON, "Host": "attacker.example"}, 403, "Host header"),
        ({**JSON, "Host": "127.0.0.1.attacker.example:3001"}, 403, "Host header"),
        ({"Content-Type": "text/plain"}, 415, "application/json"),
        ({}, 415, "application/json"),
        ({"Content-Type": "application/x-www-form-urlencoded"}, 415, "application/json"),
    ],
)
def test_api_refuses_what_a_web_page_could_send(headers: dict[str, str], status: int, error: str | None) -> None:
    body = json.dumps({"to": JID, "text": "hi"}).encode()
    with BridgeSimulator(0, DeliveryRules(JID.partition("@")[0], [], 100), out=open(os.devnull, "w")) as sim:
        got, answer = raw_post(sim.port, "/send", body, headers)
        assert got == status, answer
        if error is None:
            assert sim.delivered == [{"to": JID, "text": "hi"}]
        else:
            assert error in answer["error"] and sim.delivered == []
        # The connection stays usable after a refusal (the body was read).
        assert raw_post(sim.port, "/send", body, JSON)[0] == 200


@pytest.mark.parametrize("peer, refused", [("127.0.0.1", False), ("127.8.9.1", False), ("::1", False),
                                           ("10.0.0.2", True), ("", True)])
def test_only_loopback_peers_are_local(peer: str, refused: bool) -> None:
    assert (foreign_caller(peer, {"Host": "127.0.0.1"}) is not None) == refused


# --- outbox --------------------------------------------------------------------------------


def test_outbox_is_private_keeps_voice_bytes_and_order_across_a_restart(tmp_path: Path) -> None:
    path = tmp_path / "outbox.db"
    old_umask = os.umask(0)
    try:
        box = Outbox(path)
    finally:
        os.umask(old_umask)
    voice = bytes(range(256)) * 40  # NUL bytes and all
    box.add("text", "15550100", text="first")
    box.add("audio", "15550100", audio=voice, message_id="V1", chat=b"\x0a\x01x", from_jid=b"\x00")
    box.add("text", "15550101", text="third")
    box.close()
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert sorted(p.name for p in tmp_path.iterdir()) == ["outbox.db"]  # no journal left behind

    box = Outbox(path)
    first = box.oldest()
    assert first is not None and (first.kind, first.text) == ("text", "first")
    box.remove(first.seq)
    second = box.oldest()
    assert second is not None and (second.audio, second.message_id, second.chat, second.from_jid) == \
        (voice, "V1", b"\x0a\x01x", b"\x00")
    assert len(box) == 2
    box.close()


@pytest.mark.parametrize("later_reply", [b'{"status": "received"}', b'{"status": "unauthorized"}'])
def test_courier_waits_for_the_server_and_delivers_each_message_once_in_order(
    tmp_path: Path, later_reply: bytes
) -> None:
    port = free_port()  # free now, for the server started later
    box = Outbox(tmp_path / "outbox.db")
    answered: list[tuple[str, str]] = []
    courier = Courier(box, f"http://127.0.0.1:{port}", lambda e, s: answered.append((e.text or "voice", s)),
                      first_pause=0.05, longest_pause=0.2).start()
    host: Host | None = None
    try:
        box.add("text", "15550100", text="one")
        box.add("audio", "15550100", audio=b"OggS voice")
        box.add("text", "15550100", text="three")
        time.sleep(0.5)  # several failed attempts while nothing listens
        assert len(box) == 3 and answered == []
        host = Host(port, later_reply)
        assert wait_for(lambda: len(box) == 0)
        time.sleep(0.3)
    finally:
        courier.stop()
        if host is not None:
            host.stop()
        box.close()
    status = json.loads(later_reply)["status"]
    assert answered == [("one", status), ("voice", status), ("three", status)]
    assert [(p, s) for p, s, _ in host.seen] == [("/whatsapp/incoming/text", "15550100"),
                                                 ("/whatsapp/incoming/audio", "15550100"),
                                                 ("/whatsapp/incoming/text", "15550100")]
    assert host.seen[1][2] == b"OggS voice"


@pytest.mark.parametrize("reply", [b"not json", b'{"no": "status"}', b"[1]"])
def test_an_answer_without_a_status_is_not_taken_as_delivered(tmp_path: Path, reply: bytes) -> None:
    box = Outbox(tmp_path / "outbox.db")
    host = Host(reply=reply)
    courier = Courier(box, host.url, first_pause=0.05, longest_pause=0.05).start()
    try:
        box.add("text", "15550100", text="kept")
        assert wait_for(lambda: len(host.seen) >= 3)
        assert len(box) == 1
    finally:
        courier.stop()
        host.stop()
        box.close()


def test_outbox_survives_a_killed_bridge(tmp_path: Path) -> None:
    # A process that stored a message and was killed before delivering it.
    code = ("import os, signal, sys; from pathlib import Path; from mirevo_bridge.sqlite_outbox import SqliteOutbox as Outbox; "
            f"b = Outbox(Path({str(tmp_path / 'outbox.db')!r})); b.add('text', '15550100', text='survivor'); "
            "os.kill(os.getpid(), signal.SIGKILL)")
    subprocess.run([sys.executable, "-c", code], timeout=60, check=False)
    box = Outbox(tmp_path / "outbox.db")
    entry = box.oldest()
    box.close()
    assert entry is not None and entry.text == "survivor"


class ScriptedHost:
    """A webhook server on a raw socket: reads each request whole, answers the next of ``replies``
    (the last one again and again) and closes the connection; a health check (GET) gets "ok"."""

    def __init__(self, replies: list[bytes]) -> None:
        self.replies = replies
        self.seen: list[bytes] = []
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.sock.getsockname()[1]}"
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self) -> None:
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                data = b""
                while b"\r\n\r\n" not in data:
                    data += conn.recv(65536)
                head, _, body = data.partition(b"\r\n\r\n")
                if head.startswith(b"GET "):
                    conn.sendall(reply("200 OK", b'{"status": "ok"}'))
                    continue
                length = int(next(line.split(b":")[1] for line in head.split(b"\r\n")
                                  if line.lower().startswith(b"content-length")))
                while len(body) < length:
                    body += conn.recv(65536)
                self.seen.append(body)
                conn.sendall(self.replies[min(len(self.seen), len(self.replies)) - 1])

    def stop(self) -> None:
        self.sock.close()


def reply(status: str, body: bytes, *headers: bytes, length: int | None = None) -> bytes:
    lines = [f"HTTP/1.1 {status}".encode(), *headers, f"Content-Length: {len(body) if length is None else length}".encode()]
    return b"\r\n".join(lines) + b"\r\n\r\n" + body


RECEIVED = reply("200 OK", b'{"status": "received"}')


@pytest.mark.parametrize(
    "first, delivered",
    [
        (reply("200 OK", b'{"sta', length=100), ["one", "two"]),  # cut off: posted again
        (reply("200 OK", b"{}", b"X-Long: " + b"a" * 70_000), ["one", "two"]),  # a header line too long
        (reply("503 Service Unavailable", b"{}"), ["one", "two"]),
        (reply("404 Not Found", b"{}"), ["one", "two"]),  # perhaps another program on the port
        (reply("429 Too Many Requests", b"{}"), ["one", "two"]),
        (reply("422 Unprocessable Entity", b'{"detail": "no"}'), ["two"]),  # refused for good: dropped
        (reply("403 Forbidden", b'{"detail": "no"}'), ["two"]),
    ],
    ids=["cut-off", "long-header", "503", "404", "429", "422", "403"],
)
def test_courier_survives_broken_answers_and_drops_what_is_refused_for_good(
    tmp_path: Path, logs: list[tuple[str, str]], first: bytes, delivered: list[str]
) -> None:
    box = Outbox(tmp_path / "outbox.db")
    host = ScriptedHost([first, RECEIVED])
    answered: list[str] = []
    courier = Courier(box, host.url, lambda e, s: answered.append(e.text), first_pause=0.05, longest_pause=0.05)
    box.add("text", "15550100", text="one")
    box.add("text", "15550100", text="two")
    courier.start()
    try:
        # The row goes before the answer is passed on: wait for both.
        assert wait_for(lambda: len(box) == 0 and len(answered) == len(delivered))
        assert answered == delivered
        assert [json.loads(b)["message"] for b in host.seen] == ["one", *delivered]
        dropped = [m for level, m in logs if level == "ERROR"]
        assert len(dropped) == (delivered == ["two"]), logs
    finally:
        courier.stop()
        host.stop()
        box.close()


def test_courier_goes_on_after_a_database_error(tmp_path: Path, logs: list[tuple[str, str]],
                                                monkeypatch: pytest.MonkeyPatch) -> None:
    box = Outbox(tmp_path / "outbox.db")
    host = Host()
    real_oldest = box.oldest
    failures = iter([sqlite3.OperationalError("disk I/O error")])

    def oldest() -> Any:
        for e in failures:
            raise e
        return real_oldest()

    monkeypatch.setattr(box, "oldest", oldest)
    box.add("text", "15550100", text="one")
    courier = Courier(box, host.url, first_pause=0.05, longest_pause=0.05).start()
    try:
        assert wait_for(lambda: len(box) == 0)
        assert any("disk I/O error" in m for level, m in logs if level == "ERROR")
    finally:
        courier.stop()
        host.stop()
        box.close()


@pytest.mark.parametrize("call", [
    "from mirevo_bridge.webhooks import post_text; print(post_text(URL, '15550100', 'hi').status)",
    "import subprocess; from mirevo.processes import wait_healthy as _wait_healthy; "
    "p = subprocess.Popen(['sleep', '60'], stdout=subprocess.DEVNULL); print(_wait_healthy(URL, p)); p.kill()",
], ids=["webhook", "health"])
def test_local_posts_never_go_through_a_proxy(tmp_path: Path, call: str) -> None:
    host, proxy = Host(), Host()
    env = {k: v for k, v in os.environ.items() if k.lower() not in ("no_proxy", "http_proxy", "all_proxy")}
    env.update(http_proxy=proxy.url, HOME=str(tmp_path), MIREVO_CONFIG=str(tmp_path / "none.json"))
    try:
        shown = subprocess.run([sys.executable, "-c", call.replace("URL", repr(host.url))], capture_output=True,
                               text=True, env=env, timeout=60)
    finally:
        host.stop()
        proxy.stop()
    assert shown.stdout.split() in (["received"], ["True"]), shown.stderr
    assert proxy.seen == [] and len(host.seen) == 1


@pytest.mark.parametrize("with_raw", [False, True], ids=["before-pending-rows", "with-pending-rows"])
def test_an_outbox_written_by_an_earlier_version_is_still_delivered(tmp_path: Path, with_raw: bool) -> None:
    path = tmp_path / "outbox.db"
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE outbox (seq INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL CHECK (kind IN "
               "('text', 'audio')), sender TEXT NOT NULL, text TEXT NOT NULL DEFAULT '', audio BLOB, message_id "
               "TEXT NOT NULL DEFAULT '', chat BLOB, from_jid BLOB, received REAL NOT NULL"
               + (", raw BLOB)" if with_raw else ")"))
    db.execute("INSERT INTO outbox (kind, sender, text, received) VALUES ('text', '15550100', 'old one', 1.0)")
    db.execute("INSERT INTO outbox (kind, sender, audio, message_id, received) VALUES ('audio', '15550100', "
               "X'4f676753', 'V0', 2.0)")
    db.commit()
    db.close()
    box = Outbox(path)
    host = Host()
    courier = Courier(box, host.url, first_pause=0.05, longest_pause=0.05).start()
    try:
        assert wait_for(lambda: len(host.seen) == 2 and len(box) == 0)
    finally:
        courier.stop()
        host.stop()
        box.close()
    assert [(p, b) for p, _, b in host.seen] == [("/whatsapp/incoming/text", b'{"sender": "15550100", "message": '
                                                  b'"old one"}'), ("/whatsapp/incoming/audio", b"OggS")]
    assert Outbox.count(path) == 0 and sorted(p.name for p in tmp_path.iterdir()) == ["outbox.db"]
