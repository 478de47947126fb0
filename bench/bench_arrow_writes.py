"""Writing Arrow columns into a table over psqlODBC, on a throwaway PostgreSQL cluster:
200,000 rows x 8 columns shaped as in bench/bench_fetch_all.py (BIGINT key, VARCHAR(40),
NUMERIC(12,2), DOUBLE PRECISION, DATE, TIMESTAMP, a VARCHAR(100) that is NULL in a third
of the rows, INTEGER), held as a pyarrow Table.

The contenders, interleaved round by round; after each write its rows are counted, its
values compared with the first write's (aggregates over every column) and the table is
truncated:

- kestrune Db2iEngine.executebatch given the pyarrow Table itself (converted in C++ from the
  Arrow buffers while the workers write), with 8 workers on pool_size 8 and on one
  connection;
- the same method given Python rows, as a user who has the Table would make them:
  ``list(zip(*(column.to_pylist() for column in table.columns)))``, that conversion inside
  the timing, with 8 workers and on one connection; and, for reference, the 8-worker write
  of rows made beforehand (the conversion left out);
- arrow-odbc's insert_into_table of the same Table (a RecordBatchReader over its batches),
  at chunks of 1,000 and 10,000 rows; it opens its own connection on each call.

Both kestrune paths send the same multi-row INSERT statements (EngineOptions' batch_size and
max_statement_units as they default). Prints rows/s (best and median) and the ratios.

Then the event loop: the worst lateness of a 1 ms ticker (as bench/bench_loop_lateness.py
measures it) beside the 8-worker write of the Table, beside the 8-worker write of rows made
beforehand, and beside nothing.

Then memory, each write alone in a fresh process: the Table is built, a write of its first
10,000 rows opens the connections and warms every path, the table is truncated, VmHWM is
reset to the resident size (/proc/self/clear_refs "5") and the write runs; its peak growth
is VmHWM minus the resident size before, that is above the source Table (whose buffers are
printed too). The growth of the rows' contender includes the rows it makes.

Draws the write rates (medians) into bench/arrow_write_rates.png when matplotlib is
installed. arrow-odbc and matplotlib are benchmark-only dependencies: this script installs
them into the running interpreter's environment when they are missing.

    .venv/bin/python bench/bench_arrow_writes.py [--rows N] [--rounds R] [--memory-rounds M]
                                                 [--lateness-rounds L] [--chart PATH.png]
"""
from __future__ import annotations

import argparse
import asyncio
import datetime as dt
import decimal
import gc
import json
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from bench_support import ensure, load_average, pg_connection_string, rate_chart, report, usage_now  # noqa: E402

# bench_loop_lateness reads its own command line when imported: it is shown none.
_argv, sys.argv = sys.argv, sys.argv[:1]
from bench_fetch_memory import status_kib  # noqa: E402
from bench_loop_lateness import worst_lateness_beside  # noqa: E402

sys.argv = _argv

SETUP = """
CREATE TABLE bench_write (
    id BIGINT PRIMARY KEY,
    name VARCHAR(40),
    amount NUMERIC(12, 2),
    ratio DOUBLE PRECISION,
    placed DATE,
    stamp TIMESTAMP,
    note VARCHAR(100),
    flag INTEGER
);
"""
COLUMNS = ("id", "name", "amount", "ratio", "placed", "stamp", "note", "flag")
INSERT = f"INSERT INTO bench_write ({', '.join(COLUMNS)}) VALUES ({', '.join('?' * len(COLUMNS))})"
FINGERPRINT = """
SELECT concat_ws(' | ', SUM(id), SUM(length(name)), MD5(string_agg(name, ',' ORDER BY id)), SUM(amount),
                 ROUND(SUM(ratio)::numeric, 3), MIN(placed), MAX(placed), SUM(placed - DATE '2024-01-01'),
                 MIN(stamp), MAX(stamp), SUM(EXTRACT(EPOCH FROM stamp)), COUNT(note), SUM(length(note)), SUM(flag))
FROM bench_write
"""
WORKERS = 8
WARM_ROWS = 10_000
ODBC_CHUNKS = (1_000, 10_000)

ARROW_8 = f"kestrune Arrow, {WORKERS} workers"
ROWS_8 = f"kestrune rows, {WORKERS} workers (to_pylist + zip included)"
ARROW_1 = "kestrune Arrow, 1 connection"
ROWS_1 = "kestrune rows, 1 connection (to_pylist + zip included)"
ROWS_8_MADE = f"kestrune rows, {WORKERS} workers (rows made beforehand)"


def odbc_name(chunk: int) -> str:
    return f"arrow-odbc insert_into_table (chunks of {chunk:,})"


