"""Peak memory of one fetch, each measured in a fresh process: Db2iEngine.fetch_all against
pyodbc's fetchall with its rows turned into dicts (like for like) and left as they come
(for reference), over psqlODBC on a throwaway PostgreSQL cluster, the table of
bench/bench_fetch_all.py. A child process connects, runs a one-row query, notes its
resident size, runs the fetch and, with the result still held, reads its peak resident
size (VmHWM): the growth is what the fetch cost at its peak. Interleaved rounds; prints
min, median and the ratios.

    .venv/bin/pip install pyodbc          # for the benchmarks only
    .venv/bin/python bench/bench_fetch_memory.py [rows] [rounds]
"""
from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[1] != "--child" else 5
CONTENDERS = ("kestrune fetch_all", "pyodbc rows->dicts", "pyodbc rows (tuples)")


def status_kib(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def child(contender: str, conn_str: str) -> None:
    from bench_fetch_all import QUERY, pyodbc_dicts, pyodbc_rows

    if contender == "kestrune fetch_all":
        import asyncio

        import _kestrune as k

        async def run():
            creds = k.Credentials.from_connection_string(conn_str)
            engine = await k.Db2iEngine.connect(creds, k.EngineOptions(pool_size=1))
            await engine.fetch_all("SELECT 1 AS one")
            before = status_kib("VmRSS")
            rows = await engine.fetch_all(QUERY)
            return before, rows

        before, rows = asyncio.run(run())
    else:
        import pyodbc

        connection = pyodbc.connect(conn_str)
        connection.cursor().execute("SELECT 1 AS one").fetchall()
        before = status_kib("VmRSS")
        rows = (pyodbc_dicts if contender == "pyodbc rows->dicts" else pyodbc_rows)(connection)
    peak = status_kib("VmHWM")
    held = status_kib("VmRSS")
    print(json.dumps({"rows": len(rows), "peak": (peak - before) * 1024, "held": (held - before) * 1024}))


def main() -> None:
    from bench_fetch_all import ROWS, SETUP
    from bench_support import pg_connection_string, report

    with pg_connection_string(SETUP) as (conn_str, _pg):
        print(f"peak memory of a fetch of {ROWS} rows x 8 columns, a fresh process each, {ROUNDS} rounds")
        peaks: dict[str, list[float]] = {name: [] for name in CONTENDERS}
        held: dict[str, list[float]] = {name: [] for name in CONTENDERS}
        for _ in range(ROUNDS):
            for name in CONTENDERS:
                out = subprocess.run([sys.executable, __file__, "--child", name, conn_str, str(ROWS)],
                                     check=True, capture_output=True, text=True)
                result = json.loads(out.stdout.strip().splitlines()[-1])
                if result["rows"] != ROWS:
                    raise SystemExit(f"{name}: {result['rows']} rows")
                peaks[name].append(result["peak"])
                held[name].append(result["held"])
        report("peak growth during the fetch", peaks, "MiB", scale=1 / 2**20)
        report("resident growth with the result held", held, "MiB", scale=1 / 2**20)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        contender, conn_str, rows = sys.argv[2], sys.argv[3], sys.argv[4]
        sys.argv = [sys.argv[0], rows]  # the row count, where bench_fetch_all reads it
        child(contender, conn_str)
    else:
        main()
