"""The bridge's settings, read once from the host's configuration module.

Every default lives in its row of ``mirevo.core.settings.SETTINGS``; a configuration object
that lacks a setting (a test's, an older host's) gets that default.
"""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path
from typing import Any

from mirevo.core.settings import DEFAULTS, in_effect

__all__ = ["BridgeSettings"]


def _setting(config: Any, name: str) -> Any:
    return getattr(config, name, DEFAULTS[name])


@dataclass(frozen=True)
class BridgeSettings:
    owner: str  # the owner's number as configured
    allowed: tuple[str, ...]  # more numbers the bridge may deliver to
    sends_per_minute: int
    max_age: float  # seconds: older messages are not relayed
    stuck_notice: float  # seconds the webhook takes nothing, owner's messages waiting, before the owner is told
    session_dir: Path
    bridge_port: int  # the bridge API's port on 127.0.0.1
    server_host: str  # where the assistant's server listens
    server_port: int

    @classmethod
    def from_config(cls, config: Any) -> BridgeSettings:
        return cls(
            owner=str(_setting(config, "MASTER_NUMBER")),
            allowed=tuple(_setting(config, "WHATSAPP_ALLOWED_NUMBERS")),
            sends_per_minute=int(_setting(config, "WHATSAPP_SENDS_PER_MINUTE")),
            max_age=60.0 * int(_setting(config, "WHATSAPP_MAX_AGE_MINUTES")),
            stuck_notice=60.0 * int(_setting(config, "WHATSAPP_STUCK_NOTICE_MINUTES")),
            session_dir=Path(in_effect("WHATSAPP_SESSION_DIR", _setting(config, "WHATSAPP_SESSION_DIR"))),
            bridge_port=int(_setting(config, "BRIDGE_PORT")),
            server_host=str(_setting(config, "HOST")),
            server_port=int(_setting(config, "PORT")),
        )

    @property
    def host_url(self) -> str:
        """Where the bridge posts: always the loopback address, the only peer the webhooks accept."""
        return f"http://127.0.0.1:{self.server_port}"
