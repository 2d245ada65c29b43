"""Reading, checking and writing the assistant's settings, without loading them.

``mirevo.core.config`` loads the values once, at its import, through ``load``: built-in
defaults, then the JSON settings file (see ``config_path``), then the ``MIREVO_*``
environment variables. This module is importable whatever the file holds, so that
``mirevo onboard`` can repair a broken one.

Every setting is one row of ``SETTINGS`` (name, type, default, check, how its variable is
read, its help line); ``DEFAULTS``, the checks, the reading of the variables and the
settings list of ``mirevo --help`` are made from the rows.

The settings file holds API keys, so ``save`` writes it readable by its owner
only, and nothing here ever prints or logs a key.
"""

from __future__ import annotations

import copy
import json
import os
import secrets
import stat
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from mirevo import paths, private_files
from mirevo.core import numbers

__all__ = ["DEFAULTS", "SECRET_SETTINGS", "SETTINGS", "VOICE_MODES", "ConfigError", "Setting", "config_path",
           "from_environment", "in_effect", "load", "missing_named_file", "read_file", "save", "set_aside", "validate", "warn_if_exposed"]


class ConfigError(ValueError):
    """The settings file or a MIREVO_* variable holds something unusable.

    ``path`` is the settings file at fault, None when a variable is.
    """

    def __init__(self, message: str, path: Path | None = None) -> None:
        super().__init__(message)
        self.path = path


VOICE_MODES = ("spoken", "always", "never")

# --- checks: the value as the file holds it, or ValueError("must ...") ----------------------------


def _text(value: object) -> str:
    if not isinstance(value, str):
        raise ValueError("must be a string")
    return value


def _name(value: object) -> str:
    if not isinstance(value, str) or not value.strip():
        raise ValueError("must be a non-empty string")
    return value.strip()


def _number(value: object) -> str:
    """A phone number, or blank for none."""
    text = _text(value)
    problem = numbers.problem(text) if text.strip() else None
    if problem is not None:
        raise ValueError(problem)
    return text


def _key_list(value: object) -> list[str]:
    if not isinstance(value, list) or not all(isinstance(k, str) for k in value):
        raise ValueError("must be a list of strings")
    return [k.strip() for k in value if k.strip()]


def _numbers(value: object) -> list[str]:
    found = _key_list(value)
    for place, number in enumerate(found, 1):
        problem = numbers.problem(number, place if len(found) > 1 else 0)
        if problem is not None:
            raise ValueError(problem)
    return found


def _count(value: object) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or value < 1:
        raise ValueError("must be a whole number of at least 1")
    return value


def _voice_mode(value: object) -> str:
    if value not in VOICE_MODES:
        raise ValueError(f"must be one of {', '.join(VOICE_MODES)}")
    return str(value)


def _flag(value: object) -> bool:
    if not isinstance(value, bool):
        raise ValueError("must be true or false")
    return value


def _port(value: object) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or not 1 <= value <= 65535:
        raise ValueError("must be a whole number from 1 to 65535")
    return value


# --- environment parsers: the text of MIREVO_NAME into the shape the file would hold --------------


def _as_is(raw: str) -> object:
    return raw


def _comma_list(raw: str) -> object:
    return raw.split(",")


def _whole_number(raw: str) -> object:
    return int(raw) if raw.strip().isdecimal() else raw  # anything else is refused by the check


def _yes_no(raw: str) -> object:
    word = raw.strip().lower()
    if word in ("1", "true", "yes", "on"):
        return True
    if word in ("0", "false", "no", "off"):
        return False
    return raw  # refused by the check


# --- the settings ---------------------------------------------------------------------------------


def _session_folder(environ: Mapping[str, str] | None) -> str:
    return str(paths.data_home(environ) / "mirevo" / "whatsapp")


@dataclass(frozen=True)
class Setting:
    """One setting: its name in the file (``MIREVO_`` + name in the environment), the type of its
    value (as ``mirevo.core.config`` declares it), its default, its check, how its variable is
    read, and its line in ``mirevo --help``.

    ``empty`` gives what a blank value stands for, from the environment, where it is used
    (`in_effect`); the file and `DEFAULTS` keep the blank, so that the place can still move.
    """

    name: str
    type: Any
    default: Any
    check: Callable[[object], Any]
    from_env: Callable[[str], object]
    help: str
    secret: bool = False  # never printed or logged
    empty: Callable[[Mapping[str, str] | None], Any] | None = None

    @property
    def variable(self) -> str:
        return f"MIREVO_{self.name}"


