"""The `mirevo` command of the environment under test, and where it keeps its settings file."""

from __future__ import annotations

import sys
from pathlib import Path

MIREVO = str(Path(sys.executable).with_name("mirevo"))


def settings_file(home: Path) -> Path:
    """The settings file of a child started with ``child_env(home)`` (XDG_CONFIG_HOME in ``home``)."""
    return home / "xdg" / "mirevo" / "config.json"
