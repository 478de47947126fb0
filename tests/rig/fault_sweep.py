"""Every ODBC call of a workload failed once: the child program of tests/test_fault_sweep.py.

A workload runs once against the stand-in driver with its call log on; then, once for each
logged call and each way of failing, it runs again with a fresh engine and that one call
scripted to fail (`kdrv_script` with `on=<entry point> skip=<n>`). Every case is checked:

- an exception is a kestrune error whose text carries the fault's SQLSTATE; a success gives
  exactly what the clean run gave (a failed row count may leave a count unknown where the
  workload's rule says so); a step that only follows the work done (the row count, freeing,
  disconnecting) never turns the work into a failure;
- the engine answers a query afterwards, and no statement stays open on its idle
  connections;
- after `close()` the stand-in counts no open statement, connection or connected handle;
- what a bulk write or a table sync reports, or raises, matches the table row for row.

Run as `python fault_sweep.py <async|blocking> <workload>` with ODBCSYSINI pointing at the
stand-in's registration: prints one JSON object (cases run, faults fired, problems found) on
stdout, and a line on stderr before each case, so that a crash names its case.
"""
from __future__ import annotations

import asyncio
import inspect
import json
import os
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import _kestrune as k  # noqa: E402
from rig.testdrv import DB2_DRIVER_NAME, DEFAULT_PASSWORD, DEFAULT_USER, LogEntry, TestDriver  # noqa: E402

# The four ways of failing a call, and the SQLSTATE an error must then carry (None: the
# call succeeds, with a warning, and the result must be exact).
MODES: dict[str, str | None] = {
    "fail": "HY000",
    "fail state=08S01": "08S01",
    "nodiag": "HY000",
    "info": None,
}

# Steps that come after the work is done: a failure there must not turn the work into a
# failure (the rows are written, the result is read).
AFTER_THE_WORK = {"SQLRowCount", "SQLFreeStmt", "SQLFreeHandle", "SQLDisconnect"}

HANDLE_KINDS = ("stmt", "dbc", "connected")

TARGET_SYSTEM = "TESTSYS"
SOURCE_SYSTEM = "SRCSYS"
# Two statements of a bulk write or a table sync; every marker is bound with a call of its
# own, so the rows are few.
ROWS = 6
CHUNK = 3
KEPT_ROWS = 3  # rows already in a merge or transfer target before the call
READ_ROWS = 12


def credentials(system: str = TARGET_SYSTEM) -> k.Credentials:
    return k.Credentials(system=system, user=DEFAULT_USER, password=DEFAULT_PASSWORD, driver=DB2_DRIVER_NAME)


def left_out(entry: LogEntry, mode: str) -> bool:
    """unixODBC 2.3.11 itself crashes when a driver answers SQLAllocHandle for a connection
    with SQL_SUCCESS_WITH_INFO: it treats the answer as a failure, frees the driver's
    environment and dereferences a null pointer at the next free (a plain ctypes program
    crashes the same way). No application can avoid it, so that case is not run."""
    return entry.function == "SQLAllocHandle" and entry.args.get("type") == "2" and mode == "info"


def manager_state(entry: LogEntry) -> str | None:
    """The SQLSTATE the driver manager reports in place of the driver's: unixODBC answers a
    failed SQLAllocHandle of a connection with its own IM005 and drops the driver's record."""
    return "IM005" if entry.function == "SQLAllocHandle" and entry.args.get("type") == "2" else None


def beyond_reach(entry: LogEntry | None) -> dict[str, int]:
    """Handles a failed call leaves behind that no application can release: unixODBC 2.3.11
    frees the driver's connection handle inside the application's SQLDisconnect, ignores
    the driver's answer and forgets the handle, so a failed SQLFreeHandle of a connection
    leaves it allocated in the driver (not connected) whatever the application does."""
    if entry is not None and entry.function == "SQLFreeHandle" and entry.args.get("type") == "2":
        return {"dbc": 1}
    return {}


def consults_rules(entry: LogEntry) -> bool:
    """Calls that the stand-in's rules can reach: allocating and freeing the environment
    handle, and reading its attributes, are not scriptable."""
    if entry.function in ("SQLAllocHandle", "SQLFreeHandle") and entry.args.get("type") == "1":
        return False
    return entry.function != "SQLGetEnvAttr"


# ---- The two engines ---------------------------------------------------------------------


