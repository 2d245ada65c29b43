"""Loading the three modules, and what a failed import leaves behind.

Each case runs in a fresh interpreter. The real packages are imported, then the
host's settings and interpreter modules are replaced in sys.modules by plain
stand-in modules (and a case may break one more import) before the module under
test is imported. Where a Python import statement would fail the same way, the
case compares the error with the one that statement raises in that interpreter.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path
from typing import Any

import pytest

HOOKS = "mirevo.routes.inbound_hooks"
GATEWAY = "mirevo.core.llm.model_gateway"
BRIDGE = "mirevo.whatsapp.bridge_link"

PRELUDE = """
import importlib, importlib.abc, importlib.machinery, json, sys, types
import mirevo, mirevo.core, mirevo.core.llm, mirevo.routes, mirevo.whatsapp

def standin(name, **attributes):
    module = types.ModuleType(name)
    vars(module).update(attributes)
    return module

def conversation(sender, text):
    pass

config = standin("mirevo.core.config", MASTER_NUMBER="+1 555-0100", GROQ_API_KEYS=["k1"], GROQ_MODEL="chat-model",
                 WHISPER_MODEL="whisper-model", BRIDGE_PORT=3001, TAVILY_API_KEY="")
interpreter = standin("mirevo.core.interpreter", handle_conversation=conversation)
sys.modules["mirevo.core.config"] = config
sys.modules["mirevo.core.interpreter"] = interpreter

class BrokenLoader(importlib.abc.Loader):
    def create_module(self, spec):
        return None
    def exec_module(self, module):
        raise RuntimeError(module.__name__ + " is broken")

class Breaks(importlib.abc.MetaPathFinder):
    def __init__(self, name):
        self.name = name
    def find_spec(self, name, path, target=None):
        if name == self.name:
            return importlib.machinery.ModuleSpec(name, BrokenLoader())

def failure(action):
    try:
        action()
    except BaseException as e:
        return [type(e).__name__, str(e), getattr(e, "name", None), getattr(e, "path", None)]
    return None

def statement(text):
    return lambda: exec(text, {})

lines = []  # what loading writes through loguru
from loguru import logger
logger.remove()
logger.add(lambda m: lines.append(m.record["message"]), level=0)
"""

REPORT = """
got = failure(lambda: importlib.import_module(TARGET))
print(json.dumps({
    "got": got,
    "expected": failure(statement(EQUIVALENT)) if EQUIVALENT else None,
    "loaded": TARGET in sys.modules,
    "bound": hasattr(sys.modules[TARGET.rpartition(".")[0]], TARGET.rpartition(".")[2]),
    "logged": lines,
}))
"""


def run_case(tmp_path: Path, setup: str, target: str, equivalent: str | None, after: str = "") -> list[Any]:
    """The JSON reports that the case printed: the import attempt's first, then those of `after`."""
    script = "\n".join([
        PRELUDE, textwrap.dedent(setup), f"TARGET = {target!r}", f"EQUIVALENT = {equivalent!r}", REPORT,
        textwrap.dedent(after),
    ])
    env = {k: v for k, v in os.environ.items() if not k.startswith(("MIREVO_", "GROQ_"))}
    env.update(HOME=str(tmp_path), XDG_CONFIG_HOME=str(tmp_path / "xdg"))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=60)
    assert done.returncode == 0, done.stderr
    return [json.loads(line) for line in done.stdout.splitlines()]


FAILURES = [
    pytest.param("del config.MASTER_NUMBER", HOOKS, "from mirevo.core.config import MASTER_NUMBER",
                 id="settings-without-owner"),
    pytest.param("del interpreter.handle_conversation", HOOKS,
                 "from mirevo.core.interpreter import handle_conversation", id="interpreter-without-handler"),
    pytest.param(f"sys.modules[{BRIDGE!r}] = None", HOOKS, "from mirevo.whatsapp import bridge_link",
                 id="bridge-link-unavailable"),
    pytest.param(f"sys.meta_path.insert(0, Breaks({BRIDGE!r}))", HOOKS, "from mirevo.whatsapp import bridge_link",
                 id="bridge-link-raises"),
    pytest.param(f"sys.meta_path.insert(0, Breaks({GATEWAY!r}))", HOOKS,
                 "from mirevo.core.llm.model_gateway import transcribe_audio", id="gateway-raises"),
    pytest.param("del config.GROQ_MODEL", GATEWAY,
                 "from mirevo.core.config import GROQ_API_KEYS as API_KEYS, GROQ_MODEL as MODEL, WHISPER_MODEL",
                 id="gateway-settings-without-model"),
    pytest.param("del config.GROQ_API_KEYS; del config.WHISPER_MODEL", GATEWAY,
                 "from mirevo.core.config import GROQ_API_KEYS as API_KEYS, GROQ_MODEL as MODEL, WHISPER_MODEL",
                 id="gateway-settings-without-keys-and-whisper"),
    pytest.param("sys.modules['groq'] = None", GATEWAY, "from groq import Groq", id="gateway-without-groq"),
    pytest.param("sys.modules['requests'] = None", BRIDGE, "import requests", id="bridge-without-requests"),
    pytest.param("sys.modules['mirevo.core.config'] = None", BRIDGE, "import mirevo.core.config",
                 id="bridge-without-settings"),
]


@pytest.mark.parametrize("setup, target, equivalent", FAILURES)
def test_failed_import_leaves_nothing_loaded(tmp_path: Path, setup: str, target: str, equivalent: str) -> None:
    [result] = run_case(tmp_path, setup, target, equivalent)
    assert result["got"] is not None, f"{target} loaded"
    assert result["got"] == result["expected"]
    assert not result["loaded"] and not result["bound"]
    assert result["logged"] == []


def test_failed_load_can_be_retried_and_takes_the_owner_number_once(tmp_path: Path) -> None:
    retry = f"""
    config.MASTER_NUMBER = owner = "+44 20 7946 0000"
    hooks = importlib.import_module({HOOKS!r})
    config.MASTER_NUMBER = "+1 000"
    print(json.dumps({{
        "owner": hooks.MASTER_NUMBER is owner,
        "cfg": hooks.cfg is config,
        "handler": hooks.handle_conversation is conversation,
        "routes": [route.path for route in hooks.router.routes],
        "bound": mirevo.routes.inbound_hooks is hooks,
        "gateway_keys": sys.modules[{GATEWAY!r}].API_KEYS is config.GROQ_API_KEYS,
        "bridge": hooks.bridge_link is sys.modules[{BRIDGE!r}],
        "logged": lines,
    }}))
    """
    first, second = run_case(tmp_path, "del config.MASTER_NUMBER", HOOKS, None, after=retry)
    assert first["got"][0] == "ImportError" and not first["loaded"]
    assert second == {
        "owner": True, "cfg": True, "handler": True,
        "routes": ["/internal/config", "/whatsapp/incoming/text", "/whatsapp/incoming/audio"],
        "bound": True, "gateway_keys": True, "bridge": True, "logged": [],
    }
