"""A daemon thread inside a compiled function or route when the interpreter shuts down.

Python 3.13 ends such a thread with pthread_exit as soon as it asks for the GIL back; that
unwinds the C++ stack of the module the thread is in, with no thread state. Nothing on the
way may catch that unwinding for good or call the C API: the process must end as a plain
Python one does, with status 0 and nothing on stderr.

Each case runs in a child interpreter (under scripts/sanitize.sh, the sanitized one, whose
pthread_exit tells ASan first that the thread's frames are left: scripts/asan_pthread_exit.c). The
thread blocks on a real socket inside the module: the main thread accepts its connection, ends,
and while the interpreter is being finalized (the __del__ of an object that only a module in sys.modules holds) closes that
connection, so that the thread wakes up in the middle of the shutdown.
"""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest

# The child: `block()` waits on the listener's connection; CASE starts the daemon thread.
PROLOGUE = """
import os, socket, sys, threading, time, types
from loguru import logger

logger.remove()

listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
PORT = listener.getsockname()[1]

def block(*args, **kwargs):
    with socket.create_connection(("127.0.0.1", PORT)) as s:
        s.recv(1)  # the GIL is released here
    raise OSError("the listener went away")

class WakeAtShutdown:
    # The module globals may be None by the time __del__ runs: it keeps what it needs.
    def __init__(self, conn):
        self.conn, self.sleep, self.write = conn, time.sleep, os.write
    def __del__(self):
        self.conn.close()
        self.sleep(1.0)  # the thread wakes up meanwhile, and is ended
        self.write(1, b"finalized\\n")
"""

EPILOGUE = """
thread = threading.Thread(target=run, daemon=True)
thread.start()
conn, _ = listener.accept()
print("blocked", flush=True)
# Freed when the shutdown empties sys.modules: nothing else refers to this module (the thread's
# frames keep __main__'s globals alive, so a global of __main__ might never be freed).
holder = types.ModuleType("wake_at_shutdown")
holder.wake = WakeAtShutdown(conn)
sys.modules[holder.__name__] = holder
del holder
"""

CASES = {
    # A plain function: the real requests.post waits for the bridge's answer.
    "send_message": """
from mirevo.core import config
from mirevo.whatsapp import bridge_link
config.BRIDGE_PORT = PORT
def run():
    bridge_link.send_message("+1 555 0100", "hello")
""",
    # The same, in its handler of the failed request: logging the error waits.
    "send_message's error": """
import types
from mirevo.whatsapp import bridge_link
def refused(*args, **kwargs):
    raise ConnectionError("connection refused")
bridge_link.requests = types.SimpleNamespace(post=refused)
bridge_link.logger = types.SimpleNamespace(error=block)  # loguru's lock would hold up its own atexit
def run():
    bridge_link.send_message("+1 555 0100", "hello")
""",
    # A route's coroutine under asyncio, suspended in the hand-off after its await.
    "text webhook": """
import asyncio, json
from fastapi import BackgroundTasks
from starlette.requests import Request
from mirevo.routes import inbound_hooks
inbound_hooks.MASTER_NUMBER = "15550100"
class Tasks(BackgroundTasks):
    add_task = staticmethod(block)
async def receive():
    return {"type": "http.request", "body": json.dumps({"sender": "15550100", "message": "hi"}).encode()}
scope = {"type": "http", "method": "POST", "path": "/", "headers": [(b"host", b"127.0.0.1:8000")],
         "client": ("127.0.0.1", 1234), "server": ("127.0.0.1", 8000)}
def run():
    asyncio.run(inbound_hooks.handle_incoming_text_message(Request(scope, receive), Tasks()))
""",
    # The voice route's `with` block around the temporary file, inside its clean-up's try.
    "voice webhook": """
import tempfile, types
from fastapi import BackgroundTasks
from starlette.requests import Request
from mirevo.routes import inbound_hooks
inbound_hooks.MASTER_NUMBER = "15550100"
class Recording:
    def __init__(self, **kwargs):
        self.file = tempfile.NamedTemporaryFile(**kwargs)
        self.name = self.file.name
    def __enter__(self):
        return self
    def __exit__(self, *exc):
        self.file.close()
    write = staticmethod(block)
inbound_hooks.tempfile = types.SimpleNamespace(NamedTemporaryFile=Recording)
async def receive():
    return {"type": "http.request", "body": b"OggS"}
scope = {"type": "http", "method": "POST", "path": "/", "client": ("127.0.0.1", 1234),
         "headers": [(b"host", b"127.0.0.1:8000"), (b"x-sender", b"15550100")], "server": ("127.0.0.1", 8000)}
def run():
    coroutine = inbound_hooks.handle_incoming_audio_message(Request(scope, receive), BackgroundTasks())
    coroutine.send(None)
""",
    # A module's load: one of its imports waits.
    "module load": """
import importlib.abc, importlib.util
class SlowFinder(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    def find_spec(self, name, path, target=None):
        return importlib.util.spec_from_loader(name, self) if name == "requests" else None
    def create_module(self, spec):
        return None
    def exec_module(self, module):
        block()
sys.modules.pop("requests", None)
sys.meta_path.insert(0, SlowFinder())
def run():
    import mirevo.whatsapp.bridge_link
""",
}


@pytest.mark.parametrize("case", list(CASES))
def test_a_daemon_thread_inside_the_module_ends_quietly_at_shutdown(case: str) -> None:
    code = PROLOGUE + textwrap.dedent(CASES[case]) + EPILOGUE
    env = {**os.environ, "NO_PROXY": "127.0.0.1", "PYTHONFAULTHANDLER": ""}
    run = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert (run.returncode, run.stdout, run.stderr) == (0, "blocked\nfinalized\n", ""), case
