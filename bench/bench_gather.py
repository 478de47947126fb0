"""Throughput of many one-value queries at once: 2,000 Db2iEngine.fetch_value calls
gathered with asyncio.gather on engines with pool_size 1, 4, 8 and 16, against pyodbc in
a thread pool of 8 (one connection per thread, a new cursor per query) driven the same
way through loop.run_in_executor, over psqlODBC on a throwaway PostgreSQL cluster.
Interleaved rounds; prints queries per second (best and median) and the ratios.

    .venv/bin/pip install pyodbc          # for the benchmarks only
    .venv/bin/python bench/bench_gather.py [queries] [rounds]
"""
from __future__ import annotations

import asyncio
import concurrent.futures
import sys
import threading
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_support import interleaved, pg_connection_string, report  # noqa: E402

QUERIES = int(sys.argv[1]) if len(sys.argv) > 1 else 2_000
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 7
POOL_SIZES = (1, 4, 8, 16)
THREADS = 8
QUERY = "SELECT 1"


def main() -> None:
    import pyodbc

    import _kestrune as k

    with pg_connection_string() as (conn_str, _pg):
        print(f"{QUERIES} gathered one-value queries per round, {ROUNDS} interleaved rounds")
        loop = asyncio.new_event_loop()

        async def connect(pool_size):
            creds = k.Credentials.from_connection_string(conn_str)
            return await k.Db2iEngine.connect(creds, k.EngineOptions(pool_size=pool_size))

        engines = {size: loop.run_until_complete(connect(size)) for size in POOL_SIZES}

        async def gathered(engine):
            values = await asyncio.gather(*(engine.fetch_value(QUERY) for _ in range(QUERIES)))
            if values.count(1) != QUERIES:
                raise SystemExit("fetch_value: wrong values")

        local = threading.local()
        connections = []

        def pyodbc_value():
            connection = getattr(local, "connection", None)
            if connection is None:
                connection = local.connection = pyodbc.connect(conn_str)
                connections.append(connection)
            cursor = connection.cursor()
            value = cursor.execute(QUERY).fetchval()
            cursor.close()
            return value

        threads = concurrent.futures.ThreadPoolExecutor(max_workers=THREADS)

        async def pyodbc_gathered():
            values = await asyncio.gather(*(loop.run_in_executor(threads, pyodbc_value) for _ in range(QUERIES)))
            if values.count(1) != QUERIES:
                raise SystemExit("pyodbc: wrong values")

        contenders = {f"kestrune pool_size {size}": (lambda e=engine: loop.run_until_complete(gathered(e)))
                      for size, engine in engines.items()}
        contenders[f"pyodbc {THREADS} threads"] = lambda: loop.run_until_complete(pyodbc_gathered())
        for run in contenders.values():  # warm up: every pool and thread opens its connections
            run()
        times = interleaved(contenders, ROUNDS)
        rates = {name: [QUERIES / t for t in measured] for name, measured in times.items()}
        names = list(rates)
        pairs = [(name, names[-1]) for name in names[:-1]]
        pairs += [(names[i + 1], names[i]) for i in range(len(POOL_SIZES) - 1)]
        report(f"{QUERIES} gathered one-value queries", rates, "queries/s", pairs=pairs, higher_is_better=True)
        threads.shutdown()
        for connection in connections:
            connection.close()
        for engine in engines.values():
            engine.close()
        loop.close()


if __name__ == "__main__":
    main()
