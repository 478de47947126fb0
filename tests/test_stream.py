"""BatchStream through the engine: batching on both back ends, argument errors, how far the
producer runs ahead of a slow consumer, timeouts and cancelled steps that lose no row,
overlapping steps, cancel against close (SQLCancel and the fate of the connection), freeing
a stream, and a PostgreSQL server-side cursor read in batches."""
from __future__ import annotations

import asyncio
import gc

import pytest

import _kestrune as k
from engine_support import open_engine, table_name, wait_until

pytestmark = [pytest.mark.timeout(120), pytest.mark.usefixtures("standin_handles_after_module")]


async def numbers_table(engine, rows: int) -> str:
    table = table_name("STREAM")
    await engine.execute(f"CREATE TABLE {table} (N INTEGER, T VARCHAR(10))")
    if rows:
        values = ", ".join(f"({i}, 't{i}')" for i in range(1, rows + 1))
        await engine.execute(f"INSERT INTO {table} VALUES {values}")
    return table


async def drain(stream) -> list[list[int]]:
    """The N values of every batch, in order."""
    return [[next(iter(row.values())) for row in batch] async for batch in stream]


def calls(standin, function: str) -> int:
    return len(standin.drv.calls(function))


@pytest.mark.asyncio
@pytest.mark.parametrize("method", ["stream", "stream_batches"])
@pytest.mark.parametrize("rows, batch_size, options, sizes", [
    (5, 2, {}, [2, 2, 1]),
    (4, 2, {"prefetch_batches": 0}, [2, 2]),           # an exact multiple; room for one batch
    (3, 0, {}, [1, 1, 1]),                              # batch size 0 reads one row at a time
    (3, None, {"stream_batch_size": 2}, [2, 1]),
    (3, None, {"stream_batch_size": 0}, [1, 1, 1]),
    (0, 3, {}, []),
    (150, 40, {}, [40, 40, 40, 30]),                    # block fetch from row 65 on, in the second batch
])
async def test_rows_arrive_in_batches(backend, method, rows, batch_size, options, sizes):
    async with open_engine(backend, **options) as engine:
        table = await numbers_table(engine, rows)
        stream = await getattr(engine, method)(f"SELECT N, T FROM {table} ORDER BY N", batch_size=batch_size)
        assert [c.upper() for c in stream.columns] == ["N", "T"]
        batches = await drain(stream)
        assert [len(b) for b in batches] == sizes
        assert sum(batches, []) == list(range(1, rows + 1))
        with pytest.raises(StopAsyncIteration):
            await stream.__anext__()
        assert [c.upper() for c in stream.columns] == ["N", "T"]
        assert stream.columns is not stream.columns
        await wait_until(lambda: backend.open_statements() in (0, None), "the stream's statement is freed")


@pytest.mark.asyncio
@pytest.mark.parametrize("call, error, text", [
    (lambda e: e.stream("SELECT 1", {"a": 1}), k.ParameterError, "parametros con nombre (dict)"),
    (lambda e: e.stream("SELECT 1", 5), k.ParameterError, "params debe ser una secuencia"),
    (lambda e: e.stream(5), TypeError, "argument 'sql'"),
    (lambda e: e.stream("SELECT 1", None, -1), OverflowError, ""),
    (lambda e: e.stream_batches(), TypeError, "stream_batches"),
    (lambda e: e.stream(sql="SELECT 1", size=2), TypeError, "stream"),
])
async def test_bad_arguments_raise_from_the_call(standin, call, error, text):
    async with open_engine(standin) as engine:
        with pytest.raises(error) as raised:
            call(engine)
        assert text in str(raised.value)
        assert calls(standin, "SQLExecDirectW") == 0


@pytest.mark.asyncio
async def test_a_failing_statement_fails_the_awaitable_and_returns_the_connection(backend):
    async with open_engine(backend, pool_size=1) as engine:
        with pytest.raises(k.SqlSyntaxError, match="error de consulta"):
            await engine.stream("SELECT FROM WHERE")
        assert await engine.fetch_value("SELECT 7") == 7  # the one connection is free again


@pytest.mark.asyncio
async def test_the_producer_is_at_most_capacity_plus_one_batches_ahead(standin):
    async with open_engine(standin, prefetch_batches=2) as engine:
        table = await numbers_table(engine, 12)
        standin.drv.clear_log()
        stream = await engine.stream(f"SELECT N FROM {table} ORDER BY N", batch_size=1)
        consumed = 0
        async for batch in stream:
            consumed += 1
            assert batch == [{"N": consumed}]
            # the consumer dawdles until the producer has filled the channel and waits to send
            if consumed < 10:
                await wait_until(lambda: calls(standin, "SQLFetch") == consumed + 3, "the producer to fill up")
            await asyncio.sleep(0.02)
            assert calls(standin, "SQLFetch") <= consumed + 3  # two queued, one waiting to be sent
        assert consumed == 12


