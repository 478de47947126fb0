"""A blocking stream_arrow written to a Parquet file, against arrow-odbc written the same way,
over psqlODBC on a throwaway PostgreSQL cluster: the 8-column table of
bench/bench_fetch_all.py at 2,000,000 rows, read with UseDeclareFetch=1;Fetch=<batch_rows>
(psqlODBC reads the rows from the server as they are fetched, one batch's worth at a time),
at batches of 65,536 rows (stream_arrow's default) and 16,384.

kestrune: BlockingEngine.stream_arrow(query, batch_rows=N) handed to
pyarrow.RecordBatchReader.from_stream and each batch written with
pyarrow.parquet.ParquetWriter(path, stream.schema). arrow-odbc: read_arrow_batches_from_odbc
with batch_size=N and the same connection string, as a pyarrow.RecordBatchReader, written
by the same loop. The column types are those of bench_fetch_all.py (its NUMERIC has a
precision, so it arrives as decimal128(12, 2); a NUMERIC without precision, or of 28 digits
or more, would arrive as text under decimals="exact"). arrow-odbc reads the DOUBLE
PRECISION column as float32 and the key as not null, so its batches are about 5% smaller;
the two schemas are printed when they differ.

Each read runs alone in a fresh process, after a warm read of 1,000 rows written the same
way (connection open, libraries and threads started). Peak memory growth is the kernel's
resident high-water mark: /proc/self/clear_refs is written "5" (VmHWM reset to the current
resident size) just before the read, and VmHWM is read once the Parquet file is closed;
the growth is that mark minus the resident size before. The contenders and batch sizes run
in interleaved rounds; prints min and median of the rate (rows/s, wall time from opening
the stream to closing the file), the processor time (all threads) and the peak growth,
the ratios kestrune / arrow-odbc, and for kestrune the memory budget of a stream,
(prefetch_batches + 2) x one batch's bytes + 32 MiB, against the largest and the median
growth measured. One batch's bytes is the largest batch's buffers added up
(pyarrow.RecordBatch.get_total_buffer_size). prefetch_batches is EngineOptions' default
unless --prefetch names one.

What that growth is made of, each part alone in a fresh process (--memory-rounds rounds):
the stream with its batches dropped as they come (psqlODBC's own copy of the rows of one
Fetch, as text, is part of it), the same with Fetch=1000 (little of psqlODBC's: nearly
all of it is the stream's), and the ParquetWriter writing the same batches from memory.

arrow-odbc is a benchmark-only dependency: this script installs it into the running
interpreter's environment when it is missing.

    .venv/bin/python bench/bench_arrow_parquet.py [--rows N] [--rounds R] [--memory-rounds M]
                                                  [--batch-rows 65536,16384] [--prefetch P]
"""
from __future__ import annotations

import argparse
import contextlib
import gc
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from bench_support import ensure, load_average, pg_connection_string, report, usage_now  # noqa: E402

# bench_fetch_all reads its own command line when imported: it is shown none.
_argv, sys.argv = sys.argv, sys.argv[:1]
import bench_fetch_all  # noqa: E402
from bench_fetch_memory import status_kib  # noqa: E402

sys.argv = _argv
QUERY = bench_fetch_all.QUERY
WARM_QUERY = QUERY + " LIMIT 1000"
CONTENDERS = ("kestrune stream_arrow", "arrow-odbc")
# What the growth of kestrune's read and write is made of, each alone in a fresh process.
DROPPED = "stream_arrow alone, batches dropped"
SMALL_FETCH = 1_000
DROPPED_SMALL = f"stream_arrow alone, batches dropped, Fetch={SMALL_FETCH:,}"
WRITER = "ParquetWriter alone"
PARTS = (DROPPED, DROPPED_SMALL, WRITER)
SLACK = 32 * 2**20


def setup_sql(rows: int) -> str:
    return bench_fetch_all.SETUP.replace(str(bench_fetch_all.ROWS), str(rows))


def declare_fetch(conn_str: str, batch_rows: int) -> str:
    return conn_str.rstrip(";") + f";UseDeclareFetch=1;Fetch={batch_rows};"


# ---- One read in a fresh process -------------------------------------------------------


