#!/usr/bin/env bash
# Sets everything up (scripts/setup.sh) and runs every test: C++ (ctest) and Python (pytest).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

export KESTRUNE_TESTDRV_LIB="$PWD/build/tests/tests/driver/libkestrune_testdrv.so"

echo "== C++ tests"
ctest --test-dir build/tests --output-on-failure -j "$(nproc)"

echo "== Python tests"
.venv/bin/python -m pytest -q -p no:cacheprovider tests "$@"
