"""Throughput of many one-value queries at once: 2,000 Db2iEngine.fetch_value calls
gathered with asyncio.gather on engines with pool_size 1, 4, 8 and 16, against pyodbc in
a thread pool of 8 (one connection per thread, a new cursor per query) driven the same
way through loop.run_in_executor, and pyodbc on one thread (a new cursor per query, no
less ODBC work than kestrune's), over psqlODBC on a throwaway PostgreSQL cluster.
Interleaved rounds; prints queries per second (best and median) and the ratios, and the
processor time (all threads) and context switches per query.

    .venv/bin/pip install pyodbc matplotlib   # for the benchmarks only
    .venv/bin/python bench/bench_gather.py [queries] [rounds] [--chart PATH.png]

With --chart, draws the best rates by pool_size (kestrune) beside pyodbc's as a PNG.

With --pool-curve, measures instead how throughput follows pool_size (1, 2, 4, 8, 16 and
32) when 64 calls are always in flight (64 tasks, each awaiting one fetch_value after the
other): once with an instant query and once with a query that waits 5 ms on the server
(pg_sleep), the shape of a call whose time is the server's. Prints each in interleaved
rounds, then one table of the median rates beside each call's time (median and 95th
percentile), which shows the wait for a connection.

    .venv/bin/python bench/bench_gather.py --pool-curve [queries] [rounds]
"""
from __future__ import annotations

import asyncio
import concurrent.futures
import statistics
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_support import connect_engine, interleaved, load_average, pg_connection_string, report  # noqa: E402

args = [a for a in sys.argv[1:] if not a.startswith("--")]
CHART = sys.argv[sys.argv.index("--chart") + 1] if "--chart" in sys.argv else None
if CHART in args:
    args.remove(CHART)
QUERIES = int(args[0]) if len(args) > 0 else 2_000
ROUNDS = int(args[1]) if len(args) > 1 else 7
POOL_SIZES = (1, 4, 8, 16)
THREADS = 8
QUERY = "SELECT CAST(? AS INTEGER)"  # one parameter: prepared and executed, as users write queries
CURVE_POOL_SIZES = (1, 2, 4, 8, 16, 32)
IN_FLIGHT = 64
SERVER_WAIT = 0.005
WAIT_QUERY = f"SELECT CAST(? AS INTEGER) FROM pg_sleep({SERVER_WAIT})"


def draw_chart(path: str, rates: dict[str, list[float]]) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(7, 4), dpi=110)
    best = [max(rates[f"kestrune pool_size {size}"]) for size in POOL_SIZES]
    ax.plot(POOL_SIZES, best, marker="o", label="kestrune, asyncio.gather")
    for name, style in ((f"pyodbc {THREADS} threads", "--"), ("pyodbc 1 thread", ":")):
        ax.axhline(max(rates[name]), linestyle=style, color="gray" if style == "--" else "black",
                   label=f"{name} (any pool_size)")
    ax.set_xscale("log", base=2)
    ax.set_xticks(POOL_SIZES, [str(s) for s in POOL_SIZES])
    ax.set_xlabel("pool_size (connections)")
    ax.set_ylabel("queries per second (best round)")
    ax.set_ylim(bottom=0)
    ax.set_title(f"{QUERIES} gathered one-value queries over psqlODBC")
    ax.grid(True, alpha=0.3)
    ax.legend(loc="center right", fontsize=8)
    fig.tight_layout()
    fig.savefig(path)
    print(f"chart written to {path}")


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
            values = await asyncio.gather(*(engine.fetch_value(QUERY, [1]) for _ in range(QUERIES)))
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
            value = cursor.execute(QUERY, 1).fetchval()
            cursor.close()
            return value

        threads = concurrent.futures.ThreadPoolExecutor(max_workers=THREADS)

        async def pyodbc_gathered():
            values = await asyncio.gather(*(loop.run_in_executor(threads, pyodbc_value) for _ in range(QUERIES)))
            if values.count(1) != QUERIES:
                raise SystemExit("pyodbc: wrong values")

        def pyodbc_one_thread():
            values = [pyodbc_value() for _ in range(QUERIES)]
            if values.count(1) != QUERIES:
                raise SystemExit("pyodbc: wrong values")

        contenders = {f"kestrune pool_size {size}": (lambda e=engine: loop.run_until_complete(gathered(e)))
                      for size, engine in engines.items()}
        contenders[f"pyodbc {THREADS} threads"] = lambda: loop.run_until_complete(pyodbc_gathered())
        contenders["pyodbc 1 thread"] = pyodbc_one_thread
        for run in contenders.values():  # warm up: every pool and thread opens its connections
            run()
        usage: dict[str, list[tuple[float, int]]] = {}
        times = interleaved(contenders, ROUNDS, usage=usage)
        rates = {name: [QUERIES / t for t in measured] for name, measured in times.items()}
        names = list(rates)
        pyodbc_threads = f"pyodbc {THREADS} threads"
        pairs = [(name, pyodbc_threads) for name in names[:len(POOL_SIZES)]]
        pairs += [(names[i + 1], names[i]) for i in range(len(POOL_SIZES) - 1)]
        report(f"{QUERIES} gathered one-value queries", rates, "queries/s", pairs=pairs, higher_is_better=True)
        cpu = {name: [c / QUERIES for c, _ in runs] for name, runs in usage.items()}
        report(f"processor time per query, all threads ({QUERIES} gathered)", cpu, "us", scale=1e6,
               pairs=[(name, "pyodbc 1 thread") for name in names[:len(POOL_SIZES)]])
        print(f"== context switches per query ({load_average()})")
        for name, runs in usage.items():
            print(f"  {name:<{max(map(len, usage))}}  median {statistics.median(s / QUERIES for _, s in runs):8.2f}")
        if CHART:
            draw_chart(CHART, rates)
        threads.shutdown()
        for connection in connections:
            connection.close()
        for engine in engines.values():
            engine.close()
        loop.close()


