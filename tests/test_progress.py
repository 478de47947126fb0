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

LIB = "PROG"
ROWS = 200
BATCH = 10  # rows per statement: ROWS // BATCH statements
STATEMENT_MS = 40  # each write statement's delay on the stand-in
READ_MS = 300  # each read statement's
PERIOD = 0.2  # the library's least time between two reports


class Stop(Exception):
    """What the test's callback raises."""


def rows_of(n: int) -> list[tuple[int, str]]:
    return [(i, f"v{i}") for i in range(n)]


def arrow_of(n: int) -> pa.RecordBatchReader:
    table = pa.table({"K": pa.array(range(n), pa.int64()), "V": [f"v{i}" for i in range(n)]})
    return pa.RecordBatchReader.from_batches(table.schema, table.to_batches(max_chunksize=BATCH))


def records_of(n: int) -> list[dict]:
    return [{"K": i, "V": f"v{i}"} for i in range(n)]


def blocking_or(engine, name: str):
    """TableSync's method `name`, or its blocking form on a BlockingEngine's TableSync."""
    return lambda sync, *a, **kw: getattr(sync, name + ("_sync" if isinstance(engine, k.BlockingEngine) else ""))(
        *a, **kw)


# Each call: a function(engine, table, insert, progress) that starts it, and the total its
# counts carry (None: not known before the end). Every one writes or reads ROWS rows of the
# slowed table, which already holds ROWS rows for the reads and the transfer.
CALLS = {
    "executebatch": (lambda e, t, i, p, src: e.executebatch(i, rows_of(ROWS), progress=p), ROWS),
    "executebatch-workers": (lambda e, t, i, p, src: e.executebatch(i, rows_of(ROWS), max_workers=2, progress=p), ROWS),
    "executebatch-arrow": (lambda e, t, i, p, src: e.executebatch(i, arrow_of(ROWS), progress=p), None),
    "batch_execute": (lambda e, t, i, p, src: e.batch_execute(i, rows_of(ROWS), max_workers=2, progress=p), ROWS),
    "batch_execute-arrow": (lambda e, t, i, p, src: e.batch_execute(i, arrow_of(ROWS), max_workers=2, progress=p), None),
    "merge": (lambda e, t, i, p, src: blocking_or(e, "merge")(e.table_sync(), LIB, t, records_of(ROWS), ["K"],
                                                         progress=p), ROWS),
    "merge-arrow": (lambda e, t, i, p, src: blocking_or(e, "merge")(e.table_sync(), LIB, t, arrow_of(ROWS), ["K"],
                                                               progress=p), None),
    "transfer": (lambda e, t, i, p, src: blocking_or(e, "transfer")(e.table_sync(source=e), LIB, t, LIB, t,
                                                               select_sql=f"SELECT K, V FROM {LIB}.{src}",
                                                               primary_key=[], progress=p), None),
    "fetch_arrow-partitions": (lambda e, t, i, p, src: e.fetch_arrow(f"SELECT K, V FROM {LIB}.{src}", partition_on="K",
                                                                 partitions=4, progress=p), None),
}
READS = {"fetch_arrow-partitions"}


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


async def prepared(engine, standin):
    """The slowed destination table (empty), its INSERT, and the source table (ROWS rows, each
    statement on it slowed more: a partitioned read or a transfer reports along the way)."""
    dest, src = table_name("PDEST"), table_name("PSRC")
    for name in (dest, src):
        await maybe_await(engine.execute(f"CREATE TABLE {LIB}.{name} (K BIGINT PRIMARY KEY, V VARCHAR(20))"))
    await maybe_await(engine.executebatch(f"INSERT INTO {LIB}.{src} (K, V) VALUES (?, ?)", rows_of(ROWS)))
    standin.drv.script(f"delay ms={STATEMENT_MS} match={dest} times=always")
    standin.drv.script(f"delay ms={READ_MS} match={src} times=always")
    return dest, f"INSERT INTO {LIB}.{dest} (K, V) VALUES (?, ?)", src


async def maybe_await(value):
    return await value if asyncio.isfuture(value) or asyncio.iscoroutine(value) else value


def drive(coroutine):
    """Runs a coroutine whose awaits are all plain values (a BlockingEngine's) with no loop."""
    try:
        coroutine.send(None)
    except StopIteration as end:
        return end.value
    raise AssertionError("a blocking call suspended")


OPTIONS = {"batch_size": BATCH, "merge_chunk_size": BATCH, "pool_size": 2}


def run_call(engine_kind: str, standin, call: str, progress):
    """Runs CALLS[call] with `progress` on the engine kind; returns (the call's outcome or the
    Stop it raised, the caller's thread, the rows in the destination table afterwards)."""
    start = CALLS[call][0]

    async def body(engine):
        dest, insert, src = await prepared(engine, standin)
        try:
            outcome = await maybe_await(start(engine, dest, insert, progress, src))
        except Stop as error:
            outcome = error
        count = await maybe_await(engine.fetch_value(f"SELECT COUNT(*) FROM {LIB}.{dest}"))
        return outcome, threading.get_ident(), count

    return on_engine(engine_kind, standin, body)


def on_engine(engine_kind: str, standin, body):
    """Runs `body(engine)` on an engine of the kind: a Db2iEngine under asyncio.run, or a
    BlockingEngine on this thread or on a thread of its own."""
    if engine_kind == "async":
        async def main():
            async with open_engine(standin, **OPTIONS) as engine:
                return await body(engine)

        return asyncio.run(main())

    out = {}

    def work():
        engine = k.BlockingEngine.connect(standin.credentials(), k.EngineOptions(**OPTIONS))
        try:
            out["value"] = drive(body(engine))
        except BaseException as error:  # handed to the test's thread
            out["error"] = error
        finally:
            engine.close()

    if engine_kind == "blocking-thread":
        thread = threading.Thread(target=work)
        thread.start()
        thread.join()
    else:
        work()
    if "error" in out:
        raise out["error"]
    return out["value"]


