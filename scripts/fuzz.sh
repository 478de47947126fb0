#!/usr/bin/env bash
# Builds the fuzz harnesses of fuzz/ with clang (libFuzzer, ASan, UBSan) in
# build/fuzz and runs them.
#
#   bash scripts/fuzz.sh                  every harness for a few seconds from its
#                                         corpus (KESTRUNE_FUZZ_SECONDS, default 5)
#   bash scripts/fuzz.sh NAME [ARG...]    one harness (fuzz_NAME) with libFuzzer's
#                                         arguments, e.g. -max_total_time=600
#
# Inputs that add coverage go to build/fuzz/found/NAME, never into fuzz/corpus.
# A crash or a broken contract fails the run; its input is written to
# build/fuzz/crashes and shown with the end of the log.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
tools_on_path

HARNESSES=(catalog_pattern credentials datetime_text decimal_text dotenv mask_passwords multirow_insert
           number_text partition sql_names unicode)
SECONDS_EACH=${KESTRUNE_FUZZ_SECONDS:-5}
BUILD=build/fuzz

if [ $# -gt 0 ]; then
  only=$1
  shift
  [ -f "fuzz/fuzz_$only.cpp" ] || die "no harness '$only' (there are: ${HARNESSES[*]})"
  HARNESSES=("$only")
fi

command -v clang++ >/dev/null || die "clang++ is missing: bash scripts/setup.sh installs it (clang, libclang-rt-dev)"

if [ ! -f "$BUILD/build.ninja" ]; then
  logged fuzz-configure "configuring the fuzz harnesses (clang, libFuzzer, ASan/UBSan)" \
    env CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKESTRUNE_BUILD_FUZZ=ON -DKESTRUNE_WERROR=ON
fi
logged fuzz-build "building the fuzz harnesses in $BUILD (about a minute the first time)" \
  cmake --build "$BUILD" --target "${HARNESSES[@]/#/fuzz_}"

# run_harness NAME ARG...: runs one harness from its corpus; when it stops on a
# crash or a broken contract, ends with what went wrong and the input that did it
# (so that the tail of the log shows both).
run_harness() {
  local name=$1 found="$BUILD/found/$1" crashes="$BUILD/crashes"
  shift
  mkdir -p "$found" "$crashes"
  local before rc=0
  before=$(ls "$crashes")
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$BUILD/fuzz/fuzz_$name" -artifact_prefix="$crashes/$name-" -print_final_stats=1 "$@" \
    "$found" "fuzz/corpus/$name" 2>&1 | tee "$BUILD/last-$name.log" || rc=$?
  if ((rc != 0)); then
    printf '\nfuzz_%s stopped:\n' "$name"
    grep -E '^==== |ERROR: |SUMMARY: ' "$BUILD/last-$name.log" | head -n 8 || true
    local input
    for input in $(comm -13 <(printf '%s\n' "$before") <(ls "$crashes")); do
      printf '\nThe input, %s, byte by byte:\n' "$crashes/$input"
      od -A d -c "$crashes/$input" | head -n 12
      printf 'Replay it: %s %s\n' "$BUILD/fuzz/fuzz_$name" "$crashes/$input"
    done
  fi
  return "$rc"
}

for name in "${HARNESSES[@]}"; do
  if [ $# -gt 0 ]; then
    mkdir -p "$LOG_DIR"
    say "fuzzing $name ($*); its log: $LOG_DIR/fuzz-$name.log"
    rc=0
    run_harness "$name" "$@" 2>&1 | tee "$LOG_DIR/fuzz-$name.log" || rc=$?
    ((rc == 0)) || die "fuzz_$name failed (exit status $rc): see $LOG_DIR/fuzz-$name.log"
  else
    logged "fuzz-$name" "fuzzing $name for $SECONDS_EACH s from fuzz/corpus/$name" \
      run_harness "$name" -max_total_time="$SECONDS_EACH"
  fi
done
