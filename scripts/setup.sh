#!/usr/bin/env bash
# Installs what building kestrune needs and builds it, on Debian or Ubuntu.
#
#   bash scripts/setup.sh --demo   the package (into .venv) and the stand-in ODBC
#                                  driver (in build/package), and only what those need
#   bash scripts/setup.sh --docs   the same, and the documentation site's tools (Sphinx,
#                                  its theme and Markdown reader, into .venv)
#   bash scripts/setup.sh          the same, and everything the tests need: database
#                                  servers, clang-format, GoogleTest, pytest, clang with
#                                  libFuzzer (the fuzz harnesses), and the C++ tests
#                                  (in build/tests)
#
# Python: any CPython 3.12 or newer (the module is built for the stable ABI). The one
# named by KESTRUNE_PYTHON, else the first found in pyenv's versions, /usr/local/bin,
# /usr/bin, uv's interpreters and PATH. A .venv made from another interpreter than
# the one KESTRUNE_PYTHON names is made again. CMake 3.26 or newer and Ninja: the
# system's when they are new enough, else fetched from PyPI into .venv.
#
# Safe to run again: what is there is kept, and the package is rebuilt only when its
# sources have changed. Both modes share .venv's packages: what one installed, the
# other keeps. Tool output goes to build/logs/.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

MODE=test
case "${1:-}" in
  --demo) MODE=demo ;;
  --docs) MODE=docs ;;
  "") ;;
  *) die "unknown argument '$1' (usage: bash scripts/setup.sh [--demo | --docs])" ;;
esac

# The CMake the build asks for, read where it is written.
CMAKE_MIN=$(sed -n 's/^cmake_minimum_required(VERSION \([0-9.]*\)).*/\1/p' CMakeLists.txt)
PYTHON_MIN=3.12

# What the package and the stand-in driver need to build.
# The odbcinst command, with which drivers are registered and listed, is a package of
# its own on Debian 12 that unixodbc does not pull in.
APT_DEMO=(g++ pkg-config unixodbc odbcinst unixodbc-dev libasio-dev libsqlite3-dev)
# What the tests need besides.
APT_TEST=(odbc-postgresql libgtest-dev postgresql clang-format valgrind
          mariadb-server-core mariadb-client-core odbc-mariadb
          clang libclang-rt-dev)

# --- Python ------------------------------------------------------------------

