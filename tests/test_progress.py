"""The `progress` argument of the long calls, on both engines and the stand-in: it is told the
rows done so far, growing, and last the total; on the caller's thread (the loop's for
Db2iEngine); at most a few times a second; an exception it raises stops the call with the
rows before it written, and is what the call raises; a value that is not callable is a
TypeError of the call itself."""
from __future__ import annotations

import asyncio
import threading
import time

import pyarrow as pa
import pytest

import _kestrune as k
from engine_support import open_engine, table_name

pytestmark = [pytest.mark.timeout(120), pytest.mark.usefixtures("standin_handles_after_module")]

ROWS = 200
BATCH = 10  # rows per statement: ROWS // BATCH statements
STATEMENT_MS = 40  # each statement's delay on the stand-in
PERIOD = 0.2  # the library's least time between two reports


class Stop(Exception):
    """What the test's callback raises."""


def rows_of(n: int) -> list[tuple[int, str]]:
    return [(i, f"v{i}") for i in range(n)]


def arrow_of(n: int) -> pa.RecordBatchReader:
    table = pa.table({"K": pa.array(range(n), pa.int64()), "V": [f"v{i}" for i in range(n)]})
    return pa.RecordBatchReader.from_batches(table.schema, table.to_batches(max_chunksize=BATCH))


# Each call: (method, keyword arguments, rows made from a count); every one writes ROWS rows.
CALLS = {
    "executebatch": ("executebatch", {}, rows_of),
    "executebatch-workers": ("executebatch", {"max_workers": 2}, rows_of),
    "executebatch-arrow": ("executebatch", {}, arrow_of),
    "batch_execute": ("batch_execute", {"max_workers": 2}, rows_of),
    "batch_execute-arrow": ("batch_execute", {"max_workers": 2}, arrow_of),
}


class Recorder:
    """A progress callback that records its calls and the thread each ran on; `stop_after`
    makes it raise Stop on that call."""

    def __init__(self, stop_after: int | None = None) -> None:
        self.calls: list[tuple[int, int | None]] = []
        self.threads: set[int] = set()
        self.stop_after = stop_after

    def __call__(self, done, total) -> None:
        self.calls.append((done, total))
        self.threads.add(threading.get_ident())
        if self.stop_after is not None and len(self.calls) >= self.stop_after:
            raise Stop(f"stop at {done}")


def slowed_table(standin) -> tuple[str, str]:
    table = table_name("PROGRESS")
    standin.drv.script(f"delay ms={STATEMENT_MS} match={table} times=always")
    return table, f"INSERT INTO {table} (K, V) VALUES (?, ?)"


def run_async(standin, body):
    """body(engine, table, insert) awaited on a Db2iEngine of pool 2; returns what it gave and
    the loop's thread."""

    async def main():
        async with open_engine(standin, batch_size=BATCH, pool_size=2) as engine:
            table, insert = slowed_table(standin)
            await engine.execute(f"CREATE TABLE {table} (K BIGINT, V VARCHAR(20))")
            return await body(engine, table, insert), threading.get_ident()

    return asyncio.run(main())


def run_blocking(standin, body, on_thread: bool):
    """The same on a BlockingEngine, called from this thread or from another one."""
    out = {}

    def work():
        engine = k.BlockingEngine.connect(standin.credentials(),
                                          k.EngineOptions(batch_size=BATCH, pool_size=2))
        try:
            table, insert = slowed_table(standin)
            engine.execute(f"CREATE TABLE {table} (K BIGINT, V VARCHAR(20))")
            try:
                out["value"] = body(engine, table, insert)
            except BaseException as error:  # handed to the test's thread
                out["error"] = error
            out["thread"] = threading.get_ident()
        finally:
            engine.close()

    if on_thread:
        thread = threading.Thread(target=work)
        thread.start()
        thread.join()
    else:
        work()
    if "error" in out:
        raise out["error"]
    return out["value"], out["thread"]


ENGINES = ["async", "blocking", "blocking-thread"]


def run_call(engine_kind: str, standin, call: str, progress, *, after=None):
    """Runs CALLS[call] with `progress` on the engine kind; returns (the call's report or
    raised exception, the caller's thread, the rows in the table afterwards)."""
    method, kwargs, make = CALLS[call]

    if engine_kind == "async":
        async def body(engine, table, insert):
            try:
                outcome = await getattr(engine, method)(insert, make(ROWS), progress=progress, **kwargs)
            except Stop as error:
                outcome = error
            return outcome, await engine.fetch_value(f"SELECT COUNT(*) FROM {table}")

        (outcome, count), thread = run_async(standin, body)
    else:
        def body(engine, table, insert):
            try:
                outcome = getattr(engine, method)(insert, make(ROWS), progress=progress, **kwargs)
            except Stop as error:
                outcome = error
            return outcome, engine.fetch_value(f"SELECT COUNT(*) FROM {table}")

        (outcome, count), thread = run_blocking(standin, body, engine_kind == "blocking-thread")
    return outcome, thread, count


@pytest.mark.parametrize("call", list(CALLS))
@pytest.mark.parametrize("engine_kind", ENGINES)
def test_counts_grow_on_the_callers_thread_and_end_with_the_total(engine_kind, call, standin):
    recorder = Recorder()
    started = time.monotonic()
    report, thread, count = run_call(engine_kind, standin, call, recorder)
    elapsed = time.monotonic() - started
    assert not isinstance(report, Exception)
    assert count == ROWS
    assert recorder.threads == {thread}
    done = [d for d, _ in recorder.calls]
    assert done == sorted(done) and done[-1] == ROWS
    assert recorder.calls[-1] == (ROWS, ROWS)
    # a slowed run of about a second reports along the way, not once per statement
    assert len(recorder.calls) >= 2
    assert len(recorder.calls) <= elapsed / PERIOD + 3
    total = CALLS[call][2] is rows_of
    assert all(t == (ROWS if total else None) for _, t in recorder.calls[:-1])


@pytest.mark.parametrize("call", ["executebatch", "batch_execute", "executebatch-arrow"])
@pytest.mark.parametrize("engine_kind", ENGINES)
def test_an_exception_stops_the_call_and_is_raised(engine_kind, call, standin):
    recorder = Recorder(stop_after=1)
    outcome, _, count = run_call(engine_kind, standin, call, recorder)
    assert isinstance(outcome, Stop), outcome
    (done, _), = recorder.calls
    # what was written before stays, the rest was never sent
    assert done <= count < ROWS


@pytest.mark.parametrize("value", [1, "x", object()])
@pytest.mark.parametrize("method", ["executebatch", "batch_execute"])
def test_a_value_that_is_not_callable_is_a_type_error(method, value, standin):
    engine = k.BlockingEngine.connect(standin.credentials())
    try:
        with pytest.raises(TypeError, match="progress"):
            getattr(engine, method)("INSERT INTO T (K) VALUES (?)", [(1,)], progress=value)
    finally:
        engine.close()

    async def main():
        async with open_engine(standin) as engine:
            with pytest.raises(TypeError, match="progress"):
                getattr(engine, method)("INSERT INTO T (K) VALUES (?)", [(1,)], progress=value)

    asyncio.run(main())


def test_none_is_no_progress(standin):
    engine = k.BlockingEngine.connect(standin.credentials())
    try:
        table = table_name("PROGRESS")
        engine.execute(f"CREATE TABLE {table} (K BIGINT)")
        report = engine.executebatch(f"INSERT INTO {table} (K) VALUES (?)", [(1,), (2,)], progress=None)
        assert report.rows_affected == 2
    finally:
        engine.close()
