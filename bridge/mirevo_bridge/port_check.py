"""The check before a command starts its servers: are their ports free on 127.0.0.1?"""

from __future__ import annotations

import sys

from mirevo import ports

__all__ = ["ports_free"]


def ports_free(*wanted: tuple[int, str]) -> bool:
    """Whether a server could listen on 127.0.0.1 at each (port, setting) of ``wanted`` now; when one
    cannot, its one line (naming the setting that changes it) is said on stderr."""
    try:
        ports.check_all_free(list(wanted))
    except ports.PortProblem as e:
        print(e, file=sys.stderr)
        return False
    return True
