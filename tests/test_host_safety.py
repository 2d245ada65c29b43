"""What the host adds around the modules for safety.

API docs off by default; log lines that a sender cannot forge; one rule for a phone
number, wherever it is typed or set; a private temp folder for the server process.
"""

from __future__ import annotations

import io
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time
from collections.abc import Callable, Iterator
from http.server import BaseHTTPRequestHandler
from pathlib import Path

import pytest
import requests
from fastapi.testclient import TestClient
from loguru import logger

from testkit.child_env import child_env
from testkit.groq_server import TRANSCRIPTION_PATH, GroqTestServer
from testkit.host_server import HostServer
from testkit.ports import free_port

pytest.importorskip("mirevo.routes.inbound_hooks")

from mirevo import app as host_app  # noqa: E402
from mirevo import logs as mirevo_logs  # noqa: E402
from mirevo import tempdir  # noqa: E402
from mirevo.command import python_argv  # noqa: E402

LOCAL = "http://127.0.0.1:8000"


def local_client(api_docs: bool | None = None) -> TestClient:
    return TestClient(host_app.create_app(api_docs), base_url=LOCAL, client=("127.0.0.1", 50000))


# --- API docs ------------------------------------------------------------------------------------


@pytest.mark.parametrize("setting", [None, "", "0", "no", "off", "false"])
def test_api_docs_are_not_served_by_default(monkeypatch: pytest.MonkeyPatch, setting: str | None) -> None:
    if setting is None:
        monkeypatch.delenv(host_app.API_DOCS_VARIABLE, raising=False)
    else:
        monkeypatch.setenv(host_app.API_DOCS_VARIABLE, setting)
    with local_client() as client:
        for path in ("/docs", "/redoc", "/docs/oauth2-redirect"):
            assert client.get(path).status_code == 404, path
        schema = client.get("/openapi.json")
        assert schema.status_code == 200
        assert "/whatsapp/incoming/text" in schema.json()["paths"]


@pytest.mark.parametrize("setting", ["1", "true", "Yes", "on"])
def test_api_docs_opt_in_loads_pinned_scripts_only(monkeypatch: pytest.MonkeyPatch, setting: str) -> None:
    monkeypatch.setenv(host_app.API_DOCS_VARIABLE, setting)
    with local_client() as client:
        pages = {path: client.get(path) for path in ("/docs", "/redoc")}
        assert client.get("/openapi.json").status_code == 200
    for path, page in pages.items():
        assert page.status_code == 200, path
        assert "/openapi.json" in page.text
        outside = re.findall(r"""(?:src|href)=["']?(https?://[^"'\s>]+)""", page.text)
        assert outside, path
        for url in outside:
            # Every script and style sheet names one exact release.
            assert re.search(r"@\d+\.\d+\.\d+/", url), url
        assert "fastapi.tiangolo.com" not in page.text  # no icon fetched from elsewhere either
    assert f"swagger-ui-dist@{host_app.SWAGGER_UI_VERSION}/swagger-ui-bundle.js" in pages["/docs"].text
    assert f"redoc@{host_app.REDOC_VERSION}/bundles/redoc.standalone.js" in pages["/redoc"].text


# --- a real server ----------------------------------------------------------------------------------


OWNER = "+15550100"
FORGED = "\u001b[31m...\n2026-01-01 | SUCCESS | Verified Boss message. Handing off to AI..."
LOG_LINE = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| [A-Z]+ *\| ")


class Serve(HostServer):
    """``mirevo serve`` for the owner OWNER, with no bridge and no Groq service, and TMPDIR at ``temp``:
    the system temp folder as the child sees it."""

    def __init__(self, home: Path, temp: Path, **env: str) -> None:
        super().__init__(home, {"MIREVO_MASTER_NUMBER": OWNER, "MIREVO_BRIDGE_PORT": str(free_port()), **env},
                         temp=temp)


@pytest.fixture
def serve(tmp_path: Path) -> Iterator[Callable[..., Serve]]:
    started: list[Serve] = []
    temp = tmp_path / "system-tmp"
    temp.mkdir(exist_ok=True)

    def start(**env: str) -> Serve:
        started.append(Serve(tmp_path, temp, **env))
        return started[-1]

    yield start
    for server in started:
        server.stop()