class AsyncFace:
    """Db2iEngine, driven on one event loop."""

    name = "async"

    def __init__(self):
        self.loop = asyncio.new_event_loop()

    def run(self, make: Callable[[], Any]) -> Any:
        """Calls `make` inside the loop and awaits what it returns."""
        async def go():
            value = make()
            while inspect.isawaitable(value):
                value = await value
            return value
        return self.loop.run_until_complete(go())

    def connect(self, system: str = TARGET_SYSTEM, **options):
        opts = k.EngineOptions(**options) if options else None
        return self.run(lambda: k.Db2iEngine.connect(credentials(system), opts))

    def stream(self, engine, sql: str, batch_size: int) -> list:
        async def go():
            stream = await engine.stream(sql, batch_size=batch_size)
            async with stream:
                return [batch async for batch in stream]
        return self.run(go)

    def proc_stream(self, engine, schema: str, proc: str, params: dict) -> tuple:
        async def go():
            stream = await engine.call_proc_stream(schema, proc, params)
            async with stream:
                sets = [item async for item in stream]
                return sets, stream.out_params
        return self.run(go)

    def open_two_connections(self, engine, sql: str) -> None:
        """Two connections open and idle: one held by a stream while a query needs another."""
        async def go():
            stream = await engine.stream(sql, batch_size=1)
            async with stream:
                await stream.__anext__()
                await engine.fetch_value("SELECT 1")
        self.run(go)

    def merge(self, sync, *args, **kwargs):
        return self.run(lambda: sync.merge(*args, **kwargs))

    def transfer(self, sync, *args, **kwargs):
        return self.run(lambda: sync.transfer(*args, **kwargs))


class BlockingFace:
    """BlockingEngine, on this thread."""

    name = "blocking"

    def run(self, make: Callable[[], Any]) -> Any:
        return make()

    def connect(self, system: str = TARGET_SYSTEM, **options):
        opts = k.EngineOptions(**options) if options else None
        return k.BlockingEngine.connect(credentials(system), opts)

    def stream(self, engine, sql: str, batch_size: int) -> list:
        stream = engine.stream(sql, batch_size=batch_size)
        try:
            return list(stream)
        finally:
            del stream  # a freed blocking stream gives its connection back

    def proc_stream(self, engine, schema: str, proc: str, params: dict) -> tuple:
        stream = engine.call_proc_stream(schema, proc, params)
        try:
            return list(stream), stream.out_params
        finally:
            stream.close()

    def open_two_connections(self, engine, sql: str) -> None:
        stream = engine.stream(sql, batch_size=1)
        next(stream)
        engine.fetch_value("SELECT 1")
        list(stream)

    def merge(self, sync, *args, **kwargs):
        return sync.merge_sync(*args, **kwargs)

    def transfer(self, sync, *args, **kwargs):
        return sync.transfer_sync(*args, **kwargs)


# ---- Workloads ---------------------------------------------------------------------------


def plain(value: Any) -> Any:
    """A result as plain data, comparable between runs."""
    if isinstance(value, k.BulkReport):
        return {"rows_affected": value.rows_affected, "batches": value.batches}
    if isinstance(value, k.ParallelReport):
        return {"rows_affected": value.rows_affected, "failures": [(f.index, f.error) for f in value.failures]}
    if isinstance(value, k.MergeReport):
        return {"rows_affected": value.rows_affected, "batches": value.batches, "used_merge": value.used_merge,
                "warning": value.warning}
    if isinstance(value, k.ProcResult):
        return {"result_sets": value.result_sets, "out_params": value.out_params}
    if isinstance(value, tuple):
        return [plain(v) for v in value]
    return value


def rows_of(n: int, start: int = 0, prefix: str = "n") -> list[tuple[int, str]]:
    return [(i, f"{prefix}{i}") for i in range(start, start + n)]


@dataclass
class Case:
    """One run of a workload: its engines and what the run gave."""

    face: Any
    engine: Any = None
    source: Any = None  # the transfer's source engine
    result: Any = None
    error: BaseException | None = None


