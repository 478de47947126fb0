"""A stream over the sandbox's stand-in driver, with two builds of the driver: an earlier one
(--before, for example one built from an older commit with -DKESTRUNE_BUILD_TESTDRV=ON) and
this one. The same kestrune, the same table in the same SQLite file and the same query;
only the driver differs. Each measurement runs in a fresh process, rounds interleaved, and
reports the seconds until the first batch arrives, the seconds for the whole stream, and the
peak memory the stream added (peak resident set size above the process's size before the
query). Prints min and median of each and the ratios after / before; it measures and
asserts nothing.

    python bench/bench_sandbox_stream.py --before OLD/libkestrune_testdrv.so [rows] [rounds] [batch_size]
"""
from __future__ import annotations

import argparse
import asyncio
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_support import REPO, odbcinst, report  # noqa: E402

QUERY = "SELECT ID, NAME, AMOUNT, PLACED FROM MYLIB.BIG ORDER BY ID"
SETUP = ("CREATE TABLE MYLIB.BIG (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(40), AMOUNT DECIMAL(12, 2), "
         "PLACED DATE)",
         "INSERT INTO MYLIB.BIG WITH RECURSIVE G(X) AS (SELECT 1 UNION ALL SELECT X + 1 FROM G WHERE X < {rows}) "
         "SELECT X, 'customer ' || X, (X % 100000) / 100.0, '2024-03-' || (10 + X % 20) FROM G")
SYSTEM, USER, PASSWORD = "BENCHSYS", "BENCHUSER", "benchpwd"


def rss_kib() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def environment(driver: str, data: str, config: str) -> dict[str, str]:
    odbcinst.write_config(config, [odbcinst.DB2_DRIVER_NAMES[0]], testdrv=driver)
    return {**os.environ, "ODBCSYSINI": config, "ODBCINI": str(Path(config) / "odbc.ini"), "KDRV_DATA_DIR": data,
            "KDRV_SYSTEMS": SYSTEM, "KDRV_USERS": f"{USER}:{PASSWORD}", "KDRV_LOG": "0"}


def child(action: str, batch: int, rows: int) -> dict:
    import _kestrune as k

    async def run() -> dict:
        creds = k.Credentials(system=SYSTEM, user=USER, password=PASSWORD, driver=odbcinst.DB2_DRIVER_NAMES[0])
        engine = await k.Db2iEngine.connect(creds, k.EngineOptions(pool_size=1, stream_batch_size=batch))
        try:
            if action == "setup":
                for statement in SETUP:
                    await engine.execute(statement.format(rows=rows))
                return {}
            await engine.fetch_value("SELECT COUNT(*) FROM SYSIBM.SQLSPECIALCOLUMNS")  # connected, library known
            base = rss_kib()
            start = time.perf_counter()
            count, first = 0, None
            async with await engine.stream(QUERY) as stream:
                async for rows_ in stream:
                    if first is None:
                        first = time.perf_counter() - start
                    count += len(rows_)
            seconds = time.perf_counter() - start
        finally:
            engine.close()
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss  # KiB on Linux
        return {"first": first, "seconds": seconds, "rows": count, "added_kib": max(peak - base, 0)}

    return asyncio.run(run())


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", required=True, help="the earlier build's libkestrune_testdrv.so")
    parser.add_argument("--after", default=str(REPO / "build" / "package" / "tests" / "driver" /
                                               "libkestrune_testdrv.so"), help="this build's driver")
    parser.add_argument("rows", nargs="?", type=int, default=1_000_000)
    parser.add_argument("rounds", nargs="?", type=int, default=3)
    parser.add_argument("batch", nargs="?", type=int, default=5000)
    args = parser.parse_args()
    drivers = {"before": str(Path(args.before).resolve()), "after": str(Path(args.after).resolve())}
    with tempfile.TemporaryDirectory(prefix="kestrune-bench-") as tmp:
        data = str(Path(tmp) / "data")

        def run(driver: str, action: str) -> dict:
            env = environment(drivers[driver], data, str(Path(tmp) / driver))
            out = subprocess.run([sys.executable, __file__, "--child", action, str(args.batch), str(args.rows)],
                                 check=True, capture_output=True, text=True, env=env)
            return json.loads(out.stdout.strip().splitlines()[-1])

        run("before", "setup")
        print(f"{args.rows:,} rows of 4 columns, batches of {args.batch:,}, stand-in driver before and after")
        results: dict[str, list[dict]] = {name: [] for name in drivers}
        for _ in range(args.rounds):
            for name in drivers:  # interleaved: one of each per round
                result = run(name, "stream")
                assert result["rows"] == args.rows, (name, result)
                results[name].append(result)
    pairs = [("after", "before")]
    report("seconds until the first batch", {n: [r["first"] for r in rs] for n, rs in results.items()}, "s",
           pairs=pairs)
    report("seconds for the whole stream", {n: [r["seconds"] for r in rs] for n, rs in results.items()}, "s",
           pairs=pairs)
    report("peak memory the stream added", {n: [r["added_kib"] / 1024 for r in rs] for n, rs in results.items()},
           "MiB", pairs=pairs)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        print(json.dumps(child(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))))
    else:
        main()
