"""The cost of one call: a one-value query (SELECT 1) awaited again and again with
Db2iEngine.fetch_value, against pyodbc called directly and through loop.run_in_executor
(what asyncio programs do with pyodbc), a new cursor per call as each fetch_value runs a
new statement, over the same psqlODBC driver on a throwaway PostgreSQL cluster. Also a
bare thread round trip with no database work (a waiting thread completes the loop's
future through call_soon_threadsafe): pyodbc direct plus that round trip is the floor
that a call from the event loop to another thread and back allows. Interleaved rounds
of `calls` calls each; prints min and median per call and the ratios.

    .venv/bin/pip install pyodbc          # for the benchmarks only
    .venv/bin/python bench/bench_one_value.py [calls] [rounds]
"""
from __future__ import annotations

import asyncio
import queue
import statistics
import sys
import threading
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_support import connect_engine, interleaved, pg_connection_string, report  # noqa: E402

CALLS = int(sys.argv[1]) if len(sys.argv) > 1 else 2_000
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 7
QUERY = "SELECT 1"


def pyodbc_value(connection) -> int:
    cursor = connection.cursor()
    value = cursor.execute(QUERY).fetchval()
    cursor.close()
    return value


def main() -> None:
    import pyodbc

    with pg_connection_string() as (conn_str, _pg):
        print(f"{CALLS} sequential one-value calls per round, {ROUNDS} interleaved rounds")
        loop = asyncio.new_event_loop()

        engine = connect_engine(loop, conn_str, pool_size=1)
        connection = pyodbc.connect(conn_str)

        async def kestrune_calls():
            for _ in range(CALLS):
                if await engine.fetch_value(QUERY) != 1:
                    raise SystemExit("fetch_value: wrong value")

        async def executor_calls():
            for _ in range(CALLS):
                if await loop.run_in_executor(None, pyodbc_value, connection) != 1:
                    raise SystemExit("pyodbc: wrong value")

        handoffs: queue.SimpleQueue = queue.SimpleQueue()

        def completer():
            while (future := handoffs.get()) is not None:
                loop.call_soon_threadsafe(future.set_result, 1)

        thread = threading.Thread(target=completer, daemon=True)
        thread.start()

        async def round_trips():
            for _ in range(CALLS):
                future = loop.create_future()
                handoffs.put(future)
                if await future != 1:
                    raise SystemExit("round trip: wrong value")

        def direct_calls():
            for _ in range(CALLS):
                if pyodbc_value(connection) != 1:
                    raise SystemExit("pyodbc: wrong value")

        contenders = {
            "kestrune fetch_value": lambda: loop.run_until_complete(kestrune_calls()),
            "pyodbc direct": direct_calls,
            "pyodbc run_in_executor": lambda: loop.run_until_complete(executor_calls()),
            "bare thread round trip": lambda: loop.run_until_complete(round_trips()),
        }
        for run in contenders.values():  # warm up: connections, threads, caches
            run()
        usage: dict[str, list[tuple[float, int]]] = {}
        times = interleaved(contenders, ROUNDS, usage=usage)
        report("one-value call, sequential", times, "us per call", scale=1e6 / CALLS,
               pairs=[("kestrune fetch_value", "pyodbc direct"), ("kestrune fetch_value", "pyodbc run_in_executor")])
        # The floor: each round's direct call plus that round's bare round trip.
        floor = [d + r for d, r in zip(times["pyodbc direct"], times["bare thread round trip"])]
        ours = times["kestrune fetch_value"]
        print(f"  ratio kestrune fetch_value / (pyodbc direct + bare round trip): best {min(ours) / min(floor):.2f}, "
              f"median {statistics.median(ours) / statistics.median(floor):.2f}")
        cpu = {name: [c / CALLS for c, _ in runs] for name, runs in usage.items()}
        report("processor time per call, all threads", cpu, "us", scale=1e6,
               pairs=[("kestrune fetch_value", "pyodbc direct"), ("kestrune fetch_value", "pyodbc run_in_executor")])
        handoffs.put(None)
        thread.join()
        connection.close()
        engine.close()
        loop.close()


if __name__ == "__main__":
    main()
