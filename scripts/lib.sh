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
    printf '\nerror: this step failed (exit status %d). The end of its log, %s:\n\n' "$rc" "$log" >&2
    tail -n 30 "$log" | sed 's/^/    /' >&2
    printf '\nThe whole log: %s\n' "$log" >&2
    exit "$rc"
  fi
  if ((SECONDS - start >= 5)); then
    printf '   done in %d s\n' $((SECONDS - start))
  fi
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
