"""Reading, checking and writing the assistant's settings, without loading them.

``mirevo.core.config`` loads the values once, at its import, through ``load``: built-in
defaults, then the JSON settings file (see ``config_path``), then the ``MIREVO_*``
environment variables. This module is importable whatever the file holds, so that
``mirevo onboard`` can repair a broken one.

The settings file holds API keys, so ``save`` writes it readable by its owner
only, and nothing here ever prints or logs a key.
"""

from __future__ import annotations

import json
import os
import secrets
import stat
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import Any

from mirevo.core.numbers import script_digit_problem

DEFAULTS: dict[str, Any] = {
    "MASTER_NUMBER": "",
    "GROQ_API_KEYS": [],
    "GROQ_MODEL": "llama-3.3-70b-versatile",
    "WHISPER_MODEL": "whisper-large-v3-turbo",
    # Spoken answers: Groq's text-to-speech model and one of its voices.
    "TTS_MODEL": "canopylabs/orpheus-v1-english",
    "TTS_VOICE": "troy",
    "BRIDGE_PORT": 3001,
    "TAVILY_API_KEY": "",
    "HOST": "127.0.0.1",
    "PORT": 8000,
    # The WhatsApp bridge (mirevo whatsapp): who may get messages besides the owner,
    # sends per minute, the age past which a message is dropped, the session folder.
    "WHATSAPP_ALLOWED_NUMBERS": [],
    "WHATSAPP_SENDS_PER_MINUTE": 20,
    "WHATSAPP_MAX_AGE_MINUTES": 10,
    "WHATSAPP_SESSION_DIR": "",
    # Minutes the assistant's webhook takes nothing with the owner's messages waiting
    # before the bridge tells the owner on WhatsApp.
    "WHATSAPP_STUCK_NOTICE_MINUTES": 5,
}

SECRET_SETTINGS = frozenset({"GROQ_API_KEYS", "TAVILY_API_KEY"})


class ConfigError(ValueError):
    """The settings file or a MIREVO_* variable holds something unusable.

    ``path`` is the settings file at fault, None when a variable is.
    """

    def __init__(self, message: str, path: Path | None = None) -> None:
        super().__init__(message)
        self.path = path


def _text(value: object) -> str:
    if not isinstance(value, str):
        raise ValueError("must be a string")
    return value


def _name(value: object) -> str:
    if not isinstance(value, str) or not value.strip():
        raise ValueError("must be a non-empty string")
    return value.strip()


def _number(value: object) -> str:
    problem = script_digit_problem(_text(value))
    if problem is not None:
        raise ValueError("must be written with the digits 0-9 (it holds a digit of another script)")
    return str(value)


def _numbers(value: object) -> list[str]:
    for number in _key_list(value):
        _number(number)
    return _key_list(value)


def _key_list(value: object) -> list[str]:
    if not isinstance(value, list) or not all(isinstance(k, str) for k in value):
        raise ValueError("must be a list of strings")
    return [k.strip() for k in value if k.strip()]


def _count(value: object) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or value < 1:
        raise ValueError("must be a whole number of at least 1")
    return value


def _port(value: object) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or not 1 <= value <= 65535:
        raise ValueError("must be a whole number from 1 to 65535")
    return value


_CHECKS: dict[str, Callable[[object], Any]] = {
    "MASTER_NUMBER": _number,
    "GROQ_API_KEYS": _key_list,
    "GROQ_MODEL": _name,
    "WHISPER_MODEL": _name,
    "TTS_MODEL": _name,
    "TTS_VOICE": _name,
    "BRIDGE_PORT": _port,
    "TAVILY_API_KEY": _text,
    "HOST": _name,
    "PORT": _port,
    "WHATSAPP_ALLOWED_NUMBERS": _numbers,
    "WHATSAPP_SENDS_PER_MINUTE": _count,
    "WHATSAPP_MAX_AGE_MINUTES": _count,
    "WHATSAPP_SESSION_DIR": _text,
    "WHATSAPP_STUCK_NOTICE_MINUTES": _count,
}


def _from_env(name: str, raw: str) -> object:
    """Turn the text of a MIREVO_* variable into the shape the file would hold."""
    if name in ("GROQ_API_KEYS", "WHATSAPP_ALLOWED_NUMBERS"):
        return raw.split(",")
    if name in ("BRIDGE_PORT", "PORT", "WHATSAPP_SENDS_PER_MINUTE", "WHATSAPP_MAX_AGE_MINUTES",
                "WHATSAPP_STUCK_NOTICE_MINUTES"):
        return int(raw) if raw.strip().isdecimal() else raw
    return raw


