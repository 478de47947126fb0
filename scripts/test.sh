#!/usr/bin/env bash
# Sets everything up (scripts/setup.sh) and runs every test: C++ (ctest) and Python (pytest).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

export KESTRUNE_TESTDRV_LIB="$PWD/build/tests/tests/driver/libkestrune_testdrv.so"

echo "== C++ tests"
ctest --test-dir build/tests --output-on-failure -j "$(nproc)"

# The same C++ tests once more under AddressSanitizer and UndefinedBehaviorSanitizer.
if [ "${KESTRUNE_SKIP_SANITIZERS:-0}" != 1 ]; then
  echo "== C++ tests under ASan/UBSan"
  cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_BUILD_TESTS=ON \
    -DKESTRUNE_BUILD_MODULE=OFF -DKESTRUNE_SANITIZE=ON -DKESTRUNE_WERROR=ON \
    -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
  cmake --build build/asan
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest --test-dir build/asan --output-on-failure -j "$(nproc)"
fi

echo "== Python tests"
.venv/bin/python -m pytest -q -p no:cacheprovider tests "$@"
