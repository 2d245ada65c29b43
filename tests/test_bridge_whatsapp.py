"""The WhatsApp bridge on the real neonize client, with no network.

Events go through the client's own dispatcher, and only the client's native handle is
replaced by a recorder (testkit.whatsapp_core): no test connects or pairs.
"""

from __future__ import annotations

import base64
import ctypes
import hashlib
import json
import os
import shutil
import stat
import subprocess
import sys
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest
import requests

from mirevo_bridge.courier import Courier
from mirevo_bridge.exits import EXIT_BANNED, EXIT_LOGGED_OUT, EXIT_NOT_PAIRED, EXIT_OUTDATED, EXIT_REPLACED
from mirevo_bridge.http_api import BridgeServer
from mirevo_bridge.intake import Intake
from mirevo_bridge.session import Session
from mirevo_bridge.settings import BridgeSettings
from mirevo_bridge.sqlite_outbox import SqliteOutbox as Outbox
from mirevo_bridge.voice_note import VoiceNote
from mirevo_bridge.whatsapp_phone import WhatsAppPhone
from testkit.bridge_run import bridge_settings
from testkit.child_env import child_env
from testkit.groq_server import tone_wav
from testkit.voice_check import check_ogg_opus
from testkit.waiting import wait_for
from testkit.whatsapp_account import OWNER, OWNER_LID, OWNER_TYPED, STRANGER, paired_session
from testkit.whatsapp_core import (
    EVENT_TO_INT,
    USER,
    VOICE,
    AudioMessage,
    ExtendedTextMessage,
    ImageMessage,
    Message,
    NativeRecorder,
    Proto,
    ReactionMessage,
    dispatch,
    jid,
    message_event,
    nc,
    new_client,
    pb,
)

# The Python around the compiled modules: the sanitizer run skips it.
pytestmark = pytest.mark.python_only

COLLECTED = time.time()  # when the tables of events below were made


@pytest.fixture(autouse=True)
def same_umask() -> Iterator[None]:
    """Whatever a test does, the test process keeps its umask."""
    umask = os.umask(0o022)
    os.umask(umask)
    yield
    assert os.umask(umask) == umask, "the test changed the process umask"


@pytest.fixture
def core() -> NativeRecorder:
    return NativeRecorder()


@pytest.fixture
def client(tmp_path: Path, core: NativeRecorder) -> Any:
    return new_client(tmp_path / "wa" / "session.db", core)


@pytest.fixture
def outbox(tmp_path: Path) -> Iterator[Outbox]:
    box = Outbox(tmp_path / "outbox.db")
    yield box
    box.close()


def phone_side(client: Any, outbox: Outbox, settings: BridgeSettings, session: Session | None = None,
               clock: Callable[[], float] = time.time, monotonic: Callable[[], float] = time.monotonic) -> Intake:
    """The phone adapter and its intake over ``outbox``, put together as the relay does (not started)."""
    phone = WhatsAppPhone(client, settings, session=session, waiting=outbox, clock=clock, monotonic=monotonic)
    return Intake(phone, outbox, settings.max_age, clock)


@pytest.fixture
def intake(client: Any, outbox: Outbox) -> Iterator[Intake]:
    taking = phone_side(client, outbox, bridge_settings(OWNER_TYPED)).start()
    dispatch(client, pb.Device(JID=jid(OWNER, device=7), LID=jid(OWNER_LID, "lid")))
    yield taking
    taking.stop()


@pytest.fixture
def phone(intake: Intake) -> WhatsAppPhone:
    return intake.phone


def pending(outbox: Outbox) -> list[tuple[str, str, str, bytes | None]]:
    rows = []
    while (entry := outbox.oldest()) is not None:
        rows.append((entry.kind, entry.sender, entry.text, entry.audio))
        outbox.remove(entry.seq)
    return rows


# --- inbound ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "event, relayed",
    [
        (message_event(Message(conversation="hello")), ("text", OWNER, "hello", None)),
        (message_event(Message(extendedTextMessage=ExtendedTextMessage(text="see https://x.example"))),
         ("text", OWNER, "see https://x.example", None)),
        (message_event(Message(audioMessage=AudioMessage(PTT=True, seconds=3))), ("audio", OWNER, "", VOICE)),
        # A sender known only by a LID: the phone number comes from SenderAlt, or the store.
        (message_event(Message(conversation="lid"), chat=jid("111", "lid"), sender=jid("111", "lid"),
                       sender_alt=jid(STRANGER)), ("text", STRANGER, "lid", None)),
        (message_event(Message(conversation="stored"), chat=jid("222", "lid"), sender=jid("222", "lid", device=3)),
         ("text", OWNER, "stored", None)),
        # Self-chat: the owner writes to their own number (or own LID) from the phone.
        (message_event(Message(conversation="note to self"), chat=jid(OWNER), sender=jid(OWNER, device=0),
                       from_me=True), ("text", OWNER, "note to self", None)),
        (message_event(Message(conversation="lid self"), chat=jid(OWNER_LID, "lid"), from_me=True),
         ("text", OWNER, "lid self", None)),
        (message_event(Message(conversation="just in time"), age=9 * 60), ("text", OWNER, "just in time", None)),
        # Dropped, each with one log line.
        (message_event(Message(conversation="hi all"), chat=jid("1203630@", "g.us"), sender=jid(OWNER),
                       group=True), "group chat"),
        (message_event(Message(conversation="story"), chat=jid("status", "broadcast"), sender=jid(OWNER)),
         "status update"),
        (message_event(Message(conversation="to a friend"), chat=jid(STRANGER), sender=jid(OWNER), from_me=True),
         "written by the account's owner"),
        (message_event(Message(conversation="fixed"), edit=True), "an edit"),
        (message_event(Message(reactionMessage=ReactionMessage(text="👍"))), "a reaction"),
        (message_event(Message(imageMessage=ImageMessage(caption="look"))), "not a text or voice note"),
        (message_event(Message(audioMessage=AudioMessage(PTT=False))), "not a text or voice note"),
        (message_event(Message(conversation="while offline"), age=11 * 60), "11 minutes old"),
        (message_event(Message(conversation="who?"), chat=jid("333", "lid"), sender=jid("333", "lid")),
         "phone number is unknown"),
        (message_event(Message(conversation="hi"), chat=jid("abc")), "not all digits (abc)"),
        (message_event(Message(conversation="hi"), chat=jid("1555\u0660100")), "not all digits"),
    ],
)
def test_inbound_messages_are_relayed_or_dropped(
    intake: Intake, client: Any, core: NativeRecorder, outbox: Outbox, logs: list[tuple[str, str]],
    tmp_path: Path, event: pb.Message, relayed: tuple[Any, ...] | str,
) -> None:
    core.lids["222"] = OWNER
    fresh = pb.Message()
    fresh.CopyFrom(event)
    fresh.Info.Timestamp += int(time.time() - COLLECTED)  # as old now as when the table was made
    dispatch(client, fresh)
    intake.drain()
    if isinstance(relayed, str):
        assert pending(outbox) == []
        dropped = [m for _, m in logs if m.startswith("Dropped")]
        assert len(dropped) == 1 and relayed in dropped[0], logs
    else:
        assert pending(outbox) == [relayed]
    downloads = core.of("download")
    assert [d[0].audioMessage.PTT for d in downloads] == ([True] if relayed == ("audio", OWNER, "", VOICE) else [])
    assert not (tmp_path / "wa").exists()  # nothing touches the session until connect()


