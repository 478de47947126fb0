"""How long the event loop is held up while Db2iEngine works beside it: a task that
sleeps 1 ms at a time runs on the loop during the work, and its worst lateness (how much
later than asked it woke) is the figure. Two kinds of work over psqlODBC on a throwaway
PostgreSQL cluster: one fetch_all of 200,000 rows × 8 columns (their conversion to Python
objects is the long part), 2,000 gathered fetch_value calls on pool_size 8, one fetch_arrow
of the same rows, and a stream_arrow over them in batches of 20,000 (every step). For
reference, the same ticker beside nothing at all. What the work returns is freed after the
ticker has stopped: freeing 200,000 dicts at once is the caller's own work, not the
driver's. Interleaved rounds; prints the worst lateness per round (best and median over
the rounds).

    .venv/bin/pip install pyodbc          # for the benchmarks only
    .venv/bin/python bench/bench_loop_lateness.py [rows] [rounds]
"""
from __future__ import annotations

import asyncio
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_fetch_all import QUERY, SETUP  # noqa: E402
from bench_support import connect_engine, pg_connection_string, report  # noqa: E402

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 7
GATHERED = 2_000
TICK = 0.001


async def worst_lateness_beside(work) -> float:
    """Runs `work()` with a 1 ms ticker beside it; the ticker's worst lateness in seconds."""
    loop = asyncio.get_running_loop()
    worst = 0.0
    running = True

    async def ticker():
        nonlocal worst
        while running:
            asked = loop.time()
            await asyncio.sleep(TICK)
            worst = max(worst, loop.time() - asked - TICK)

    tick = asyncio.ensure_future(ticker())
    await asyncio.sleep(0.01)  # the ticker is going before the work starts
    result = await work()
    running = False
    await tick
    del result  # freed once the ticker has stopped
    return worst


def main() -> None:
    import bench_fetch_all

    setup = SETUP if ROWS == bench_fetch_all.ROWS else SETUP.replace(str(bench_fetch_all.ROWS), str(ROWS))
    with pg_connection_string(setup) as (conn_str, _pg):
        loop = asyncio.new_event_loop()
        engine = connect_engine(loop, conn_str, pool_size=8)
        print(f"worst lateness of a {TICK * 1000:.0f} ms ticker; fetch_all of {ROWS} rows, "
              f"{GATHERED} gathered queries; {ROUNDS} interleaved rounds")

        async def fetch_all():
            rows = await engine.fetch_all(QUERY)
            if len(rows) != ROWS:
                raise SystemExit("fetch_all: wrong row count")
            return rows

        async def gathered():
            values = await asyncio.gather(*(engine.fetch_value("SELECT CAST(? AS INTEGER)", [1])
                                            for _ in range(GATHERED)))
            if values.count(1) != GATHERED:
                raise SystemExit("fetch_value: wrong values")
            return values

        async def fetch_arrow():
            table = await engine.fetch_arrow(QUERY)
            if table.num_rows != ROWS:
                raise SystemExit("fetch_arrow: wrong row count")
            return table

        async def stream_arrow():
            stream = await engine.stream_arrow(QUERY, batch_rows=20_000)
            rows = 0
            async for batch in stream:
                rows += batch.num_rows
            if rows != ROWS:
                raise SystemExit("stream_arrow: wrong row count")
            return rows

        async def idle():
            await asyncio.sleep(0.3)

        contenders = {
            f"beside fetch_all ({ROWS} rows)": lambda: loop.run_until_complete(worst_lateness_beside(fetch_all)),
            f"beside {GATHERED} gathered queries": lambda: loop.run_until_complete(worst_lateness_beside(gathered)),
            f"beside fetch_arrow ({ROWS} rows)": lambda: loop.run_until_complete(worst_lateness_beside(fetch_arrow)),
            f"beside stream_arrow, every step ({ROWS} rows)":
                lambda: loop.run_until_complete(worst_lateness_beside(stream_arrow)),
            "beside nothing (0.3 s)": lambda: loop.run_until_complete(worst_lateness_beside(idle)),
        }
        if not hasattr(engine, "fetch_arrow"):  # an earlier build (compare_builds.py)
            contenders = {name: run for name, run in contenders.items() if "arrow" not in name}
        for run in contenders.values():  # warm up: the pool opens its connections
            run()
        results: dict[str, list[float]] = {name: [] for name in contenders}
        for _ in range(ROUNDS):
            for name, run in contenders.items():
                results[name].append(run())
        report("worst lateness of a 1 ms timer on the loop", results, "ms", scale=1000.0,
               pairs=[(name, "beside nothing (0.3 s)") for name in list(contenders)[:-1]])
        engine.close()
        loop.close()


if __name__ == "__main__":
    main()