@pytest.mark.asyncio
async def test_a_timeout_loses_no_row_and_the_stream_goes_on(standin):
    async with open_engine(standin, query_timeout=1) as engine:
        table = await numbers_table(engine, 3)
        standin.drv.script("delay on=SQLFetch ms=1800")
        stream = await engine.stream(f"SELECT N FROM {table} ORDER BY N", batch_size=2)
        with pytest.raises(k.InterfaceError) as raised:
            await stream.__anext__()
        assert str(raised.value) == "uso invalido de la interfaz: stream_batches: timeout de 1s esperando el lote"
        assert await drain(stream) == [[1, 2], [3]]


@pytest.mark.asyncio
async def test_a_cancelled_step_leaves_its_batch_to_the_next_one(standin):
    async with open_engine(standin) as engine:
        table = await numbers_table(engine, 3)
        standin.drv.script("delay on=SQLFetch ms=3000")  # far longer than the wait below
        stream = await engine.stream(f"SELECT N FROM {table} ORDER BY N", batch_size=2)
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(stream.__anext__(), 0.2)
        assert await drain(stream) == [[1, 2], [3]]


@pytest.mark.asyncio
async def test_overlapping_steps_each_get_the_next_batch(standin):
    async with open_engine(standin) as engine:
        table = await numbers_table(engine, 5)
        standin.drv.script("delay on=SQLFetch ms=200 times=always")
        stream = await engine.stream(f"SELECT N FROM {table} ORDER BY N", batch_size=2)
        first, second = await asyncio.gather(stream.__anext__(), stream.__anext__())
        got = sorted(row["N"] for row in first + second)
        assert got == [1, 2, 3, 4]
        assert await drain(stream) == [[5]]


def positions(log, function: str, prefix: str) -> list[int]:
    return [i for i, e in enumerate(log) if e.function == function and e.handle.startswith(prefix)]


@pytest.mark.asyncio
@pytest.mark.parametrize("how, cancels, reused", [
    ("cancel", 1, False),
    ("aclose", 0, True),
    ("async with", 0, True),
    ("free", 1, False),
])
async def test_cancel_disconnects_and_close_returns_the_connection(standin, how, cancels, reused):
    """During a fetch that is still running: cancel() stops it with one SQLCancel and the
    connection is disconnected (the next statement opens a new one); aclose and leaving
    `async with` send none and the same connection serves the next statement. The statement
    is freed only after the running fetch, and before the connection goes."""
    async with open_engine(standin, pool_size=1) as engine:
        table = await numbers_table(engine, 3)
        slow = standin.drv.script("delay on=SQLFetch ms=2000")
        standin.drv.clear_log()
        stream = await engine.stream(f"SELECT N FROM {table}")
        await wait_until(lambda: standin.drv.rule_fired(slow) == 1, "the fetch to start")
        await asyncio.sleep(0.05)
        if how == "cancel":
            assert stream.cancel() is None
            stream.cancel()  # a second cancel sends nothing more
        elif how == "aclose":
            assert await stream.aclose() is None
        elif how == "async with":
            with pytest.raises(ZeroDivisionError):
                async with stream as inside:
                    assert inside is stream
                    1 / 0
        else:
            del stream
            gc.collect()
        if how != "free":
            with pytest.raises(StopAsyncIteration):
                await stream.__anext__()
        await wait_until(lambda: standin.open_statements() == 0 and standin.open_connections() == int(reused)
                         and len(standin.drv.calls("SQLDisconnect")) == int(not reused),  # logged once returned
                         "the stream's statement and connection are released")
        log = standin.drv.call_log()
        assert await engine.fetch_value("SELECT 1") == 1
        assert len([e for e in log if e.function == "SQLCancel"]) == cancels
        assert len(standin.drv.calls("SQLDriverConnectW")) == (0 if reused else 1)
        [fetch_end] = positions(log, "SQLFetch", "S")[:1]
        freed = positions(log, "SQLFreeHandle", "S")[0]
        assert fetch_end < freed
        if not reused:
            assert freed < positions(log, "SQLDisconnect", "C")[0]