def test_handlers_return_at_once_while_the_worker_is_busy(client: Any, outbox: Outbox, core: NativeRecorder) -> None:
    intake = phone_side(client, outbox, bridge_settings(OWNER))  # worker not started: nothing gets handled
    started = time.monotonic()
    for i in range(200):
        dispatch(client, message_event(Message(conversation=f"m{i}"), msg_id=f"M{i}"))
    assert time.monotonic() - started < 5
    assert len(outbox) == 200 and outbox.oldest() is None  # each stored as it came; none sorted yet
    intake.start()
    dispatch(client, pb.Device(JID=jid(OWNER)))
    intake.drain()
    intake.stop()
    assert [e[2] for e in pending(outbox)] == [f"m{i}" for i in range(200)]  # arrival order


@pytest.mark.parametrize("failures, kept", [(2, True), (3, False)])
def test_a_voice_note_download_is_tried_three_times(
    intake: Intake, client: Any, core: NativeRecorder, outbox: Outbox, logs: list[tuple[str, str]],
    monkeypatch: pytest.MonkeyPatch, failures: int, kept: bool,
) -> None:
    import mirevo_bridge.intake as intake_module

    monkeypatch.setattr(intake_module, "DOWNLOAD_FIRST_PAUSE", 0.0)
    core.download_errors = ["failed to download: 403"] * failures
    dispatch(client, message_event(Message(audioMessage=AudioMessage(PTT=True)), msg_id="V1"))
    intake.drain()
    assert len(core.of("download")) == (failures + 1 if kept else 3)
    assert pending(outbox) == ([("audio", OWNER, "", VOICE)] if kept else [])
    errors = [m for level, m in logs if level == "ERROR"]
    assert errors == ([] if kept else ["Dropped voice note V1 from 15550100: DownloadError: failed to download: 403."])


@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")  # the "crash"
def test_a_voice_note_outlives_a_crash_during_its_download(
    intake: Intake, client: Any, core: NativeRecorder, outbox: Outbox, tmp_path: Path
) -> None:
    core.die_in_download = True
    dispatch(client, message_event(Message(conversation="before"), msg_id="T1"))
    dispatch(client, message_event(Message(audioMessage=AudioMessage(PTT=True)), msg_id="V1"))
    assert intake._worker is not None
    intake._worker.join(30)
    assert not intake._worker.is_alive()
    assert len(outbox) == 2
    first = outbox.oldest()
    assert first is not None and first.text == "before"
    outbox.remove(first.seq)
    assert outbox.oldest() is None  # the voice note is not ready for the courier yet

    # The bridge starts again: once connected, it downloads the voice note it had kept.
    core.die_in_download = False
    again = Outbox(tmp_path / "outbox.db")
    restarted = nc.NewClient(str(tmp_path / "wa" / "session.db"))
    restarted._NewClient__client = core
    second = phone_side(restarted, again, bridge_settings(OWNER)).start()
    try:
        dispatch(restarted, pb.Connected(status=True))
        second.drain()
        entry = again.oldest()
        assert entry is not None and (entry.kind, entry.sender, entry.audio, entry.message_id) == \
            ("audio", OWNER, VOICE, "V1")
    finally:
        second.stop()
        again.close()
    assert len(core.of("download")) == 2


# --- outbound and the bridge API ------------------------------------------------------------


@pytest.fixture
def api(phone: WhatsAppPhone, intake: Intake, client: Any) -> Iterator[str]:
    dispatch(client, pb.Connected(status=True))
    intake.drain()
    server = BridgeServer(phone, 0).start()
    yield f"http://127.0.0.1:{server.port}"
    server.stop()


def test_send_goes_out_as_a_plain_text_to_the_owner(api: str, core: NativeRecorder, intake: Intake,
                                                     client: Any, outbox: Outbox) -> None:
    text = "Hi @15550100, see https://example.com"  # no mention or link preview is made of it
    r = requests.post(api + "/send", json={"to": f"{OWNER}@{USER}", "text": text}, timeout=10)
    assert (r.status_code, r.json()) == (200, {"status": "sent", "id": "3EB0SENT1"})
    [(to, message)] = core.of("send")
    assert (to.User, to.Server, to.Device) == (OWNER, USER, 0)
    assert message == Message(conversation=text)

    for state, code in (("composing", 0), ("paused", 1)):
        r = requests.post(api + "/presence", json={"to": f"{OWNER}@{USER}", "state": state}, timeout=10)
        assert (r.status_code, r.json()) == (200, {"status": "ok"})
        assert core.of("presence")[-1][1:] == (code, 0)  # text, not audio

    # In self-chat the reply comes back as the account's own message: known by its ID, not relayed.
    dispatch(client, message_event(Message(conversation=text), from_me=True, msg_id="3EB0SENT1"))
    intake.drain()
    assert pending(outbox) == []


