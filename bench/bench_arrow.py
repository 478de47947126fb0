"""Results as Apache Arrow against arrow-odbc, side by side in one run, over psqlODBC on a
throwaway PostgreSQL cluster: the 200,000-row x 8-column table of bench/bench_fetch_all.py
(and 2,000,000 rows with `--rows 2000000`) read into a pyarrow Table, into pandas and into
polars. kestrune's fetch_arrow (blocking and asyncio) against arrow-odbc at several batch
sizes, with kestrune's fetch_all (dicts) for reference. Interleaved rounds; min and median
of the rate, the processor time per read and, each in a fresh process, the peak memory
growth of one read; the ratios against arrow-odbc's best. Also: the peak memory of a
stream_arrow over the whole result (batches dropped as they come), as psqlODBC reads by
default (the whole result at execute time) and with UseDeclareFetch=1;Fetch=10000 (rows
read from the server as they are fetched), beside arrow-odbc's batches read and dropped the
same way; and fetch_arrow of a VARCHAR(32000) column of short values against the same table
with VARCHAR(100). Writes a chart of the rates to bench/arrow_rates.png when matplotlib is
installed.

arrow-odbc is a benchmark-only dependency: this script installs it (and matplotlib) into
the running interpreter's environment when they are missing.

    .venv/bin/python bench/bench_arrow.py [--rows N] [--rounds R] [--memory-rounds M]
"""
from __future__ import annotations

import argparse
import asyncio
import json
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from bench_support import ensure, interleaved, load_average, pg_connection_string, rate_chart, report, usage_now  # noqa: E402

# bench_fetch_all reads its own command line when imported: it is shown none.
_argv, sys.argv = sys.argv, sys.argv[:1]
import bench_fetch_all  # noqa: E402
from bench_fetch_memory import status_kib  # noqa: E402

sys.argv = _argv
QUERY = bench_fetch_all.QUERY

ODBC_BATCHES = (10_000, 65_535, 200_000)
# psqlODBC reads the rows from the server as they are fetched, 10,000 at a time.
DECLARE_FETCH = "UseDeclareFetch=1;Fetch=10000;"
STREAMS = ("stream_arrow (batches dropped)", "stream_arrow, UseDeclareFetch (batches dropped)",
           "arrow-odbc batches dropped, UseDeclareFetch")


def setup_sql(rows: int) -> str:
    return bench_fetch_all.SETUP.replace(str(bench_fetch_all.ROWS), str(rows))


def wide_setup(rows: int) -> str:
    text = "'note ' || g"
    return (f"CREATE TABLE wide_32000 (id BIGINT, note VARCHAR(32000));"
            f"CREATE TABLE wide_100 (id BIGINT, note VARCHAR(100));"
            f"INSERT INTO wide_32000 SELECT g, {text} FROM generate_series(1, {rows}) AS g;"
            f"INSERT INTO wide_100 SELECT g, {text} FROM generate_series(1, {rows}) AS g;")


# ---- The readers ------------------------------------------------------------------------


def readers(conn_str: str, query: str):
    """name -> a callable that reads the whole result and returns it in its target form."""
    import pyarrow as pa
    import polars as pl
    from arrow_odbc import read_arrow_batches_from_odbc

    import _kestrune as k

    creds = k.Credentials.from_connection_string(conn_str)
    blocking = k.BlockingEngine.connect(creds, k.EngineOptions(pool_size=1))
    loop = asyncio.new_event_loop()

    async def connect():
        return await k.Db2iEngine.connect(creds, k.EngineOptions(pool_size=1))

    engine = loop.run_until_complete(connect())

    async def async_fetch():  # an asynchronous method finds its loop when called
        return await engine.fetch_arrow(query)

    def odbc_table(batch_size: int):
        reader = read_arrow_batches_from_odbc(query=query, connection_string=conn_str, batch_size=batch_size)
        return pa.Table.from_batches(reader, reader.schema)

    best = ODBC_BATCHES[1]
    out = {
        "kestrune fetch_all (dicts)": lambda: blocking.fetch_all(query),
        "kestrune fetch_arrow -> pyarrow": lambda: pa.table(blocking.fetch_arrow(query)),
        "kestrune async fetch_arrow -> pyarrow": lambda: pa.table(loop.run_until_complete(async_fetch())),
    }
    for size in ODBC_BATCHES:
        out[f"arrow-odbc -> pyarrow ({size:,} rows)"] = lambda size=size: odbc_table(size)
    out["kestrune -> pandas"] = lambda: pa.table(blocking.fetch_arrow(query)).to_pandas()
    out["arrow-odbc -> pandas"] = lambda: odbc_table(best).to_pandas()
    out["kestrune -> polars"] = lambda: pl.DataFrame(blocking.fetch_arrow(query))
    out["arrow-odbc -> polars"] = lambda: pl.from_arrow(odbc_table(best))
    return out