def child(contender: str, conn_str: str, batch_rows: int, path: str, prefetch: int | None) -> None:
    import pyarrow as pa
    import pyarrow.parquet as pq

    conn_str = declare_fetch(conn_str, SMALL_FETCH if contender == DROPPED_SMALL else batch_rows)
    if contender != "arrow-odbc":
        import _kestrune as k

        options = k.EngineOptions(pool_size=1) if prefetch is None else \
            k.EngineOptions(pool_size=1, prefetch_batches=prefetch)
        prefetch = options.prefetch_batches
        engine = k.BlockingEngine.connect(k.Credentials.from_connection_string(conn_str), options)

        def open_reader(query: str):
            stream = engine.stream_arrow(query, batch_rows=batch_rows)
            return stream, pa.RecordBatchReader.from_stream(stream), stream.schema
    else:
        from arrow_odbc import read_arrow_batches_from_odbc

        def open_reader(query: str):
            reader = read_arrow_batches_from_odbc(query=query, connection_string=conn_str,
                                                  batch_size=batch_rows).into_pyarrow_record_batch_reader()
            return None, reader, reader.schema

    def consume(query: str, target: str | None) -> dict:
        """Reads `query` into a Parquet file at `target` (with None, drops each batch as it
        comes); the rows, the largest batch's bytes, the number of batches and the schema."""
        rows = largest = batches = 0
        owner, reader, schema = open_reader(query)
        with contextlib.ExitStack() as stack:
            writer = None if target is None else stack.enter_context(pq.ParquetWriter(target, schema))
            for batch in reader:
                rows += batch.num_rows
                largest = max(largest, batch.get_total_buffer_size())
                batches += 1
                if writer is not None:
                    writer.write_batch(batch)
        if owner is not None:
            owner.close()
        return {"rows": rows, "batch_bytes": largest, "batches": batches, "schema": str(schema)}

    if contender == WRITER:
        # The whole result in memory first, in batches of batch_rows; then only the writing.
        table = pa.table(engine.fetch_arrow(QUERY)).combine_chunks()
        held = table.to_batches(max_chunksize=batch_rows)

        def read(target: str) -> dict:
            with pq.ParquetWriter(target, table.schema) as writer:
                for batch in held:
                    writer.write_batch(batch)
            return {"rows": table.num_rows, "batch_bytes": max(b.get_total_buffer_size() for b in held),
                    "batches": len(held), "schema": str(table.schema)}
    else:
        def read(target: str) -> dict:
            return consume(QUERY, None if contender in (DROPPED, DROPPED_SMALL) else target)

    consume(WARM_QUERY, path + ".warm")
    os.unlink(path + ".warm")
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets VmHWM to the current resident size
    before = status_kib("VmRSS")
    cpu = usage_now()[0]
    start = time.perf_counter()
    result = read(path)
    seconds = time.perf_counter() - start
    cpu = usage_now()[0] - cpu
    peak = status_kib("VmHWM")
    if os.path.exists(path):
        written = pq.read_metadata(path).num_rows
        if written != result["rows"]:
            raise SystemExit(f"{written} rows written of {result['rows']} read")
        result["file_bytes"] = os.path.getsize(path)
    print(json.dumps({**result, "peak": (peak - before) * 1024, "seconds": seconds, "cpu": cpu,
                      "prefetch": prefetch}))


def child_read(contender: str, conn_str: str, batch_rows: int, path: str, prefetch: int | None,
               rows: int) -> dict:
    argv = [sys.executable, __file__, "--child", contender, conn_str, str(batch_rows), path,
            "" if prefetch is None else str(prefetch)]
    try:
        out = subprocess.run(argv, check=True, capture_output=True, text=True)
    finally:
        if os.path.exists(path):
            os.unlink(path)
    result = json.loads(out.stdout.strip().splitlines()[-1])
    if result["rows"] != rows:
        raise SystemExit(f"{contender}, batches of {batch_rows:,}: {result['rows']} rows written")
    return result


