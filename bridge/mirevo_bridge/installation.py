"""Whether this installation has every part that ``mirevo whatsapp serve`` starts: the
assistant's compiled modules and the 'whatsapp' extra (neonize with its native library).

Checked without loading any of them (the supervisor never loads the WhatsApp client), so
that a missing part ends the supervisor at once with `EXIT_NOT_INSTALLED` and one line
saying what to run, instead of a child that fails and is started again without end.
"""

from __future__ import annotations

import importlib.util

from mirevo_bridge.neonize_loader import NeonizeUnavailable, installed_library

__all__ = ["COMPILED_MODULES", "missing_part"]

# The assistant's C++ extension modules, which ``mirevo serve`` imports.
COMPILED_MODULES = ("mirevo.routes.inbound_hooks", "mirevo.core.llm.model_gateway", "mirevo.whatsapp.bridge_link")
REBUILD = "run scripts/setup.sh whatsapp (it compiles them and installs the 'whatsapp' extra)"


def missing_part() -> str | None:
    """The one line naming the first missing part and what to run; None when every part is there."""
    for name in COMPILED_MODULES:
        try:
            found = importlib.util.find_spec(name)
        except (ImportError, ValueError):
            found = None
        if found is None:
            return f"this installation lacks the compiled module {name}; {REBUILD}."
    try:
        installed_library()
    except NeonizeUnavailable as e:
        return str(e)
    return None
