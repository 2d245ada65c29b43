"""A WhatsApp bridge in a process of its own, for the tests that move its system clock (run under
libfaketime by them).

    python clock_bridge.py FOLDER HOST_URL SENDS_PER_MINUTE

It runs the real phone side, outbox, courier and bridge API on the real neonize client, whose
native handle is the tests' `NativeRecorder`, prints "ready PORT PID" (the API's port, its own
process ID; the events are handed over on the main thread, whose thread ID that is), then reads
commands on stdin, one a line, and answers each with "done":

- ``message ID``: the client gets a text event with this ID, sent now by this process's clock
  (its text is "text ID"); "done" once the worker handled it;
- ``burst N``: N such events one right after the other (IDs burst0, burst1, ...);
- ``stop``: everything is stopped and closed, and the process ends.

The log goes to stderr.
"""

from __future__ import annotations

import os
import sys
from pathlib import Path
from types import SimpleNamespace

sys.path.insert(0, str(Path(__file__).parent))

from test_bridge_whatsapp import OWNER, NativeRecorder, dispatch, jid, message_event, nc, pb  # noqa: E402

from mirevo_bridge.bridge_log import use_host_format  # noqa: E402
from mirevo_bridge.courier import Courier  # noqa: E402
from mirevo_bridge.http_api import BridgeServer  # noqa: E402
from mirevo_bridge.settings import BridgeSettings  # noqa: E402
from mirevo_bridge.sqlite_outbox import SqliteOutbox  # noqa: E402
from mirevo_bridge.whatsapp_phone import WhatsAppPhone  # noqa: E402
from neonize.proto.waE2E.WAWebProtobufsE2E_pb2 import Message  # noqa: E402


def main(folder: Path, host_url: str, sends_per_minute: int) -> None:
    use_host_format()
    client = nc.NewClient(str(folder / "session.db"))
    client._NewClient__client = NativeRecorder()
    outbox = SqliteOutbox(folder / "outbox.db")
    settings = BridgeSettings.from_config(SimpleNamespace(MASTER_NUMBER=OWNER,
                                                          WHATSAPP_SENDS_PER_MINUTE=sends_per_minute))
    phone = WhatsAppPhone(client, outbox, settings).start()
    api = BridgeServer(phone, 0).start()
    courier = Courier(outbox, host_url, phone.answered, first_pause=0.05, longest_pause=0.2).start()
    dispatch(client, pb.Device(JID=jid(OWNER, device=7)))
    dispatch(client, pb.Connected(status=True))
    print(f"ready {api.port} {os.getpid()}", flush=True)
    for line in sys.stdin:
        command, _, argument = line.strip().partition(" ")
        if command == "message":
            dispatch(client, message_event(Message(conversation=f"text {argument}"), msg_id=argument))
            phone.drain()
        elif command == "burst":
            for n in range(int(argument)):
                dispatch(client, message_event(Message(conversation=f"text burst{n}"), msg_id=f"burst{n}"))
            phone.drain()
        elif command == "stop":
            break
        print("done", flush=True)
    courier.stop()
    api.stop()
    phone.stop()
    outbox.close()
    print("done", flush=True)


if __name__ == "__main__":
    main(Path(sys.argv[1]), sys.argv[2], int(sys.argv[3]))
