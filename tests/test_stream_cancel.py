"""No batch of an asynchronous stream is lost or doubled by a cancellation, whenever it
lands: before the fetch, while the batch is on its way to the event loop, or after the
awaitable resolved and before the awaiting task resumed. Both stream kinds, both back ends
(PostgreSQL through a server-side cursor, so rows are computed at fetch time), `wait_for`
timeouts shorter than a batch and tasks cancelled at random moments, with and without work
holding the loop's thread; then the order of overlapping awaitables, and the uses of the
awaitable that asyncio offers."""
from __future__ import annotations

import asyncio
import contextlib
import random
import time

import pytest

import _kestrune as k
from engine_support import open_engine, table_name, wait_until

pytestmark = [pytest.mark.timeout(180), pytest.mark.usefixtures("standin_handles_after_module")]

ROWS = 400
BATCH = 20


@contextlib.asynccontextmanager
async def opened(backend, kind: str, fetch_delay: str = "ms=2 times=always", **options):
    """An engine of one connection and an open stream over the numbers 1..ROWS, in batches
    of BATCH: a query (`batch`) or the two result sets of a CALL (`proc`, split at 150).
    On the stand-in every fetch waits as `fetch_delay` says, so that cancellations meet
    fetches in flight. Yields (engine, stream, the row values of an item)."""
    credentials = None
    if backend.name == "postgres":
        credentials = k.Credentials.from_connection_string(
            backend.pg.connection_string() + f"UseDeclareFetch=1;Fetch={BATCH};")
    async with open_engine(backend, credentials, pool_size=1, **options) as engine:
        proc = await numbers_proc(engine, backend) if kind == "proc" else None
        if backend.name == "standin" and fetch_delay:
            # Only the stream's own fetches: not those of the catalog lookup.
            backend.drv.script(f"delay on=SQLFetch {fetch_delay} match={'RECURSIVE' if kind == 'batch' else 'NUMS'}")
        if kind == "batch":
            stream = await engine.stream(numbers_sql(backend), batch_size=BATCH)
            values = batch_values
        else:
            stream = await engine.call_proc_stream(*proc, batch_size=BATCH)
            values = pair_values
        yield engine, stream, values


def numbers_sql(backend) -> str:
    if backend.name == "postgres":
        # pg_sleep per row: each fetch of the cursor computes its rows then.
        return (f"SELECT n FROM (SELECT g AS n, pg_sleep(0.00002) FROM generate_series(1, {ROWS}) AS g) AS s")
    return f"WITH RECURSIVE c(N) AS (SELECT 1 UNION ALL SELECT N + 1 FROM c WHERE N < {ROWS}) SELECT N FROM c"


async def numbers_proc(engine, backend) -> tuple[str, str, dict]:
    name = table_name("NUMS").lower() if backend.name == "postgres" else table_name("NUMS").upper()
    if backend.name == "postgres":
        await engine.execute(
            f"CREATE FUNCTION public.{name}(IN k integer) RETURNS TABLE(n integer) "
            f"AS $$ SELECT g FROM generate_series(1, k) AS g $$ LANGUAGE sql")
        return "public", name, {"k": ROWS}
    await engine.execute(
        f"CREATE PROCEDURE PLIB.{name} (IN K INTEGER, OUT MSG VARCHAR(10)) BEGIN "
        f"{numbers_sql(backend)} LIMIT 150; "
        f"WITH RECURSIVE c(N) AS (SELECT 151 UNION ALL SELECT N + 1 FROM c WHERE N < :K) SELECT N FROM c; "
        "SET MSG = 'ok' END")
    return "PLIB", name, {"K": ROWS}


def batch_values(batch) -> list[int]:
    return [next(iter(row.values())) for row in batch]


def pair_values(pair) -> list[int]:
    index, rows = pair
    first = rows[0]
    expected = 0 if next(iter(first.values())) <= 150 else 1
    assert index in (expected, 0)  # PostgreSQL's single set is always 0
    return [next(iter(row.values())) for row in rows]


# ---- Ways of reading that cancel -------------------------------------------------------------


async def read_with_wait_for(stream, rng: random.Random, busy: bool) -> list:
    """wait_for with timeouts shorter than one batch; a timeout is simply tried again."""
    got = []
    while True:
        try:
            got.append(await asyncio.wait_for(stream.__anext__(), rng.choice([0.0002, 0.001, 0.004])))
        except TimeoutError:
            if busy:
                time.sleep(rng.random() * 0.002)
            continue
        except StopAsyncIteration:
            return got


async def read_with_cancelled_tasks(stream, rng: random.Random, busy: bool) -> list:
    """Each step in a task of its own, cancelled at a random moment unless it is done; with
    `busy`, the loop's thread is held meanwhile, so deliveries queue up behind it and the
    cancellation can land after the awaitable resolved and before its task resumed."""
    got = []
    while True:
        task = asyncio.ensure_future(stream.__anext__())
        if busy:
            await asyncio.sleep(0)
            time.sleep(rng.random() * 0.004)
        else:
            await asyncio.sleep(rng.random() * 0.004)
        task.cancel()
        try:
            got.append(await task)
        except asyncio.CancelledError:
            continue
        except StopAsyncIteration:
            return got


