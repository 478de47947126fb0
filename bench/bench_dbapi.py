"""kestrune.dbapi against pyodbc over the same psqlODBC driver on a throwaway PostgreSQL
cluster, in interleaved rounds (min, median and the ratios printed):

- one `execute` + `fetchone` of a one-value query, a new cursor per call as users write it;
- `fetchall` of 200,000 rows x 8 mixed-type columns as tuples (pyodbc's rows as they come);
- `executemany` of 100,000 rows x 4 columns, against pyodbc's with `fast_executemany`.

    .venv/bin/pip install pyodbc          # for the benchmarks only
    .venv/bin/python bench/bench_dbapi.py [calls] [rows] [write_rows] [rounds]
"""
from __future__ import annotations

import datetime as dt
import decimal
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_support import ROWS_TABLE_SETUP, interleaved, pg_connection_string, report  # noqa: E402

CALLS = int(sys.argv[1]) if len(sys.argv) > 1 else 2_000
ROWS = int(sys.argv[2]) if len(sys.argv) > 2 else 200_000
WRITE_ROWS = int(sys.argv[3]) if len(sys.argv) > 3 else 100_000
ROUNDS = int(sys.argv[4]) if len(sys.argv) > 4 else 7

SETUP = ROWS_TABLE_SETUP.format(rows=ROWS) + """
CREATE TABLE bench_bulk (id BIGINT PRIMARY KEY, name VARCHAR(40), amount NUMERIC(12, 2), stamp TIMESTAMP);
"""
ONE_VALUE = "SELECT 1"
QUERY = "SELECT id, name, amount, ratio, placed, stamp, note, flag FROM bench_rows ORDER BY id"
INSERT = "INSERT INTO bench_bulk (id, name, amount, stamp) VALUES (?, ?, ?, ?)"
BASE = dt.datetime(2024, 1, 1)
WRITE_DATA = [(i, f"customer {i}", decimal.Decimal(i % 100000) / 100, BASE + dt.timedelta(seconds=i))
              for i in range(WRITE_ROWS)]


def one_value_calls(connection) -> int:
    """CALLS calls of execute + fetchone, each on a new cursor."""
    total = 0
    for _ in range(CALLS):
        cursor = connection.cursor()
        cursor.execute(ONE_VALUE)
        total += cursor.fetchone()[0]
        cursor.close()
    return total


def fetch_rows(connection) -> list:
    cursor = connection.cursor()
    cursor.execute(QUERY)
    rows = cursor.fetchall()
    cursor.close()
    return rows


def main() -> None:
    import pyodbc

    from kestrune import dbapi

    with pg_connection_string(SETUP) as (conn_str, _pg):
        ours = dbapi.connect(conn_str)
        theirs = pyodbc.connect(conn_str, autocommit=True)  # every statement commits, as ours do

        print(f"execute + fetchone of {ONE_VALUE!r}, {CALLS} calls a round, a new cursor per call")
        times = interleaved({"kestrune.dbapi": lambda: one_value_calls(ours),
                             "pyodbc": lambda: one_value_calls(theirs)}, ROUNDS,
                            check=lambda name, total: None if total == CALLS else sys.exit(f"{name}: {total}"))
        report("one value, execute + fetchone", times, "us a call", scale=1e6 / CALLS)

        print(f"fetchall of {ROWS} rows x 8 columns as tuples")
        for connection in (ours, theirs):  # warm both connections and the server's caches
            fetch_rows(connection)
        times = interleaved({"kestrune.dbapi": lambda: fetch_rows(ours),
                             "pyodbc": lambda: fetch_rows(theirs)}, ROUNDS,
                            check=lambda name, rows: None if len(rows) == ROWS else sys.exit(f"{name}: {len(rows)}"))
        report(f"fetchall of {ROWS} rows", times, "s")

        def write(connection, fast: bool) -> None:
            cursor = connection.cursor()
            if fast:
                cursor.fast_executemany = True
            cursor.executemany(INSERT, WRITE_DATA)
            cursor.close()

        def emptied(name: str, _result) -> None:
            """The rows the run wrote, then an empty table for the next run."""
            cursor = theirs.cursor()
            written = cursor.execute("SELECT COUNT(*), COUNT(DISTINCT id) FROM bench_bulk").fetchone()
            if tuple(written) != (WRITE_ROWS, WRITE_ROWS):
                raise SystemExit(f"{name}: {written[0]} rows, {written[1]} distinct")
            cursor.execute("TRUNCATE bench_bulk")
            cursor.close()

        print(f"executemany of {WRITE_ROWS} rows x 4 columns")
        times = interleaved({"kestrune.dbapi": lambda: write(ours, False),
                             "pyodbc fast_executemany": lambda: write(theirs, True)}, ROUNDS, emptied)
        rates = {name: [WRITE_ROWS / seconds for seconds in measured] for name, measured in times.items()}
        report(f"executemany of {WRITE_ROWS} rows", rates, "rows/s", higher_is_better=True)
        ours.close()
        theirs.close()


if __name__ == "__main__":
    main()