@pytest.mark.parametrize(
    "path, body, status, error",
    [
        ("/send", {"to": f"{STRANGER}@{USER}", "text": "hi"}, 403, "not allowed"),
        ("/presence", {"to": f"{STRANGER}@{USER}", "state": "composing"}, 403, "not allowed"),
        ("/send", {"to": f"{OWNER}@{USER}", "text": 5}, 400, '"text" must be a string'),
        ("/send", {"to": f"{OWNER}@g.us", "text": "hi"}, 400, '"to" must be a phone number'),
        ("/send", {"to": f"{OWNER[:-1]}\u0660@{USER}", "text": "hi"}, 400, '"to" must be a phone number'),
        ("/send", b"[" * 100_000, 400, "not valid JSON"),  # nested deeper than the parser goes
        ("/send", {"to": f"{OWNER}@{USER}", "text": "ok \ud83d"}, 400, "lone surrogate at character 3"),
    ],
)
def test_refused_requests_reach_no_one(api: str, core: NativeRecorder, path: str, body: Any, status: int,
                                       error: str) -> None:
    raw = {"data": body, "headers": {"Content-Type": "application/json"}} if isinstance(body, bytes) else {}
    r = requests.post(api + path, **(raw or {"json": body}), timeout=10)
    assert r.status_code == status and error in r.json()["error"]
    assert core.calls == []


def test_more_recipients_by_setting_rate_limit_and_refusals(client: Any, outbox: Outbox, core: NativeRecorder) -> None:
    now = [1000.0]
    intake = phone_side(client, outbox, bridge_settings(OWNER_TYPED, WHATSAPP_ALLOWED_NUMBERS=["+44 7700 900123"],
                                                        WHATSAPP_SENDS_PER_MINUTE=2),
                        clock=lambda: now[0], monotonic=lambda: now[0]).start()
    server = BridgeServer(intake.phone, 0).start()
    url = f"http://127.0.0.1:{server.port}"

    def send(to: str, text: str = "hi") -> tuple[int, str]:
        r = requests.post(url + "/send", json={"to": f"{to}@{USER}", "text": text}, timeout=10)
        return r.status_code, r.json().get("error", "")

    def typing() -> int:
        return requests.post(url + "/presence", json={"to": f"{OWNER}@{USER}", "state": "composing"},
                             timeout=10).status_code

    try:
        assert send(OWNER) == (503, "not connected to WhatsApp")
        dispatch(client, pb.Connected(status=True))
        assert send(OWNER, "\udc00")[0] == 400  # refused before it takes a slot of the rate
        assert [send(OWNER)[0], send(STRANGER)[0]] == [200, 200]
        # Typing indicators have a rate of their own: two for each message a minute.
        assert [typing() for _ in range(5)] == [200] * 4 + [429]
        assert send(OWNER) == (429, "over the send rate of 2 messages per minute")
        now[0] += 61
        core.send_error = "server returned error 479"
        assert send(OWNER) == (502, "WhatsApp refused the message: server returned error 479")
        dispatch(client, pb.Disconnected())
        assert send(OWNER)[0] == 503
    finally:
        server.stop()
        intake.stop()
    assert [to.User for to, _ in core.of("send")] == [OWNER, STRANGER, OWNER]


def voice(to: str = OWNER, audio: bytes | str = b"", **more: Any) -> dict[str, Any]:
    """A /send-voice body: ``audio`` (bytes) in standard base64, or as given (a str)."""
    encoded = audio if isinstance(audio, str) else base64.b64encode(audio).decode()
    return {"to": f"{to}@{USER}", "audio": encoded, **more}


def test_send_voice_uploads_an_ogg_opus_note_and_sends_it_push_to_talk(
    api: str, core: NativeRecorder, intake: Intake, client: Any, outbox: Outbox, logs: list[tuple[str, str]]
) -> None:
    from neonize.utils.enum import MediaType

    wav = tone_wav(3.4, rate=24_000, channels=2)  # as the speech service answers, but stereo
    r = requests.post(api + "/presence", json={"to": f"{OWNER}@{USER}", "state": "recording"}, timeout=10)
    assert (r.status_code, r.json()) == (200, {"status": "ok"})
    assert core.of("presence")[-1][1:] == (0, 1)  # composing, with audio: "recording audio..."
    r = requests.post(api + "/send-voice", json=voice(audio=wav, text="Spoken words, never sent."), timeout=30)
    assert (r.status_code, r.json()) == (200, {"status": "sent", "id": "3EB0SENT1"})

    [(uploaded, media_type)] = core.of("upload")
    assert media_type == MediaType.MediaAudio.value
    check_ogg_opus(uploaded, 3.4)
    [(to, message)] = core.of("send")
    assert (to.User, to.Server) == (OWNER, USER)
    assert [f.name for f, _ in message.ListFields()] == ["audioMessage"]  # no text beside it
    note = message.audioMessage
    assert (note.PTT, note.mimetype, note.seconds) == (True, "audio/ogg; codecs=opus", 3)
    assert note.waveform == VoiceNote.from_audio(wav).waveform and len(note.waveform) == 64
    assert max(note.waveform) == 100 and min(note.waveform) > 90  # a steady tone is loud throughout
    # Where WhatsApp finds it, and the keys to decrypt and check it: the upload's own answer.
    assert (note.URL, note.directPath) == ("https://mmg.whatsapp.net/v/t62.7117-24/upload1.enc",
                                          "/v/t62.7117-24/upload1.enc")
    assert (note.mediaKey, note.fileLength) == (bytes([1]) * 32, len(uploaded))
    assert note.fileSHA256 == hashlib.sha256(uploaded).digest()
    assert note.fileEncSHA256 == hashlib.sha256(b"enc" + uploaded).digest()
    assert abs(note.mediaKeyTimestamp - time.time()) < 60
    assert ("SUCCESS", f"Sent a voice note of 3 s to +{OWNER}.") in logs
    assert not any("Spoken words" in m for _, m in logs)

    r = requests.post(api + "/presence", json={"to": f"{OWNER}@{USER}", "state": "paused"}, timeout=10)
    assert r.status_code == 200 and core.of("presence")[-1][1:] == (1, 0)
    # In self-chat the note comes back as the account's own message: known by its ID, not relayed.
    dispatch(client, message_event(Message(audioMessage=note), from_me=True, msg_id="3EB0SENT1"))
    intake.drain()
    assert pending(outbox) == [] and len(core.of("download")) == 0