SETTINGS: tuple[Setting, ...] = (
    Setting("MASTER_NUMBER", str, "", _number, _as_is, "the owner's WhatsApp number, whole and international"),
    Setting("GROQ_API_KEYS", list[str], [], _key_list, _comma_list, "Groq API keys, comma-separated", secret=True),
    Setting("GROQ_MODEL", str, "llama-3.3-70b-versatile", _name, _as_is, "the chat model"),
    Setting("WHISPER_MODEL", str, "whisper-large-v3-turbo", _name, _as_is, "the speech-to-text model"),
    # Spoken answers: Groq's text-to-speech model and one of its voices.
    Setting("TTS_MODEL", str, "canopylabs/orpheus-v1-english", _name, _as_is, "the text-to-speech model"),
    Setting("TTS_VOICE", str, "troy", _name, _as_is, "the text-to-speech model's voice"),
    # When an answer goes as a voice note (see mirevo.core.reply_form): "spoken" answers a voice
    # note with one. 400 characters are about 30 s of speech (some 14 characters a second), as
    # long as a voice note that one listens to on the way, and two requests to the speech service.
    Setting("VOICE_REPLIES", str, "spoken", _voice_mode, _as_is,
            "when answers are voice notes: spoken (to a voice note), always or never"),
    Setting("VOICE_MAX_CHARS", int, 400, _count, _whole_number, "characters above which an answer goes as text"),
    Setting("VOICE_TEXT_TOO", bool, False, _flag, _yes_no, "send a spoken answer's text as well"),
    Setting("BRIDGE_PORT", int, 3001, _port, _whole_number, "the WhatsApp bridge's port on 127.0.0.1"),
    Setting("TAVILY_API_KEY", str, "", _text, _as_is, "the Tavily web-search key, for the assistant's other programs",
            secret=True),
    Setting("HOST", str, "127.0.0.1", _name, _as_is, "where the web server listens"),
    Setting("PORT", int, 8000, _port, _whole_number, "the web server's port"),
    # The WhatsApp bridge (mirevo whatsapp).
    Setting("WHATSAPP_ALLOWED_NUMBERS", list[str], [], _numbers, _comma_list,
            "more numbers the bridge delivers to, comma-separated"),
    Setting("WHATSAPP_SENDS_PER_MINUTE", int, 20, _count, _whole_number, "messages the bridge sends a minute at most"),
    Setting("WHATSAPP_MAX_AGE_MINUTES", int, 10, _count, _whole_number, "minutes after which a late message is dropped"),
    Setting("WHATSAPP_SESSION_DIR", str, "", _text, _as_is, "the WhatsApp session's folder", empty=_session_folder),
    Setting("WHATSAPP_STUCK_NOTICE_MINUTES", int, 5, _count, _whole_number,
            "minutes the assistant takes none of the owner's waiting messages before the bridge tells the owner"),
)

_BY_NAME = {setting.name: setting for setting in SETTINGS}
DEFAULTS: dict[str, Any] = {setting.name: setting.default for setting in SETTINGS}
SECRET_SETTINGS = frozenset(setting.name for setting in SETTINGS if setting.secret)


def in_effect(name: str, value: Any, environ: Mapping[str, str] | None = None) -> Any:
    """``value`` of the setting ``name``, or what it stands for when it is blank (see `Setting.empty`)."""
    empty = _BY_NAME[name].empty
    return empty(environ) if empty is not None and not value else value


def config_path(environ: Mapping[str, str] | None = None) -> Path:
    """Where the settings file lives: $MIREVO_CONFIG, else $XDG_CONFIG_HOME/mirevo/config.json,
    else ~/.config/mirevo/config.json."""
    env = os.environ if environ is None else environ
    explicit = env.get("MIREVO_CONFIG")
    if explicit:
        return Path(explicit).expanduser()
    return paths.config_home(env) / "mirevo" / "config.json"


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
    return [setting.variable for setting in SETTINGS if setting.variable in env]


def validate(values: Mapping[str, object], origin: str, path: Path | None = None) -> dict[str, Any]:
    """Check known names and shapes; the messages never quote a value (it may be a key)."""
    checked: dict[str, Any] = {}
    for name, value in values.items():
        setting = _BY_NAME.get(name)
        if setting is None:
            known = ", ".join(DEFAULTS)
            raise ConfigError(f"{origin}: unknown setting {name!r} (known settings: {known})", path)
        try:
            checked[name] = setting.check(value)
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
    """Defaults, overridden by the settings file, overridden by MIREVO_* variables.

    `ConfigError` names the file or variable that holds something unusable, never its value.
    """
    env = os.environ if environ is None else environ
    values = copy.deepcopy(DEFAULTS)  # fresh lists, never the shared defaults
    values.update(read_file(config_path(env)))
    for setting in SETTINGS:
        raw = env.get(setting.variable)
        if raw is not None:
            values.update(validate({setting.name: setting.from_env(raw)}, f"environment variable {setting.variable}"))
    return values


def save(values: Mapping[str, object], path: Path | None = None) -> Path:
    """Write the settings file, private to its owner from the first byte on.

    The text goes to a new file created with mode 0600 next to the target, which
    then replaces the target in one step. A missing directory is created with 0700.
    `ConfigError` for a value that fails its check, `OSError` when the file cannot be written.
    """
    checked = validate(values, "settings to save")
    path = config_path() if path is None else path
    private_files.make_folder(path.parent)
    tmp = path.with_name(f".{path.name}.{secrets.token_hex(6)}.tmp")
    fd = private_files.open_new(tmp, os.O_WRONLY | os.O_EXCL)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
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
