"""`python -m kestrune`: the same as the `kestrune` command."""

from kestrune.cli import main

if __name__ == "__main__":
    raise SystemExit(main())