def count(result) -> int:
    if hasattr(result, "num_rows"):
        return result.num_rows
    if hasattr(result, "height"):
        return result.height
    return len(result)


# ---- Peak memory, a fresh process per read -------------------------------------------------


def child(name: str, conn_str: str, query: str) -> None:
    import pyarrow  # noqa: F401  (imported before the baseline: its own memory is not the read's)
    import polars  # noqa: F401
    import pandas  # noqa: F401

    import _kestrune as k

    def baseline() -> int:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets VmHWM to the current resident size
        return status_kib("VmRSS")

    timed = {}
    if name.startswith("stream_arrow"):
        if "UseDeclareFetch" in name:
            conn_str += DECLARE_FETCH
        engine = k.BlockingEngine.connect(k.Credentials.from_connection_string(conn_str))
        for _ in engine.stream_arrow(query):  # warm, as the other readers are
            pass
        before = baseline()
        rows = sum(pyarrow.record_batch(b).num_rows for b in engine.stream_arrow(query))
    elif name.startswith("arrow-odbc batches dropped"):
        from arrow_odbc import read_arrow_batches_from_odbc

        def dropped() -> int:
            reader = read_arrow_batches_from_odbc(query=query, connection_string=conn_str + DECLARE_FETCH,
                                                  batch_size=ODBC_BATCHES[1])
            return sum(batch.num_rows for batch in reader)

        dropped()
        before = baseline()
        rows = dropped()
    elif name.startswith("fetch_arrow VARCHAR"):
        engine = k.BlockingEngine.connect(k.Credentials.from_connection_string(conn_str))
        engine.fetch_all("SELECT 1 AS one")
        before = baseline()
        table = engine.fetch_arrow(query)
        rows = table.num_rows
    else:
        run = readers(conn_str, query)[name]
        run()  # warm: connections open, libraries loaded
        before = baseline()
        cpu = usage_now()[0]
        start = time.perf_counter()
        result = run()
        timed = {"seconds": time.perf_counter() - start, "cpu": usage_now()[0] - cpu}
        rows = count(result)
    peak = status_kib("VmHWM")
    print(json.dumps({"rows": rows, "peak": (peak - before) * 1024, **timed}))


def child_read(name: str, conn_str: str, query: str, rows: int) -> dict:
    """One read in a fresh process: its peak memory growth and, for the readers of a whole
    result, its seconds and processor seconds."""
    out = subprocess.run([sys.executable, __file__, "--child", name, conn_str, query], check=True,
                         capture_output=True, text=True)
    result = json.loads(out.stdout.strip().splitlines()[-1])
    if result["rows"] != rows:
        raise SystemExit(f"{name}: {result['rows']} rows")
    return result


def peak_of(name: str, conn_str: str, query: str, rows: int) -> float:
    return child_read(name, conn_str, query, rows)["peak"]


# ---- The run ----------------------------------------------------------------------------


def chart(rates: dict[str, list[float]], rows: int, path: Path) -> None:
    rate_chart(rates, path, f"Reading {rows:,} rows x 8 columns over psqlODBC",
               lambda n: "#2a6f97" if n.startswith("kestrune") else "#c8553d")