@pytest.mark.parametrize(
    "path, body, status, error",
    [
        ("/send-voice", voice(STRANGER, tone_wav(0.5)), 403, f"recipient +{STRANGER} is not allowed"),
        ("/send-voice", voice(audio="not base64!"), 400, '"audio" is not standard base64'),
        ("/send-voice", voice(audio="UklGRg="), 400, '"audio" is not standard base64'),
        ("/send-voice", voice(audio="d\u00e9j\u00e0"), 400, '"audio" is not standard base64'),
        ("/send-voice", voice(audio=""), 400, '"audio" is empty'),
        ("/send-voice", voice(audio=b"plain text, not a sound file"), 400,
         '"audio" cannot be made a voice note: not a sound file'),
        ("/send-voice", voice(audio=tone_wav(0.0)), 400, '"audio" cannot be made a voice note: the audio holds no'),
        ("/send-voice", {"to": f"{OWNER}@{USER}"}, 400, '"audio" must be a string'),
        ("/send-voice", voice(audio=tone_wav(0.5), text=["a"]), 400, '"text", when given, must be a string'),
        ("/send-voice", voice(audio=tone_wav(0.5), text="ok \udc00"), 400, "lone surrogate at character 3"),
        ("/send-voice", voice("+15550100", tone_wav(0.5)), 400, '"to" must be a phone number'),
        ("/presence", {"to": f"{OWNER}@{USER}", "state": "speaking"}, 400,
         '"state" must be "composing", "recording" or "paused"'),
        ("/send-voice", voice(audio="A" * (8 << 20)), 413, "larger than the 8,388,608 bytes /send-voice takes"),
        ("/send", {"to": f"{OWNER}@{USER}", "text": "x" * (1 << 20)}, 413, "larger than the 1,048,576 bytes"),
    ],
)
def test_refused_voice_notes_reach_no_one(api: str, core: NativeRecorder, path: str, body: Any, status: int,
                                          error: str) -> None:
    r = requests.post(api + path, json=body, timeout=30)
    assert r.status_code == status and error in r.json()["error"], r.text
    assert "\n" not in r.json()["error"]
    assert core.calls == []


def test_a_caller_that_gave_up_while_the_note_was_made_gets_no_voice_note(
    api: str, core: NativeRecorder, phone: WhatsAppPhone, logs: list[tuple[str, str]]
) -> None:
    # The host's time-out passed: it sends the answer as text, so the note must not follow it.
    body = voice(audio=tone_wav(60.0))  # seconds of encoding, on any machine
    with pytest.raises(requests.ReadTimeout):
        requests.post(api + "/send-voice", json=body, timeout=(10, 0.2))
    assert wait_for(lambda: any("hung up while its voice note was made" in m for _, m in logs), 120), logs
    assert core.of("upload") == [] and core.of("send") == []
    assert phone.rules.sends_left() == phone.rules.sends_per_minute


def test_a_voice_note_takes_one_send_and_fails_in_one_line(client: Any, outbox: Outbox,
                                                           core: NativeRecorder) -> None:
    now = [1000.0]
    intake = phone_side(client, outbox, bridge_settings(OWNER_TYPED, WHATSAPP_SENDS_PER_MINUTE=3),
                        clock=lambda: now[0], monotonic=lambda: now[0]).start()
    server = BridgeServer(intake.phone, 0).start()
    url = f"http://127.0.0.1:{server.port}"
    note = voice(audio=tone_wav(1.0))

    def send(path: str = "/send-voice", body: dict[str, Any] = note) -> tuple[int, str]:
        r = requests.post(url + path, json=body, timeout=30)
        return r.status_code, r.json().get("error", "")

    try:
        assert send() == (503, "not connected to WhatsApp")
        dispatch(client, pb.Connected(status=True))
        assert [send(body=voice(audio=b"RIFF junk"))[0] for _ in range(5)] == [400] * 5  # no slot taken
        core.upload_error = "failed to upload media:\nstatus 500"
        assert send() == (502, "the voice note could not be uploaded: failed to upload media: status 500")
        core.upload_error = ""
        core.send_error = "server returned error 479"
        assert send() == (502, "WhatsApp refused the voice note: server returned error 479")
        core.send_error = ""
        # The two that failed took a slot each, as a refused text does: one is left.
        assert send("/send", {"to": f"{OWNER}@{USER}", "text": "hi"})[0] == 200
        assert send() == (429, "over the send rate of 3 messages per minute")
        now[0] += 61
        assert [send()[0], send("/send", {"to": f"{OWNER}@{USER}", "text": "hi"})[0], send()[0], send()[0]] == \
            [200, 200, 200, 429]
    finally:
        server.stop()
        intake.stop()
    assert len(core.of("upload")) == 4  # the failed one, the refused one, and the two sent
    assert [bool(m.audioMessage.PTT) for _, m in core.of("send")] == [True, False, True, False, True]
    assert intake.phone.status()["last_error"]["text"] == \
        f"WhatsApp refused a voice note to +{OWNER}: server returned error 479"


@pytest.mark.parametrize(
    "event, status, says",
    [
        (pb.LoggedOut(OnConnect=False), EXIT_LOGGED_OUT, "mirevo whatsapp pair"),
        (pb.StreamReplaced(), EXIT_REPLACED, "Another program connected with this WhatsApp session"),
        (pb.TemporaryBan(Code=2, Expire=3600), EXIT_BANNED,
         "temporarily banned this account for about 60 minutes (blocked by users)"),
        (pb.ClientOutdated(), EXIT_OUTDATED, "refuses this client as outdated"),
    ],
)
def test_the_end_of_a_session_stops_the_client_with_a_reason(
    phone: WhatsAppPhone, client: Any, event: Proto, status: int, says: str
) -> None:
    from neonize.events import event as stop_connecting

    stop_connecting.clear()
    dispatch(client, pb.Connected(status=True))
    try:
        dispatch(client, event)
        assert phone.fatal is not None and phone.fatal.status == status and says in phone.fatal.message
        assert stop_connecting.is_set()  # neonize's connect() loop stops the Go core on this
        with pytest.raises(Exception, match="not connected"):
            phone.send_text(f"{OWNER}@{USER}", "hi")
    finally:
        stop_connecting.clear()


