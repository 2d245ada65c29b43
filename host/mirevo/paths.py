"""The user's base folders as the XDG base-directory rules name them: settings, data, state.

A variable that is unset, empty or not an absolute path counts as unset (the rules say
to ignore a relative one); the folder is then the usual one under the home folder ($HOME, else the password database; `RuntimeError`
when neither names one).
"""

from __future__ import annotations

import os
from collections.abc import Mapping
from pathlib import Path

__all__ = ["config_home", "data_home", "state_home"]


def _base(variable: str, usual: str, environ: Mapping[str, str] | None) -> Path:
    env = os.environ if environ is None else environ
    named = env.get(variable, "")
    if os.path.isabs(named):
        return Path(named)
    return Path(env.get("HOME") or Path.home()) / usual


def config_home(environ: Mapping[str, str] | None = None) -> Path:
    """``$XDG_CONFIG_HOME``, else ``~/.config``."""
    return _base("XDG_CONFIG_HOME", ".config", environ)


def data_home(environ: Mapping[str, str] | None = None) -> Path:
    """``$XDG_DATA_HOME``, else ``~/.local/share``."""
    return _base("XDG_DATA_HOME", ".local/share", environ)


def state_home(environ: Mapping[str, str] | None = None) -> Path:
    """``$XDG_STATE_HOME``, else ``~/.local/state``."""
    return _base("XDG_STATE_HOME", ".local/state", environ)
