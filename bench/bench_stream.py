"""stream against fetch_all and against pyodbc's fetchmany: the same query over the same
psqlODBC driver (server-side cursor, UseDeclareFetch=1) on a throwaway PostgreSQL cluster,
1,000,000 rows of mixed types read in batches of the same size. Each measurement runs in a
fresh process, rounds interleaved, and reports rows/s and the peak memory the read added
(peak resident set size above the process's size before the query). Prints min and median
per approach and the ratios; it measures and asserts nothing.

    pip install pyodbc          # for this benchmark only
    python bench/bench_stream.py [rows] [rounds] [batch_size]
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

from bench_support import odbcinst, pg_connection_string, record  # noqa: E402

SETUP = """
CREATE TABLE bench_stream (
    id BIGINT PRIMARY KEY,
    name VARCHAR(40),
    amount NUMERIC(12, 2),
    ratio DOUBLE PRECISION,
    placed DATE,
    note VARCHAR(100),
    flag INTEGER
);
INSERT INTO bench_stream
SELECT g, 'customer ' || g, (g % 100000) / 100.0, g / 7.0, DATE '2024-01-01' + (g % 365),
       CASE WHEN g % 3 = 0 THEN NULL ELSE repeat('x', (g % 50) + 1) END, g % 2
FROM generate_series(1, {rows}) AS g;
ANALYZE bench_stream;
"""
QUERY = "SELECT id, name, amount, ratio, placed, note, flag FROM bench_stream ORDER BY id"
APPROACHES = ("kestrune stream", "kestrune fetch_all", "pyodbc fetchmany")


def rss_kib() -> int:
    """Current resident set size of this process."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def measure(approach: str, conn_str: str, batch: int) -> dict:
    """One read in this process: seconds, rows and the peak memory it added (KiB)."""
    if approach.startswith("kestrune"):
        import _kestrune as k

        async def run() -> tuple[float, int, int]:
            creds = k.Credentials.from_connection_string(conn_str)
            engine = await k.Db2iEngine.connect(creds, k.EngineOptions(pool_size=1, stream_batch_size=batch))
            await engine.fetch_value("SELECT 1")  # the connection is open before the baseline
            base = rss_kib()
            start = time.perf_counter()
            if approach == "kestrune stream":
                count = 0
                async for rows in await engine.stream(QUERY):
                    count += len(rows)
            else:
                count = len(await engine.fetch_all(QUERY))
            seconds = time.perf_counter() - start
            engine.close()
            return seconds, count, base

        seconds, count, base = asyncio.run(run())
    else:
        import pyodbc

        connection = pyodbc.connect(conn_str)
        cursor = connection.cursor()
        base = rss_kib()
        start = time.perf_counter()
        cursor.execute(QUERY)
        count = 0
        while rows := cursor.fetchmany(batch):
            count += len(rows)
        seconds = time.perf_counter() - start
        cursor.close()
        connection.close()
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss  # KiB on Linux
    return {"seconds": seconds, "rows": count, "added_kib": max(peak - base, 0)}


def main() -> None:
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    batch = int(sys.argv[3]) if len(sys.argv) > 3 else 5000
    with pg_connection_string(SETUP.format(rows=rows)) as (plain, _pg):
        conn_str = plain + f"UseDeclareFetch=1;Fetch={batch};"
        print(f"{rows} rows, batches of {batch}, psqlODBC {odbcinst.psqlodbc_path()} with UseDeclareFetch=1")
        results: dict[str, list[dict]] = {a: [] for a in APPROACHES}
        for _ in range(rounds):
            for approach in APPROACHES:  # interleaved: one of each per round
                out = subprocess.run([sys.executable, __file__, "--child", approach, conn_str, str(batch)],
                                     check=True, capture_output=True, text=True, env=os.environ.copy())
                result = json.loads(out.stdout.strip().splitlines()[-1])
                assert result["rows"] == rows, (approach, result)
                results[approach].append(result)
        summary = {}
        for approach, runs in results.items():
            rates = [rows / r["seconds"] for r in runs]
            memory = [r["added_kib"] / 1024 for r in runs]
            summary[approach] = (max(rates), statistics.median(rates), min(memory), statistics.median(memory))
            print(f"{approach:>20}: rows/s best {max(rates):,.0f} median {statistics.median(rates):,.0f}; "
                  f"peak added memory min {min(memory):.1f} MiB median {statistics.median(memory):.1f} MiB")
        record(f"stream of {rows} rows, batches of {batch}",
               {a: [rows / r["seconds"] for r in runs] for a, runs in results.items()}, "rows/s", True)
        record(f"peak memory added, stream of {rows} rows",
               {a: [r["added_kib"] / 1024 for r in runs] for a, runs in results.items()}, "MiB", False)
        stream, full, other = (summary[a] for a in APPROACHES)
        print(f"stream/fetch_all: rows/s {stream[1] / full[1]:.2f} (median), peak memory {stream[3] / full[3]:.3f}")
        print(f"stream/pyodbc fetchmany: rows/s {stream[1] / other[1]:.2f} (median), "
              f"peak memory {stream[3] / max(other[3], 0.001):.2f}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        print(json.dumps(measure(sys.argv[2], sys.argv[3], int(sys.argv[4]))))
    else:
        main()