def source_table(rows: int):
    """The rows of bench_fetch_all.py's table, g = 1..rows, as a pyarrow Table."""
    import pyarrow as pa

    g = range(1, rows + 1)
    day0, stamp0 = dt.date(2024, 1, 1), dt.datetime(2024, 1, 1)
    return pa.table({
        "id": pa.array(g, pa.int64()),
        "name": pa.array([f"customer {i}" for i in g], pa.string()),
        "amount": pa.array([decimal.Decimal(i % 100000).scaleb(-2) for i in g], pa.decimal128(12, 2)),
        "ratio": pa.array([i / 7.0 for i in g], pa.float64()),
        "placed": pa.array([day0 + dt.timedelta(days=i % 365) for i in g], pa.date32()),
        "stamp": pa.array([stamp0 + dt.timedelta(seconds=i) for i in g], pa.timestamp("us")),
        "note": pa.array([None if i % 3 == 0 else "x" * ((i % 50) + 1) for i in g], pa.string()),
        "flag": pa.array([i % 2 for i in g], pa.int32()),
    })


def as_rows(table) -> list[tuple]:
    """What a user writes to hand a Table to a method that takes rows."""
    return list(zip(*(column.to_pylist() for column in table.columns)))


class Writers:
    """The contenders over one cluster: name -> a callable that writes the Table it is given.
    kestrune's calls are made inside the event loop (an asynchronous method finds its loop
    when it is called)."""

    def __init__(self, conn_str: str):
        import pyarrow as pa
        from arrow_odbc import insert_into_table

        import _kestrune as k

        self.loop = asyncio.new_event_loop()
        creds = k.Credentials.from_connection_string(conn_str)

        async def connect():
            return await k.Db2iEngine.connect(creds, k.EngineOptions(pool_size=WORKERS))

        self.engine = engine = self.loop.run_until_complete(connect())
        self.fingerprints: dict[int, str] = {}
        call = self.call

        def odbc(table, chunk: int):
            reader = pa.RecordBatchReader.from_batches(table.schema, table.to_batches())
            insert_into_table(reader=reader, chunk_size=chunk, table="bench_write", connection_string=conn_str)

        self.contenders = {
            ARROW_8: lambda table: call(lambda: engine.executebatch(INSERT, table, max_workers=WORKERS)),
            ROWS_8: lambda table: call(lambda: engine.executebatch(INSERT, as_rows(table), max_workers=WORKERS)),
            ARROW_1: lambda table: call(lambda: engine.executebatch(INSERT, table)),
            ROWS_1: lambda table: call(lambda: engine.executebatch(INSERT, as_rows(table))),
        }
        for chunk in ODBC_CHUNKS:
            self.contenders[odbc_name(chunk)] = lambda table, chunk=chunk: odbc(table, chunk)

    def call(self, make):
        async def inside():
            return await make()
        return self.loop.run_until_complete(inside())

    def written(self) -> tuple[int, int]:
        row = self.call(lambda: self.engine.fetch_one("SELECT COUNT(*) AS n, COUNT(DISTINCT id) AS d FROM bench_write"))
        return int(row["n"]), int(row["d"])

    def fingerprint(self) -> str:
        """Aggregates over every column of what was written: each contender must leave the same."""
        return str(self.call(lambda: self.engine.fetch_value(FINGERPRINT)))

    def truncate(self) -> None:
        self.call(lambda: self.engine.execute("TRUNCATE bench_write"))

    def check(self, name: str, rows: int) -> None:
        """The rows the write left, then an empty table for the next one."""
        written = self.written()
        if written != (rows, rows):
            raise SystemExit(f"{name}: {written[0]} rows written, {written[1]} distinct, of {rows}")
        values = self.fingerprint()
        expected = self.fingerprints.setdefault(rows, values)
        if values != expected:
            raise SystemExit(f"{name}: wrote other values than the first write of {rows} rows did:\n"
                             f"  {values}\n  {expected}")
        self.truncate()

    def close(self) -> None:
        self.engine.close()
        self.loop.close()


# ---- Peak memory, a fresh process per write --------------------------------------------------


def child(name: str, conn_str: str, rows: int) -> None:
    import pyarrow as pa

    table = source_table(rows)
    writers = Writers(conn_str)
    write = writers.contenders[name]
    write(table.slice(0, min(WARM_ROWS, rows)))  # connections open, every path warm
    writers.truncate()
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets VmHWM to the current resident size
    before = status_kib("VmRSS")
    cpu = usage_now()[0]
    start = time.perf_counter()
    write(table)
    seconds = time.perf_counter() - start
    cpu = usage_now()[0] - cpu
    peak = status_kib("VmHWM")
    written = writers.written()
    writers.truncate()
    writers.close()
    print(json.dumps({"written": written[0], "distinct": written[1], "peak": (peak - before) * 1024,
                      "seconds": seconds, "cpu": cpu, "table": pa.table(table).get_total_buffer_size()}))


def child_write(name: str, conn_str: str, rows: int) -> dict:
    out = subprocess.run([sys.executable, __file__, "--child", name, conn_str, str(rows)], check=True,
                         capture_output=True, text=True)
    result = json.loads(out.stdout.strip().splitlines()[-1])
    if (result["written"], result["distinct"]) != (rows, rows):
        raise SystemExit(f"{name}: {result['written']} rows written in the memory run, of {rows}")
    return result


