#!/usr/bin/env bash
# Sets everything up (scripts/setup.sh) and runs every check and test: formatting, the
# C++ tests (plain, ASan/UBSan, TSan), valgrind's memcheck, the type stubs, the
# documentation site's strict build, and the Python tests. Extra arguments go to pytest.
#
# Each step prints one line with about how long it takes; what its tools print goes to
# build/logs/<step>.log. A test suite's closing line (ctest's "100% tests passed, 0 tests
# failed out of N", pytest's "N passed, M skipped in S s") is printed as the suite wrote
# it. A failed step lists the failed tests, shows the end of its log and names it.
# A step is one block: `logged` for a check or a build, `tested` for a test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
bash scripts/setup.sh
tools_on_path

export KESTRUNE_TESTDRV_LIB="$PWD/build/tests/tests/driver/libkestrune_testdrv.so"

check_format() {
  git ls-files -z '*.cpp' '*.h' '*.inc' | xargs -0 clang-format --dry-run --Werror
}
logged format "formatting (clang-format, the repository's .clang-format; a few seconds)" check_format

# Each floor builds on the ones below it: the engine knows nothing of the
# features built on it, and the bulk and table work nothing of the blocking
# facade, which instantiates their method bodies with its own face.
# Below the engine, base, errors, runtime and core each include only
# themselves and the floors under them (a file's Python side, *_py.*, stands on
# the binding layer besides); the binding layer knows only base and runtime.
# The errors layer is Python-free; its Python face (the exception classes and
# the conversion to them) is src/exceptions, on errors and binding. The ADBC
# driver (src/adbc) is a face of its own that nothing else includes, and it has
# no Python in it.
check_floors() {
  local back_edges floor under=""
  back_edges=$( (grep -rnE --exclude-dir=adbc '#include "adbc/' src
                 grep -rnE '#include ("(binding|module)/|"[a-z_/]+_py\.h"|<Python\.h>)' src/adbc
                 grep -rnE '#include "(stream|proc_stream|proc|bulk|tablesync|blocking|arrow[a-z_]*)/' src/engine
                 # The asyncio bridge stands on the floors below the Python faces
                 # only, and nothing Python-free stands on it.
                 grep -rnE '#include "[a-z_]+/' src/bridge |
                   grep -vE '#include "(base|errors|runtime|core|binding|exceptions|bridge)/'
                 grep -rnE --exclude-dir=module --exclude='*_py.*' '#include "bridge/' src
                 grep -rnE '#include "bridge/' src/binding src/exceptions
                 # Arrow by direction: the shared kinds and reader core (arrow/) under
                 # all three rooms; reading offers partitions (fetch_arrow's face),
                 # partitions read ranges with the shared reader, and writing
                 # stands on the shared room alone.
                 grep -rnE '#include "arrow_(read|write|partitions)/' src/arrow
                 grep -rnE '#include "arrow_write/' src/arrow_read
                 grep -rnE '#include "arrow_(read|write)/' src/arrow_partitions
                 grep -rnE '#include "arrow_(read|partitions)/' src/arrow_write
                 grep -rnE '#include "blocking/' src/bulk src/tablesync
                 for floor in base errors runtime core; do
                   under="$under|$floor"
                   grep -rnE --exclude='*_py.*' '#include "[a-z_]+/' "src/$floor" |
                     grep -vE "#include \"(${under#|})/"
                 done
                 grep -rnE '#include "[a-z_]+/' src/binding | grep -vE '#include "(base|runtime|binding)/'
                 grep -rnE '#include ("(binding|module|exceptions)/|"[a-z_/]+_py\.h"|<Python\.h>)' src/errors) || true)
  if [ -n "$back_edges" ]; then
    printf '%s\n' "$back_edges"
    echo "these includes reach up to a floor built on the including one"
    return 1
  fi
}
logged floors "no floor includes a floor built on it (a moment)" check_floors

logged unicode-tables "generated Unicode tables are current (a few seconds)" \
  .venv/bin/python scripts/gen_unicode_tables.py --check

tested ctest "C++ tests (a few seconds)" \
  ctest --test-dir build/tests --output-on-failure -j "$(nproc)"

