"""A WhatsApp bridge in a process of its own, for the tests that move its system clock (run under
libfaketime by them).

    python -m testkit.clock_bridge FOLDER HOST_URL SENDS_PER_MINUTE

It runs the real phone side, outbox, courier and bridge API on the real neonize client, whose
native handle is the tests' `NativeRecorder`, prints "ready PORT PID" (the API's port, its own
process ID; the events are handed over on the main thread, whose thread ID that is), then reads
commands on stdin, one a line, and answers each with "done":

- ``message ID [SENT]``: the client gets a text event with this ID (its text is "text ID"),
  stamped SENT (seconds since the epoch, as WhatsApp's server stamps it; default: now by this
  process's clock); "done" once the worker handled it;
- ``burst N``: N such events one right after the other (IDs burst0, burst1, ...);
- ``stop``: everything is stopped and closed, and the process ends.

The log goes to stderr.
"""

from __future__ import annotations

import os
import sys
from pathlib import Path

from mirevo_bridge.bridge_log import use_host_format
from testkit.bridge_run import Bridge
from testkit.whatsapp_core import Message, dispatch, message_event


def main(folder: Path, host_url: str, sends_per_minute: int) -> None:
    use_host_format()
    bridge = Bridge.start(folder, host_url, WHATSAPP_SENDS_PER_MINUTE=sends_per_minute)
    print(f"ready {bridge.api.port} {os.getpid()}", flush=True)
    for line in sys.stdin:
        command, _, argument = line.strip().partition(" ")
        if command == "message":
            msg_id, _, sent = argument.partition(" ")
            event = message_event(Message(conversation=f"text {msg_id}"), msg_id=msg_id)
            if sent:
                event.Info.Timestamp = int(float(sent))
            dispatch(bridge.client, event)
            bridge.intake.drain()
        elif command == "burst":
            for n in range(int(argument)):
                dispatch(bridge.client, message_event(Message(conversation=f"text burst{n}"), msg_id=f"burst{n}"))
            bridge.intake.drain()
        elif command == "stop":
            break
        print("done", flush=True)
    bridge.stop()
    print("done", flush=True)


if __name__ == "__main__":
    main(Path(sys.argv[1]), sys.argv[2], int(sys.argv[3]))