def test_a_qr_code_while_relaying_means_not_paired(phone: WhatsAppPhone, client: Any) -> None:
    from neonize.events import event as stop_connecting

    qr = ctypes.create_string_buffer(b"2@qrdata,key")  # the Go core's C string, alive during the call
    client._NewClient__onQr(0, ctypes.addressof(qr))
    assert phone.fatal is not None and phone.fatal.status == EXIT_NOT_PAIRED
    stop_connecting.clear()


# --- the session folder ----------------------------------------------------------------------


def test_session_folder_is_private_and_locked(tmp_path: Path) -> None:
    folder = tmp_path / "share" / "wa"
    session = Session(folder)
    old_umask = os.umask(0o022)
    try:
        folder.mkdir(parents=True, mode=0o755)
        (folder / "session.db-wal").write_bytes(b"")
        (folder / "session.db-wal").chmod(0o644)
        session.prepare()
        assert os.umask(0o022) == 0o022  # the command sets the umask; library code leaves it alone
    finally:
        os.umask(old_umask)
    assert stat.S_IMODE(folder.stat().st_mode) == 0o700
    for name in ("session.db", "session.db-wal"):
        assert stat.S_IMODE((folder / name).stat().st_mode) == 0o600
    assert session.paired_as() is None

    session.lock()
    try:
        other = subprocess.run(
            [sys.executable, "-c", f"from mirevo_bridge.session import Session; Session({str(folder)!r}).lock()"],
            capture_output=True, text=True, timeout=60)
        assert other.returncode != 0
        assert f"another mirevo WhatsApp bridge (pid {os.getpid()})" in other.stderr
    finally:
        session.unlock()


def whatsapp_cli(tmp_path: Path, folder: Path, *args: str) -> subprocess.CompletedProcess[str]:
    env = child_env(tmp_path, MIREVO_CONFIG=str(tmp_path / "none.json"), MIREVO_WHATSAPP_SESSION_DIR=str(folder),
                    MIREVO_MASTER_NUMBER=OWNER_TYPED)
    return subprocess.run([sys.executable, "-m", "mirevo.cli", "whatsapp", *args], capture_output=True, text=True,
                          env=env, timeout=60)


def test_status_reads_the_session_without_connecting(tmp_path: Path) -> None:
    import sqlite3

    folder = tmp_path / "wa"
    folder.mkdir(mode=0o700)
    db = sqlite3.connect(folder / "session.db")
    db.execute("CREATE TABLE whatsmeow_device (jid TEXT PRIMARY KEY)")
    db.execute("INSERT INTO whatsmeow_device VALUES ('15550100:7@s.whatsapp.net')")
    db.commit()
    db.close()
    box = Outbox(folder / "outbox.db")
    box.add("text", OWNER, text="waiting")
    box.close()  # the bridge that kept it has stopped
    before = {p.name: p.stat().st_mtime_ns for p in folder.iterdir()}
    shown = whatsapp_cli(tmp_path, folder, "status")
    assert {p.name: p.stat().st_mtime_ns for p in folder.iterdir()} == before  # read only
    assert shown.returncode == 0, shown.stderr
    assert "Linked to: +15550100" in shown.stdout
    assert "Messages waiting for the assistant: 1" in shown.stdout
    assert "Bridge: not running" in shown.stdout
    running = Session(folder)
    running.lock()
    try:
        assert f"Bridge: running (pid {os.getpid()})" in whatsapp_cli(tmp_path, folder, "status").stdout
    finally:
        running.unlock()


@pytest.mark.parametrize(
    "args, status, says",
    [
        # Without a terminal (a service, a pipe) an unlinked bridge cannot link first.
        ((), EXIT_NOT_PAIRED, "not linked to a WhatsApp account yet; run in a terminal"),
        (("serve",), EXIT_NOT_PAIRED, "not linked to a WhatsApp account yet; run in a terminal"),
        (("logout",), 0, "Not linked to any WhatsApp account"),
        # A QR code never goes into a pipe or a log.
        (("pair",), 2, "the QR code is shown only on a terminal"),
        # A pairing code only for a number by the rule of every number, said once in one line.
        (("pair", "--phone", "none"), 2,
         "mirevo whatsapp pair: --phone, the number of the WhatsApp account being linked, must be written with "
         "the digits 0-9 (+, spaces, dots, dashes and brackets may separate them); the 1st character is 'n' "
         "(latin small letter n).\n"),
        (("pair", "--phone", "+44 7700 9OO123"), 2, "the 11th character is 'O' (latin capital letter o)"),
        (("pair", "--phone", "+1 555 010"), 2,
         "--phone, the number of the WhatsApp account being linked, must be the whole international number, "
         "country code first (e.g. +44 7700 900123): at least 8 digits and at most 15; it has 7.\n"),
        (("pair", "--phone", "9" * 5000), 2, "at most 15; it has 5000.\n"),
        (("pair", "--phone", "+44 (0) 7700-900.123"), 2, "leave out the (0) at the 5th character"),
        (("--phone", "123"), 2, "at least 8 digits"),
        (("serve", "--phone", "+4477\u0660"), 2, "digits 0-9"),
    ],
)
def test_commands_without_a_session_stop_before_connecting(
    tmp_path: Path, args: tuple[str, ...], status: int, says: str
) -> None:
    folder = tmp_path / "wa"
    shown = whatsapp_cli(tmp_path, folder, *args)
    assert shown.returncode == status, shown.stdout + shown.stderr
    assert says in shown.stdout + shown.stderr
    assert "Traceback" not in shown.stderr


def test_phone_is_said_to_be_the_bridges_own_number(tmp_path: Path) -> None:
    for args in (("--help",), ("pair", "--help"), ("serve", "--help")):
        shown = " ".join(whatsapp_cli(tmp_path, tmp_path / "wa", *args).stdout.split())
        assert "for NUMBER, the bridge's own: the WhatsApp account being linked" in shown, shown


def _foreign_outbox(path: Path) -> None:
    import sqlite3

    db = sqlite3.connect(path)
    db.execute("CREATE TABLE outbox (id INTEGER PRIMARY KEY, payload TEXT)")
    db.commit()
    db.close()


