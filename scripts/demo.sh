#!/usr/bin/env bash
# Sets everything up (scripts/setup.sh) and runs a short demonstration.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export KESTRUNE_TESTDRV_LIB="$PWD/build/tests/tests/driver/libkestrune_testdrv.so"
.venv/bin/python examples/demo.py
