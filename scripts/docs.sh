#!/usr/bin/env bash
# The documentation site, from docs/ (and README.md, its front page) into build/docs.
#
#   bash scripts/docs.sh build          builds the site strictly: a warning fails the build,
#                                       so a broken link or anchor, a page left out of the
#                                       navigation, or a reference to a kestrune name that
#                                       does not exist stops it; then checks that no page
#                                       loads a stylesheet, script, font or image from
#                                       another host (the site must work offline)
#   bash scripts/docs.sh serve [PORT]   the same, then serves build/docs on
#                                       http://127.0.0.1:PORT/ (8000 by default) until
#                                       interrupted
#
# The reference page is made from the type stubs and the built module's docstrings
# (scripts/docs_reference.py), so the package is built first: scripts/setup.sh --docs
# builds it and installs the site's tools into .venv (pinned in pyproject.toml's docs
# extras). Search needs the site served over HTTP, this command's or any other; it does
# not work on pages opened from file://.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

OUT=build/docs

# Where a page or stylesheet pulls in something that is not the site's own: a <link>,
# <script>, <img>, <source> or <iframe> naming an http(s) or protocol-relative URL, or a
# CSS url()/@import of one. Plain links (<a href>) to other sites are fine: they load
# nothing.
check_offline() {
  local found
  found=$( (grep -rnoE --include='*.html' \
              '<(link|script|img|source|iframe)\b[^>]*\b(href|src)="(https?:)?//[^"]*"' "$OUT"
            grep -rnoE --include='*.css' --include='*.html' \
              '(url\(["'"'"']?|@import +["'"'"']?)(https?:)?//[^)"'"'"' ]*' "$OUT") || true)
  if [ -n "$found" ]; then
    printf '%s\n' "$found"
    echo "these pages load something from another host; the site must work offline"
    return 1
  fi
}

build() {
  rm -rf "$OUT"
  # -W: warnings are errors; -n: every cross-reference must resolve; -E: read every page
  # again, so that nothing stale hides a broken link.
  # `|| return`: this runs under `logged`'s `||`, where `set -e` does not stop a
  # failed command, so a failed build must end the function itself.
  .venv/bin/python -m sphinx -W --keep-going -n -E -q -b html docs "$OUT" || return
  check_offline
}

case "${1:-}" in
  build | serve) ;;
  *) die "usage: bash scripts/docs.sh build | serve [PORT]" ;;
esac

bash scripts/setup.sh --docs
logged docs "building the documentation site strictly into $OUT (about 10 seconds)" build

if [ "$1" = serve ]; then
  port=${2:-8000}
  say "serving $OUT on http://127.0.0.1:$port/ (Ctrl-C stops it)"
  exec .venv/bin/python -m http.server --bind 127.0.0.1 --directory "$OUT" "$port"
fi