@pytest.mark.asyncio
@pytest.mark.parametrize("opener", ["stream", "call_proc_stream"])
async def test_cancelling_the_opening_lets_the_statement_finish_and_returns_the_connection(standin, opener):
    """The awaiting task is cancelled while the statement executes: no SQLCancel, the
    statement runs to its end and is freed, and the same connection serves the next call."""
    async with open_engine(standin, pool_size=1) as engine:
        if opener == "stream":
            table = await numbers_table(engine, 3)
            open_it = lambda: engine.stream(f"SELECT N FROM {table}")  # noqa: E731
            slow = standin.drv.script(f"delay on=SQLExecDirectW ms=1000 match={table}")
        else:
            proc = table_name("PSTREAM").upper()
            await engine.execute(f"CREATE PROCEDURE PLIB.{proc} (IN X INTEGER) BEGIN SELECT :X AS A END")
            open_it = lambda: engine.call_proc_stream("PLIB", proc, {"X": 1})  # noqa: E731
            slow = standin.drv.script(f"delay on=SQLExecDirectW ms=1000 match={proc}")
        standin.drv.clear_log()
        opening = asyncio.ensure_future(open_it())
        await wait_until(lambda: standin.drv.rule_fired(slow) == 1, "the statement to start")
        opening.cancel()
        with pytest.raises(asyncio.CancelledError):
            await opening
        await wait_until(lambda: standin.open_statements() == 0 and len(standin.drv.calls("SQLExecDirectW")) == 1,
                         "the statement to finish and be freed")
        assert await engine.fetch_value("SELECT 1") == 1
        assert standin.drv.calls("SQLCancel") == []
        assert standin.drv.calls("SQLDriverConnectW") == []  # the one connection came back


async def no_loop(call):
    """Runs `call` on a thread where no event loop runs; asyncio's own error is expected."""
    with pytest.raises(RuntimeError, match="no running event loop"):
        await asyncio.to_thread(call)


@pytest.mark.asyncio
@pytest.mark.parametrize("act, rest", [
    ("__anext__ without a loop", [[1, 2], [3]]),   # it took nothing from the stream
    ("aclose without a loop", []),                 # the stream is closed all the same
    ("aclose twice", []),
    ("cancel after the end", []),
    ("free after the end", None),                  # no stream left to read again
])
async def test_late_repeated_or_loopless_calls(standin, act, rest):
    """None of these sends SQLCancel or costs the connection: the same one serves the next call."""
    async with open_engine(standin, pool_size=1) as engine:
        table = await numbers_table(engine, 3)
        standin.drv.clear_log()
        stream = await engine.stream(f"SELECT N FROM {table} ORDER BY N", batch_size=2)
        if act == "__anext__ without a loop":
            await no_loop(stream.__anext__)
        elif act == "aclose without a loop":
            await no_loop(stream.aclose)
        elif act == "aclose twice":
            assert (await stream.aclose(), await stream.aclose()) == (None, None)
        elif act == "cancel after the end":
            await drain(stream)
            assert stream.cancel() is None
        else:
            assert await drain(stream) == [[1, 2], [3]]
            del stream
            gc.collect()
        if rest is not None:
            assert await drain(stream) == rest
            assert [c.upper() for c in stream.columns] == ["N"]
        await wait_until(lambda: standin.open_statements() == 0, "the stream's statement is freed")
        assert await engine.fetch_value("SELECT 1") == 1
        assert standin.drv.calls("SQLCancel") == []
        assert standin.drv.calls("SQLDriverConnectW") == []


@pytest.mark.asyncio
async def test_a_closed_engine_lets_its_stream_finish_then_disconnects(standin):
    async with open_engine(standin) as engine:
        table = await numbers_table(engine, 4)
        stream = await engine.stream(f"SELECT N FROM {table} ORDER BY N", batch_size=3)
        engine.close()
        assert await drain(stream) == [[1, 2, 3], [4]]
        await wait_until(lambda: standin.open_connections() == 0, "the stream's connection is disconnected")


@pytest.mark.asyncio
async def test_a_server_side_cursor_reads_a_large_table_in_batches(postgres):
    credentials = k.Credentials.from_connection_string(
        postgres.pg.connection_string() + "UseDeclareFetch=1;Fetch=500;")
    async with open_engine(postgres, credentials) as engine:
        table = table_name("big").lower()
        await engine.execute(f"CREATE TABLE {table} AS SELECT g AS n, repeat('x', 50) AS pad "
                             "FROM generate_series(1, 60000) AS g")
        stream = await engine.stream(f"SELECT n, pad FROM {table} ORDER BY n", batch_size=7000)
        sizes, total, expected_next = [], 0, 1
        async for batch in stream:
            sizes.append(len(batch))
            assert batch[0]["n"] == expected_next
            expected_next += len(batch)
            total += sum(row["n"] for row in batch)
        assert sizes == [7000] * 8 + [4000]
        assert total == 60000 * 60001 // 2
        await engine.execute(f"DROP TABLE {table}")


@pytest.mark.asyncio
async def test_the_stand_in_reads_rows_as_the_stream_fetches_them(standin):
    # an endless result: the stream opens, gives the batches asked for, and closes, where a
    # driver that reads the whole result at execution would never open it
    endless = "WITH RECURSIVE C(X) AS (SELECT 1 UNION ALL SELECT X + 1 FROM C) SELECT X FROM C"
    async with open_engine(standin, prefetch_batches=1) as engine:
        async with await engine.stream(endless, batch_size=3) as stream:
            assert [await stream.__anext__() for _ in range(2)] == [[{"X": 1}, {"X": 2}, {"X": 3}],
                                                                     [{"X": 4}, {"X": 5}, {"X": 6}]]