if [ "${KESTRUNE_SKIP_SANITIZERS:-0}" != 1 ]; then
  # The same C++ tests once more under AddressSanitizer and UndefinedBehaviorSanitizer.
  logged asan-configure "configuring the C++ tests under ASan/UBSan (a few seconds)" \
    cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_BUILD_TESTS=ON \
    -DKESTRUNE_BUILD_MODULE=OFF -DKESTRUNE_SANITIZE=ON -DKESTRUNE_WERROR=ON \
    -DPython_EXECUTABLE="$PWD/.venv/bin/python"
  logged asan-build "building the C++ tests under ASan/UBSan in build/asan (3-6 minutes the first time, seconds after)" \
    cmake --build build/asan
  # LeakSanitizer's scan of thread-local storage at exit crashes its tracer in
  # some builds of the driver-backed tests (it depends on where things land in
  # memory); leaks are still looked for everywhere else.
  LSAN_OPTIONS=use_tls=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    tested ctest-asan "C++ tests under ASan/UBSan (under a minute)" \
    ctest --test-dir build/asan --output-on-failure -j "$(nproc)"

  # The runtime, pool and stream tests once more under ThreadSanitizer: they
  # are the ones that hand work, connections and statements between threads.
  # The stream tests read through the stand-in driver; so do the Arrow reader's,
  # whose next rowset is fetched on a thread of its own, the Arrow C
  # stream's, whose consumer reads from a thread of its own, the
  # partitioned reads', whose workers share the ranges and their results, and
  # the ADBC driver's, whose cancel comes from another thread than the read.
  logged tsan-configure "configuring the C++ tests under ThreadSanitizer (a few seconds)" \
    cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_BUILD_TESTS=ON \
    -DKESTRUNE_BUILD_MODULE=OFF -DKESTRUNE_TSAN=ON -DKESTRUNE_WERROR=ON
  logged tsan-build "building the C++ tests under ThreadSanitizer in build/tsan (3-8 minutes the first time, seconds after)" \
    cmake --build build/tsan --target kestrune_cpp_tests kestrune_testdrv
  TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp:halt_on_error=1:second_deadlock_stack=1" \
    tested ctest-tsan "runtime, pool and stream C++ tests under ThreadSanitizer (a few seconds)" \
    ctest --test-dir build/tsan --output-on-failure -j "$(nproc)" \
    -R '^(Runtime[A-Za-z]*|PoolTest|HeldCheckoutTest|BatchStreamTest|ProcStreamTest|ArrowReaderTest|ArrowCStreamTest|PartitionedReadTest|AdbcDriverTest|CallLimitTest|DbapiSessionTest)\.'
fi

# The blocking and asynchronous paths of the installed module, with the stand-in
# driver, under valgrind's memcheck: any error fails the step (its log shows
# where). Python's own allocator hands out memory that memcheck cannot follow, so
# the interpreter uses malloc. Leaks are not looked for: the interpreter keeps
# memory until exit by design.
memcheck_paths() {
  PYTHONMALLOC=malloc valgrind --tool=memcheck --error-exitcode=99 --num-callers=40 \
    --leak-check=no .venv/bin/python tests/memcheck_paths.py
}
logged memcheck "blocking and asynchronous paths under valgrind's memcheck (about 30 seconds)" memcheck_paths

# Every parser of outside text under libFuzzer with ASan/UBSan, a few seconds
# per harness from its corpus; a crash or a broken contract fails the run.
bash scripts/fuzz.sh

# The stubs in python/ against the module installed in .venv: every name,
# signature and attribute must match, so they cannot drift from it.
MYPYPATH=python MYPY_CACHE_DIR=build/mypy-cache \
  logged stubtest "type stubs match the built module (mypy stubtest; a few seconds)" \
  .venv/bin/python -m mypy.stubtest kestrune _kestrune

# The documentation site, built strictly: a broken link or anchor, a page out of the
# navigation, a reference to a name the module does not have, or an asset fetched from
# another host fails the step (build/logs/docs.log says what).
logged docs-site "the documentation site, built strictly (scripts/docs.sh build; about 10 seconds)" \
  bash scripts/docs.sh build

# In worker processes (pytest-xdist), each with its own instance of the stand-in driver and
# its own PostgreSQL cluster. At most four: the timing of the cancellation tests stays
# sound on a machine that is busy with them.
workers=$(nproc)
((workers > 4)) && workers=4
tested pytest "Python tests in $workers processes (about 4-8 minutes)" \
  .venv/bin/python -m pytest -q -p no:cacheprovider -n "$workers" tests "$@"

# SQLAlchemy's dialect compliance suite on the stand-in, as third-party dialects run it: its
# own pytest session rooted in tests/sqlalchemy (its setup.cfg, SQLAlchemy's plugin and the
# dialect's requirements), once for each dialect.
sqlalchemy_suite() (
  cd tests/sqlalchemy && ../../.venv/bin/python -m pytest -q -p no:cacheprovider "$@"
)
tested sqlalchemy-suite "SQLAlchemy's dialect suite, blocking dialect (about 1 minute)" sqlalchemy_suite
tested sqlalchemy-suite-async "SQLAlchemy's dialect suite, asyncio dialect (about 1 minute)" sqlalchemy_suite --db async