# ---- The run ----------------------------------------------------------------------------


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=2_000_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--memory-rounds", type=int, default=3, help="rounds of the parts of the growth")
    parser.add_argument("--batch-rows", default="65536,16384")
    parser.add_argument("--prefetch", type=int, default=None)
    args = parser.parse_args()
    sizes = [int(s) for s in args.batch_rows.split(",")]
    ensure("arrow_odbc", "arrow-odbc")
    with pg_connection_string(setup_sql(args.rows)) as (conn_str, _pg), \
            tempfile.TemporaryDirectory(prefix="kestrune-parquet-") as tmp:
        path = os.path.join(tmp, "out.parquet")
        runs: dict[tuple[int, str], list[dict]] = {(n, c): [] for n in sizes for c in (*CONTENDERS, *PARTS)}
        for _ in range(args.rounds):
            for n in sizes:
                for contender in CONTENDERS:
                    runs[n, contender].append(child_read(contender, conn_str, n, path, args.prefetch, args.rows))
        for _ in range(args.memory_rounds):
            for n in sizes:
                for part in PARTS:
                    runs[n, part].append(child_read(part, conn_str, n, path, args.prefetch, args.rows))
        print(f"{args.rows:,} rows x 8 columns into Parquet over psqlODBC (UseDeclareFetch=1;Fetch=batch rows); "
              f"{args.rounds} interleaved rounds, each read in a fresh process")
        for n in sizes:
            k_runs, o_runs = runs[n, CONTENDERS[0]], runs[n, CONTENDERS[1]]
            print(f"-- batches of {n:,} rows: {k_runs[0]['batches']} batches; Parquet file "
                  f"{k_runs[0]['file_bytes'] / 2**20:.1f} MiB (kestrune), {o_runs[0]['file_bytes'] / 2**20:.1f} MiB "
                  f"(arrow-odbc)")
            if k_runs[0]["schema"] != o_runs[0]["schema"]:
                print("   the schemas differ:\n   kestrune:   " + k_runs[0]["schema"].replace("\n", ", ")
                      + "\n   arrow-odbc: " + o_runs[0]["schema"].replace("\n", ", "))
            names = {f"{c} ({n:,} rows)": runs[n, c] for c in CONTENDERS}
            report(f"rate into Parquet, batches of {n:,}",
                   {name: [args.rows / r["seconds"] for r in rs] for name, rs in names.items()},
                   "rows/s", higher_is_better=True)
            report(f"processor time of the read and write (all threads), batches of {n:,}",
                   {name: [r["cpu"] for r in rs] for name, rs in names.items()}, "s")
            report(f"peak memory growth of the read and write, batches of {n:,}",
                   {name: [r["peak"] for r in rs] for name, rs in names.items()}, "MiB", scale=1 / 2**20)
            prefetch = k_runs[0]["prefetch"]
            batch_bytes = max(r["batch_bytes"] for r in k_runs)
            budget = (max(prefetch, 1) + 2) * batch_bytes + SLACK
            peaks = [r["peak"] for r in k_runs]
            verdict = "within" if max(peaks) <= budget else "OVER"
            print(f"  budget of kestrune's stream: (prefetch_batches {prefetch} + 2) x one batch "
                  f"{batch_bytes / 2**20:.2f} MiB + 32 MiB = {budget / 2**20:.1f} MiB; growth of the read and "
                  f"write largest {max(peaks) / 2**20:.1f} MiB, median {statistics.median(peaks) / 2**20:.1f} MiB: "
                  f"{verdict} ({max(peaks) / budget:.2f} of the budget; each round "
                  f"{', '.join(f'{p / 2**20:.1f}' for p in peaks)} MiB)")
            print(f"  arrow-odbc's batch: {max(r['batch_bytes'] for r in o_runs) / 2**20:.2f} MiB")
            if args.memory_rounds:
                parts = {f"{part} ({n:,} rows)": runs[n, part] for part in PARTS}
                report(f"the parts of the growth, each alone in a fresh process, batches of {n:,}",
                       {name: [r["peak"] for r in rs] for name, rs in parts.items()}, "MiB", scale=1 / 2**20,
                       pairs=[tuple(parts)[:2]])
                for part in (DROPPED, DROPPED_SMALL):
                    each = [r["peak"] for r in runs[n, part]]
                    print(f"  {part}: largest {max(each) / 2**20:.1f} MiB, "
                          f"{'within' if max(each) <= budget else 'OVER'} the budget ({max(each) / budget:.2f} of "
                          f"it; each round {', '.join(f'{p / 2**20:.1f}' for p in each)} MiB)")
        print(load_average())


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5], int(sys.argv[6]) if sys.argv[6] else None)
    else:
        main()
