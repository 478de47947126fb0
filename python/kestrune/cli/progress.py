"""The progress bar on stderr, and the closing summary.

`Progress.update(rows_done, total)` has the shape of a `progress=` callback (rows done so
far, and the total or None), so the bar can be handed to the library's long calls as they
learn to report; for now the command's own loop calls it for every batch it reads or
writes. Drawing is tqdm's, rate-limited by it (at most ten redraws a second), on stderr,
and only when stderr is a terminal."""
from __future__ import annotations

import json
import sys
import time


def _size(n: float) -> str:
    for unit in ("B", "KiB", "MiB", "GiB"):
        if n < 1024 or unit == "GiB":
            return f"{n:.0f} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1024
    return f"{n:.1f} TiB"


class Progress:
    def __init__(self, *, quiet: bool, total: int | None = None) -> None:
        self.rows = 0
        self.bytes = 0
        self.total = total
        self.started = time.monotonic()
        self._bar = None
        if not quiet and sys.stderr.isatty():
            from tqdm import tqdm  # type: ignore[import-untyped]

            self._bar = tqdm(total=total, unit=" filas", unit_scale=True, file=sys.stderr, dynamic_ncols=True,
                             mininterval=0.1, smoothing=0.1, leave=False)

    def set_total(self, total: int | None) -> None:
        self.total = total
        if self._bar is not None and total is not None:
            self._bar.total = total
            self._bar.refresh()

    def update(self, rows_done: int, total: int | None = None, nbytes: int = 0) -> None:
        """Rows done so far (a running count, not a step), the total when known, and the
        bytes of the batch just moved."""
        if total is not None and total != self.total:
            self.set_total(total)
        self.bytes += nbytes
        step = rows_done - self.rows
        self.rows = rows_done
        if self._bar is not None:
            self._bar.set_postfix_str(_size(self.bytes), refresh=False)
            self._bar.update(step)

    def add(self, rows: int, nbytes: int = 0) -> None:
        self.update(self.rows + rows, None, nbytes)

    @property
    def seconds(self) -> float:
        return time.monotonic() - self.started

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
            self._bar = None

    def finish(self, destination: str, *, as_json: bool, rows: int | None = None) -> None:
        """Ends the bar and prints the summary line (and the JSON object, if asked)."""
        self.close()
        if rows is not None:
            self.rows = rows
        seconds = self.seconds
        rate = self.rows / seconds if seconds > 0 else 0.0
        print(f"kestrune: {self.rows} filas ({_size(self.bytes)}) a {destination} en {seconds:.2f} s "
              f"({rate:,.0f} filas/s)", file=sys.stderr, flush=True)
        if as_json:
            print(json.dumps({"rows": self.rows, "bytes": self.bytes, "seconds": round(seconds, 3),
                              "rate": round(rate, 1), "destination": destination}), flush=True)
