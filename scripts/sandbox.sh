#!/usr/bin/env bash
# The sandbox: the guide's examples (README.md and docs/) run as written, without an IBM i.
# The stand-in driver (SQLite-backed, built from tests/driver) is registered as the "IBM i
# Access ODBC Driver" in a private odbcinst.ini and plays the systems ibmi.example.com and
# ibmi-test.example.com (user APPUSER, password secret), each holding the guide's table
# MYLIB.ORDERS and procedure MYLIB.CUSTOMER_ORDERS (examples/sandbox.sql).
#
#   bash scripts/sandbox.sh                    a shell in the sandbox (exit leaves it)
#   bash scripts/sandbox.sh COMMAND [ARG]...   runs one command in it, in the current folder
#   bash scripts/sandbox.sh --reset [...]      first puts the data back as examples/sandbox.sql
#                                              makes it (in the sandbox: sandbox-reset)
#
# It builds what it needs as the demonstration does (scripts/setup.sh --demo). Everything
# it writes is in build/sandbox (KESTRUNE_SANDBOX names another folder), among it
# sandbox.env, which any shell can source to be in the sandbox. The machine's own ODBC
# configuration is neither read nor changed.
set -euo pipefail
here=$PWD
cd "$(dirname "$0")/.."
source scripts/lib.sh

usage="usage: bash scripts/sandbox.sh [--reset] [COMMAND [ARG]...]"
reset=()
if [ "${1:-}" = --reset ]; then
  reset=(--reset)
  shift
fi
case "${1:-}" in
  -h | --help) echo "$usage"; exit 0 ;;
  -*) die "unknown option '$1' ($usage)" ;;
esac

sandbox=$PWD/build/sandbox
if [ -n "${KESTRUNE_SANDBOX:-}" ]; then
  sandbox=$(cd "$here" && realpath -m -- "$KESTRUNE_SANDBOX")
fi

bash scripts/setup.sh --demo
.venv/bin/python scripts/sandbox.py prepare --dir "$sandbox" \
  --driver "$PWD/build/package/tests/driver/libkestrune_testdrv.so" "${reset[@]}"

cd "$here"
if (($#)); then
  # shellcheck source=/dev/null
  source "$sandbox/sandbox.env"
  exec "$@"
fi

cat <<EOF
== the sandbox: the stand-in driver plays ibmi.example.com and ibmi-test.example.com
   (user APPUSER, password secret), each holding MYLIB.ORDERS and MYLIB.CUSTOMER_ORDERS.
   Save an example of the guide as example.py and run it: python example.py
   sandbox-reset puts the data back; exit leaves the sandbox.
EOF
exec bash --rcfile "$sandbox/bashrc" -i