@pytest.mark.asyncio
@pytest.mark.parametrize("kind", ["batch", "proc"])
@pytest.mark.parametrize("read, busy", [
    (read_with_wait_for, False),
    (read_with_wait_for, True),
    (read_with_cancelled_tasks, False),
    (read_with_cancelled_tasks, True),
], ids=["wait_for", "wait_for-busy-loop", "cancelled-tasks", "cancelled-tasks-busy-loop"])
async def test_every_row_arrives_once_and_in_order_whatever_is_cancelled(backend, kind, read, busy):
    rng = random.Random(f"{backend.name}-{kind}-{read.__name__}-{busy}")
    async with opened(backend, kind) as (engine, stream, values):
        connections = backend.open_connections()
        items = await read(stream, rng, busy)
        assert sum((values(item) for item in items), []) == list(range(1, ROWS + 1))
        if kind == "proc" and backend.name == "standin":
            assert stream.out_params == {"MSG": "ok"}
        # The stream ended normally: its one connection is back in the pool, not replaced.
        assert await engine.fetch_value("SELECT 1") == 1
        assert backend.open_connections() == connections
        if backend.name == "standin":
            assert backend.drv.calls("SQLCancel") == []


# ---- Each moment, on purpose -----------------------------------------------------------------


async def hold_the_loop_until(predicate) -> None:
    """Blocks the loop's thread (so nothing it would run gets to run) until `predicate`."""
    deadline = time.monotonic() + 10
    while not predicate():
        assert time.monotonic() < deadline, "waited too long"
        time.sleep(0.005)


@pytest.mark.asyncio
@pytest.mark.parametrize("kind", ["batch", "proc"])
@pytest.mark.parametrize("moment", [
    "before the fetch",
    "while the batch is on its way",
    "after it resolved, before the task resumed",
    "made and never awaited",
    "resolved at once, cancelled before the task ran",
])
async def test_a_cancelled_step_hands_its_batch_to_the_next(standin, kind, moment):
    fetch_delay = "ms=300 times=3" if moment == "before the fetch" else None
    async with opened(standin, kind, fetch_delay) as (engine, stream, values):
        fetches = len(standin.drv.calls("SQLFetch"))
        if moment == "before the fetch":
            with pytest.raises(TimeoutError):
                await asyncio.wait_for(stream.__anext__(), 0.05)
        elif moment in ("while the batch is on its way", "after it resolved, before the task resumed"):
            task = asyncio.ensure_future(stream.__anext__())
            await asyncio.sleep(0)  # the task waits on the awaitable
            await hold_the_loop_until(lambda: len(standin.drv.calls("SQLFetch")) > fetches + 2)
            time.sleep(0.05)  # the batch has left the producer and waits for the loop
            if moment == "after it resolved, before the task resumed":
                await asyncio.sleep(0)  # the delivery runs and resolves the awaitable first
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
        elif moment == "made and never awaited":
            stream.__anext__()
            await asyncio.sleep(0.3)
        else:
            with pytest.raises(TimeoutError):  # the first batch is kept by the stream
                await asyncio.wait_for(stream.__anext__(), 0)
            await asyncio.sleep(0.3)
            task = asyncio.ensure_future(stream.__anext__())
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
        items = [item async for item in stream]
        assert sum((values(item) for item in items), []) == list(range(1, ROWS + 1))


@pytest.mark.asyncio
@pytest.mark.parametrize("kind", ["batch", "proc"])
async def test_overlapping_awaitables_get_batches_in_the_order_they_were_made(standin, kind):
    async with opened(standin, kind, None) as (engine, stream, values):
        made = [stream.__anext__() for _ in range(4)]
        got = await asyncio.gather(*reversed(made))  # awaited in the opposite order
        assert [values(item) for item in reversed(got)] == [
            list(range(i * BATCH + 1, (i + 1) * BATCH + 1)) for i in range(4)]
        # One of several given up: the next one made after it takes its batch.
        first, second = stream.__anext__(), stream.__anext__()
        waiting = asyncio.ensure_future(first)
        await asyncio.sleep(0)
        waiting.cancel()
        assert values(await second)[0] == 4 * BATCH + 1
        rest = [item async for item in stream]
        assert sum((values(item) for item in rest), []) == list(range(5 * BATCH + 1, ROWS + 1))


@pytest.mark.asyncio
async def test_the_awaitable_works_with_what_asyncio_offers(standin):
    async with opened(standin, "batch", None) as (engine, stream, values):
        got = [await stream.__anext__()]
        got.append(await asyncio.wait_for(stream.__anext__(), 10))
        got.append(await asyncio.ensure_future(stream.__anext__()))
        got.append(await asyncio.create_task(stream_step(stream)))
        got.append(await asyncio.shield(stream.__anext__()))
        got.extend(await asyncio.gather(stream.__anext__(), stream.__anext__()))
        assert sum((values(b) for b in got), []) == list(range(1, 7 * BATCH + 1))
        step = stream.__anext__()
        await step
        with pytest.raises(RuntimeError, match="cannot reuse already awaited"):
            await step
        async for _ in stream:
            pass


async def stream_step(stream):
    return await stream.__anext__()


@pytest.mark.asyncio
async def test_a_timeout_of_the_step_at_the_moment_the_batch_comes_loses_nothing(standin):
    """query_timeout expiring while batches arrive: each step either has its batch or
    raises the timeout; the rows all come once."""
    async with opened(standin, "batch", "ms=990 times=4", query_timeout=1) as (engine, stream, values):
        got, timeouts = [], 0
        while len(got) < 3:
            try:
                got.append(await stream.__anext__())
            except k.InterfaceError as error:
                assert "stream_batches: timeout de 1s esperando el lote" in str(error)
                timeouts += 1
        got.extend([item async for item in stream])
        assert sum((values(b) for b in got), []) == list(range(1, ROWS + 1))