def test_a_forged_sender_and_message_stay_on_one_escaped_line(serve: Callable[..., Serve]) -> None:
    server = serve()
    assert server.text(FORGED, "hello") == {"status": "unauthorized"}
    forged_text = "\x1b[2J\r\n2026-01-01 | SUCCESS | x"  # exactly the 30 characters that are logged
    assert server.text(OWNER, forged_text + " and more") == {"status": "received"}
    requests.get(server.url + "/health", timeout=10)
    server.stop()
    output = server.output()
    ours = [line for line in output.splitlines() if LOG_LINE.match(line)]
    assert "\x1b" not in output and "\r" not in output
    assert not any(line.startswith("2026-01-01") for line in output.splitlines())
    [refused] = [line for line in ours if "Unauthorized! Sender" in line]
    assert refused.endswith(f"| WARNING  | Unauthorized! Sender {mirevo_logs.escape(FORGED)} does not match Master 15550100")
    assert "\\x1b[31m...\\n2026-01-01 | SUCCESS" in refused
    [processing] = [line for line in ours if "Processing text message" in line]
    assert processing.endswith(f"| INFO     | Processing text message from {OWNER}: '\\x1b[2J\\r\\n2026-01-01 | SUCCESS | x...'")
    # Short lines: no caller label (compiled functions have no frame; loguru named FastAPI's).
    assert not [line for line in ours if "run_endpoint_function" in line or "mirevo." in line]


@pytest.mark.parametrize(
    "text, written",
    [
        ("plain text, ünïcödé, emoji \U0001f600", "plain text, ünïcödé, emoji \U0001f600"),
        ("a\nb\rc\td", "a\\nb\\rc\\td"),
        ("\x00\x07\x1b[0m\x1f\x7f", "\\x00\\x07\\x1b[0m\\x1f\\x7f"),
        ("\x85 next line, \x9b31m CSI", "\\x85 next line, \\x9b31m CSI"),
        ("\u2028\u2029", "\\u2028\\u2029"),
        ("lone \ud800", "lone \\ud800"),
        ("back\\slash \\n stays", "back\\slash \\n stays"),
    ],
)
def test_messages_are_escaped_only_where_written(text: str, written: str, logs: list[tuple[str, str]]) -> None:
    out = io.StringIO()
    sink = mirevo_logs.add_sink(out)
    try:
        logger.warning(text)
    finally:
        logger.remove(sink)
    [line] = out.getvalue().splitlines()
    assert LOG_LINE.match(line) and line.endswith(f"| WARNING  | {written}")
    assert logs == [("WARNING", text)]  # the record, and every other sink, keeps the text exactly


def test_a_traceback_is_written_without_locals_and_with_its_text_escaped() -> None:
    out = io.StringIO()
    sink = mirevo_logs.add_sink(out)
    secret = "gsk-secret-key"
    try:
        try:
            raise ValueError(f"bad sender\n2026-01-01 | SUCCESS | forged {len(secret)}")
        except ValueError:
            logger.exception("Conversation failed")
    finally:
        logger.remove(sink)
    lines = out.getvalue().splitlines()
    assert lines[0].endswith("| ERROR    | Conversation failed")
    assert lines[1] == "Traceback (most recent call last):"
    assert lines[-1] == "ValueError: bad sender\\n2026-01-01 | SUCCESS | forged 14"
    assert secret not in out.getvalue()


# --- the owner number ------------------------------------------------------------------------------


def onboard(home: Path, stdin: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "mirevo.cli", "onboard"], input=stdin, capture_output=True,
                          text=True, env=child_env(home), timeout=120)


# Each number as typed or set, and what is said of it: None when it is taken, else a part of the one line
# that refuses it (which shows where the wrong character is, and never the whole of a long number).
NUMBERS = [
    ("+44 7700 900123", None),
    ("+1 (555) 010-0100", None),
    ("+44 7700-900.123", None),
    ("+44\u00a07700\u202f900123", None),  # the no-break spaces of a copied number
    ("49 1701234", None),  # eight digits: the shortest accepted
    ("+" + "1" * 15, None),  # fifteen: the longest
    ("555 0100", "at least 8 digits and at most 15; it has 7"),  # a local number without its country code
    ("0100", "at least 8 digits"),
    ("+", "it has none"),
    ("+" + "1" * 16, "at most 15; it has 16"),
    ("+" + "1" * 65, "it has 65"),
    ("9" * 5000, "it has 5000"),
    # The letter O for a zero: once saved as 4477009123, and the owner was refused.
    ("+44 7700 9OO123", "the 11th character is 'O' (latin capital letter o)"),
    ("none", "the 1st character is 'n' (latin small letter n)"),
    ("+44 7700 900123 ext 2", "the 17th character is 'e'"),
    ("+44\t7700 900123", "the 4th character is '\\t'"),
    ("+44 7700 900123\x1b[2J", "the 16th character is '\\x1b'"),
    # Digits of another script never match a WhatsApp sender: refused, however many.
    ("+\u0664\u0664 \u0667\u0667\u0660\u0660 \u0669\u0660\u0660\u0661\u0662\u0663",
     "the 2nd character is '\u0664' (arabic-indic digit four)"),
    ("+44 7700 90012\u0969", "digits 0-9"),
    # The trunk zero, dialled only inside the country: with it the digits match no sender.
    ("+44 (0) 7700-900.123", "without the (0) dialled only inside the country; leave out the (0) at the 5th character"),
]


