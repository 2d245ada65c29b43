"""Settings of the assistant, as module attributes.

The values are read once, when this module is first imported, from three layers:
built-in defaults, then the JSON settings file (see ``config_path``), then the
``MIREVO_*`` environment variables. A fresh machine needs neither file nor
variables: it serves on 127.0.0.1:8000 with no owner number and no API keys.
A broken file or variable makes the import fail with ``ConfigError``.

Reading and writing settings without loading them: ``mirevo.core.settings``.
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

_values = load()
_warn_if_exposed(config_path())

MASTER_NUMBER: str = _values["MASTER_NUMBER"]
GROQ_API_KEYS: list[str] = _values["GROQ_API_KEYS"]
GROQ_MODEL: str = _values["GROQ_MODEL"]
WHISPER_MODEL: str = _values["WHISPER_MODEL"]
TTS_MODEL: str = _values["TTS_MODEL"]
TTS_VOICE: str = _values["TTS_VOICE"]
BRIDGE_PORT: int = _values["BRIDGE_PORT"]
TAVILY_API_KEY: str = _values["TAVILY_API_KEY"]
HOST: str = _values["HOST"]
PORT: int = _values["PORT"]
WHATSAPP_ALLOWED_NUMBERS: list[str] = _values["WHATSAPP_ALLOWED_NUMBERS"]
WHATSAPP_SENDS_PER_MINUTE: int = _values["WHATSAPP_SENDS_PER_MINUTE"]
WHATSAPP_MAX_AGE_MINUTES: int = _values["WHATSAPP_MAX_AGE_MINUTES"]
WHATSAPP_SESSION_DIR: str = _values["WHATSAPP_SESSION_DIR"]
WHATSAPP_STUCK_NOTICE_MINUTES: int = _values["WHATSAPP_STUCK_NOTICE_MINUTES"]

del _values