async def calls_in_flight(engine, query: str, calls: int, call_times: list[float]) -> None:
    """`calls` fetch_value calls, IN_FLIGHT of them awaited at any moment: each task makes
    its share one after the other, as the handlers of a busy service do. Each call's time
    from the call to its value, its wait for a connection included, goes to `call_times`."""

    async def caller(count: int) -> None:
        for _ in range(count):
            start = time.perf_counter()
            if await engine.fetch_value(query, [1]) != 1:
                raise SystemExit("fetch_value: wrong value")
            call_times.append(time.perf_counter() - start)

    share, rest = divmod(calls, IN_FLIGHT)
    await asyncio.gather(*(caller(share + (n < rest)) for n in range(IN_FLIGHT)))


def pool_curve() -> None:
    # Time on the server bounds a round: one connection serves 1 / SERVER_WAIT calls a
    # second at most, so the waiting query's rounds are made shorter to keep pool_size 1's
    # round near five seconds.
    shapes = {"instant query": (QUERY, QUERIES),
              f"{SERVER_WAIT * 1000:g} ms server wait": (WAIT_QUERY, min(QUERIES, int(5 / SERVER_WAIT)))}
    with pg_connection_string() as (conn_str, _pg):
        loop = asyncio.new_event_loop()
        engines = {size: connect_engine(loop, conn_str, pool_size=size) for size in CURVE_POOL_SIZES}
        rate: dict[str, dict[int, float]] = {}
        call_time: dict[str, dict[int, tuple[float, float]]] = {}
        for shape, (query, calls) in shapes.items():
            call_times: dict[int, list[float]] = {size: [] for size in engines}
            contenders = {f"pool_size {size}": (lambda e=engine, c=call_times[size]: loop.run_until_complete(
                calls_in_flight(e, query, calls, c))) for size, engine in engines.items()}
            for run in contenders.values():  # warm up: every pool opens its connections
                run()
            for measured in call_times.values():
                measured.clear()
            times = interleaved(contenders, ROUNDS)
            rates = {name: [calls / t for t in measured] for name, measured in times.items()}
            report(f"{calls} fetch_value calls, {IN_FLIGHT} in flight, {shape}", rates, "calls/s",
                   pairs=[(name, "pool_size 1") for name in list(rates)[1:]], higher_is_better=True)
            rate[shape] = {size: statistics.median(rates[f"pool_size {size}"]) for size in engines}
            call_time[shape] = {size: (statistics.median(measured), statistics.quantiles(measured, n=20)[-1])
                                for size, measured in call_times.items()}
        print(f"\nmedian rates; a call's time from the call to its value (median / 95th percentile), "
              f"its wait for a connection included ({load_average()})")
        print("| pool_size | " + " | ".join(f"{shape}: calls/s | call time (ms)" for shape in shapes) + " |")
        print("|---:|" + "---:|---:|" * len(shapes))
        for size in CURVE_POOL_SIZES:
            cells = [f"{rate[shape][size]:,.0f} | {call_time[shape][size][0] * 1000:.1f} / "
                     f"{call_time[shape][size][1] * 1000:.1f}" for shape in shapes]
            print(f"| {size} | " + " | ".join(cells) + " |")
        for engine in engines.values():
            engine.close()
        loop.close()


if __name__ == "__main__":
    if "--pool-curve" in sys.argv:
        pool_curve()
    else:
        main()
