"""The `kestrune copy` command against the library's own code for the same job, over
psqlODBC on a throwaway PostgreSQL cluster: the 8-column table of bench/bench_fetch_all.py.

- query -> Parquet: `kestrune copy QUERY out.parquet` against BlockingEngine.stream_arrow
  written batch by batch with pyarrow.parquet.ParquetWriter. The command runs with
  `--compression snappy --row-group-rows <batch rows>`, so that both write the same file
  (pyarrow's default compression, one row group per batch).
- Parquet -> table: `kestrune copy out.parquet TABLE --mode append --workers W` against
  executebatch of the same file read whole with pyarrow.parquet.read_table (the read is
  timed with it: it is part of the job), into an emptied table with the same columns.

Each run is a fresh process that times its own work (from connecting to the file closed or
the last row written) and measures its peak memory growth (the kernel's resident high-water
mark, reset by writing "5" to /proc/self/clear_refs just before the work, minus the resident
size then). The command runs in-process through `kestrune.cli.main`, the way the console
script calls it, without the bar (`--quiet`). Contenders run in interleaved rounds; prints
min and median of time and memory, and the ratios command / library. Nothing is asserted.

    .venv/bin/python bench/bench_cli_copy.py [--rows N] [--rounds R] [--workers W] [--batch-rows B]
                                             [--only to_parquet|to_table]
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from bench_support import ROWS_TABLE_SETUP, pg_connection_string, report  # noqa: E402

SETUP = ROWS_TABLE_SETUP + "CREATE TABLE bench_target (LIKE bench_rows);\n"
QUERY = "SELECT id, name, amount, ratio, placed, stamp, note, flag FROM bench_rows ORDER BY id"
INSERT = "INSERT INTO bench_target VALUES (?, ?, ?, ?, ?, ?, ?, ?)"

# One run in a child process: argv[1] is the job as JSON; prints seconds and peak growth.
CHILD = r"""
import json, sys, time
job = json.loads(sys.argv[1])

def status(field):
    for line in open("/proc/self/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024

import pyarrow, pyarrow.parquet, kestrune, kestrune.cli
base = status("VmRSS")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
start = time.perf_counter()
if job["who"] == "command":
    status_code = kestrune.cli.main(job["argv"])
    assert status_code == 0, status_code
else:
    creds = kestrune.Credentials.from_connection_string(job["conn"])
    engine = kestrune.BlockingEngine.connect(creds, kestrune.EngineOptions(pool_size=job["workers"]))
    if job["what"] == "to_parquet":
        with engine.stream_arrow(job["query"], batch_rows=job["batch_rows"]) as stream:
            with pyarrow.parquet.ParquetWriter(job["path"], stream.schema) as writer:
                for batch in pyarrow.RecordBatchReader.from_stream(stream):
                    writer.write_batch(batch)
    else:
        table = pyarrow.parquet.read_table(job["path"])
        engine.executebatch(job["insert"], table, max_workers=job["workers"])
    engine.close()
seconds = time.perf_counter() - start
print(json.dumps({"seconds": seconds, "peak": status("VmHWM") - base}))
"""


def run_child(job: dict, env: dict) -> dict:
    out = subprocess.run([sys.executable, "-c", CHILD, json.dumps(job)], env=env, capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit(f"{job['who']} {job['what']} failed:\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=2_000_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--batch-rows", type=int, default=65536)
    parser.add_argument("--only", choices=("to_parquet", "to_table"), help="run one of the two jobs")
    args = parser.parse_args()
    with pg_connection_string(SETUP.format(rows=args.rows)) as (conn_str, pg), \
            tempfile.TemporaryDirectory(prefix="kestrune-bench-cli-") as tmp:
        # psqlODBC then reads the rows as they are fetched, a batch's worth at a time.
        conn = conn_str + f"UseDeclareFetch=1;Fetch={args.batch_rows};"
        env = dict(os.environ, KESTRUNE_BENCH_PG=conn)
        cli_db = ["--conn-var", "KESTRUNE_BENCH_PG", "--quiet"]
        out = {"command": str(Path(tmp) / "command.parquet"), "library": str(Path(tmp) / "library.parquet")}
        to_parquet = {
            "command": {"who": "command", "what": "to_parquet",
                        "argv": ["copy", *cli_db, QUERY, out["command"], "--batch-rows", str(args.batch_rows),
                                 "--compression", "snappy", "--row-group-rows", str(args.batch_rows)]},
            "library": {"who": "library", "what": "to_parquet", "conn": conn, "query": QUERY, "path": out["library"],
                        "batch_rows": args.batch_rows, "workers": 1},
        }
        to_table = {
            "command": {"who": "command", "what": "to_table",
                        "argv": ["copy", *cli_db, out["library"], '"public"."bench_target"', "--mode", "append",
                                 "--workers", str(args.workers), "--batch-rows", str(args.batch_rows)]},
            "library": {"who": "library", "what": "to_table", "conn": conn, "path": out["library"],
                        "insert": INSERT, "workers": args.workers},
        }
        # The Parquet file the table job reads is the library's own output of the first job.
        run_child(to_parquet["library"], env)
        for title, jobs in (("query -> Parquet", to_parquet), ("Parquet -> table", to_table)):
            if args.only and args.only != next(iter(jobs.values()))["what"]:
                continue
            seconds: dict[str, list[float]] = {name: [] for name in jobs}
            peaks: dict[str, list[float]] = {name: [] for name in jobs}
            for _ in range(args.rounds):
                for name, job in jobs.items():
                    if job["what"] == "to_table":
                        pg.psql("TRUNCATE bench_target")
                    measured = run_child(job, env)
                    seconds[name].append(measured["seconds"])
                    peaks[name].append(measured["peak"])
            rows = args.rows
            report(f"{title}, {rows:,} rows x 8 columns: seconds", seconds, "s")
            report(f"{title}: peak memory growth", peaks, "MiB", scale=1 / 2**20)
            rates = {name: [rows / s for s in measured] for name, measured in seconds.items()}
            report(f"{title}: rate", rates, "rows/s", higher_is_better=True)


if __name__ == "__main__":
    main()
