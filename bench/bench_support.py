"""What the benchmarks share: a throwaway PostgreSQL cluster reached over psqlODBC, and
interleaved rounds of several contenders with their min, median and ratios.

Rounds are interleaved (A, B, C, A, B, C, ...) so that every contender sees the same
machine load; the load average is printed with the results, since other work on the
machine moves every figure. Nothing here asserts anything about speed.
"""
from __future__ import annotations

import contextlib
import importlib
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Callable, Iterator

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests"))

from rig import odbcinst  # noqa: E402
from rig.pg import PgCluster  # noqa: E402


@contextlib.contextmanager
def pg_connection_string(setup_sql: str | None = None) -> Iterator[tuple[str, PgCluster]]:
    """A fresh cluster with a private ODBC configuration; yields its psqlODBC connection string
    (and the cluster) after running `setup_sql`."""
    with tempfile.TemporaryDirectory(prefix="kestrune-bench-") as tmp, PgCluster() as pg:
        odbcinst.write_config(tmp, [odbcinst.PG_DRIVER_NAME])
        odbcinst.activate(tmp)
        if setup_sql:
            pg.psql(setup_sql)
        yield pg.connection_string(), pg


def connect_engine(loop, conn_str: str, **options):
    """A Db2iEngine with EngineOptions(**options), connected on `loop`. An asynchronous
    method finds its event loop when it is called, so the call is made inside the loop."""
    import _kestrune as k

    async def connect():
        return await k.Db2iEngine.connect(k.Credentials.from_connection_string(conn_str),
                                          k.EngineOptions(**options))

    return loop.run_until_complete(connect())


def load_average() -> str:
    one, five, fifteen = os.getloadavg()
    return f"load average {one:.2f} {five:.2f} {fifteen:.2f} on {os.cpu_count()} processors"


def usage_now() -> tuple[float, int]:
    """Processor seconds of every thread of this process so far, and its context switches
    (voluntary and involuntary)."""
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return ru.ru_utime + ru.ru_stime, ru.ru_nvcsw + ru.ru_nivcsw


def interleaved(contenders: dict[str, Callable[[], object]], rounds: int,
                check: Callable[[str, object], None] | None = None,
                usage: dict[str, list[tuple[float, int]]] | None = None) -> dict[str, list[float]]:
    """Runs each contender once per round, in turn, and returns the seconds of every run.
    `check(name, result)` looks at what a run returned (a row count, say). What a run
    returns is freed after its clock stops and before the next run starts, so that no
    contender pays for freeing another's result. With `usage`, each run's processor
    seconds (all threads) and context switches are added to usage[name]."""
    times: dict[str, list[float]] = {name: [] for name in contenders}
    if usage is not None:
        for name in contenders:
            usage.setdefault(name, [])
    for _ in range(rounds):
        for name, run in contenders.items():
            cpu0, switches0 = usage_now()
            start = time.perf_counter()
            result = run()
            times[name].append(time.perf_counter() - start)
            cpu1, switches1 = usage_now()
            if usage is not None:
                usage[name].append((cpu1 - cpu0, switches1 - switches0))
            if check is not None:
                check(name, result)
            del result
    return times


def record(title: str, values: dict[str, list[float]], unit: str, higher_is_better: bool) -> None:
    """Appends the figures to the JSON lines file named by KESTRUNE_BENCH_RECORD, if set
    (bench/compare_builds.py reads them)."""
    path = os.environ.get("KESTRUNE_BENCH_RECORD")
    if not path:
        return
    with open(path, "a", encoding="utf-8") as out:
        out.write(json.dumps({"title": title, "unit": unit, "higher_is_better": higher_is_better,
                              "values": values}) + "\n")


def report(title: str, values: dict[str, list[float]], unit: str, scale: float = 1.0,
           pairs: list[tuple[str, str]] | None = None, higher_is_better: bool = False) -> None:
    """Prints min and median of each contender's values (times `scale`, in `unit`) and,
    for each pair (a, b), the ratio a / b: best against best and median against median
    (by default the first contender against each other one). With higher_is_better the
    values are rates and the best is the largest."""
    record(title, {name: [v * scale for v in measured] for name, measured in values.items()}, unit,
           higher_is_better)
    print(f"== {title} ({load_average()})")
    best = max if higher_is_better else min
    width = max(map(len, values))
    for name, measured in values.items():
        print(f"  {name:<{width}}  best {best(measured) * scale:>12,.2f} {unit}   "
              f"median {statistics.median(measured) * scale:>12,.2f} {unit}   ({len(measured)} rounds)")
    names = list(values)
    for a, b in pairs or [(names[0], other) for other in names[1:]]:
        ratio_best = best(values[a]) / best(values[b])
        ratio_median = statistics.median(values[a]) / statistics.median(values[b])
        print(f"  ratio {a} / {b}: best {ratio_best:.2f}, median {ratio_median:.2f}")


def rate_chart(rates: dict[str, list[float]], path, title: str, colour_of, pad_right: bool = False) -> None:
    """A horizontal bar per contender, its median rate in thousand rows per second, written
    to `path` as a PNG; `colour_of(name)` picks each bar's colour. Nothing without matplotlib."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: no chart")
        return
    import statistics

    names = list(rates)
    medians = [statistics.median(v) / 1000 for v in rates.values()]
    colours = [colour_of(n) for n in names]
    fig, ax = plt.subplots(figsize=(9, 0.45 * len(names) + 1.2))
    ax.barh(names[::-1], medians[::-1], color=colours[::-1])
    for i, value in enumerate(medians[::-1]):
        ax.text(value, i, f" {value:,.0f}k", va="center", fontsize=8)
    if pad_right:  # room for the labels of the longest bars
        ax.set_xlim(0, max(medians) * 1.12)
    ax.set_xlabel("thousand rows per second (median)")
    ax.set_title(title, fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    print(f"chart: {path}")


# The 8-column table the read benchmarks read, {rows} rows: numbers, exact
# decimals, dates, timestamps and text with NULLs.
ROWS_TABLE_SETUP = """
CREATE TABLE bench_rows (
    id BIGINT PRIMARY KEY,
    name VARCHAR(40),
    amount NUMERIC(12, 2),
    ratio DOUBLE PRECISION,
    placed DATE,
    stamp TIMESTAMP,
    note VARCHAR(100),
    flag INTEGER
);
INSERT INTO bench_rows
SELECT g, 'customer ' || g, (g % 100000) / 100.0, g / 7.0, DATE '2024-01-01' + (g % 365),
       TIMESTAMP '2024-01-01 00:00:00' + g * INTERVAL '1 second',
       CASE WHEN g % 3 = 0 THEN NULL ELSE repeat('x', (g % 50) + 1) END, g % 2
FROM generate_series(1, {rows}) AS g;
ANALYZE bench_rows;
"""


# The source table of the transfer benchmarks, {rows} rows.
TRANSFER_SOURCE_SETUP = """
CREATE TABLE bench_source (id BIGINT, name VARCHAR(40), amount NUMERIC(12, 2), placed DATE, note VARCHAR(60));
INSERT INTO bench_source
SELECT g, 'customer ' || g, (g % 100000) / 100.0, DATE '2024-01-01' + (g % 365),
       CASE WHEN g % 3 = 0 THEN NULL ELSE repeat('x', (g % 50) + 1) END
FROM generate_series(1, {rows}) AS g;
ANALYZE bench_source;
"""


def ensure(module: str, package: str) -> None:
    """Imports `module`, installing `package` from the package index first when it is missing."""
    try:
        importlib.import_module(module)
    except ImportError:
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", package], check=True)
