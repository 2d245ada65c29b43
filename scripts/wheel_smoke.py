"""Smoke check of an installed wheel, run by scripts/wheel.sh --smoke in a fresh environment.

The three compiled modules must import from that environment, and `mirevo serve` (its
console script) must answer the text webhook: "received" for the owner, "unauthorized"
for anyone else. Everything stays on 127.0.0.1; no settings file is read and the Groq
client is pointed at a closed local port.
"""

from __future__ import annotations

import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

OWNER = "+15550100"
MODULES = ("mirevo.routes.inbound_hooks", "mirevo.core.llm.model_gateway", "mirevo.whatsapp.bridge_link")


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


# The server is on this machine: no proxy from the environment.
LOCAL = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def post(url: str, body: dict[str, str]) -> object:
    request = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
    with LOCAL.open(request, timeout=10) as response:
        return json.load(response)


def main() -> int:
    import importlib

    prefix = Path(sys.prefix).resolve()
    for name in MODULES:
        module = importlib.import_module(name)
        where = Path(module.__file__ or "").resolve()
        assert prefix in where.parents and where.suffix == ".so", f"{name} loaded from {where}"
        print(f"smoke: {name} imports ({where.name})")

    port = free_port()
    home = Path(tempfile.mkdtemp(prefix="mirevo-smoke-"))
    env = {k: v for k, v in os.environ.items() if not k.startswith(("MIREVO_", "GROQ_"))}
    env.update(HOME=str(home), XDG_CONFIG_HOME=str(home), MIREVO_CONFIG=str(home / "none.json"),
               MIREVO_MASTER_NUMBER=OWNER, MIREVO_BRIDGE_PORT=str(free_port()),
               GROQ_BASE_URL="http://127.0.0.1:9", NO_PROXY="127.0.0.1")
    server = subprocess.Popen([str(Path(sys.executable).with_name("mirevo")), "serve", "--port", str(port)],
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    url = f"http://127.0.0.1:{port}"
    try:
        deadline = time.monotonic() + 60
        while True:
            if server.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("smoke: mirevo serve did not come up")
            try:
                with LOCAL.open(url + "/health", timeout=2):
                    break
            except OSError:
                time.sleep(0.1)
        owner = post(url + "/whatsapp/incoming/text", {"sender": OWNER.lstrip("+"), "message": "hello"})
        stranger = post(url + "/whatsapp/incoming/text", {"sender": "4930123456", "message": "hello"})
        assert owner == {"status": "received"}, owner
        assert stranger == {"status": "unauthorized"}, stranger
        print("smoke: mirevo serve answers the text webhook (received / unauthorized)")
    finally:
        server.terminate()
        try:
            output, _ = server.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
            output, _ = server.communicate()
    if "Traceback" in output:
        print(output)
        raise SystemExit("smoke: the server logged a traceback")
    return 0


if __name__ == "__main__":
    sys.exit(main())
