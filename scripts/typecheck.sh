#!/usr/bin/env bash
# Type-checks the host stand-in and the bridge with mypy (strict),
# then checks with mypy's stubtest that the .pyi stubs of the three compiled
# modules match what the modules hold at run time.
#
# Needs mypy and types-requests in the environment of $PYTHON (default
# .venv/bin/python).
set -euo pipefail
cd "$(dirname "$0")/.."

PY=${PYTHON:-.venv/bin/python}
if ! "$PY" -c 'import mypy.stubtest' 2>/dev/null; then
    echo "error: mypy is not installed for $PY; install mypy and types-requests into that environment" >&2
    exit 1
fi

"$PY" -m mypy --strict --python-version 3.13 host/mirevo bridge/mirevo_bridge

config=$(mktemp)
trap 'rm -f "$config"' EXIT
printf '[mypy]\n' >"$config"
MYPYPATH=host "$PY" -m mypy.stubtest --mypy-config-file "$config" \
    mirevo.core.llm.model_gateway mirevo.whatsapp.bridge_link mirevo.routes.inbound_hooks