# ---- The run ----------------------------------------------------------------------------


def chart(rates: dict[str, list[float]], rows: int, path: Path) -> None:
    rate_chart(rates, path, f"Writing {rows:,} rows x 8 columns from a pyarrow Table (psqlODBC)",
               lambda n: "#2a6f97" if "Arrow" in n else "#7aa6c2" if n.startswith("kestrune") else "#c8553d",
               pad_right=True)

def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--lateness-rounds", type=int, default=7)
    parser.add_argument("--memory-rounds", type=int, default=3)
    parser.add_argument("--chart", default=str(HERE / "arrow_write_rates.png"))
    args = parser.parse_args()
    ensure("arrow_odbc", "arrow-odbc")
    ensure("matplotlib", "matplotlib")
    rows = args.rows
    table = source_table(rows)
    with pg_connection_string(SETUP) as (conn_str, _pg):
        writers = Writers(conn_str)
        print(f"{rows:,} rows x 8 columns ({table.get_total_buffer_size() / 2**20:.1f} MiB of Arrow buffers), "
              f"{args.rounds} interleaved rounds, {load_average()}")

        contenders = {name: (lambda write=write: write(table)) for name, write in writers.contenders.items()}
        made = as_rows(table)
        contenders[ROWS_8_MADE] = lambda: writers.call(
            lambda: writers.engine.executebatch(INSERT, made, max_workers=WORKERS))
        for name, write in contenders.items():  # warm up and check
            write()
            writers.check(name, rows)
        times: dict[str, list[float]] = {name: [] for name in contenders}
        cpu: dict[str, list[float]] = {name: [] for name in contenders}
        for _ in range(args.rounds):
            for name, write in contenders.items():
                cpu0 = usage_now()[0]
                start = time.perf_counter()
                write()
                times[name].append(time.perf_counter() - start)
                cpu[name].append(usage_now()[0] - cpu0)
                writers.check(name, rows)
        rates = {name: [rows / t for t in ts] for name, ts in times.items()}
        odbc_best = max(ODBC_CHUNKS, key=lambda c: statistics.median(rates[odbc_name(c)]))
        pairs = [(ARROW_8, ROWS_8), (ARROW_8, odbc_name(odbc_best)), (ARROW_1, ROWS_1),
                 (ARROW_1, odbc_name(odbc_best)), (ARROW_8, ARROW_1), (ROWS_8_MADE, ROWS_8), (ARROW_8, ROWS_8_MADE)]
        report(f"write rate, {rows} rows", rates, "rows/s", pairs=pairs, higher_is_better=True)
        report("processor time per write (all threads of this process; arrow-odbc's and the server's not"
               " all here)", cpu, "s", pairs=[(ARROW_8, ROWS_8), (ARROW_1, ROWS_1)])

        async def arrow_write():
            return await writers.engine.executebatch(INSERT, table, max_workers=WORKERS)

        async def rows_write():
            return await writers.engine.executebatch(INSERT, made, max_workers=WORKERS)

        async def idle():
            await asyncio.sleep(0.3)

        lateness_runs = {f"beside the Arrow write, {WORKERS} workers": arrow_write,
                         f"beside the rows' write, {WORKERS} workers (rows made beforehand)": rows_write,
                         "beside nothing (0.3 s)": idle}
        lateness: dict[str, list[float]] = {name: [] for name in lateness_runs}
        for _ in range(args.lateness_rounds):
            for name, work in lateness_runs.items():
                lateness[name].append(writers.loop.run_until_complete(worst_lateness_beside(work)))
                if work is not idle:
                    writers.check(name, rows)
        report("worst lateness of a 1 ms timer on the loop", lateness, "ms", scale=1000.0,
               pairs=[(name, "beside nothing (0.3 s)") for name in list(lateness_runs)[:-1]])
        made.clear()  # the rows go before the memory runs
        writers.close()

        memory_names = [ARROW_8, ARROW_1, ROWS_8, odbc_name(odbc_best)]
        memory: dict[str, list[dict]] = {name: [] for name in memory_names}
        for _ in range(args.memory_rounds):
            for name in memory_names:
                memory[name].append(child_write(name, conn_str, rows))
        source_mib = memory[ARROW_8][0]["table"] / 2**20
        report(f"peak memory growth of one write above the source Table ({source_mib:.1f} MiB), fresh process",
               {name: [r["peak"] for r in runs] for name, runs in memory.items()}, "MiB", scale=1 / 2**20,
               pairs=[(ARROW_8, ROWS_8)])
        report("rate, each write alone in a fresh process after a warm write",
               {name: [rows / r["seconds"] for r in runs] for name, runs in memory.items()}, "rows/s",
               higher_is_better=True, pairs=[(ARROW_8, ROWS_8), (ARROW_8, odbc_name(odbc_best))])
        chart(rates, rows, Path(args.chart))
        print(load_average())


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        main()