def config_path(environ: Mapping[str, str] | None = None) -> Path:
    """Where the settings file lives: $MIREVO_CONFIG, else $XDG_CONFIG_HOME/mirevo/config.json,
    else ~/.config/mirevo/config.json."""
    env = os.environ if environ is None else environ
    explicit = env.get("MIREVO_CONFIG")
    if explicit:
        return Path(explicit).expanduser()
    xdg = env.get("XDG_CONFIG_HOME", "")
    base = Path(xdg) if os.path.isabs(xdg) else Path(env.get("HOME") or Path.home()) / ".config"
    return base / "mirevo" / "config.json"


def missing_named_file(environ: Mapping[str, str] | None = None) -> Path | None:
    """The file that MIREVO_CONFIG names when it does not exist; None otherwise."""
    env = os.environ if environ is None else environ
    if not env.get("MIREVO_CONFIG"):
        return None
    path = config_path(env)
    return None if path.exists() else path


def from_environment(environ: Mapping[str, str] | None = None) -> list[str]:
    """The MIREVO_* variables that override the settings file, in the settings' order."""
    env = os.environ if environ is None else environ
    return [f"MIREVO_{name}" for name in DEFAULTS if f"MIREVO_{name}" in env]


def validate(values: Mapping[str, object], origin: str, path: Path | None = None) -> dict[str, Any]:
    """Check known names and shapes; the messages never quote a value (it may be a key)."""
    checked: dict[str, Any] = {}
    for name, value in values.items():
        check = _CHECKS.get(name)
        if check is None:
            known = ", ".join(DEFAULTS)
            raise ConfigError(f"{origin}: unknown setting {name!r} (known settings: {known})", path)
        try:
            checked[name] = check(value)
        except ValueError as e:
            raise ConfigError(f"{origin}: {name} {e}", path) from None
    return checked


def read_file(path: Path | None = None) -> dict[str, Any]:
    """The validated contents of the settings file; {} when there is none."""
    path = config_path() if path is None else path
    try:
        raw = path.read_text(encoding="utf-8")
    except FileNotFoundError:
        return {}
    except (OSError, UnicodeDecodeError) as e:
        raise ConfigError(f"cannot read settings file {path}: {e}", path) from None
    try:
        data = json.loads(raw)
    except json.JSONDecodeError as e:
        # The decoder's message gives only the position, never the text around it.
        raise ConfigError(f"settings file {path} is not valid JSON ({e})", path) from None
    if not isinstance(data, dict):
        raise ConfigError(f"settings file {path} must hold a JSON object", path)
    return validate(data, f"settings file {path}", path)


def load(environ: Mapping[str, str] | None = None) -> dict[str, Any]:
    """Defaults, overridden by the settings file, overridden by MIREVO_* variables."""
    env = os.environ if environ is None else environ
    values = {**DEFAULTS, "GROQ_API_KEYS": []}  # a fresh list, never the shared default
    values.update(read_file(config_path(env)))
    for name in DEFAULTS:
        raw = env.get("MIREVO_" + name)
        if raw is not None:
            values.update(validate({name: _from_env(name, raw)}, f"environment variable MIREVO_{name}"))
    return values


def save(values: Mapping[str, object], path: Path | None = None) -> Path:
    """Write the settings file, private to its owner from the first byte on.

    The text goes to a new file created with mode 0600 next to the target, which
    then replaces the target in one step. A missing directory is created with 0700.
    """
    checked = validate(values, "settings to save")
    path = config_path() if path is None else path
    path.parent.mkdir(mode=0o700, parents=True, exist_ok=True)
    tmp = path.with_name(f".{path.name}.{secrets.token_hex(6)}.tmp")
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            os.fchmod(f.fileno(), 0o600)  # the umask may have taken away the owner's bits
            json.dump(checked, f, indent=2)
            f.write("\n")
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        tmp.unlink(missing_ok=True)
        raise
    return path


def set_aside(path: Path) -> Path:
    """Rename the settings file ``path`` to a free name beside it ending in ".broken"; the new name."""
    for n in range(1, 1000):
        aside = path.with_name(f"{path.name}.broken" + (f"-{n}" if n > 1 else ""))
        if not aside.exists() and not aside.is_symlink():  # an earlier copy is kept too
            os.replace(path, aside)
            os.chmod(aside, 0o600)  # it may hold keys, whatever mode the broken file had
            return aside
    raise OSError(f"no free name for a copy of {path}")


def warn_if_exposed(path: Path) -> None:
    try:
        mode = path.stat().st_mode
    except OSError:
        return
    if mode & (stat.S_IRWXG | stat.S_IRWXO):
        from loguru import logger

        logger.warning(f"Settings file {path} can be read by other users; run: chmod 600 {path}")
