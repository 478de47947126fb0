"""The command's outcomes other than success, each with its exit status."""
from __future__ import annotations

EXIT_DONE = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130


class CommandError(Exception):
    """A failure the command reports in one line and ends with `status`."""

    status = EXIT_FAILED


class UsageError(CommandError):
    """Arguments that cannot work together, found before anything is read or written."""

    status = EXIT_USAGE


class CopyFailure(CommandError):
    """The copy could not be done: a file, a value or the database refused it."""

    status = EXIT_FAILED
