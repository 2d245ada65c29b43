"""One run of the WhatsApp bridge on the real neonize client and a recorded Go core: the phone
side, the outbox, the courier posting to the assistant's webhooks, and the bridge's HTTP API."""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path
from types import SimpleNamespace
from typing import Any

from mirevo_bridge.courier import Courier
from mirevo_bridge.http_api import BridgeServer
from mirevo_bridge.intake import Intake
from mirevo_bridge.settings import BridgeSettings
from mirevo_bridge.sqlite_outbox import SqliteOutbox
from mirevo_bridge.whatsapp_phone import WhatsAppPhone
from testkit.whatsapp_account import OWNER, OWNER_TYPED
from testkit.whatsapp_core import NativeRecorder, dispatch, jid, new_client, pb


def bridge_settings(owner: str, **config: Any) -> BridgeSettings:
    """The bridge's settings for ``owner``; other settings as given (by their setting names) or defaults."""
    return BridgeSettings.from_config(SimpleNamespace(MASTER_NUMBER=owner, **config))


@dataclass
class Bridge:
    """One run of the bridge in ``folder``: client (recorded core), phone adapter and its intake, API,
    outbox, courier."""

    core: NativeRecorder
    client: Any
    phone: WhatsAppPhone
    intake: Intake
    api: BridgeServer
    outbox: SqliteOutbox
    courier: Courier

    @classmethod
    def start(cls, folder: Path, host_url: str, api_port: int = 0, core: NativeRecorder | None = None,
              courier: dict[str, Any] | None = None, **config: Any) -> Bridge:
        """Start every part, posting to ``host_url``, with the API on 127.0.0.1:``api_port`` (0: any
        free port), the courier's keyword arguments ``courier`` (its pauses, time-outs, ...) and the
        settings ``config`` (by their setting names) for the owner; then tell it
        who it is and that it is connected, as the Go core does.

        Raises what the parts raise: OSError when the API's port is taken, the outbox's errors
        when its file cannot be opened.
        """
        core = core or NativeRecorder()
        client = new_client(folder / "session.db", core)
        outbox = SqliteOutbox(folder / "outbox.db")
        settings = bridge_settings(OWNER_TYPED, **config)
        intake = Intake(WhatsAppPhone(client, settings, waiting=outbox), outbox, settings.max_age).start()
        api = BridgeServer(intake.phone, api_port).start()
        phone = intake.phone
        options: dict[str, Any] = {"first_pause": 0.05, "longest_pause": 0.2, "stuck_after": settings.stuck_notice,
                                   **(courier or {})}
        posting = Courier(outbox, host_url, intake.answered, live=phone.live, owner=phone.rules.owner,
                          tell_owner=lambda text: intake.notices.tell(phone.rules.owner, text), **options).start()
        dispatch(client, pb.Device(JID=jid(OWNER, device=7)))
        dispatch(client, pb.Connected(status=True))
        return cls(core, client, phone, intake, api, outbox, posting)

    def stop(self) -> None:
        self.courier.stop()
        self.api.stop()
        self.intake.stop()
        self.outbox.close()