def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--memory-rounds", type=int, default=3)
    parser.add_argument("--chart", default=str(HERE / "arrow_rates.png"))
    args = parser.parse_args()
    ensure("arrow_odbc", "arrow-odbc")
    ensure("matplotlib", "matplotlib")
    with pg_connection_string(setup_sql(args.rows) + wide_setup(200_000)) as (conn_str, _pg):
        run = readers(conn_str, QUERY)
        for name, read in run.items():  # warm up and check
            if count(read()) != args.rows:
                raise SystemExit(f"{name}: wrong row count")
        usage: dict[str, list[tuple[float, int]]] = {}
        times = interleaved(run, args.rounds, usage=usage)
        rates = {name: [args.rows / t for t in ts] for name, ts in times.items()}
        odbc = f"arrow-odbc -> pyarrow ({ODBC_BATCHES[1]:,} rows)"
        pairs = [("kestrune fetch_arrow -> pyarrow", f"arrow-odbc -> pyarrow ({s:,} rows)") for s in ODBC_BATCHES]
        pairs += [("kestrune async fetch_arrow -> pyarrow", odbc), ("kestrune -> pandas", "arrow-odbc -> pandas"),
                  ("kestrune -> polars", "arrow-odbc -> polars"), ("kestrune fetch_arrow -> pyarrow",
                                                                   "kestrune fetch_all (dicts)")]
        print(f"{args.rows:,} rows x 8 columns, {args.rounds} interleaved rounds")
        report("rate", rates, "rows/s", pairs=pairs, higher_is_better=True)
        report("processor time per read (all threads)", {n: [u[0] for u in us] for n, us in usage.items()}, "s",
               pairs=pairs)
        peaks: dict[str, list[float]] = {n: [] for n in
                                         ["kestrune fetch_arrow -> pyarrow", odbc, "kestrune -> pandas",
                                          "arrow-odbc -> pandas", "kestrune -> polars", "arrow-odbc -> polars",
                                          "kestrune fetch_all (dicts)", *STREAMS]}
        alone: dict[str, list[dict]] = {n: [] for n in peaks if n not in STREAMS}
        for _ in range(args.memory_rounds):
            for name in peaks:
                read = child_read(name, conn_str, QUERY, args.rows)
                peaks[name].append(read["peak"])
                if name in alone:
                    alone[name].append(read)
        report("peak memory growth of one read (fresh process)", peaks, "MiB", scale=1 / 2**20,
               pairs=[("kestrune fetch_arrow -> pyarrow", odbc), ("kestrune -> pandas", "arrow-odbc -> pandas"),
                      ("kestrune -> polars", "arrow-odbc -> polars"),
                      ("stream_arrow (batches dropped)", "kestrune fetch_arrow -> pyarrow"),
                      (STREAMS[1], STREAMS[2])])
        # Each reader alone in its process, after one warm read of its own: no other
        # reader's memory left in the allocator, as a program that reads one way finds it.
        alone_pairs = [("kestrune fetch_arrow -> pyarrow", odbc), ("kestrune -> pandas", "arrow-odbc -> pandas"),
                       ("kestrune -> polars", "arrow-odbc -> polars")]
        report("rate, each read alone in a fresh process after a warm read",
               {n: [args.rows / r["seconds"] for r in rs] for n, rs in alone.items()}, "rows/s",
               pairs=alone_pairs, higher_is_better=True)
        report("processor time per read, alone in a fresh process",
               {n: [r["cpu"] for r in rs] for n, rs in alone.items()}, "s", pairs=alone_pairs)
        wide = {"fetch_arrow VARCHAR(32000)": [], "fetch_arrow VARCHAR(100)": []}
        for _ in range(args.memory_rounds):
            wide["fetch_arrow VARCHAR(32000)"].append(
                peak_of("fetch_arrow VARCHAR(32000)", conn_str, "SELECT id, note FROM wide_32000", 200_000))
            wide["fetch_arrow VARCHAR(100)"].append(
                peak_of("fetch_arrow VARCHAR(100)", conn_str, "SELECT id, note FROM wide_100", 200_000))
        report("peak memory growth, 200,000 short values declared VARCHAR(32000) and VARCHAR(100)", wide, "MiB",
               scale=1 / 2**20)
        chart(rates, args.rows, Path(args.chart))
        print(load_average())


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        main()
