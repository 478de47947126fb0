"""The `kestrune copy` command against the library's own code for the same job, over
psqlODBC on a throwaway PostgreSQL cluster: the 8-column table of bench/bench_fetch_all.py.

- query -> Parquet: `kestrune copy QUERY out.parquet --compression snappy` against
  BlockingEngine.stream_arrow written batch by batch with pyarrow.parquet.ParquetWriter, and
  against arrow-odbc's reader written by the same loop (pyarrow's default compression,
  snappy, for all three). The library and arrow-odbc write one row group per batch; the
  command writes row groups of --row-group-rows (by default the batch's rows, so that the
  three write the same file).
- Parquet -> table: `kestrune copy out.parquet TABLE --mode append --workers W` against
  executebatch of the same file read whole with pyarrow.parquet.read_table (the read is
  timed with it: it is part of the job), into an emptied table with the same columns. The
  command's other modes are measured too (--modes): create (a new table, its text columns
  sized by a first pass over the file), replace (the table's 2M rows deleted first) and,
  where the back end takes it, merge. PostgreSQL refuses the merge statement's typing of a
  BIGINT key bound as text, so merge runs on the stand-in driver alone: --standin-rows N
  rows of the file, merged (into an emptied table: every row inserted) and appended by the
  command against executebatch.
  The file read is the command's own output of the first job, in row groups of
  --row-group-rows.
- The bar: each command also runs with its bar drawn, its stderr a pseudo-terminal
  (tqdm draws only on a terminal), against --quiet.

psqlODBC reads the rows at FETCH time, --fetch rows at a time (UseDeclareFetch=1;Fetch=N;
default: the batch's rows), for every contender alike: without it psqlODBC holds the
whole result at execute time, whoever reads it.

Each run is a fresh process that times its own work (from connecting to the file closed or
the last row written) and measures its peak memory growth: the kernel's resident high-water
mark, reset by writing "5" to /proc/self/clear_refs just after the imports, minus the
resident size then. The command runs in-process through `kestrune.cli.main`, the way the
console script calls it, its module imported before pyarrow as the console script imports it
(it chooses pyarrow's allocator); the library's and arrow-odbc's runs are plain programs
with pyarrow's default allocator. Contenders run in interleaved rounds; prints min and median of
time and memory, the ratios, and each peak against the memory budget of the copy,
2 row groups + 64 MiB, a row group's bytes being the Arrow size of --row-group-rows rows of
this table. Nothing is asserted.

    .venv/bin/python bench/bench_cli_copy.py [--rows N] [--rounds R] [--workers W] [--batch-rows B]
        [--row-group-rows G] [--fetch F] [--only to_parquet|to_table] [--modes] [--standin-rows N]
"""
from __future__ import annotations

import argparse
import fcntl
import json
import os
import struct
import subprocess
import sys
import tempfile
import termios
import threading
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from bench_support import ROWS_TABLE_SETUP, ensure, pg_connection_string, report  # noqa: E402

COLUMNS = "id, name, amount, ratio, placed, stamp, note, flag"
SETUP = ROWS_TABLE_SETUP + "CREATE TABLE bench_target (LIKE bench_rows);\n"
QUERY = f"SELECT {COLUMNS} FROM bench_rows ORDER BY id"
INSERT = "INSERT INTO bench_target VALUES (?, ?, ?, ?, ?, ?, ?, ?)"
TARGET = '"public"."bench_target"'
CREATED = '"public"."bench_created"'
SLACK = 64 * 2**20

