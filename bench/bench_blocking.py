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

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_support import interleaved, odbcinst, pg_connection_string, report  # noqa: E402

# the same table and query as bench_fetch_all.py; its first argument is the row count too
from bench_fetch_all import QUERY, ROWS, SETUP  # noqa: E402

ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 7
CALLS = int(sys.argv[3]) if len(sys.argv) > 3 else 2_000
ONE_VALUE = "SELECT 42"


def main() -> None:
    import pyodbc

    import _kestrune as k

    with pg_connection_string(SETUP) as (conn_str, _pg):
        print(f"{ROWS} rows of 8 columns; {CALLS} one-value calls per round; psqlODBC {odbcinst.psqlodbc_path()}")

        engine = k.BlockingEngine.connect(k.Credentials.from_connection_string(conn_str),
                                          k.EngineOptions(pool_size=1))
        connection = pyodbc.connect(conn_str, autocommit=True)
        cursor = connection.cursor()

        # Each returns its rows, which are freed outside the timing (bench_support.interleaved).
        def ours_fetch_all():
            return engine.fetch_all(QUERY)

        def theirs_fetch_all():
            cursor.execute(QUERY)
            names = [d[0] for d in cursor.description]
            return [dict(zip(names, row)) for row in cursor.fetchall()]

        def check(name, rows):
            if len(rows) != ROWS:
                raise SystemExit(f"{name}: {len(rows)} rows")

        def ours_fetch_value():
            for _ in range(CALLS):
                engine.fetch_value(ONE_VALUE)

        def theirs_fetch_value():
            for _ in range(CALLS):
                cursor.execute(ONE_VALUE)
                cursor.fetchone()[0]

        # a first call of each outside the rounds: connections opened, caches warm
        ours_fetch_value(), theirs_fetch_value()
        times = interleaved({"kestrune": ours_fetch_all, "pyodbc": theirs_fetch_all}, ROUNDS, check)
        report(f"fetch_all of {ROWS} rows", times, "s")
        times = interleaved({"kestrune": ours_fetch_value, "pyodbc": theirs_fetch_value}, ROUNDS)
        report(f"fetch_value, {CALLS} calls", times, "us per call", scale=1e6 / CALLS)
        connection.close()
        engine.close()


if __name__ == "__main__":
    main()
