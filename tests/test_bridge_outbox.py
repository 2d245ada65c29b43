"""The bridge's contract layer without WhatsApp: the HTTP API's checks (in front of the
simulator) and the outbox with its courier. Every server is a real one on 127.0.0.1."""

from __future__ import annotations

import http.client
import json
import os
import stat
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any

import pytest

from mirevo_bridge.api import foreign_caller
from mirevo_bridge.outbox import Courier, Outbox
from mirevo_bridge.simulator import BridgeSimulator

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
    with BridgeSimulator(0, out=open(os.devnull, "w")) as sim:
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


class _Host(BaseHTTPRequestHandler):
    """The assistant's webhooks: records what arrives and answers ``reply``."""

    seen: list[tuple[str, str, bytes]]
    reply: bytes = b'{"status": "received"}'

    def do_POST(self) -> None:
        body = self.rfile.read(int(self.headers["Content-Length"]))
        sender = self.headers.get("X-Sender") or json.loads(body).get("sender", "")
        self.seen.append((self.path, sender, body))
        self.send_response(200)
        self.send_header("Content-Length", str(len(self.reply)))
        self.end_headers()
        self.wfile.write(self.reply)

    def log_message(self, format: str, *args: Any) -> None:
        pass


class Host:
    def __init__(self, port: int = 0, reply: bytes = b'{"status": "received"}') -> None:
        self.seen: list[tuple[str, str, bytes]] = []
        handler = type("H", (_Host,), {"seen": self.seen, "reply": reply})
        self.httpd = ThreadingHTTPServer(("127.0.0.1", port), handler)
        self.port = int(self.httpd.server_address[1])
        self.url = f"http://127.0.0.1:{self.port}"
        threading.Thread(target=self.httpd.serve_forever, args=(0.05,), daemon=True).start()

    def close(self) -> None:
        self.httpd.shutdown()
        self.httpd.server_close()


def wait_for(condition: Any, seconds: float = 20) -> bool:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return bool(condition())


@pytest.fixture
def free_port() -> int:
    host = Host()  # a port that was free a moment ago, for a server started later
    host.close()
    return host.port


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
    tmp_path: Path, free_port: int, later_reply: bytes
) -> None:
    box = Outbox(tmp_path / "outbox.db")
    answered: list[tuple[str, str]] = []
    courier = Courier(box, f"http://127.0.0.1:{free_port}", lambda e, s: answered.append((e.text or "voice", s)),
                      first_pause=0.05, longest_pause=0.2).start()
    host: Host | None = None
    try:
        box.add("text", "15550100", text="one")
        box.add("audio", "15550100", audio=b"OggS voice")
        box.add("text", "15550100", text="three")
        time.sleep(0.5)  # several failed attempts while nothing listens
        assert len(box) == 3 and answered == []
        host = Host(free_port, later_reply)
        assert wait_for(lambda: len(box) == 0)
        time.sleep(0.3)
    finally:
        courier.stop()
        if host is not None:
            host.close()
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
        host.close()
        box.close()


def test_outbox_survives_a_killed_bridge(tmp_path: Path) -> None:
    # A process that stored a message and was killed before delivering it.
    code = ("import os, signal, sys; from pathlib import Path; from mirevo_bridge.outbox import Outbox; "
            f"b = Outbox(Path({str(tmp_path / 'outbox.db')!r})); b.add('text', '15550100', text='survivor'); "
            "os.kill(os.getpid(), signal.SIGKILL)")
    subprocess.run([sys.executable, "-c", code], timeout=60, check=False)
    box = Outbox(tmp_path / "outbox.db")
    entry = box.oldest()
    box.close()
    assert entry is not None and entry.text == "survivor"
