#!/usr/bin/env bash
# Installs what building and testing kestrune needs, then builds the package
# into .venv and the C++ tests plus the stand-in ODBC driver into build/tests.
# Safe to run again: it skips what is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(g++ cmake ninja-build pkg-config unixodbc unixodbc-dev odbc-postgresql
              libasio-dev libgtest-dev libsqlite3-dev postgresql clang-format
              mariadb-server-core mariadb-client-core odbc-mariadb)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "== installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

find_python() {
  if [ -n "${KESTRUNE_PYTHON:-}" ]; then echo "$KESTRUNE_PYTHON"; return; fi
  # pyenv's shims answer `command -v` even when they cannot run, so each
  # candidate is asked to run before it is chosen.
  for c in /root/.pyenv/versions/3.12*/bin/python3.12 "$HOME"/.pyenv/versions/3.12*/bin/python3.12 python3.12; do
    if "$c" -c 'import sys; assert sys.version_info[:2] == (3, 12)' >/dev/null 2>&1; then
      command -v "$c"; return
    fi
  done
  echo "no Python 3.12 found (set KESTRUNE_PYTHON)" >&2; exit 1
}

if [ ! -x .venv/bin/python ]; then
  echo "== creating .venv"
  "$(find_python)" -m venv .venv
fi
.venv/bin/python -m pip install -q --upgrade pip
echo "== building and installing kestrune into .venv"
.venv/bin/python -m pip install -q ".[test]"

echo "== building the C++ tests and the stand-in ODBC driver"
cmake -S . -B build/tests -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTRUNE_BUILD_TESTS=ON -DKESTRUNE_BUILD_MODULE=OFF -DKESTRUNE_WERROR=ON \
  -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
cmake --build build/tests
