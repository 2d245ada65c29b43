"""Settings of the assistant, as module attributes.

The values are read once, when this module is first imported, from three layers:
built-in defaults, then the JSON settings file (see ``config_path``), then the
``MIREVO_*`` environment variables. A fresh machine needs neither file nor
variables: it serves on 127.0.0.1:8000 with no owner number and no API keys.
A broken file or variable makes the import fail with ``ConfigError``.

Every setting, with its default and check, is a row of ``mirevo.core.settings.SETTINGS``,
which also reads and writes settings without loading them. The attributes below are
set from those rows; their names and types are written here once more only for the type
checker, which reads no rows (a test holds them to the rows).
"""

from __future__ import annotations

from mirevo.core.settings import DEFAULTS as DEFAULTS
from mirevo.core.settings import SECRET_SETTINGS as SECRET_SETTINGS
from mirevo.core.settings import ConfigError as ConfigError
from mirevo.core.settings import config_path as config_path
from mirevo.core.settings import load as load
from mirevo.core.settings import read_file as read_file
from mirevo.core.settings import save as save
from mirevo.core.settings import validate as validate
from mirevo.core.settings import warn_if_exposed as _warn_if_exposed

MASTER_NUMBER: str
GROQ_API_KEYS: list[str]
GROQ_MODEL: str
WHISPER_MODEL: str
TTS_MODEL: str
TTS_VOICE: str
VOICE_REPLIES: str
VOICE_MAX_CHARS: int
VOICE_TEXT_TOO: bool
BRIDGE_PORT: int
TAVILY_API_KEY: str
HOST: str
PORT: int
WHATSAPP_ALLOWED_NUMBERS: list[str]
WHATSAPP_SENDS_PER_MINUTE: int
WHATSAPP_MAX_AGE_MINUTES: int
WHATSAPP_SESSION_DIR: str
WHATSAPP_STUCK_NOTICE_MINUTES: int

globals().update(load())
_warn_if_exposed(config_path())