@pytest.mark.parametrize("make", [
    lambda p: p.write_bytes(b"not a database" * 100),
    lambda p: p.mkdir(),
    lambda p: os.mkfifo(p),
    lambda p: (Outbox(p.with_name("elsewhere.db")).close(), p.symlink_to(p.with_name("elsewhere.db"))),
    lambda p: p.symlink_to(p.with_name("nothing-there.db")),
    _foreign_outbox,
    lambda p: (Outbox(p).close(), p.with_name("outbox.db-wal").mkdir()),
], ids=["not-a-database", "folder", "fifo", "symlink", "dangling-symlink", "foreign-table", "wal-folder"])
def test_a_damaged_outbox_stops_the_bridge_with_a_clear_message(tmp_path: Path, make: Callable[[Path], Any]) -> None:
    folder = paired_session(tmp_path / "wa")
    make(folder / "outbox.db")
    before = sorted((p.name, stat.S_IFMT(p.lstat().st_mode), p.lstat().st_size) for p in folder.iterdir())
    shown = whatsapp_cli(tmp_path, folder)
    assert shown.returncode == 1 and "Traceback" not in shown.stderr, shown.stderr
    [line] = [line for line in shown.stderr.splitlines() if not line.startswith("mirevo: MIREVO_CONFIG")]
    assert line.startswith(f"mirevo whatsapp: cannot open the outbox {folder / 'outbox.db'} (") and \
        line.endswith("Move it away to start afresh (the messages in it are then not delivered)."), line
    after = sorted((p.name, stat.S_IFMT(p.lstat().st_mode), p.lstat().st_size) for p in folder.iterdir()
                   if p.name != "bridge.lock")  # the lock file is the bridge's own
    assert after == [entry for entry in before if entry[0] != "bridge.lock"]


@pytest.mark.parametrize("name", ["session.db", "session.db-wal", "session.db-shm", "bridge.lock"])
@pytest.mark.parametrize("kind", ["symlink", "folder"])
def test_a_link_or_folder_in_place_of_a_session_file_stops_the_bridge_untouched(
    tmp_path: Path, name: str, kind: str
) -> None:
    folder = paired_session(tmp_path / "wa")
    target = tmp_path / "precious"
    target.write_text("keep me")
    target.chmod(0o644)
    path = folder / name
    if path.exists():
        path.rename(tmp_path / "session-copy.db")  # the real database, elsewhere
    path.symlink_to(target) if kind == "symlink" else path.mkdir()
    listing = sorted(p.name for p in folder.iterdir())
    shown = whatsapp_cli(tmp_path, folder)
    assert shown.returncode != 0 and "Traceback" not in shown.stderr, shown.stderr
    [line] = [line for line in shown.stderr.splitlines() if not line.startswith("mirevo: MIREVO_CONFIG")]
    assert str(path) in line, line
    assert (target.read_text(), stat.S_IMODE(target.stat().st_mode)) == ("keep me", 0o644)
    assert sorted(p.name for p in folder.iterdir()) == listing


def test_a_link_that_appears_among_the_session_files_stops_the_bridge_after_connecting(
    tmp_path: Path, client: Any, outbox: Outbox
) -> None:
    session = Session(tmp_path / "wa")
    session.prepare()
    target = tmp_path / "precious"
    target.write_text("keep me")
    target.chmod(0o644)
    (session.folder / "session.db-shm").symlink_to(target)
    intake = phone_side(client, outbox, bridge_settings(OWNER), session=session).start()
    phone = intake.phone
    try:
        dispatch(client, pb.Device(JID=jid(OWNER, device=7)))
        dispatch(client, pb.Connected(status=True))
        intake.drain()
    finally:
        from neonize.events import event as stop_connecting

        stop_connecting.clear()
        intake.stop()
    assert phone.fatal is not None and str(session.folder / "session.db-shm") in phone.fatal.message
    assert stat.S_IMODE(target.stat().st_mode) == 0o644


@pytest.mark.parametrize(
    "end, status, says",
    [
        (pb.LoggedOut(OnConnect=False), EXIT_LOGGED_OUT, "logged this bridge out"),
        (pb.StreamReplaced(), EXIT_REPLACED, "stream replaced"),
        (pb.TemporaryBan(Code=1, Expire=600), EXIT_BANNED, "temporarily banned"),
    ],
)
def test_the_bridge_reconnects_until_whatsapp_ends_the_session(
    tmp_path: Path, core: NativeRecorder, capsys: pytest.CaptureFixture[str], end: Proto, status: int, says: str
) -> None:
    from types import SimpleNamespace

    from mirevo_bridge import relay

    class QuietStopper(relay.Stopper):
        def install(self) -> None:  # leave pytest's own signal handlers alone
            pass

    folder = paired_session(tmp_path / "wa")
    # The server listens on a LAN address as well: the bridge still posts to the loopback one.
    config = SimpleNamespace(MASTER_NUMBER=OWNER_TYPED, BRIDGE_PORT=0, HOST="10.1.2.3", PORT=9,
                             WHATSAPP_SESSION_DIR=str(folder))

    def new_client(path: str) -> Any:
        client = nc.NewClient(path)
        client._NewClient__client = core
        return client

    core.sessions = [
        lambda emit: bool(emit(pb.Connected(status=True))),  # up, then the connection drops for good
        lambda emit: False,  # the next attempt fails at once
        lambda emit: (emit(pb.Connected(status=True)), emit(end), True)[-1],
    ]
    assert relay.run_bridge(BridgeSettings.from_config(config), QuietStopper(), new_client, first_pause=0.01) == status
    connects = core.of("connect")
    assert [name for name, _ in connects] == [str(folder / "session.db")] * 3
    # The handlers were registered before connect(): the core is asked for exactly these events.
    assert connects[0][1] == sorted(EVENT_TO_INT[type(e)] for e in (
        pb.Connected(), pb.LoggedOut(), pb.StreamReplaced(), pb.TemporaryBan(), pb.Disconnected(), pb.Message(),
        pb.ClientOutdated(), pb.ConnectFailure(), pb.StreamError()))
    out, err = capsys.readouterr()
    assert "relaying to http://127.0.0.1:9;" in out
    assert err.count("connection ended; connecting again") == 2
    assert says in err and "Traceback" not in err
    released = Session(folder)
    released.lock()
    released.unlock()


