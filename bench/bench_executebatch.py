"""Bulk insertion into PostgreSQL over psqlODBC: executebatch on one connection and with 4
workers, against pyodbc's executemany with fast_executemany and against hand-built 500-row
multi-row INSERTs sent through pyodbc. 100,000 rows of 4 columns (BIGINT, VARCHAR(40),
NUMERIC(12,2), TIMESTAMP) per round, the contenders interleaved round by round on a throwaway
cluster. Prints rows/s (best and median) and the ratios, and counts the rows each round
wrote; it asserts nothing but the row counts.

    pip install pyodbc          # for this benchmark only
    python bench/bench_executebatch.py [rows] [rounds]
"""
from __future__ import annotations

import asyncio
import datetime as dt
import decimal
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_support import connect_engine, ensure, interleaved, odbcinst, pg_connection_string, report  # noqa: E402

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
HAND_BUILT_ROWS = 500

SETUP = "CREATE TABLE bench_bulk (id BIGINT PRIMARY KEY, name VARCHAR(40), amount NUMERIC(12, 2), stamp TIMESTAMP)"
INSERT = "INSERT INTO bench_bulk (id, name, amount, stamp) VALUES (?, ?, ?, ?)"
BASE = dt.datetime(2024, 1, 1)
ROW_DATA = [(i, f"customer {i}", decimal.Decimal(i % 100000) / 100, BASE + dt.timedelta(seconds=i))
            for i in range(ROWS)]


def main() -> None:
    ensure("pyodbc", "pyodbc")
    import pyodbc

    with pg_connection_string(SETUP) as (conn_str, _pg):
        print(f"{ROWS} rows x 4 columns, {ROUNDS} interleaved rounds, psqlODBC {odbcinst.psqlodbc_path()}")

        loop = asyncio.new_event_loop()
        engine = connect_engine(loop, conn_str, pool_size=4)
        connection = pyodbc.connect(conn_str, autocommit=True)  # every statement commits, as ours do

        def run_async(make):
            async def call():
                return await make()
            return loop.run_until_complete(call())

        def serial():
            run_async(lambda: engine.executebatch(INSERT, ROW_DATA))

        def four_workers():
            run_async(lambda: engine.executebatch(INSERT, ROW_DATA, max_workers=4))

        def fast_executemany():
            cursor = connection.cursor()
            cursor.fast_executemany = True
            cursor.executemany(INSERT, ROW_DATA)
            cursor.close()

        def hand_built():
            cursor = connection.cursor()
            group = "(?, ?, ?, ?)"
            full = INSERT.split("VALUES")[0] + "VALUES " + ",".join([group] * HAND_BUILT_ROWS)
            for start in range(0, ROWS, HAND_BUILT_ROWS):
                chunk = ROW_DATA[start:start + HAND_BUILT_ROWS]
                sql = full if len(chunk) == HAND_BUILT_ROWS else (
                    INSERT.split("VALUES")[0] + "VALUES " + ",".join([group] * len(chunk)))
                cursor.execute(sql, [value for row in chunk for value in row])
            cursor.close()

        contenders = {
            "executebatch serial": serial,
            "executebatch 4 workers": four_workers,
            "pyodbc fast_executemany": fast_executemany,
            f"pyodbc {HAND_BUILT_ROWS}-row statements": hand_built,
        }

        def count() -> tuple[int, int]:
            cursor = connection.cursor()
            total, distinct = cursor.execute("SELECT COUNT(*), COUNT(DISTINCT id) FROM bench_bulk").fetchone()
            cursor.close()
            return total, distinct

        def check(name: str, _result) -> None:
            """The rows the run wrote, then an empty table for the next run."""
            written = count()
            if written != (ROWS, ROWS):
                raise SystemExit(f"{name}: {written[0]} rows, {written[1]} distinct")
            connection.cursor().execute("TRUNCATE bench_bulk").close()

        times = interleaved(contenders, ROUNDS, check)
        print(f"every round of every contender wrote {ROWS} rows, each once")
        rates = {name: [ROWS / seconds for seconds in measured] for name, measured in times.items()}
        hand = f"pyodbc {HAND_BUILT_ROWS}-row statements"
        pairs = [(ours, theirs) for ours in ("executebatch serial", "executebatch 4 workers")
                 for theirs in (hand, "pyodbc fast_executemany")]
        report(f"executebatch of {ROWS} rows", rates, "rows/s", pairs=pairs, higher_is_better=True)
        connection.close()
        engine.close()
        loop.close()


if __name__ == "__main__":
    main()
