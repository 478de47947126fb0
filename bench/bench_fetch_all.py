"""fetch_all against pyodbc's fetchall: the same query over the same psqlODBC driver on a
throwaway PostgreSQL cluster, 200,000 rows of mixed types. Prints both times and their
ratio; it measures and asserts nothing.

    pip install pyodbc          # for this benchmark only
    PYTHONPATH=<build dir>:python python bench/bench_fetch_all.py [rows] [repeats]
"""
from __future__ import annotations

import asyncio
import statistics
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests"))

from rig import odbcinst  # noqa: E402
from rig.pg import PgCluster  # noqa: E402

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
REPEATS = int(sys.argv[2]) if len(sys.argv) > 2 else 3

SETUP = f"""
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
FROM generate_series(1, {ROWS}) AS g;
ANALYZE bench_rows;
"""
QUERY = "SELECT id, name, amount, ratio, placed, stamp, note, flag FROM bench_rows ORDER BY id"


def best_of(label: str, run) -> float:
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        count = run()
        times.append(time.perf_counter() - start)
        assert count == ROWS, f"{label}: {count} rows"
    best = min(times)
    print(f"{label:>22}: best {best:.3f} s, median {statistics.median(times):.3f} s over {REPEATS} runs")
    return best


def main() -> None:
    import pyodbc

    import _kestrune as k

    with tempfile.TemporaryDirectory(prefix="kestrune-bench-") as tmp, PgCluster() as pg:
        odbcinst.write_config(tmp, [odbcinst.PG_DRIVER_NAME])
        odbcinst.activate(tmp)
        pg.psql(SETUP)
        conn_str = pg.connection_string()
        print(f"{ROWS} rows, {len(QUERY.split(',')) } columns, psqlODBC {odbcinst.psqlodbc_path()}")

        # The calls must be made inside the running loop: an asynchronous method finds
        # its event loop when it is called.
        async def connect():
            creds = k.Credentials.from_connection_string(conn_str)
            return await k.Db2iEngine.connect(creds, k.EngineOptions(pool_size=1))

        async def fetch_all():
            return await engine.fetch_all(QUERY)

        loop = asyncio.new_event_loop()
        engine = loop.run_until_complete(connect())

        def kestrune_fetch_all() -> int:
            return len(loop.run_until_complete(fetch_all()))

        connection = pyodbc.connect(conn_str)

        def pyodbc_fetchall() -> int:
            cursor = connection.cursor()
            rows = cursor.execute(QUERY).fetchall()
            cursor.close()
            return len(rows)

        kestrune_fetch_all(), pyodbc_fetchall()  # warm both connections and caches
        ours = best_of("kestrune fetch_all", kestrune_fetch_all)
        theirs = best_of("pyodbc fetchall", pyodbc_fetchall)
        print(f"ratio kestrune/pyodbc: {ours / theirs:.2f}")
        connection.close()
        engine.close()
        loop.close()


if __name__ == "__main__":
    main()