@dataclass
class Workload:
    name: str
    run: Callable[[Case], Any]
    prepare: Callable[[Case], None] = lambda case: None  # before the log is cleared
    table: str | None = None  # the table a write leaves its rows in
    expected_rows: list[tuple[int, str]] = field(default_factory=list)
    # How the table must look after a failure: "prefix" (whole chunks in order, not all),
    # "chunks" (whole chunks, not all), "versions" (each row old or new, not all new),
    # "copied" (each row old or new: a transfer whose read of the source fails after its
    # last batch has copied everything, and cannot know it), "none".
    on_failure: str = "none"
    # The report's field that may read -1 when SQLRowCount failed (None: always exact).
    unknown_count: str | None = None
    connects: bool = False  # the workload opens its engine itself
    closes: bool = False  # the workload is the engine's close()
    options: dict = field(default_factory=dict)


CLOB_TEXT = "".join(chr(0x41 + i % 26) for i in range(20_000)) + "\u00e9\u20ac"

SETUP_TARGET = [
    "CREATE TABLE SW.CLOBS (ID INTEGER NOT NULL PRIMARY KEY, BODY CLOB(1M))",
    "INSERT INTO SW.CLOBS VALUES (1, 'short'), (2, NULL)",
    "CREATE TABLE SW.READS (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(20))",
    "CREATE TABLE SW.WRITES (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(20))",
    "CREATE TABLE SW.MERGED (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(20))",
    "CREATE TABLE SW.COPIED (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(20))",
    "CREATE PROCEDURE SW.ORDERS (IN P_MIN INTEGER, OUT P_COUNT INTEGER, OUT P_LAST VARCHAR(20)) "
    "DYNAMIC RESULT SETS 1 LANGUAGE SQL BEGIN "
    "DECLARE C CURSOR WITH RETURN FOR SELECT ID, NAME FROM SW.READS WHERE ID >= P_MIN ORDER BY ID; "
    "SELECT COUNT(*), MAX(NAME) INTO P_COUNT, P_LAST FROM SW.READS WHERE ID >= P_MIN; "
    "OPEN C; END",
]
SETUP_SOURCE = ["CREATE TABLE SW.ORIGIN (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(20))"]

INSERT_WRITES = "INSERT INTO SW.WRITES (ID, NAME) VALUES (?, ?)"


def setup(face) -> None:
    """The tables and the procedure of every workload, on both systems."""
    for system, statements, rows in ((TARGET_SYSTEM, SETUP_TARGET, ("SW.READS", rows_of(READ_ROWS))),
                                     (SOURCE_SYSTEM, SETUP_SOURCE, ("SW.ORIGIN", rows_of(ROWS)))):
        engine = face.connect(system)
        try:
            for sql in statements:
                face.run(lambda sql=sql: engine.execute(sql))
            table, values = rows
            face.run(lambda: engine.executebatch(f"INSERT INTO {table} (ID, NAME) VALUES (?, ?)", values))
            if system == TARGET_SYSTEM:
                face.run(lambda: engine.execute("UPDATE SW.CLOBS SET BODY = ? WHERE ID = 1", [CLOB_TEXT]))
        finally:
            engine.close()


def reset_table(table: str, kept: int) -> Callable[[Case], None]:
    def prepare(case: Case) -> None:
        case.face.run(lambda: case.engine.execute(f"DELETE FROM {table}"))
        if kept:
            case.face.run(lambda: case.engine.executebatch(f"INSERT INTO {table} (ID, NAME) VALUES (?, ?)",
                                                           rows_of(kept, prefix="old")))
    return prepare


def run_connect(case: Case) -> Any:
    case.engine = case.face.connect()
    return case.face.run(lambda: case.engine.fetch_value("SELECT COUNT(*) FROM SW.READS"))


def prepare_close(case: Case) -> None:
    case.face.open_two_connections(case.engine, "SELECT ID FROM SW.READS")


def run_close(case: Case) -> Any:
    return case.engine.close()


def run_transfer(case: Case) -> Any:
    sync = case.engine.table_sync(source=case.source)
    return case.face.transfer(sync, "SW", "ORIGIN", "SW", "COPIED")


def run_merge(case: Case) -> Any:
    records = [{"ID": i, "NAME": name} for i, name in rows_of(ROWS)]
    return case.face.merge(case.engine.table_sync(), "SW", "MERGED", records, max_workers=2)


