"""Groq API keys checked: by `mirevo onboard` as they are typed, by `mirevo serve` once at start,
and again after a fallback, always against the local Groq-compatible server.

Every command runs as a child process, as the owner runs it, fed through a pipe.
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import time
from collections.abc import Iterator
from pathlib import Path

import pytest
import requests

from mirevo import processes
from testkit.groq_server import REFUSED, GroqTestServer
from testkit.ports import free_port
from testkit.child_env import child_env
from testkit.mirevo_command import MIREVO, settings_file

# The Python around the compiled modules: the sanitizer run skips it.
pytestmark = pytest.mark.python_only

OWNER = "+44 7700 900123"
FORBIDDEN = (403, {"error": {"message": "Forbidden", "type": "permission_error"}})
GOOD, BAD, NO_ACCESS = "gsk-good", "gsk-refused", "gsk-forbidden"


@pytest.fixture
def groq() -> Iterator[GroqTestServer]:
    with GroqTestServer({GOOD: "Hello from the model", NO_ACCESS: FORBIDDEN}) as server:
        yield server


def onboard(home: Path, groq_url: str, stdin: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "mirevo.cli", "onboard"], input=stdin, capture_output=True,
                          text=True, env=child_env(home, GROQ_BASE_URL=groq_url), timeout=120)


def saved_keys(home: Path) -> list[str]:
    return list(json.loads(settings_file(home).read_text())["GROQ_API_KEYS"])


# answers after the keys question: chat model, speech model, port, Tavily key
REST = "\n\n\n\n"


@pytest.mark.parametrize(
    "typed, keep_answers, said, kept",
    [
        (GOOD, "", ["Groq key 1 of 1: works"], [GOOD]),
        (BAD, "no\n", ["Groq key 1 of 1: refused by Groq (401)"], []),
        (BAD, "\n", ["Groq key 1 of 1: refused by Groq (401)"], []),  # Enter drops it
        (BAD, "yes\n", ["Groq key 1 of 1: refused by Groq (401)"], [BAD]),
        (f"{BAD}, {GOOD}, {NO_ACCESS}", "no\nyes\n",
         ["Groq key 1 of 3: refused by Groq (401)", "Groq key 2 of 3: works", "Groq key 3 of 3: refused by Groq (403)"],
         [GOOD, NO_ACCESS]),
    ],
)
def test_onboard_checks_each_new_key_and_lets_the_owner_keep_or_drop_it(
    tmp_path: Path, groq: GroqTestServer, typed: str, keep_answers: str, said: list[str], kept: list[str]
) -> None:
    done = onboard(tmp_path, groq.url, f"{OWNER}\n{typed}\n{keep_answers}{REST}")
    assert done.returncode == 0, done.stderr
    shown = [line.strip() for line in done.stdout.splitlines()]
    for line in said:
        assert any(line in s for s in shown), done.stdout
    assert saved_keys(tmp_path) == kept
    # One model-list call per key, with that key; nothing of a key is shown.
    assert sorted(r.key or "" for r in groq.key_checks) == sorted(k.strip() for k in typed.split(","))
    assert all(r.path == "/openai/v1/models" for r in groq.key_checks)
    for key in (GOOD, BAD, NO_ACCESS):
        assert key not in done.stdout + done.stderr


def test_onboard_keeps_a_key_it_could_not_check_and_says_why(tmp_path: Path) -> None:
    # Nothing listens on port 9: the key is not known to be wrong, so it is kept without a question.
    done = onboard(tmp_path, "http://127.0.0.1:9", f"{OWNER}\n{BAD}\n{REST}")
    assert done.returncode == 0, done.stderr
    assert "Groq key 1 of 1: could not reach Groq (" in done.stdout
    assert "Connection refused" in done.stdout
    assert saved_keys(tmp_path) == [BAD]


def test_onboard_clears_the_saved_keys_and_a_dropped_new_key_leaves_the_saved_ones(
    tmp_path: Path, groq: GroqTestServer
) -> None:
    assert onboard(tmp_path, groq.url, f"{OWNER}\n{GOOD}, {NO_ACCESS}\nyes\n{REST}").returncode == 0
    assert saved_keys(tmp_path) == [GOOD, NO_ACCESS]

    dropped = onboard(tmp_path, groq.url, f"\n{BAD}\nno\n{REST}")
    assert dropped.returncode == 0, dropped.stderr
    assert "No new key kept: the 2 saved key(s) stay." in dropped.stdout
    assert saved_keys(tmp_path) == [GOOD, NO_ACCESS]

    cleared = onboard(tmp_path, groq.url, f"\nnone\n{REST}")
    assert cleared.returncode == 0, cleared.stderr
    assert "'none' clears them" in cleared.stdout
    assert "The saved Groq keys will be cleared." in cleared.stdout
    assert saved_keys(tmp_path) == []
    assert "No Groq API key yet" in cleared.stdout


def test_a_piped_answer_that_is_neither_yes_nor_no_saves_nothing(tmp_path: Path, groq: GroqTestServer) -> None:
    done = onboard(tmp_path, groq.url, f"{OWNER}\n{BAD}\nmaybe\n{REST}")
    assert done.returncode == 1
    assert "Answer yes or no. Nothing was saved." in done.stderr
    assert not settings_file(tmp_path).exists()


# --- mirevo serve --------------------------------------------------------------------------


class Serve:
    """`mirevo serve` as a child process, its output collected."""

    def __init__(self, home: Path, keys: list[str], groq_url: str, **extra: str) -> None:
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        env = child_env(home, MIREVO_MASTER_NUMBER=OWNER, MIREVO_GROQ_API_KEYS=",".join(keys),
                      GROQ_BASE_URL=groq_url, MIREVO_BRIDGE_PORT=str(free_port()), PYTHONUNBUFFERED="1",
                      TMPDIR=str(home), **extra)
        self.process = subprocess.Popen([sys.executable, "-m", "mirevo.cli", "serve", "--port", str(self.port)],
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
        self.lines: list[str] = []
        self.relay = processes.LineRelay(self.process.stdout, self.lines.append)  # type: ignore[arg-type]

    def wait_for(self, text: str, seconds: float = 30) -> str:
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            found = [line for line in self.lines if text in line]
            if found:
                return found[0]
            time.sleep(0.05)
        raise AssertionError(f"{text!r} not in {self.lines}")

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.relay.closed.wait(5)


@pytest.fixture
def serve(tmp_path: Path) -> Iterator[type[Serve]]:
    started: list[Serve] = []

    def start(keys: list[str], groq_url: str, **extra: str) -> Serve:
        server = Serve(tmp_path, keys, groq_url, **extra)
        started.append(server)
        return server

    yield start  # type: ignore[misc]
    for server in started:
        server.stop()


@pytest.mark.parametrize(
    "keys, level, line",
    [
        ([GOOD], "INFO", "Groq API key check: works."),
        ([GOOD, GOOD], "INFO", "Groq API key check: all 2 keys work."),
        ([BAD, NO_ACCESS], "WARNING",
         "Groq API key check: key 1 refused by Groq (401); key 2 refused by Groq (403): every answer will be the "
         "fixed fallback reply; change the keys with '"),
        ([BAD, GOOD], "WARNING", "Groq API key check: key 1 refused by Groq (401); key 2 works."),
    ],
)
def test_serve_checks_the_keys_once_at_start_and_says_it_in_one_line(
    serve: type[Serve], groq: GroqTestServer, keys: list[str], level: str, line: str
) -> None:
    server = serve(keys, groq.url)
    said = server.wait_for("Groq API key check:")
    assert f"| {level: <8} | {line}" in said
    assert len([s for s in server.lines if "Groq API key check" in s]) == 1
    assert len(groq.key_checks) == len(keys)


def test_the_key_check_never_delays_readiness(serve: type[Serve], groq: GroqTestServer) -> None:
    from testkit.groq_server import Slow

    groq.keys[GOOD] = Slow("Hello", 9)  # just under the check's own time limit
    server = serve([GOOD], groq.url)
    assert processes.wait_healthy(server.url, server.process, 30)
    # Ready while the check still waits for its answer.
    assert not any("Groq API key check" in line for line in server.lines)
    server.wait_for("Groq API key check: works.", 15)


def test_a_message_answered_by_the_fallback_says_that_groq_refused_the_keys(
    serve: type[Serve], groq: GroqTestServer
) -> None:
    server = serve([BAD, NO_ACCESS], groq.url)
    assert processes.wait_healthy(server.url, server.process, 30)
    answer = requests.post(server.url + "/whatsapp/incoming/text", json={"sender": "447700900123", "message": "hi"},
                           timeout=10)
    assert answer.json() == {"status": "received"}
    said = server.wait_for("Model gateway fell back")
    assert "| WARNING  | Model gateway fell back: All API keys failed: Groq refused every key (HTTP 401, 403); " \
           "change them with '" in said
    assert said.endswith(" onboard'")


def test_the_no_keys_fallback_names_the_command_to_run(serve: type[Serve], groq: GroqTestServer) -> None:
    server = serve([], groq.url)
    assert processes.wait_healthy(server.url, server.process, 30)
    requests.post(server.url + "/whatsapp/incoming/text", json={"sender": "447700900123", "message": "hi"},
                  timeout=10)
    said = server.wait_for("Model gateway fell back")
    assert "Model gateway fell back: No API keys; add one with '" in said and said.endswith(" onboard'"), said
    # The command as the owner can type it here: the installed script by its path, unless it is on PATH.
    typed = said.rsplit("'", 2)[-2].removesuffix(" onboard")
    assert typed == "mirevo" if shutil.which("mirevo") else os.path.samefile(typed, MIREVO), typed
    assert not groq.key_checks  # no key, nothing to check


def test_refused_keys_are_said_on_the_demo_screen_without_the_raw_error(tmp_path: Path, groq: GroqTestServer) -> None:
    env = child_env(tmp_path, MIREVO_PORT=str(free_port()), MIREVO_BRIDGE_PORT=str(free_port()),
                  MIREVO_MASTER_NUMBER=OWNER, MIREVO_GROQ_API_KEYS=BAD, GROQ_BASE_URL=groq.url,
                  PYTHONUNBUFFERED="1", XDG_STATE_HOME=str(tmp_path / "state"))
    demo = subprocess.Popen([sys.executable, "-m", "mirevo.cli", "demo"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
    out: list[str] = []
    try:
        assert demo.stdin is not None and demo.stdout is not None
        for line in demo.stdout:
            out.append(line.rstrip("\n"))
            if line.startswith("Ready."):
                demo.stdin.write("hello\n")
                demo.stdin.flush()
            if line.startswith("assistant: "):
                demo.stdin.write("/quit\n")
                demo.stdin.close()
        assert demo.wait(60) == 0
    finally:
        if demo.poll() is None:
            demo.kill()
            demo.wait()
    reply = next(i for i, line in enumerate(out) if line.startswith("assistant: "))
    assert out[reply] == "assistant: I am currently unable to connect to my language engine. Please try again shortly."
    before = out[:reply]
    assert any("Groq refused every key (HTTP 401)" in line for line in before), out
    assert not any("Error code: 401" in line for line in out), out
    # The raw line stays in the log file.
    log = (tmp_path / "state" / "mirevo" / f"demo-server-{env['MIREVO_PORT']}.log").read_text()
    assert "Key index 0 (Chat) failed: Error code: 401" in log
