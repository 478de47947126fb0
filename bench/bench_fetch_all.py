"""fetch_all against pyodbc over the same psqlODBC driver on a throwaway PostgreSQL cluster:
200,000 rows of 8 mixed-type columns, read with Db2iEngine.fetch_all (a list of dicts)
and with pyodbc's fetchall, its rows turned into dicts keyed by column name (like for
like) and left as they come (pyodbc's tuple-like rows, for reference). Interleaved rounds;
prints min, median and the ratios. Peak memory: bench/bench_fetch_memory.py.

    .venv/bin/pip install pyodbc          # for the benchmarks only
    .venv/bin/python bench/bench_fetch_all.py [rows] [rounds]
"""
from __future__ import annotations

import asyncio
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_support import (ROWS_TABLE_SETUP, connect_engine, interleaved,  # noqa: E402
                           pg_connection_string, report)

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 7

SETUP = ROWS_TABLE_SETUP.format(rows=ROWS)
QUERY = "SELECT id, name, amount, ratio, placed, stamp, note, flag FROM bench_rows ORDER BY id"


def pyodbc_dicts(connection) -> list[dict]:
    """What fetch_all returns, built from pyodbc: one dict per row keyed by column name."""
    cursor = connection.cursor()
    cursor.execute(QUERY)
    names = [d[0] for d in cursor.description]
    rows = [dict(zip(names, row)) for row in cursor.fetchall()]
    cursor.close()
    return rows


def pyodbc_rows(connection) -> list:
    cursor = connection.cursor()
    rows = cursor.execute(QUERY).fetchall()
    cursor.close()
    return rows


def main() -> None:
    import pyodbc

    with pg_connection_string(SETUP) as (conn_str, _pg):
        print(f"fetch of {ROWS} rows x 8 columns over psqlODBC, {ROUNDS} interleaved rounds")
        loop = asyncio.new_event_loop()

        engine = connect_engine(loop, conn_str, pool_size=1)

        async def fetch_all():
            return await engine.fetch_all(QUERY)

        connection = pyodbc.connect(conn_str)
        contenders = {
            "kestrune fetch_all": lambda: loop.run_until_complete(fetch_all()),
            "pyodbc rows->dicts": lambda: pyodbc_dicts(connection),
            "pyodbc rows (tuples)": lambda: pyodbc_rows(connection),
        }
        for run in contenders.values():  # warm both connections and the server's caches
            run()

        def check(name, rows):
            if len(rows) != ROWS:
                raise SystemExit(f"{name}: {len(rows)} rows")

        times = interleaved(contenders, ROUNDS, check)
        report(f"fetch {ROWS} x 8", times, "s")
        connection.close()
        engine.close()
        loop.close()


if __name__ == "__main__":
    main()