ENGINES = ["async", "blocking", "blocking-thread"]


@pytest.mark.parametrize("call", list(CALLS))
@pytest.mark.parametrize("engine_kind", ENGINES)
def test_counts_grow_on_the_callers_thread_and_end_with_the_total(engine_kind, call, standin):
    recorder = Recorder()
    started = time.monotonic()
    report, thread, count = run_call(engine_kind, standin, call, recorder)
    elapsed = time.monotonic() - started
    assert not isinstance(report, Exception)
    assert (report.num_rows if call in READS else count) == ROWS
    assert recorder.threads == {thread}
    done = [d for d, _ in recorder.calls]
    assert done == sorted(done) and done[-1] == ROWS
    assert recorder.calls[-1] == (ROWS, ROWS)
    # a slowed run of about a second reports along the way, not once per statement
    assert len(recorder.calls) >= 2
    assert len(recorder.calls) <= elapsed / PERIOD + 3
    assert all(t == CALLS[call][1] for _, t in recorder.calls[:-1])


@pytest.mark.parametrize("call", ["executebatch", "batch_execute", "executebatch-arrow", "merge", "transfer"])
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


def test_a_blocking_callback_may_call_the_engine(standin):
    """The callable runs with no lock of the call held: a blocking call of its own on the same
    engine answers, and its wait does not report the outer call again."""
    engine = k.BlockingEngine.connect(standin.credentials(), k.EngineOptions(**OPTIONS))
    try:
        table = table_name("PDEST")
        engine.execute(f"CREATE TABLE {table} (K BIGINT, V VARCHAR(20))")
        standin.drv.script(f"delay ms={STATEMENT_MS} match={table} times=always")
        seen = []

        def progress(done, total):
            seen.append((done, engine.fetch_value("SELECT 7")))

        engine.executebatch(f"INSERT INTO {table} (K, V) VALUES (?, ?)", rows_of(ROWS), progress=progress)
        assert len(seen) >= 2 and all(value == 7 for _, value in seen)
        assert seen[-1][0] == ROWS
    finally:
        engine.close()


def test_none_is_no_progress(standin):
    engine = k.BlockingEngine.connect(standin.credentials())
    try:
        table = table_name("PROGRESS")
        engine.execute(f"CREATE TABLE {table} (K BIGINT)")
        report = engine.executebatch(f"INSERT INTO {table} (K) VALUES (?)", [(1,), (2,)], progress=None)
        assert report.rows_affected == 2
    finally:
        engine.close()


PAUSE = 0.05  # the reader's pause after each batch of a stream: 20 batches take about a second


def read_stream(engine_kind: str, standin, progress):
    """Reads ROWS rows through stream_arrow in batches of BATCH with `progress`, pausing after
    each batch; returns (the rows read, the Stop the stream raised or None, the caller's
    thread, what the engine answers afterwards)."""

    async def body(engine):
        src = table_name("PSTREAM")
        await maybe_await(engine.execute(f"CREATE TABLE {LIB}.{src} (K BIGINT, V VARCHAR(20))"))
        await maybe_await(engine.executebatch(f"INSERT INTO {LIB}.{src} (K, V) VALUES (?, ?)", rows_of(ROWS)))
        stream = await maybe_await(engine.stream_arrow(f"SELECT K, V FROM {LIB}.{src} ORDER BY K",
                                                       batch_rows=BATCH, progress=progress))
        rows, raised = 0, None
        try:
            if engine_kind == "async":
                async for batch in stream:
                    rows += batch.num_rows
                    await asyncio.sleep(PAUSE)
            else:
                for batch in stream:
                    rows += batch.num_rows
                    time.sleep(PAUSE)
        except Stop as error:
            raised = error
        else:
            # a step past the end tells the progress nothing more
            if engine_kind == "async":
                with pytest.raises(StopAsyncIteration):
                    await stream.__anext__()
            else:
                with pytest.raises(StopIteration):
                    next(stream)
        answer = await maybe_await(engine.fetch_value("SELECT 7"))
        return rows, raised, threading.get_ident(), answer

    return on_engine(engine_kind, standin, body)


@pytest.mark.parametrize("engine_kind", ENGINES)
def test_a_stream_tells_the_rows_delivered_on_the_callers_thread(engine_kind, standin):
    recorder = Recorder()
    started = time.monotonic()
    rows, raised, thread, _ = read_stream(engine_kind, standin, recorder)
    elapsed = time.monotonic() - started
    assert (rows, raised) == (ROWS, None)
    assert recorder.threads == {thread}
    done = [d for d, _ in recorder.calls]
    assert done == sorted(done) and 0 < done[0] < ROWS
    # along the way the total is not known; at the end of the data it is what was delivered
    assert all(total is None for _, total in recorder.calls[:-1])
    assert recorder.calls[-1] == (ROWS, ROWS)
    assert 2 <= len(recorder.calls) <= elapsed / PERIOD + 3


@pytest.mark.parametrize("engine_kind", ENGINES)
def test_an_exception_in_a_streams_progress_ends_it_and_is_raised(engine_kind, standin):
    recorder = Recorder(stop_after=1)
    rows, raised, _, answer = read_stream(engine_kind, standin, recorder)
    assert isinstance(raised, Stop), raised
    (done, total), = recorder.calls
    # the batch being delivered reached the caller; the next step raised, and nothing more came
    assert total is None and rows == done < ROWS
    # the stream let its connection go: the engine answers
    assert answer == 7
