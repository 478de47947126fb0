#!/usr/bin/env bash
# Sets everything up (scripts/setup.sh) and runs every test: C++ (ctest) and Python (pytest).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
bash scripts/setup.sh
tools_on_path

export KESTRUNE_TESTDRV_LIB="$PWD/build/tests/tests/driver/libkestrune_testdrv.so"

echo "== formatting (clang-format, the repository's .clang-format)"
git ls-files -z '*.cpp' '*.h' '*.inc' | xargs -0 clang-format --dry-run --Werror

# Each floor builds on the ones below it: the engine knows nothing of the
# features built on it, and the bulk and table work nothing of the blocking
# facade, which instantiates their method bodies with its own face.
echo "== no floor includes a floor built on it"
back_edges=$( (grep -rnE '#include "(stream|proc_stream|proc|bulk|tablesync|blocking)/' src/engine
               grep -rnE '#include "blocking/' src/bulk src/tablesync) || true)
if [ -n "$back_edges" ]; then
  printf '%s\n' "$back_edges" >&2
  echo "these includes reach up to a floor built on the including one" >&2
  exit 1
fi

echo "== generated Unicode tables are current"
.venv/bin/python scripts/gen_unicode_tables.py --check

echo "== C++ tests"
ctest --test-dir build/tests --output-on-failure -j "$(nproc)"

# The same C++ tests once more under AddressSanitizer and UndefinedBehaviorSanitizer.
if [ "${KESTRUNE_SKIP_SANITIZERS:-0}" != 1 ]; then
  logged asan-configure "configuring the C++ tests under ASan/UBSan" \
    cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_BUILD_TESTS=ON \
    -DKESTRUNE_BUILD_MODULE=OFF -DKESTRUNE_SANITIZE=ON -DKESTRUNE_WERROR=ON \
    -DPython_EXECUTABLE="$PWD/.venv/bin/python"
  logged asan-build "building the C++ tests under ASan/UBSan in build/asan (about 3-5 minutes the first time)" \
    cmake --build build/asan
  echo "== C++ tests under ASan/UBSan"
  # LeakSanitizer's scan of thread-local storage at exit crashes its tracer in
  # some builds of the driver-backed tests (it depends on where things land in
  # memory); leaks are still looked for everywhere else.
  LSAN_OPTIONS=use_tls=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build/asan --output-on-failure -j "$(nproc)"

  # The runtime, pool and stream tests once more under ThreadSanitizer: they
  # are the ones that hand work, connections and statements between threads.
  # The stream tests read through the stand-in driver.
  logged tsan-configure "configuring the C++ tests under ThreadSanitizer" \
    cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_BUILD_TESTS=ON \
    -DKESTRUNE_BUILD_MODULE=OFF -DKESTRUNE_TSAN=ON -DKESTRUNE_WERROR=ON
  logged tsan-build "building the C++ tests under ThreadSanitizer in build/tsan (about 2-4 minutes the first time)" \
    cmake --build build/tsan --target kestrune_cpp_tests kestrune_testdrv
  echo "== runtime, pool and stream C++ tests under ThreadSanitizer"
  TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp:halt_on_error=1:second_deadlock_stack=1" \
    ctest --test-dir build/tsan --output-on-failure -j "$(nproc)" \
    -R '^(Runtime[A-Za-z]*|PoolTest|HeldCheckoutTest|BatchStreamTest|ProcStreamTest)\.'
fi

# Every parser of outside text under libFuzzer with ASan/UBSan, a few seconds
# per harness from its corpus; a crash or a broken contract fails the run.
bash scripts/fuzz.sh

# The stubs in python/ against the module installed in .venv: every name,
# signature and attribute must match, so they cannot drift from it.
echo "== type stubs match the built module (mypy stubtest)"
MYPYPATH=python MYPY_CACHE_DIR=build/mypy-cache .venv/bin/python -m mypy.stubtest kestrune _kestrune

echo "== Python tests (about 2-4 minutes)"
.venv/bin/python -m pytest -q -p no:cacheprovider tests "$@"
