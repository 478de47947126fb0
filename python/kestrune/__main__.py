"""`python -m kestrune`: the same as the `kestrune` command."""

from kestrune.cli import main

raise SystemExit(main())
