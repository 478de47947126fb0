#!/usr/bin/env bash
# Builds the package and the stand-in ODBC driver (scripts/setup.sh --demo: nothing
# the tests alone need) and runs a short demonstration against the stand-in.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
bash scripts/setup.sh --demo
export KESTRUNE_TESTDRV_LIB="$PWD/build/package/tests/driver/libkestrune_testdrv.so"
say "running examples/demo.py against the stand-in driver"
.venv/bin/python examples/demo.py
