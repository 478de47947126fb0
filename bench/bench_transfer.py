"""TableSync.transfer of 1,000,000 rows between two PostgreSQL databases over psqlODBC, on a
throwaway cluster: time and peak memory growth of the process for a small and a large batch
(`merge_chunk_size`), and for the small batch on a tenth of the rows. With memory bounded by
one batch, the growth follows the batch size and not the number of rows copied. Each run is a
fresh process; rounds are interleaved. It measures and asserts nothing.

The source connection reads through a server-side cursor (psqlODBC's UseDeclareFetch), so the
driver does not hold the whole result either.

    PYTHONPATH=<build dir>:python python bench/bench_transfer.py [rows] [rounds]
"""
from __future__ import annotations

import asyncio
import json
import os
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_support import TRANSFER_SOURCE_SETUP, pg_connection_string, record  # noqa: E402

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 and sys.argv[1] != "--child" else 1_000_000
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[1] != "--child" else 2
SMALL, LARGE = 1_000, 20_000

SETUP = TRANSFER_SOURCE_SETUP


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def child(source_cs: str, dest_cs: str, chunk: int, rows: int) -> None:
    """One transfer in this process; prints seconds and peak growth as JSON."""
    import _kestrune as k

    async def run():
        options = k.EngineOptions(merge_chunk_size=chunk, pool_size=1)
        source = await k.Db2iEngine.connect(k.Credentials.from_connection_string(source_cs), options)
        dest = await k.Db2iEngine.connect(k.Credentials.from_connection_string(dest_cs), options)
        await dest.execute("DROP TABLE IF EXISTS bench_copy")
        await dest.execute("CREATE TABLE bench_copy (id BIGINT, name VARCHAR(40), amount NUMERIC(12, 2), "
                           "placed DATE, note VARCHAR(60))")
        sync = dest.table_sync(source=source)
        select = f"SELECT id, name, amount, placed, note FROM bench_source WHERE id <= {rows}"
        await sync.transfer("public", "bench_source", "public", "bench_copy", select_sql=select + " AND id <= 10",
                            primary_key=[])  # warms every code path and both connections
        await dest.execute("DELETE FROM bench_copy")
        before = rss_bytes()
        start = time.perf_counter()
        report = await sync.transfer("public", "bench_source", "public", "bench_copy", select_sql=select,
                                     primary_key=[])
        seconds = time.perf_counter() - start
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        copied = await dest.fetch_value("SELECT count(*) FROM bench_copy")
        source.close()
        dest.close()
        assert report.rows_affected == rows == copied, (report, copied)
        return {"seconds": seconds, "growth": max(peak - before, 0)}

    print(json.dumps(asyncio.run(run())))


def main() -> None:
    with pg_connection_string() as (plain, pg):
        pg.psql("CREATE DATABASE bench_dest")  # not inside the setup's transaction
        pg.psql(SETUP.format(rows=ROWS))
        source_cs = plain + "UseDeclareFetch=1;Fetch=1000;"
        dest_cs = pg.connection_string(database="bench_dest")
        configs = [("batch %d, %d rows" % (SMALL, ROWS), SMALL, ROWS),
                   ("batch %d, %d rows" % (LARGE, ROWS), LARGE, ROWS),
                   ("batch %d, %d rows" % (SMALL, ROWS // 10), SMALL, ROWS // 10)]
        results: dict[str, list[dict]] = {label: [] for label, _, _ in configs}
        for _ in range(ROUNDS):
            for label, chunk, rows in configs:
                out = subprocess.run([sys.executable, __file__, "--child", source_cs, dest_cs, str(chunk), str(rows)],
                                     check=True, capture_output=True, text=True, env=os.environ).stdout
                results[label].append(json.loads(out.strip().splitlines()[-1]))
        growth = {}
        for label, runs in results.items():
            mib = [r["growth"] / 2**20 for r in runs]
            secs = [r["seconds"] for r in runs]
            growth[label] = min(mib)
            print(f"{label:>26}: time min {min(secs):.2f} s, median {statistics.median(secs):.2f} s; "
                  f"peak growth min {min(mib):.1f} MiB, median {statistics.median(mib):.1f} MiB")
        record(f"transfer of {ROWS} rows", {label: [r["seconds"] for r in runs] for label, runs in results.items()},
               "s", False)
        small_all, large_all, small_tenth = (growth[label] for label, _, _ in configs)
        print(f"peak growth, {ROWS} rows / {ROWS // 10} rows at batch {SMALL}: "
              f"{small_all / max(small_tenth, 0.1):.2f}x")
        print(f"peak growth, batch {LARGE} / batch {SMALL} at {ROWS} rows: {large_all / max(small_all, 0.1):.2f}x")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    else:
        main()
