"""Loading neonize, the WhatsApp client, only as the bridge needs it: its own version, its
native library present and never downloaded, its log lines kept quiet."""

from __future__ import annotations

import ctypes
import importlib.metadata
import importlib.util
import os
import platform
import sys
from pathlib import Path
from types import ModuleType

__all__ = ["INSTALL", "NEONIZE_VERSION", "NeonizeUnavailable", "bot_marker_is_off", "installed_library",
           "load_neonize", "neonize_or_explain"]

NEONIZE_VERSION = "0.5.2"


class NeonizeUnavailable(RuntimeError):
    """neonize is not installed as this bridge needs it; the message says what to do."""


def _native_name() -> str:
    # neonize's own naming of its bundled Go library (neonize.utils.platform.generated_name).
    machine = platform.machine().lower()
    arch = {"aarch64": "arm64", "x86_64": "amd64"}.get(machine, machine)
    return f"neonize-{platform.system().lower()}-{arch}.so"


INSTALL = "install the 'whatsapp' extra: .venv/bin/pip install '.[whatsapp]' (or scripts/setup.sh whatsapp)"


def installed_library() -> Path:
    """neonize's native library, checked without loading anything: the package is installed, of the
    bridge's version, with its library file. Raises NeonizeUnavailable saying what to install."""
    install = INSTALL
    spec = importlib.util.find_spec("neonize")
    if spec is None or not spec.submodule_search_locations:
        raise NeonizeUnavailable(f"The WhatsApp bridge needs the neonize package; {install}.")
    try:
        installed = importlib.metadata.version("neonize")
    except importlib.metadata.PackageNotFoundError:
        raise NeonizeUnavailable(f"neonize is importable but not installed as a package; {install}.") from None
    if installed != NEONIZE_VERSION:
        raise NeonizeUnavailable(f"neonize {installed} is installed, the bridge is built for {NEONIZE_VERSION}; "
                                 f"{install}.")
    library = Path(list(spec.submodule_search_locations)[0]) / _native_name()
    if not library.is_file():
        raise NeonizeUnavailable(f"neonize's native library {library} is missing (this platform may have no "
                                 f"binary wheel); {install}.")
    return library


def load_neonize() -> ModuleType:
    """Import neonize after checking that its native library is there and of its version.

    neonize downloads a native library at import when its own is missing or of another
    version; the bridge never lets it, and says what to reinstall instead.
    """
    install = INSTALL
    library = installed_library()
    if "neonize._binder" not in sys.modules:
        try:
            core = ctypes.CDLL(str(library))
            core.GetVersion.restype = ctypes.c_char_p
            found = core.GetVersion().decode()
        except (OSError, AttributeError) as e:  # not a loadable library, or not neonize's
            raise NeonizeUnavailable(f"neonize's native library {library} cannot be loaded ({e}); "
                                     f"{install}.") from None
        if found != NEONIZE_VERSION:
            raise NeonizeUnavailable(f"neonize's native library {library} is version {found}, not "
                                     f"{NEONIZE_VERSION}; {install}.")
    import logging

    import neonize.client

    # neonize sets up the root logger at import; the bridge logs through loguru and keeps
    # the Go core's own log lines to warnings and worse (connect() hands the level of
    # "neonize.utils.log" to the core).
    for name in ("whatsmeow", "Whatsmeow", "neonize", "neonize.utils.log"):
        logging.getLogger(name).setLevel(logging.WARNING)
    # Voice notes are passed on as they come: the bridge never needs ffmpeg.
    logging.getLogger("neonize.utils.ffmpeg").setLevel(logging.ERROR)
    return sys.modules["neonize.client"]


def neonize_or_explain() -> ModuleType | None:
    """neonize's client module, or None after saying on stderr what to install."""
    try:
        return load_neonize()
    except NeonizeUnavailable as e:
        print(f"mirevo whatsapp: {e}", file=sys.stderr)
        return None


def bot_marker_is_off() -> bool:
    """Whether the Go core started with its business-bot marker switched off.

    neonize's Go core adds a bot node to every one-to-one message unless NEONIZE_BOT_TAG
    is "off", and it reads the environment the process started with (a variable set
    later in Python never reaches it). /proc/self/environ is that start environment.
    """
    try:
        start = Path("/proc/self/environ").read_bytes().split(b"\0")
    except OSError:
        return os.environ.get("NEONIZE_BOT_TAG") == "off"
    return b"NEONIZE_BOT_TAG=off" in start