WORKLOADS: dict[str, Workload] = {w.name: w for w in [
    Workload("fetch_all_clob", lambda c: c.face.run(lambda: c.engine.fetch_all(
        "SELECT ID, BODY FROM SW.CLOBS ORDER BY ID"))),
    Workload("fetch_value", lambda c: c.face.run(lambda: c.engine.fetch_value(
        "SELECT NAME FROM SW.READS WHERE ID = ?", [7]))),
    Workload("execute_params", lambda c: c.face.run(lambda: c.engine.execute(INSERT_WRITES, [5, "cinco"])),
             prepare=reset_table("SW.WRITES", 0), table="SW.WRITES", expected_rows=[(5, "cinco")],
             on_failure="chunks", unknown_count="value"),
    Workload("stream", lambda c: c.face.stream(c.engine, "SELECT ID, NAME FROM SW.READS ORDER BY ID", 5)),
    Workload("call_proc", lambda c: c.face.run(lambda: c.engine.call_proc("SW", "ORDERS", {"P_MIN": 8}))),
    Workload("proc_stream", lambda c: c.face.proc_stream(c.engine, "SW", "ORDERS", {"P_MIN": 8})),
    Workload("executebatch_serial", lambda c: c.face.run(lambda: c.engine.executebatch(
        INSERT_WRITES, rows_of(ROWS))), prepare=reset_table("SW.WRITES", 0), table="SW.WRITES",
        expected_rows=rows_of(ROWS), on_failure="prefix", options={"batch_size": CHUNK}),
    Workload("executebatch_2_workers", lambda c: c.face.run(lambda: c.engine.executebatch(
        INSERT_WRITES, rows_of(ROWS), max_workers=2)), prepare=reset_table("SW.WRITES", 0), table="SW.WRITES",
        expected_rows=rows_of(ROWS), on_failure="chunks", options={"batch_size": CHUNK}),
    Workload("batch_execute_2_workers", lambda c: c.face.run(lambda: c.engine.batch_execute(
        INSERT_WRITES, rows_of(ROWS), max_workers=2)), prepare=reset_table("SW.WRITES", 0), table="SW.WRITES",
        expected_rows=rows_of(ROWS), on_failure="chunks", options={"batch_size": CHUNK}),
    Workload("merge", run_merge, prepare=reset_table("SW.MERGED", KEPT_ROWS), table="SW.MERGED",
             expected_rows=rows_of(ROWS), on_failure="versions", unknown_count="rows_affected",
             options={"merge_chunk_size": CHUNK}),
    Workload("transfer", run_transfer, prepare=reset_table("SW.COPIED", KEPT_ROWS), table="SW.COPIED",
             expected_rows=rows_of(ROWS), on_failure="copied", unknown_count="rows_affected",
             options={"merge_chunk_size": CHUNK}),
    Workload("connect", run_connect, connects=True),
    Workload("close", run_close, prepare=prepare_close, closes=True),
]}


# ---- One case ------------------------------------------------------------------------------