# One run in a child process: argv[1] is the job as JSON; prints seconds and peak growth.
CHILD = r"""
import json, sys, time
job = json.loads(sys.argv[1])

def status(field):
    for line in open("/proc/self/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024

# Each contender as its users run it: the command's module first, as the console script
# imports it (it chooses pyarrow's allocator before pyarrow is imported).
if job["who"] == "command":
    import kestrune.cli
import pyarrow, pyarrow.parquet, kestrune
if job["who"] == "arrow-odbc":
    from arrow_odbc import read_arrow_batches_from_odbc
base = status("VmRSS")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
start = time.perf_counter()
if job["who"] == "command":
    status_code = kestrune.cli.main(job["argv"])
    assert status_code == 0, status_code
elif job["who"] == "arrow-odbc":
    reader = read_arrow_batches_from_odbc(query=job["query"], connection_string=job["conn"],
                                          batch_size=job["batch_rows"]).into_pyarrow_record_batch_reader()
    with pyarrow.parquet.ParquetWriter(job["path"], reader.schema) as writer:
        for batch in reader:
            writer.write_batch(batch)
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


def _drain(fd: int) -> None:
    """Reads what the child draws on its terminal until it closes it."""
    try:
        while os.read(fd, 65536):
            pass
    except OSError:
        pass
    os.close(fd)


def run_child(job: dict, env: dict) -> dict:
    """Runs `job` in a fresh process; with job["bar"], its stderr is a pseudo-terminal of 120
    columns, so that the command draws its bar."""
    argv = [sys.executable, "-c", CHILD, json.dumps(job)]
    if not job.get("bar"):
        out = subprocess.run(argv, env=env, capture_output=True, text=True)
        stderr = out.stderr
    else:
        master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 120, 0, 0))
        drain = threading.Thread(target=_drain, args=(master,))
        drain.start()
        out = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=slave, text=True)
        os.close(slave)
        drain.join()
        stderr = "(drawn on the terminal)"
    if out.returncode != 0:
        raise SystemExit(f"{job['name']} failed:\n{stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def with_bar(jobs: dict[str, dict]) -> dict[str, dict]:
    """Each command job twice: --quiet, and with its bar drawn on a terminal."""
    out = {}
    for name, job in jobs.items():
        if job["who"] != "command":
            out[name] = job
            continue
        out[name] = {**job, "argv": [*job["argv"], "--quiet"]}
        out[name + ", bar"] = {**job, "bar": True}
    return out


def run_rounds(title: str, jobs: dict[str, dict], rounds: int, env: dict, budget: float, rows: int,
               before_each=None) -> None:
    """Interleaved rounds of `jobs`; prints time, rate and peak growth against `budget`."""
    seconds: dict[str, list[float]] = {name: [] for name in jobs}
    peaks: dict[str, list[float]] = {name: [] for name in jobs}
    for _ in range(rounds):
        for name, job in jobs.items():
            if before_each is not None:
                before_each(job)
            measured = run_child({**job, "name": name}, env)
            seconds[name].append(measured["seconds"])
            peaks[name].append(measured["peak"])
    names = list(jobs)
    bars = [(a + ", bar", a) for a in names if a + ", bar" in jobs]
    pairs = [(a, b) for a in names for b in names if jobs[a]["who"] == "command" and jobs[b]["who"] != "command"]
    report(f"{title}, {rows:,} rows x 8 columns: seconds", seconds, "s", pairs=pairs + bars)
    report(f"{title}: peak memory growth", peaks, "MiB", scale=1 / 2**20, pairs=bars)
    print(f"  budget 2 row groups + 64 MiB = {budget / 2**20:,.1f} MiB; largest peak / budget: "
          + ", ".join(f"{name} {max(p) / budget:.2f}" for name, p in peaks.items()))


def row_group_bytes(path: str, row_group_rows: int) -> float:
    """The Arrow size of `row_group_rows` rows of the table in the Parquet file at `path`."""
    import pyarrow.parquet as pq

    table = pq.read_table(path)
    return table.nbytes / table.num_rows * row_group_rows


def pg_jobs(args, conn: str, tmp: str) -> tuple[dict, dict]:
    cli_db = ["--conn-var", "KESTRUNE_BENCH_PG"]
    path = {who: str(Path(tmp) / f"{who}.parquet") for who in ("command", "library", "arrow-odbc")}
    reads = ["--batch-rows", str(args.batch_rows)]
    to_parquet = {
        "command": {"who": "command", "what": "to_parquet",
                    "argv": ["copy", *cli_db, QUERY, path["command"], *reads, "--compression", "snappy",
                             "--row-group-rows", str(args.row_group_rows)]},
        "library stream_arrow": {"who": "library", "what": "to_parquet", "conn": conn, "query": QUERY,
                                 "path": path["library"], "batch_rows": args.batch_rows, "workers": 1},
        "arrow-odbc": {"who": "arrow-odbc", "what": "to_parquet", "conn": conn, "query": QUERY,
                       "path": path["arrow-odbc"], "batch_rows": args.batch_rows},
    }
    write = ["--workers", str(args.workers), *reads]
    to_table = {
        "command append": {"who": "command", "what": "to_table",
                           "argv": ["copy", *cli_db, path["command"], TARGET, "--mode", "append", *write]},
        "library executebatch": {"who": "library", "what": "to_table", "conn": conn, "path": path["command"],
                                 "insert": INSERT, "workers": args.workers},
    }
    if args.modes:
        for mode, table in (("create", CREATED), ("replace", TARGET)):
            to_table[f"command {mode}"] = {"who": "command", "what": "to_table", "mode": mode,
                                           "argv": ["copy", *cli_db, path["command"], table, "--mode", mode, *write]}
    return to_parquet, to_table


def bench_postgres(args) -> None:
    with pg_connection_string(SETUP.format(rows=args.rows)) as (conn_str, pg), \
            tempfile.TemporaryDirectory(prefix="kestrune-bench-cli-") as tmp:
        conn = conn_str + f"UseDeclareFetch=1;Fetch={args.fetch or args.batch_rows};"
        env = dict(os.environ, KESTRUNE_BENCH_PG=conn)
        to_parquet, to_table = pg_jobs(args, conn, tmp)
        # The file the table jobs read is the command's own output of the first job.
        run_child({**to_parquet["command"], "name": "command", "argv": [*to_parquet["command"]["argv"], "--quiet"]},
                  env)
        budget = 2 * row_group_bytes(str(Path(tmp) / "command.parquet"), args.row_group_rows) + SLACK
        print(f"row groups of {args.row_group_rows:,} rows, batches of {args.batch_rows:,}, "
              f"psqlODBC Fetch={args.fetch or args.batch_rows:,}, {args.workers} workers")
        if args.only in (None, "to_parquet"):
            run_rounds("query -> Parquet", with_bar(to_parquet), args.rounds, env, budget, args.rows)

        def empty(job: dict) -> None:
            if job.get("mode") == "create":
                pg.psql("DROP TABLE IF EXISTS bench_created")
            elif job.get("mode") != "replace":
                pg.psql("TRUNCATE bench_target")

        if args.only in (None, "to_table"):
            run_rounds("Parquet -> table", with_bar(to_table), args.rounds, env, budget, args.rows, empty)
        if args.standin_rows:
            bench_standin(args, str(Path(tmp) / "command.parquet"), tmp)


# The stand-in driver (SQLite underneath) takes the merge PostgreSQL refuses.
STANDIN_TABLE = ("CREATE TABLE MYLIB.TARGET (ID BIGINT NOT NULL PRIMARY KEY, NAME VARCHAR(40), AMOUNT DECIMAL(12, 2), "
                 "RATIO DOUBLE, PLACED DATE, STAMP TIMESTAMP, NOTE VARCHAR(100), FLAG INTEGER)")
STANDIN_SYSTEM, STANDIN_USER, STANDIN_PASSWORD = "BENCHSYS", "BENCHUSER", "benchpwd"

# Run in a child with the stand-in's environment: empties (or first creates) its table.
STANDIN_EMPTY = r"""
import kestrune, sys
engine = kestrune.BlockingEngine.connect(kestrune.Credentials.from_connection_string(sys.argv[1]))
try:
    engine.execute("DELETE FROM MYLIB.TARGET")