def test_commands_restart_with_the_bot_marker_off(tmp_path: Path) -> None:
    # The Go core reads only the start environment; the command re-runs itself with the marker off,
    # as the command it was given, even when another program called it.
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(
        "print('start, marker off:', open('/proc/self/environ', 'rb').read().count(b'NEONIZE_BOT_TAG=off'))\n")
    code = "print('caller'); from mirevo.cli import main; main(['whatsapp', 'logout'])"
    env = {k: v for k, v in os.environ.items() if not k.startswith(("MIREVO_", "NEONIZE_"))}
    env.update(HOME=str(tmp_path), MIREVO_CONFIG=str(tmp_path / "none.json"), PYTHONPATH=str(site),
               MIREVO_WHATSAPP_SESSION_DIR=str(tmp_path / "wa"))
    shown = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)
    assert shown.stdout.splitlines() == ["start, marker off: 0", "caller", "start, marker off: 1",
                                         "Not linked to any WhatsApp account; nothing to log out."], shown.stderr


# --- a missing native library is reported, never downloaded ----------------------------------


def _fake_core(tmp_path: Path, version: str) -> Path:
    source = tmp_path / "core.c"
    source.write_text(f'const char *GetVersion(void) {{ return "{version}"; }}\n')
    library = tmp_path / "core.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(library), str(source)], check=True, timeout=120)
    return library


@pytest.mark.parametrize("native", ["missing", "other version", "corrupt"])
def test_a_missing_or_foreign_native_library_fails_clearly(tmp_path: Path, native: str) -> None:
    import neonize

    copy = tmp_path / "site" / "neonize"
    original = Path(neonize.__file__).parent
    shutil.copytree(original, copy, ignore=shutil.ignore_patterns("*.so", "__pycache__"))
    dist = next(original.parent.glob("neonize-*.dist-info"))
    shutil.copytree(dist, tmp_path / "site" / dist.name)
    library = next(original.glob("neonize-*.so")).name
    if native == "other version":
        shutil.copy(_fake_core(tmp_path, "0.4.7"), copy / library)
    if native == "corrupt":
        (copy / library).write_bytes(b"\x7fELF truncated")
    code = ("from mirevo_bridge.neonize_loader import load_neonize, NeonizeUnavailable\n"
            "try:\n    load_neonize()\nexcept NeonizeUnavailable as e:\n    print(e)\n")
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(tmp_path / "site"), os.environ.get("PYTHONPATH", "")])}
    shown = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert "install the 'whatsapp' extra" in shown.stdout, shown.stdout + shown.stderr
    assert {"missing": "missing", "other version": "is version 0.4.7", "corrupt": "cannot be loaded"}[native] \
        in shown.stdout
    assert sorted(p.name for p in copy.glob("*.so")) == ([] if native == "missing" else [library])


# --- the live status -------------------------------------------------------------------------


def test_the_running_bridge_reports_its_live_status(api: str, client: Any, intake: Intake,
                                                      core: NativeRecorder) -> None:
    def status(**headers: str) -> tuple[int, dict[str, Any]]:
        r = requests.get(api + "/status", headers=headers, timeout=10)
        return r.status_code, r.json()

    code, live = status()
    assert code == 200
    assert live["connected"] is True and live["connected_since"] is not None
    assert (live["last_message_in"], live["last_message_out"], live["last_error"]) == (None, None, None)
    assert (live["waiting"], live["sends_left_this_minute"], live["sends_per_minute"]) == (0, 20, 20)

    dispatch(client, message_event(Message(conversation="hello")))
    intake.drain()
    requests.post(api + "/send", json={"to": f"{OWNER}@{USER}", "text": "hi"}, timeout=10)
    core.send_error = "server returned error 479"
    requests.post(api + "/send", json={"to": f"{OWNER}@{USER}", "text": "again"}, timeout=10)
    dispatch(client, pb.Disconnected())
    code, live = status()
    assert live["last_message_in"] is not None and live["last_message_out"] is not None
    assert (live["waiting"], live["sends_left_this_minute"], live["connected"]) == (1, 18, False)
    assert live["last_error"]["text"] == f"WhatsApp refused a message to +{OWNER}: server returned error 479"

    # The same caller rule as for /send: a web page cannot read it.
    for headers in ({"Origin": "https://evil.example"}, {"Sec-Fetch-Site": "cross-site"}, {"Host": "evil.example"}):
        code, refused = status(**headers)
        assert code == 403 and "refused caller" in refused["error"]


@pytest.mark.parametrize(
    "role, shown",
    [
        ("pair", "Bridge: not running; {me} whatsapp (pid {pid}) is pairing this session"),
        ("link", "Bridge: linking (pid {pid}): waiting for this session to be linked to a WhatsApp account"),
        ("serve", "Bridge: starting ({me} whatsapp serve, pid {pid}, starts it)"),
        ("logout", "Bridge: not running; {me} whatsapp (pid {pid}) is logging out this session"),
        ("relay", "Bridge: running (pid {pid}), but its API on 127.0.0.1:9 does not answer"),
        ("", "Bridge: running (pid {pid}), but its API"),  # a lock file from before roles were recorded
    ],
)
def test_status_tells_a_pairing_from_a_running_bridge(tmp_path: Path, role: str, shown: str) -> None:
    folder = paired_session(tmp_path / "wa")
    holder = Session(folder)
    holder.lock(role, 9)
    if not role:
        (folder / "bridge.lock").write_text(f"{os.getpid()}\n")
    try:
        out = whatsapp_cli(tmp_path, folder, "status").stdout
    finally:
        holder.unlock()
    before, _, after = shown.format(pid=os.getpid(), me="\0").partition("\0")
    assert before in out and after in out, out


# --- once per message, and what the owner is told ----------------------------------------------