@pytest.mark.parametrize("number, refusal", NUMBERS)
def test_onboarding_takes_a_number_by_the_one_rule(tmp_path: Path, number: str, refusal: str | None) -> None:
    result = onboard(tmp_path, number + "\n" + "\n" * 5)
    assert "international" in result.stdout
    settings = tmp_path / "xdg" / "mirevo" / "config.json"
    if refusal is None:
        assert result.returncode == 0, result.stderr
        assert json.loads(settings.read_text())["MASTER_NUMBER"] == number
    else:
        assert result.returncode == 1
        [line] = result.stderr.splitlines()
        assert line.startswith("mirevo onboard: The number must be ") and line.endswith(". Nothing was saved.")
        assert refusal in line and len(line) < 300, line
        assert not settings.exists()


def test_a_wrong_number_typed_in_a_terminal_is_asked_again(tmp_path: Path) -> None:
    import pty

    env = {k: v for k, v in os.environ.items() if not k.startswith(("MIREVO_", "GROQ_"))}
    env.update(HOME=str(tmp_path), XDG_CONFIG_HOME=str(tmp_path / "xdg"))
    fd, terminal = pty.openpty()
    child = subprocess.Popen([sys.executable, "-m", "mirevo.cli", "onboard"], stdin=terminal, stdout=terminal,
                             stderr=terminal, env=env, start_new_session=True)
    os.close(terminal)
    shown, seen = b"", 0  # what the terminal showed; how much of it was matched

    def until(text: bytes) -> None:
        nonlocal shown, seen
        deadline = time.monotonic() + 60
        while text not in shown[seen:]:
            assert time.monotonic() < deadline, shown
            try:
                shown += os.read(fd, 4096)
            except OSError:  # the child ended
                break
        assert text in shown[seen:], shown
        seen = shown.index(text, seen) + len(text)

    try:
        until(b"900123): ")
        os.write(fd, b"+44 7700 9OO123\r")
        until(b"the 11th character is 'O' (latin capital letter o).")
        until(b"900123): ")
        os.write(fd, b"+44 7700 900123\r")
        until(b"Groq API keys")
    finally:
        child.kill()
        child.wait()
        os.close(fd)


def number_setting(home: Path, name: str, value: str) -> subprocess.CompletedProcess[str]:
    """``mirevo serve`` with the number setting ``name`` given as its variable (no settings file)."""
    env = child_env(home, MIREVO_PORT=str(free_port()), **{f"MIREVO_{name}": value})
    return subprocess.run(python_argv("serve"), capture_output=True, text=True, env=env, timeout=120)


@pytest.mark.parametrize("name", ["MASTER_NUMBER", "WHATSAPP_ALLOWED_NUMBERS"])
@pytest.mark.parametrize("number, refusal", [case for case in NUMBERS if case[1] is not None])
def test_number_settings_are_refused_in_one_line_saying_where(
    tmp_path: Path, name: str, number: str, refusal: str
) -> None:
    result = number_setting(tmp_path, name, number)
    assert result.returncode == 2, result.stdout + result.stderr
    [line] = result.stderr.splitlines()
    assert line.startswith(f"mirevo: environment variable MIREVO_{name}: {name} must be "), line
    assert refusal in line and len(line) < 300, line


def test_an_allowed_number_is_named_by_its_place(tmp_path: Path) -> None:
    result = number_setting(tmp_path, "WHATSAPP_ALLOWED_NUMBERS", "+44 7700 900123, +1 555 O10 0100")
    assert result.returncode == 2
    assert "the 2nd number's 8th character is 'O' (latin capital letter o)" in result.stderr


@pytest.mark.parametrize("name", ["MASTER_NUMBER", "WHATSAPP_ALLOWED_NUMBERS"])
def test_settings_refuse_digits_of_another_script(name: str) -> None:
    from mirevo.core import settings

    value = "+44 7700 90012\u0663"
    with pytest.raises(settings.ConfigError, match=f"{name} must be written with the digits 0-9") as caught:
        settings.load({f"MIREVO_{name}": value, "MIREVO_CONFIG": "/nonexistent/mirevo.json"})
    assert value not in str(caught.value)  # a setting's value is never quoted


