"""The `kestrune` command (`python -m kestrune`): `kestrune copy SOURCE DEST` moves a query's
or a table's rows into a Parquet, CSV or Arrow IPC file, a file into a table, or a table
into a table on another system, with a progress bar and a clean stop on Ctrl-C."""
from __future__ import annotations

import importlib
import os
import sys

from .errors import EXIT_FAILED, EXIT_USAGE
from .parser import build_parser

# What the command needs beyond the library: pyarrow for the files, tqdm for the bar.
NEEDS = ("pyarrow", "tqdm")

# pyarrow's own allocator (mimalloc) keeps the pages a Parquet writer or reader freed for
# later use, 20 to 40 MiB at the peak of a copy of 2M rows; the C library's allocator gives
# them back. pyarrow reads the choice once, when it is first imported, so it is made here,
# before the command imports it; a value set in the environment is kept.
os.environ.setdefault("ARROW_DEFAULT_MEMORY_POOL", "system")


def _importable(name: str) -> bool:
    try:
        importlib.import_module(name)
    except ImportError:
        return False
    return True


def main(argv: list[str] | None = None) -> int:
    """Runs the command with `argv` (default: the process's arguments); returns the exit
    status: 0 done, 1 the copy failed, 2 bad arguments, 130 interrupted."""
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.version:
        import kestrune

        print(f"kestrune {kestrune.__version__}")
        return 0
    if args.command is None:
        parser.print_help(sys.stderr)
        return EXIT_USAGE
    missing = [name for name in NEEDS if not _importable(name)]
    if missing:
        print(f"kestrune copy necesita {' y '.join(missing)}: pip install 'kestrune[cli]'", file=sys.stderr)
        return EXIT_FAILED
    from .copy import run

    return run(args)