def test_a_message_delivered_again_is_relayed_once_within_seven_days(
    tmp_path: Path, client: Any, core: NativeRecorder, logs: list[tuple[str, str]]
) -> None:
    now = [time.time()]
    hello = message_event(Message(conversation="hello"), msg_id="ONCE")

    def run(*events: pb.Message) -> list[tuple[str, str, str, bytes | None]]:
        box = Outbox(tmp_path / "outbox.db", clock=lambda: now[0])
        intake = phone_side(client, box, bridge_settings(OWNER), clock=lambda: now[0]).start()
        try:
            dispatch(client, pb.Device(JID=jid(OWNER, device=7)))
            for event in events:
                dispatch(client, event)
            intake.drain()
            return pending(box)
        finally:
            intake.stop()
            box.close()

    # The same ID in another chat is another message; again in the same chat, it is not.
    other_chat = message_event(Message(conversation="hello"), chat=jid(STRANGER), msg_id="ONCE")
    assert run(hello, hello, other_chat) == [("text", OWNER, "hello", None), ("text", STRANGER, "hello", None)]
    assert run(hello) == []  # after a restart
    now[0] += 6.9 * 86400
    assert run(hello) == []
    now[0] += 7.2 * 86400  # seen more than seven days ago: forgotten (a message that old is dropped anyway)
    fresh = message_event(Message(conversation="hello"), msg_id="ONCE", age=time.time() - now[0])
    assert run(fresh) == [("text", OWNER, "hello", None)]
    assert [m for _, m in logs if "already taken" in m] == ["Dropped WhatsApp message ONCE: already taken "
                                                            "(delivered again)."] * 3


def test_the_owner_hears_once_about_messages_that_arrived_too_late(
    api: str, intake: Intake, client: Any, core: NativeRecorder, outbox: Outbox,
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    import mirevo_bridge.owner_notices as owner_notices

    monkeypatch.setattr(owner_notices, "LATE_QUIET", 0.3)
    texts = ["one", "please book the table for eight people at seven tonight", "three", "four", "five", "six"]
    for i, text in enumerate(texts):
        dispatch(client, message_event(Message(conversation=text), age=(40 - i) * 60, msg_id=f"L{i}"))
    dispatch(client, message_event(Message(audioMessage=AudioMessage(PTT=True)), age=30 * 60, msg_id="LV"))
    dispatch(client, message_event(Message(conversation="stranger"), chat=jid(STRANGER), age=30 * 60, msg_id="LS"))
    dispatch(client, message_event(Message(conversation="on time"), msg_id="OK"))
    intake.drain()
    assert pending(outbox) == [("text", OWNER, "on time", None)]
    assert wait_for(lambda: core.of("send"))
    time.sleep(0.5)  # room for a second notice that must not come
    [(to, notice)] = core.of("send")
    assert to.User == OWNER
    text = notice.conversation
    assert text.startswith("7 of your messages reached me more than 10 minutes late, sent between ")
    assert "\u201cone\u201d, \u201cplease book the table for eight\u2026\u201d, \u201cthree\u201d, " \
           "\u201cfour\u201d, \u201cfive\u201d and 2 more." in text
    assert "stranger" not in text


@pytest.mark.parametrize(
    "kind, sender, reply, notice",
    [
        ("audio", OWNER, {"status": "ignored", "reason": "Transcription failed"}, "could not make out your voice"),
        ("audio", OWNER, {"status": "error", "message": "boom"}, "handled your voice message. Please send it again"),
        ("text", OWNER, {"status": "error", "message": "boom"}, "handled your message. Please send it again"),
        ("text", OWNER, {"status": "ignored", "reason": "Missing sender or message"}, None),
        ("audio", OWNER, {"status": "received"}, None),
        ("audio", STRANGER, {"status": "ignored", "reason": "Transcription failed"}, None),
        ("text", STRANGER, {"status": "error", "message": "boom"}, None),
        ("text", STRANGER, {"status": "unauthorized"}, None),
    ],
)
def test_the_owner_hears_when_the_assistant_could_not_take_a_message(
    api: str, intake: Intake, client: Any, core: NativeRecorder, outbox: Outbox,
    kind: str, sender: str, reply: dict[str, str], notice: str | None,
) -> None:
    from testkit.host_stand_in import Host

    host = Host(reply=json.dumps(reply).encode())
    courier = Courier(outbox, host.url, intake.answered).start()
    body = Message(audioMessage=AudioMessage(PTT=True)) if kind == "audio" else Message(conversation="hi")
    try:
        dispatch(client, message_event(body, chat=jid(sender), msg_id="N1"))
        assert wait_for(lambda: len(host.seen) == 1 and len(outbox) == 0)
        if notice is not None:
            assert wait_for(lambda: core.of("send"))
        time.sleep(0.3)
    finally:
        courier.stop()
        host.stop()
    sent = [(to.User, message.conversation) for to, message in core.of("send")]
    if notice is None:
        assert sent == []
    else:
        assert len(sent) == 1 and sent[0][0] == OWNER and notice in sent[0][1] and "type it" in sent[0][1]


def test_whatsapp_texts_cannot_forge_a_line_of_the_bridge_log(
    intake: Intake, client: Any, outbox: Outbox
) -> None:
    import io

    from mirevo import logs as host_logs

    stream = io.StringIO()
    sink = host_logs.add_sink(stream)
    forged = "X\x1b[31m\n2026-01-01 00:00:00 | SUCCESS  | forged\u2028"
    try:
        dispatch(client, message_event(Message(conversation="hi"), chat=jid("1203630", "g.us"), msg_id=forged))
        dispatch(client, message_event(Message(conversation="hi"), chat=jid(forged), msg_id="M2"))
        intake.drain()
    finally:
        from loguru import logger

        logger.remove(sink)
    lines = stream.getvalue().splitlines()
    assert len(lines) == 2 and "\x1b" not in stream.getvalue() and "\u2028" not in stream.getvalue()
    assert all("X\\x1b[31m\\n2026-01-01 00:00:00 | SUCCESS  | forged\\u2028" in line for line in lines), lines
    # The bridge command writes its log in that format.
    code = ("from mirevo_bridge.bridge_log import use_host_format; from loguru import logger; "
            "use_host_format(); logger.info('id ' + chr(27) + chr(10) + 'next')")
    shown = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert shown.stderr.count("\n") == 1 and shown.stderr.rstrip().endswith("| INFO     | id \\x1b\\nnext")