python_version() { "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null; }
# The interpreter a Python runs on, as one path: a venv's Python answers with the one
# the venv was made from, and links are resolved, so two names of one install agree.
python_base() { "$1" -c 'import os, sys; print(os.path.realpath(sys._base_executable))' 2>/dev/null; }

# Prints the first Python >= 3.12 that runs; pyenv's shims answer `command -v` even
# when they cannot run, so each candidate is asked to run before it is chosen.
find_python() {
  if [ -n "${KESTRUNE_PYTHON:-}" ]; then
    local v
    command -v "$KESTRUNE_PYTHON" >/dev/null ||
      die "KESTRUNE_PYTHON=$KESTRUNE_PYTHON: no such interpreter (name the path of a Python 3.12 or newer, or leave KESTRUNE_PYTHON unset to let the commands look for one)."
    v=$(python_version "$KESTRUNE_PYTHON") ||
      die "KESTRUNE_PYTHON=$KESTRUNE_PYTHON does not run."
    version_at_least "$v" "$PYTHON_MIN" ||
      die "KESTRUNE_PYTHON=$KESTRUNE_PYTHON is Python $v; kestrune needs CPython $PYTHON_MIN or newer."
    command -v "$KESTRUNE_PYTHON"
    return
  fi
  local pyenv_root=${PYENV_ROOT:-$HOME/.pyenv} c v too_old=()
  local candidates=("$pyenv_root"/versions/*/bin/python3
                    /usr/local/bin/python3.* /usr/bin/python3.*
                    "$HOME"/.local/share/uv/python/*/bin/python3)
  local on_path
  for on_path in python3 python3.12 python3.13 python3.14; do
    on_path=$(command -v "$on_path" 2>/dev/null) && candidates+=("$on_path")
  done
  for c in "${candidates[@]}"; do
    [[ "$c" =~ python3(\.[0-9]+)?$ && -x "$c" ]] || continue
    v=$(python_version "$c") || continue
    if version_at_least "$v" "$PYTHON_MIN"; then
      echo "$c"
      return
    fi
    too_old+=("$c ($v)")
  done
  {
    echo "error: no Python $PYTHON_MIN or newer was found."
    echo "  kestrune needs CPython $PYTHON_MIN or newer (any such version: the module uses the stable ABI)."
    echo "  Looked in: $pyenv_root/versions/*/bin, /usr/local/bin, /usr/bin,"
    echo "             ~/.local/share/uv/python/*/bin, and python3, python3.12-3.14 on PATH."
    if ((${#too_old[@]})); then
      local IFS=,
      echo "  Found only older ones: ${too_old[*]}" | sed 's/,/, /g'
    fi
    echo "  Name one with KESTRUNE_PYTHON, for example:"
    echo "      KESTRUNE_PYTHON=/opt/python3.12/bin/python3 bash scripts/${MODE}.sh"
    echo "  (uv python install 3.12, pyenv install 3.12, or your system's python3.12 package give one.)"
  } >&2
  exit 1
}

# A venv that runs and has a new enough Python is kept, unless KESTRUNE_PYTHON names
# another interpreter than the one it was made from: the variable is an explicit
# choice, and .venv is this command's own product (made, filled and built here), so
# it is made again rather than the choice ignored. Packages installed into it by hand
# (pyodbc for the benchmarks) have to be installed again.
PYTHON=""
if [ -x .venv/bin/python ] && v=$(python_version .venv/bin/python) && version_at_least "$v" "$PYTHON_MIN"; then
  if [ -n "${KESTRUNE_PYTHON:-}" ]; then
    PYTHON=$(find_python)
    venv_base=$(python_base .venv/bin/python || true)
    if [ "$(python_base "$PYTHON" || true)" = "$venv_base" ]; then
      PYTHON=""
    else
      say ".venv was made from ${venv_base:-another interpreter} (Python $v); KESTRUNE_PYTHON names $PYTHON: making .venv again"
    fi
  fi
else
  PYTHON=$(find_python)
fi

# Building the module needs the interpreter's headers, and .venv needs its venv module;
# Debian and Ubuntu ship both apart from their Pythons.
APT_PYTHON=()
if [ -n "$PYTHON" ] && ! "$PYTHON" -c '
import ensurepip, os, sys, sysconfig
sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' 2>/dev/null; then
  v=$(python_version "$PYTHON")
  case "$(readlink -f "$PYTHON")" in
    /usr/bin/*) APT_PYTHON=("python$v-dev" "python$v-venv") ;;
    *) die "$PYTHON lacks its C headers (Python.h) or its venv module; name another with KESTRUNE_PYTHON." ;;
  esac
fi

# --- system packages -----------------------------------------------------------

apt_wanted=("${APT_DEMO[@]}" "${APT_PYTHON[@]}")
[ "$MODE" = test ] && apt_wanted+=("${APT_TEST[@]}")
# One question to dpkg for all of them: a later run with everything there is then quick.
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${apt_wanted[@]}" 2>/dev/null || true)
missing=()
for p in "${apt_wanted[@]}"; do
  grep -qxF "$p install ok installed" <<<"$installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO="sudo"
  install_packages() {
    $SUDO apt-get update
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "$@"
  }
  logged apt "installing system packages: ${missing[*]} (about 1-3 minutes)" install_packages "${missing[@]}"
fi

# --- .venv, CMake, Ninja --------------------------------------------------------

if [ -n "$PYTHON" ]; then
  rm -rf .venv
  # CMake keeps the interpreter it found (its headers, its embedding library) in each
  # build directory's cache: those that found the old one look again.
  rm -f build/*/CMakeCache.txt
  logged venv "creating .venv with $PYTHON (Python $(python_version "$PYTHON"); a few seconds)" "$PYTHON" -m venv .venv
fi

# The system's CMake and Ninja, when new enough, are used as they are (the PATH
# seen here, before .venv/bin comes first).
cmake_version() { cmake --version 2>/dev/null | sed -n '1s/^cmake version \([0-9][0-9.]*\).*/\1/p'; }
requirements=()
have=$(cmake_version || true)
if [ -z "$have" ] || ! version_at_least "$have" "$CMAKE_MIN"; then
  if [ ! -x .venv/bin/cmake ]; then
    if [ -n "$have" ]; then
      say "CMake $have is older than $CMAKE_MIN: fetching a newer one from PyPI into .venv"
    else
      say "no CMake found: fetching one from PyPI into .venv"
    fi
  fi
  requirements+=("cmake>=$CMAKE_MIN")
fi
if ! ninja --version >/dev/null 2>&1; then
  [ -x .venv/bin/ninja ] || say "no Ninja found: fetching it from PyPI into .venv"
  requirements+=(ninja)
fi
tools_on_path

# The build backend (the package is built without build isolation, so that its build
# directory is kept between runs), the command line's extras and, for the tests, the
# test extras and the docs extras (the test command builds the site).
# The command line's extras (pyarrow, tqdm) in every mode: the guide's examples run it.
extras=(cli)
[ "$MODE" = test ] && extras=(cli test docs)
[ "$MODE" = docs ] && extras=(cli docs)
mapfile -t -O "${#requirements[@]}" requirements < <(.venv/bin/python - "${extras[@]}" <<'EOF'
import sys, tomllib
project = tomllib.load(open("pyproject.toml", "rb"))
print(*project["build-system"]["requires"], sep="\n")
for extra in filter(None, sys.argv[1:]):
    print(*project["project"]["optional-dependencies"][extra], sep="\n")
EOF
)
# The stamp lists every requirement installed so far, one a line. Both modes read and
# extend the one list, so the demonstration after the tests (which installed more) and
# the tests after the demonstration install nothing again; a requirement not in the
# list yet (a new one in pyproject.toml) is installed.
deps_stamp=.venv/kestrune-requirements
wanted=()
for r in "${requirements[@]}"; do
  grep -qxF -- "$r" "$deps_stamp" 2>/dev/null || wanted+=("$r")
done
if ((${#wanted[@]})); then
  logged pip "installing Python packages: ${wanted[*]} (under a minute)" \
    .venv/bin/python -m pip install --disable-pip-version-check "${wanted[@]}"
  { cat "$deps_stamp" 2>/dev/null || true; printf '%s\n' "${wanted[@]}"; } | sort -u >"$deps_stamp.new"
  mv "$deps_stamp.new" "$deps_stamp"
fi

# --- the package and the stand-in driver -----------------------------------------

PACKAGE_BUILD=build/package
TESTDRV_LIB=$PACKAGE_BUILD/tests/driver/libkestrune_testdrv.so

# A digest of every file the build reads (tracked or new, not ignored), so that an
# unchanged tree is not built again.
source_digest() {
  local files=(CMakeLists.txt pyproject.toml src python tests/driver)
  {
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
      git ls-files -z -c -o --exclude-standard -- "${files[@]}" | xargs -0 sha256sum 2>/dev/null || true
    else
      find "${files[@]}" -type f -print0 | sort -z | xargs -0 sha256sum
    fi
    readlink -f .venv/bin/python
  } | sha256sum | cut -c1-32
}
build_stamp=.venv/kestrune-build
digest=$(source_digest)
if [ "$(cat "$build_stamp" 2>/dev/null)" != "$digest" ] || [ ! -f "$TESTDRV_LIB" ]; then
  rm -f "$build_stamp"
  logged package "building kestrune and the stand-in driver into .venv (about 1-2 minutes; up to 5 on 2 cores)" \
    .venv/bin/python -m pip install --disable-pip-version-check --no-build-isolation --no-deps \
    -C build-dir="$PACKAGE_BUILD" -C cmake.define.KESTRUNE_BUILD_TESTDRV=ON -v .
  echo "$digest" >"$build_stamp"
else
  say "kestrune is built and its sources are unchanged: not rebuilding"
fi

[ "$MODE" = test ] || exit 0

# --- the C++ tests -----------------------------------------------------------------

if [ ! -f build/tests/build.ninja ]; then
  logged tests-configure "configuring the C++ tests (a few seconds)" \
    cmake -S . -B build/tests -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKESTRUNE_BUILD_TESTS=ON -DKESTRUNE_BUILD_MODULE=OFF -DKESTRUNE_WERROR=ON \
    -DPython_EXECUTABLE="$PWD/.venv/bin/python"
fi
logged tests-build "building the C++ tests and the stand-in driver in build/tests (about 2-4 minutes the first time, seconds after)" \
  cmake --build build/tests