# --- the server's private temp folder ------------------------------------------------------------


class HangingGroq(GroqTestServer):
    """A Groq test server whose transcriptions hang (after reading the upload) until ``release``."""

    def __init__(self) -> None:
        super().__init__()
        self.uploading = threading.Event()
        self.release = threading.Event()

    def _handle(self, request: BaseHTTPRequestHandler) -> None:
        if request.path == TRANSCRIPTION_PATH:
            request.rfile.read(int(request.headers.get("Content-Length") or 0))
            self.uploading.set()
            self.release.wait(60)
            request.send_response(500)
            request.send_header("Content-Length", "0")
            request.end_headers()
            return
        super()._handle(request)


@pytest.fixture
def hanging_groq() -> Iterator[HangingGroq]:
    server = HangingGroq().start()
    yield server
    server.release.set()
    server.stop()


def files_under(folder: Path) -> list[str]:
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_file())


def private(server: Serve) -> Path:
    """The server's own temp folder."""
    [folder] = (server.temp / f"mirevo-{os.getuid()}").glob(f"server-{server.process.pid}-*")
    return folder


def send_voice_in_background(server: Serve) -> threading.Thread:
    def post() -> None:
        try:
            requests.post(server.url + "/whatsapp/incoming/audio", data=b"OggS" + b"\0" * 4096,
                          headers={"X-Sender": OWNER}, timeout=60)
        except requests.RequestException:
            pass  # the server is killed under it

    thread = threading.Thread(target=post, daemon=True)
    thread.start()
    return thread


def test_a_killed_server_leaves_no_recording_after_the_next_start(
    serve: Callable[..., Serve], hanging_groq: HangingGroq
) -> None:
    env = {"GROQ_BASE_URL": hanging_groq.url, "MIREVO_GROQ_API_KEYS": "gsk-hangs"}
    first = serve(**env)
    folder = private(first)
    assert stat.S_IMODE(folder.stat().st_mode) == stat.S_IMODE(folder.parent.stat().st_mode) == 0o700
    post = send_voice_in_background(first)
    assert hanging_groq.uploading.wait(30), first.output()
    [recording] = files_under(first.temp)
    assert recording.startswith(f"mirevo-{os.getuid()}/{folder.name}/") and recording.endswith(".ogg")

    first.process.send_signal(signal.SIGKILL)
    first.process.wait()
    post.join(30)
    assert files_under(first.temp) == [recording]  # a crash cannot clean up; the next start does
    hanging_groq.release.set()

    second = serve()
    assert files_under(second.temp) == []
    assert [p.name for p in folder.parent.iterdir()] == [private(second).name]
    second.stop()
    assert list(folder.parent.iterdir()) == []  # a normal exit removes the server's own folder


def test_two_servers_keep_to_their_own_folders(serve: Callable[..., Serve]) -> None:
    first = serve()
    (private(first) / "recording.ogg").write_bytes(b"voice")
    second = serve()
    assert private(first) != private(second)
    assert (private(first) / "recording.ogg").read_bytes() == b"voice"
    first_folder = private(first)
    second.stop()
    assert files_under(first.temp) == [f"{first_folder.parent.name}/{first_folder.name}/recording.ogg"]
    first.stop()
    assert files_under(first.temp) == []


def test_the_user_folder_must_be_the_users_own(tmp_path: Path) -> None:
    base = tmp_path / f"mirevo-{os.getuid()}"
    base.mkdir(mode=0o777)
    base.chmod(0o777)
    (base / "server-1-0").mkdir()  # left by a server that no longer runs
    (base / "server-1-0" / "old.ogg").write_bytes(b"voice")
    own = tempdir.private_folder(tmp_path)
    assert stat.S_IMODE(base.stat().st_mode) == 0o700
    assert [p.name for p in base.iterdir()] == [own.name] and list(own.iterdir()) == []
    shutil.rmtree(base)

    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    base.symlink_to(elsewhere)
    with pytest.raises(tempdir.UnsafeTempFolder, match="not a folder"):
        tempdir.private_folder(tmp_path)
    base.unlink()
    if os.getuid() == 0:  # only root can give a folder to another user
        base.mkdir(mode=0o700)
        os.chown(base, 65534, 65534)
        with pytest.raises(tempdir.UnsafeTempFolder, match="another user"):
            tempdir.private_folder(tmp_path)