class Sweep:
    def __init__(self, face, workload: Workload):
        self.face = face
        self.workload = workload
        self.drv = TestDriver()
        self.problems: list[dict] = []
        self.baseline: Any = None
        self.systems: dict[str, str] = {}  # connection handle -> its system

    # -- running

    def open_case(self) -> Case:
        case = Case(self.face)
        w = self.workload
        if not w.connects:
            case.engine = self.face.connect(**w.options)
            self.face.run(lambda: case.engine.fetch_value("SELECT 1"))  # one connection open and idle
            self.systems[f"C{self.drv.last_connection_id()}"] = TARGET_SYSTEM
            if w.name == "transfer":
                case.source = self.face.connect(SOURCE_SYSTEM)
                self.face.run(lambda: case.source.fetch_value("SELECT 1"))
                self.systems[f"C{self.drv.last_connection_id()}"] = SOURCE_SYSTEM
        w.prepare(case)
        # A stream closed while preparing frees its statement on its own time.
        self.wait_for(lambda: self.drv.open_handles("stmt") == 0)
        return case

    def run_case(self, case: Case) -> None:
        try:
            case.result = plain(self.workload.run(case))
        except Exception as e:  # judged below
            case.error = e

    def close_case(self, case: Case) -> None:
        for engine in (case.engine, case.source):
            if engine is not None:
                engine.close()

    # -- checking

    def problem(self, where: str, what: str) -> None:
        self.problems.append({"case": where, "problem": what})

    def wait_for(self, predicate: Callable[[], bool], timeout: float = 1.0) -> bool:
        deadline = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > deadline:
                return False
            time.sleep(0.005)
        return True

    def table_rows(self, case: Case) -> list[tuple[int, str]]:
        got = self.face.run(lambda: case.engine.fetch_all(f"SELECT ID, NAME FROM {self.workload.table} ORDER BY ID"))
        return [(r["ID"], r["NAME"]) for r in got]

    def check_error(self, where: str, text: str, fault: LogEntry | None, state: str | None) -> None:
        """An error's text (an exception's or a TaskFailure's) must come from the failed call:
        its SQLSTATE, or the driver manager's in its place."""
        if fault is None:
            self.problem(where, f"failed where no call failed: {text}")
        elif state is None:
            self.problem(where, f"failed where a call only warned: {text}")
        elif f"[{state}]" not in text and f"[{manager_state(fault)}]" not in text:
            self.problem(where, f"an error without the fault's SQLSTATE {state}: {text}")
        if fault is not None and fault.function in AFTER_THE_WORK:
            self.problem(where, f"a failed {fault.function} after the work turned it into a failure: {text}")

    def check_outcome(self, where: str, case: Case, fault: LogEntry | None, state: str | None) -> None:
        """A kestrune error carrying the fault's SQLSTATE, or exactly the clean run's result."""
        w = self.workload
        if case.error is not None:
            if not isinstance(case.error, k.KestruneError):
                self.problem(where, f"raised {type(case.error).__name__} outside kestrune's errors: {case.error}")
            self.check_error(where, f"{type(case.error).__name__}: {case.error}", fault, state)
            return
        expected = self.baseline
        got = case.result
        if isinstance(got, dict) and got.get("failures"):
            # Chunks reported failed: checked against the table in check_table.
            for index, error in got["failures"]:
                self.check_error(where, f"TaskFailure {index}: {error}", fault, state)
            return
        if w.unknown_count and fault is not None and fault.function == "SQLRowCount" and got != expected:
            # The count the driver could not give may read -1, nothing else may differ.
            expected = -1 if w.unknown_count == "value" else dict(expected, **{w.unknown_count: -1})
        if got != expected:
            self.problem(where, f"result {short(got)} instead of {short(expected)}")

    def check_table(self, where: str, case: Case) -> None:
        w = self.workload
        rows = self.table_rows(case)
        expected = w.expected_rows
        if case.error is None:
            report = case.result
            if isinstance(report, dict) and report.get("failures"):
                failed = {i for index, _ in report["failures"] for i in range(index, index + CHUNK)}
                expected = [r for r in expected if r[0] not in failed]
                if report["rows_affected"] != len(expected):
                    self.problem(where, f"rows_affected {report['rows_affected']} but {len(expected)} rows written")
            if rows != expected:
                self.problem(where, f"success, but the table holds {describe(rows, expected)}")
            return
        # A failure: what the call says was not written must not be in the table.
        wanted = dict(expected)
        if w.on_failure in ("versions", "copied"):
            wrong = [r for r in rows if r[1] not in (wanted.get(r[0]), f"old{r[0]}")]
            if wrong or (rows == expected and w.on_failure == "versions"):
                self.problem(where, f"{type(case.error).__name__}, and the table holds {describe(rows, expected)}")
            return
        wrong = [r for r in rows if wanted.get(r[0]) != r[1]]
        ids = [r[0] for r in rows]
        whole = len(ids) % CHUNK == 0 or len(expected) < CHUNK
        in_order = ids == list(range(len(ids)))
        if wrong or len(rows) >= len(expected) or not whole or (w.on_failure == "prefix" and not in_order):
            self.problem(where, f"{type(case.error).__name__}, and the table holds {describe(rows, expected)}")

    def handle_counts(self) -> dict[str, int]:
        return {kind: self.drv.open_handles(kind) for kind in HANDLE_KINDS}

    def check_after(self, where: str, case: Case, before: dict[str, int], left: dict[str, int]) -> None:
        """The engine still answers, no statement stays open, and close() leaves nothing but
        the handles in `left` (see beyond_reach)."""
        w = self.workload
        if not w.closes and case.engine is not None:
            try:
                if w.table:
                    self.check_table(where, case)
                if self.face.run(lambda: case.engine.fetch_value("SELECT 1")) != 1:
                    self.problem(where, "the engine's next query gave a wrong value")
            except Exception as e:
                self.problem(where, f"the engine's next query raised {type(e).__name__}: {e}")
            if not self.wait_for(lambda: self.drv.open_handles("stmt") == before["stmt"]):
                extra = self.drv.open_handles("stmt") - before["stmt"]
                self.problem(where, f"{extra} statement handle(s) left open on an idle engine")
        self.close_case(case)
        for kind in HANDLE_KINDS:
            allowed = before[kind] + left.get(kind, 0)
            if not self.wait_for(lambda kind=kind: self.drv.open_handles(kind) <= allowed):
                more = self.drv.open_handles(kind) - before[kind]
                self.problem(where, f"after close(): {more} {kind} handle(s) more than before the case")

    # -- the sweep

    def clean_run(self) -> list[LogEntry]:
        self.drv.reset()
        before = self.handle_counts()
        case = self.open_case()
        self.drv.clear_log()
        self.run_case(case)
        log = self.drv.call_log()
        if case.error is not None:
            raise RuntimeError(f"the clean run of {self.workload.name} failed: {case.error!r}")
        self.baseline = case.result
        self.check_after("clean run", case, before, {})
        for entry in log:
            if entry.function == "SQLDriverConnectW" and "system" in entry.args:
                self.systems[entry.handle] = entry.args["system"]
        return log

    def directives(self, log: list[LogEntry]) -> list[tuple[LogEntry, str]]:
        """For each logged call, the rule's target that picks exactly it: the entry point and
        how many calls of it to let pass. A statement's allocation is also picked by its
        connection's system, which no connection's allocation has: where two workers
        allocate at once, a rule meant for a statement can never land on a connection."""
        counted: dict[tuple, int] = {}
        out = []
        for entry in log:
            keys = [(entry.function,)]
            target = f"on={entry.function}"
            if entry.function == "SQLAllocHandle" and entry.args.get("type") == "3":
                system = self.systems[entry.handle]
                keys.append((entry.function, system))
                target += f" system={system}"
            skip = counted.get(keys[-1], 0)
            for key in keys:
                counted[key] = counted.get(key, 0) + 1
            out.append((entry, f"{target} skip={skip}"))
        return out

    def sweep(self) -> dict:
        log = [entry for entry in self.clean_run() if consults_rules(entry)]
        cases = fired = 0
        missed: list[str] = []
        for entry, target in self.directives(log):
            for mode, state in MODES.items():
                if left_out(entry, mode):
                    continue
                where = f"{mode} {target} ({entry.handle} {fmt_args(entry)})"
                print(f"CASE {self.face.name} {self.workload.name}: {where}", file=sys.stderr, flush=True)
                cases += 1
                self.drv.reset()
                before = self.handle_counts()
                case = self.open_case()
                rule = self.drv.script(f"{mode} {target}")
                self.run_case(case)
                hit = self.drv.rule_fired(rule) > 0
                self.drv.reset()  # the rule must not reach the checks
                fired += hit
                if not hit:
                    missed.append(where)
                self.check_outcome(where, case, entry if hit else None, state)
                self.check_after(where, case, before, beyond_reach(entry if hit else None))
        return {"engine": self.face.name, "workload": self.workload.name, "calls": len(log), "cases": cases,
                "fired": fired, "missed": missed, "problems": self.problems}


def fmt_args(entry: LogEntry) -> str:
    keep = ("type", "attr", "column", "sql")
    text = " ".join(f"{key}={entry.args[key]!r}" for key in keep if key in entry.args)
    return text[:80]


def short(value: Any) -> str:
    text = repr(value)
    return text if len(text) <= 200 else text[:200] + "..."


def describe(rows: list, expected: list) -> str:
    missing = len([r for r in expected if r not in rows])
    extra = [r for r in rows if r not in expected]
    return f"{len(rows)} rows ({missing} of {len(expected)} expected missing, {len(extra)} others: {short(extra[:5])})"


def main() -> int:
    engine, workload = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="kdrv-sweep-") as data:
        # The stand-in reads these when it loads and at every reset.
        os.environ["KDRV_DATA_DIR"] = data
        os.environ["KDRV_SYSTEMS"] = f"{TARGET_SYSTEM},{SOURCE_SYSTEM}"
        face = AsyncFace() if engine == "async" else BlockingFace()
        setup(face)
        result = Sweep(face, WORKLOADS[workload]).sweep()
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
