"""BlockingEngine against pyodbc, like for like, over the same psqlODBC driver on a throwaway
PostgreSQL cluster:

- fetch_all of a mixed-type result against pyodbc's fetchall with every row turned into a
  dict keyed by column name (what fetch_all returns);
- fetch_value of a one-value query, called many times in a row, against pyodbc's
  execute + fetchone()[0] on one open connection: the per-call overhead.

Rounds are interleaved (kestrune, pyodbc, kestrune, ...) so that both see the same machine
load; each prints its min and median and the ratio kestrune / pyodbc. It measures and
asserts nothing.

    .venv/bin/pip install pyodbc          # for this benchmark only
    .venv/bin/python bench/bench_blocking.py [rows] [rounds] [calls]
"""
from __future__ import annotations

import statistics
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests"))

from rig import odbcinst  # noqa: E402
from rig.pg import PgCluster  # noqa: E402

# the same table and query as bench_fetch_all.py; its first argument is the row count too
sys.path.insert(0, str(REPO / "bench"))
from bench_fetch_all import QUERY, ROWS, SETUP  # noqa: E402

ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 7
CALLS = int(sys.argv[3]) if len(sys.argv) > 3 else 2_000
ONE_VALUE = "SELECT 42"


def timed(run) -> float:
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def compare(label: str, ours, theirs) -> None:
    """Interleaved rounds of both; prints min, median and the ratios."""
    ours_times, theirs_times = [], []
    for _ in range(ROUNDS):
        ours_times.append(timed(ours))
        theirs_times.append(timed(theirs))
    for name, times in (("kestrune", ours_times), ("pyodbc", theirs_times)):
        print(f"{label} {name:>9}: min {min(times):.4f} s, median {statistics.median(times):.4f} s "
              f"over {ROUNDS} rounds")
    print(f"{label}    ratio: min {min(ours_times) / min(theirs_times):.2f}, "
          f"median {statistics.median(ours_times) / statistics.median(theirs_times):.2f} (kestrune / pyodbc)")


def main() -> None:
    import pyodbc

    import _kestrune as k

    with tempfile.TemporaryDirectory(prefix="kestrune-bench-") as tmp, PgCluster() as pg:
        odbcinst.write_config(tmp, [odbcinst.PG_DRIVER_NAME])
        odbcinst.activate(tmp)
        pg.psql(SETUP)
        conn_str = pg.connection_string()
        print(f"{ROWS} rows of 8 columns; {CALLS} one-value calls per round; psqlODBC {odbcinst.psqlodbc_path()}")

        engine = k.BlockingEngine.connect(k.Credentials.from_connection_string(conn_str),
                                          k.EngineOptions(pool_size=1))
        connection = pyodbc.connect(conn_str, autocommit=True)
        cursor = connection.cursor()

        def ours_fetch_all():
            assert len(engine.fetch_all(QUERY)) == ROWS

        def theirs_fetch_all():
            cursor.execute(QUERY)
            names = [d[0] for d in cursor.description]
            rows = [dict(zip(names, row)) for row in cursor.fetchall()]
            assert len(rows) == ROWS

        def ours_fetch_value():
            for _ in range(CALLS):
                engine.fetch_value(ONE_VALUE)

        def theirs_fetch_value():
            for _ in range(CALLS):
                cursor.execute(ONE_VALUE)
                cursor.fetchone()[0]

        # a first call of each outside the rounds: connections opened, caches warm
        ours_fetch_value(), theirs_fetch_value()
        compare("fetch_all  ", ours_fetch_all, theirs_fetch_all)
        compare("fetch_value", ours_fetch_value, theirs_fetch_value)
        connection.close()
        engine.close()


if __name__ == "__main__":
    main()
