#!/usr/bin/env bash
# Sets everything up, then runs the assistant's server together with the
# local bridge simulator: type a message and the answer comes back.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
exec .venv/bin/mirevo demo "$@"
