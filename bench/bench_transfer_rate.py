"""TableSync.transfer between two PostgreSQL databases of a throwaway cluster over psqlODBC,
at the engines' default options (pool_size 4, merge_chunk_size 7,000, merge_max_workers 3)
and beside them: one destination writer (merge_max_workers 1), batches of 20,000 rows, and
a source that lets psqlODBC read the whole result at execute time instead of through a
server-side cursor. The rows of bench/bench_transfer.py (5 columns: BIGINT, VARCHAR(40),
NUMERIC(12,2), DATE, a VARCHAR(60) that is NULL in a third of the rows), 200,000 by
default, without a key (plain INSERTs).

Each transfer runs in a fresh process, after a warm transfer of 10 rows (both engines'
connections open); the configurations run in interleaved rounds. Prints rows/s (best and
median) and the peak memory growth of the process during the transfer (VmHWM reset through
/proc/self/clear_refs just before it), and records them for bench/compare_builds.py, which
runs this script against an earlier build:

    .venv/bin/python bench/bench_transfer_rate.py [rows] [rounds]
    .venv/bin/python bench/compare_builds.py BEFORE_SITE --runs 5 bench_transfer_rate.py 200000 1
"""
from __future__ import annotations

import asyncio
import json
import os
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_support import TRANSFER_SOURCE_SETUP, load_average, pg_connection_string, report  # noqa: E402

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 and sys.argv[1] != "--child" else 200_000
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[1] != "--child" else 3

SETUP = TRANSFER_SOURCE_SETUP
COPY = "CREATE TABLE bench_copy (id BIGINT, name VARCHAR(40), amount NUMERIC(12, 2), placed DATE, note VARCHAR(60))"
# psqlODBC reads the source's rows through a server-side cursor, 1,000 at a time.
DECLARE_FETCH = "UseDeclareFetch=1;Fetch=1000;"

# label -> (merge_chunk_size, merge_max_workers, read through a server-side cursor)
CONFIGS = {
    "defaults (batch 7,000, 3 writers)": (7_000, 3, True),
    "1 writer (batch 7,000)": (7_000, 1, True),
    "batch 20,000, 3 writers": (20_000, 3, True),
    "defaults, whole result read at execute": (7_000, 3, False),
}


def status_kib(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def child(source_cs: str, dest_cs: str, chunk: int, writers: int, rows: int) -> None:
    """One transfer in this process; prints its seconds and peak growth as JSON."""
    import _kestrune as k

    async def run():
        options = k.EngineOptions(merge_chunk_size=chunk, merge_max_workers=writers)
        source = await k.Db2iEngine.connect(k.Credentials.from_connection_string(source_cs), options)
        dest = await k.Db2iEngine.connect(k.Credentials.from_connection_string(dest_cs), options)
        await dest.execute("DROP TABLE IF EXISTS bench_copy")
        await dest.execute(COPY)
        sync = dest.table_sync(source=source)
        select = f"SELECT id, name, amount, placed, note FROM bench_source WHERE id <= {rows}"
        # Warms every path; with several writers, several destination connections open.
        await sync.transfer("public", "bench_source", "public", "bench_copy", select_sql=select + " AND id <= 10",
                            primary_key=[])
        await asyncio.gather(*(dest.fetch_value("SELECT pg_sleep(0.01)") for _ in range(4)))
        await dest.execute("TRUNCATE bench_copy")
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets VmHWM to the current resident size
        before = status_kib("VmRSS")
        start = time.perf_counter()
        done = await sync.transfer("public", "bench_source", "public", "bench_copy", select_sql=select,
                                   primary_key=[])
        seconds = time.perf_counter() - start
        peak = status_kib("VmHWM")
        copied = await dest.fetch_value("SELECT count(*) FROM bench_copy")
        source.close()
        dest.close()
        if not (done.rows_affected == rows == copied):
            raise SystemExit(f"transfer: {done}, {copied} rows copied of {rows}")
        return {"seconds": seconds, "growth": (peak - before) * 1024}

    print(json.dumps(asyncio.run(run())))


def main() -> None:
    with pg_connection_string() as (plain, pg):
        pg.psql("CREATE DATABASE bench_dest")  # not inside the setup's transaction
        pg.psql(SETUP.format(rows=ROWS))
        dest_cs = pg.connection_string(database="bench_dest")
        print(f"transfer of {ROWS:,} rows x 5 columns, {ROUNDS} interleaved rounds, a fresh process each")
        results: dict[str, list[dict]] = {label: [] for label in CONFIGS}
        for _ in range(ROUNDS):
            for label, (chunk, writers, declare) in CONFIGS.items():
                source_cs = plain + DECLARE_FETCH if declare else plain
                out = subprocess.run([sys.executable, __file__, "--child", source_cs, dest_cs, str(chunk),
                                      str(writers), str(ROWS)],
                                     check=True, capture_output=True, text=True, env=os.environ).stdout
                results[label].append(json.loads(out.strip().splitlines()[-1]))
        first = next(iter(CONFIGS))
        report(f"transfer of {ROWS} rows: rate", {label: [ROWS / r["seconds"] for r in runs]
                                                  for label, runs in results.items()},
               "rows/s", higher_is_better=True, pairs=[(first, other) for other in list(CONFIGS)[1:]])
        report(f"transfer of {ROWS} rows: peak memory growth", {label: [r["growth"] for r in runs]
                                                                for label, runs in results.items()},
               "MiB", scale=1 / 2**20, pairs=[(first, other) for other in list(CONFIGS)[1:]])
        print(load_average())


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]))
    else:
        main()
