# Helpers of the set-up, demonstration and test commands (sourced, not run).
# Each long step prints one line saying what it does and about how long it takes;
# what its tools print goes to a log under build/logs, whose tail is shown, and
# whose name is given, when the step fails.

LOG_DIR="$PWD/build/logs"

say() { printf '== %s\n' "$*"; }

die() {
  printf 'error: %s\n' "$@" >&2
  exit 1
}

# logged NAME "WHAT (about N minutes)" COMMAND...: runs COMMAND with its output in
# build/logs/NAME.log.
logged() {
  local name=$1 what=$2 start=$SECONDS rc=0
  shift 2
  mkdir -p "$LOG_DIR"
  local log="$LOG_DIR/$name.log"
  say "$what"
  "$@" >"$log" 2>&1 || rc=$?
  if ((rc != 0)); then
    step_failed "$rc" "$log"
  fi
  if ((SECONDS - start >= 5)); then
    printf '   done in %d s\n' $((SECONDS - start))
  fi
}

# The closing line of a test run: ctest's "100% tests passed, 0 tests failed out
# of N" (newer ctest leaves out ", 0 tests failed" when none did), pytest's "1161
# passed, 12 skipped in 150.00s (0:02:30)".
CLOSING_LINE='^[0-9]+% tests passed(, [0-9]+ tests? failed)? out of [0-9]+$|^(=+ )?(no tests ran|[0-9]+ (passed|failed|errors?|skipped|deselected|xfailed|xpassed|warnings?)).* in [0-9.]+s( \([0-9:]+\))?( =+)?$'

# tested NAME "WHAT (about N minutes)" COMMAND...: runs a test suite like `logged`,
# and prints the suite's closing line, the one that counts its tests, exactly as
# the suite wrote it and on stdout, whether the suite passed or not (CI reads the
# counts from there). A failure lists the failed tests before the end of the log.
tested() {
  local name=$1 what=$2 start=$SECONDS rc=0
  shift 2
  mkdir -p "$LOG_DIR"
  local log="$LOG_DIR/$name.log"
  say "$what"
  "$@" >"$log" 2>&1 || rc=$?
  grep -E "$CLOSING_LINE" "$log" | tail -n 1 || true
  if ((rc != 0)); then
    local failed
    # ctest's list after "The following tests FAILED:", pytest's FAILED/ERROR lines.
    failed=$(sed -n -e '/^The following tests FAILED:/,/^[^[:space:]]/{/^[[:space:]]/p}' \
                    -e '/^\(FAILED\|ERROR\) /p' "$log" | head -n 40)
    if [ -n "$failed" ]; then
      printf '\nerror: these tests failed:\n' >&2
      printf '%s\n' "$failed" | sed 's/^[[:space:]]*/    /' >&2
    fi
    step_failed "$rc" "$log"
  fi
  if ((SECONDS - start >= 5)); then
    printf '   done in %d s\n' $((SECONDS - start))
  fi
}

# step_failed STATUS LOG: the end of a failed step's log and its name; ends the command.
step_failed() {
  printf '\nerror: this step failed (exit status %d). The end of its log, %s:\n\n' "$1" "$2" >&2
  tail -n 30 "$2" | sed 's/^/    /' >&2
  printf '\nThe whole log: %s\n' "$2" >&2
  exit "$1"
}

# version_at_least HAVE WANT: true when the dotted version HAVE is WANT or newer.
version_at_least() {
  [ "$(printf '%s\n%s\n' "$2" "$1" | sort -V | head -n 1)" = "$2" ]
}

# Tools that the set-up fetched from PyPI (CMake, Ninja) live in .venv/bin and
# come before the system's.
tools_on_path() {
  export PATH="$PWD/.venv/bin:$PATH"
}
