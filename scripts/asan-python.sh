#!/usr/bin/env bash
# Runs the Python tests against a build of the module and the stand-in driver
# made with AddressSanitizer and UndefinedBehaviorSanitizer. Needs scripts/setup.sh
# to have run once (it makes .venv). Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH="$PWD/.venv/bin:$PATH"  # CMake and Ninja, when the set-up fetched them

cmake -S . -B build/asan-py -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_BUILD_TESTS=ON \
  -DKESTRUNE_BUILD_MODULE=ON -DKESTRUNE_SANITIZE=ON -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
cmake --build build/asan-py

# The interpreter itself is not instrumented, so the sanitizer runtimes are
# preloaded; Python takes LD_PRELOAD out of its own environment again, or every
# process the tests start (initdb, pg_ctl, psql) would inherit them. Leak
# reports are off: the interpreter keeps memory until exit by design. Python
# subprocesses that some tests start load the module without the preload,
# which the link-order check would refuse.
export LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
export ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export PYTHONPATH="$PWD/build/asan-py:$PWD/python"
export KESTRUNE_TESTDRV_LIB="$PWD/build/asan-py/tests/driver/libkestrune_testdrv.so"
exec .venv/bin/python -c '
import os, sys
os.environ.pop("LD_PRELOAD", None)
import pytest
sys.exit(pytest.main(["-q", "-p", "no:cacheprovider", "tests", *sys.argv[1:]]))
' "$@"