except kestrune.QueryError:
    engine.execute("CREATE SCHEMA MYLIB")
    engine.execute(sys.argv[2])
engine.close()
"""


def bench_standin(args, source: str, tmp: str) -> None:
    """The command's merge and append of the first --standin-rows rows of `source` into the
    stand-in's table, against executebatch of them."""
    import pyarrow.parquet as pq
    from bench_support import odbcinst

    config = Path(tmp) / "standin"
    odbcinst.write_config(config, [odbcinst.DB2_DRIVER_NAMES[0]])
    conn = (f"DRIVER={{{odbcinst.DB2_DRIVER_NAMES[0]}}};SYSTEM={STANDIN_SYSTEM};UID={STANDIN_USER};"
            f"PWD={STANDIN_PASSWORD};")
    data = Path(tmp) / "standin-data"
    data.mkdir()
    env = dict(os.environ, ODBCSYSINI=str(config), ODBCINI=str(config / "odbc.ini"), KDRV_DATA_DIR=str(data),
               KDRV_SYSTEMS=STANDIN_SYSTEM, KDRV_USERS=f"{STANDIN_USER}:{STANDIN_PASSWORD}", KDRV_LOG="0",
               KESTRUNE_BENCH_STANDIN=conn)
    path = str(Path(tmp) / "standin.parquet")
    pq.write_table(pq.read_table(source).slice(0, args.standin_rows), path, row_group_size=args.row_group_rows,
                   compression="snappy")
    cli_db = ["--conn-var", "KESTRUNE_BENCH_STANDIN", "--workers", str(args.workers)]
    insert = "INSERT INTO MYLIB.TARGET VALUES (?, ?, ?, ?, ?, ?, ?, ?)"
    jobs = {
        "command merge": {"who": "command", "what": "to_table",
                          "argv": ["copy", *cli_db, path, "MYLIB.TARGET", "--mode", "merge", "--key", "ID"]},
        "command append": {"who": "command", "what": "to_table",
                           "argv": ["copy", *cli_db, path, "MYLIB.TARGET", "--mode", "append"]},
        "library executebatch": {"who": "library", "what": "to_table", "conn": conn, "path": path,
                                 "insert": insert, "workers": args.workers},
    }

    def empty(job: dict) -> None:
        subprocess.run([sys.executable, "-c", STANDIN_EMPTY, conn, STANDIN_TABLE], env=env, check=True)

    budget = 2 * row_group_bytes(path, args.row_group_rows) + SLACK
    run_rounds("stand-in: Parquet -> table", with_bar(jobs), args.rounds, env, budget, args.standin_rows, empty)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=2_000_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--batch-rows", type=int, default=65536)
    parser.add_argument("--row-group-rows", type=int, help="the command's Parquet row groups (default: --batch-rows)")
    parser.add_argument("--fetch", type=int, help="psqlODBC's rows per FETCH (default: --batch-rows)")
    parser.add_argument("--only", choices=("to_parquet", "to_table"), help="run one of the two jobs")
    parser.add_argument("--modes", action="store_true", help="measure the command's create and replace too")
    parser.add_argument("--standin-rows", type=int, default=0,
                        help="also merge (and append) this many rows into the stand-in driver's table")
    args = parser.parse_args()
    args.row_group_rows = args.row_group_rows or args.batch_rows
    ensure("arrow_odbc", "arrow-odbc")
    bench_postgres(args)


if __name__ == "__main__":
    main()
