"""The cost of reading an engine's pool state: `pool_stats()` on its own (an idle engine,
and one whose pool is busy with gathered calls on other threads' connections), and
`queries` gathered fetch_value calls at pool_size 8 with and without a `pool_stats()`
read after each call (what a service that reports its pool on every request pays), over
psqlODBC on a throwaway PostgreSQL cluster. Interleaved rounds; prints min and median.

    .venv/bin/python bench/bench_pool_stats.py [queries] [rounds]
"""
from __future__ import annotations

import asyncio
import sys
import timeit
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import _kestrune as k  # noqa: E402
from bench_support import connect_engine, interleaved, pg_connection_string, report  # noqa: E402

QUERIES = int(sys.argv[1]) if len(sys.argv) > 1 else 2_000
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 7
READS = 200_000
QUERY = "SELECT CAST(? AS INTEGER)"


def read_cost(engine) -> list[float]:
    """Seconds per pool_stats() call, one figure per round."""
    return [timeit.timeit(engine.pool_stats, number=READS) / READS for _ in range(ROUNDS)]


def main() -> None:
    with pg_connection_string() as (conn_str, _pg):
        loop = asyncio.new_event_loop()
        engine = connect_engine(loop, conn_str, pool_size=8)
        blocking = k.BlockingEngine.connect(k.Credentials.from_connection_string(conn_str))

        async def gathered(read_stats: bool):
            async def one():
                value = await engine.fetch_value(QUERY, [1])
                if read_stats:
                    engine.pool_stats()
                return value

            values = await asyncio.gather(*(one() for _ in range(QUERIES)))
            if values != [1] * QUERIES:
                raise SystemExit("fetch_value: wrong values")

        contenders = {
            "gathered fetch_value": lambda: loop.run_until_complete(gathered(False)),
            "gathered fetch_value + pool_stats() each": lambda: loop.run_until_complete(gathered(True)),
        }
        for run in contenders.values():  # warm up: connections, threads, caches
            run()
        print(f"pool_stats() read {READS} times a round, {ROUNDS} rounds")
        report("pool_stats(), idle engine", {"Db2iEngine": read_cost(engine), "BlockingEngine": read_cost(blocking)},
               "ns per read", scale=1e9)
        print(f"{QUERIES} gathered queries per round at pool_size 8, {ROUNDS} interleaved rounds")
        times = interleaved(contenders, ROUNDS)
        report("gathered queries", {name: [QUERIES / t for t in ts] for name, ts in times.items()}, "queries/s",
               pairs=[("gathered fetch_value + pool_stats() each", "gathered fetch_value")], higher_is_better=True)
        stats = engine.pool_stats()
        print(f"  the pool afterwards: {stats!r}")
        blocking.close()
        engine.close()
        loop.close()


if __name__ == "__main__":
    main()
