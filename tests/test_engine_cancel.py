"""Db2iEngine under concurrency: cancellation at each wait, the pool bounding how many
statements run at once, closing the event loop under a running operation, and one engine
shared by threads that each run their own event loop."""
from __future__ import annotations

import asyncio
import gc
import threading

import pytest

import _kestrune as k
from engine_support import StandIn, standin_credentials, table_name, wait_until, wait_until_sync

pytestmark = [pytest.mark.timeout(120), pytest.mark.usefixtures("standin_handles_after_module")]


async def make_table(engine) -> str:
    table = table_name("CANCEL")
    await engine.execute(f"CREATE TABLE {table} (V VARCHAR(20))")
    return table


async def values_in(engine, table) -> list[str]:
    return sorted(await engine.fetch_column(f"SELECT V FROM {table}"))


async def statement_running(backend, marker: str) -> None:
    """Waits until the slow statement carrying `marker` is inside the driver (the
    stand-in shows its open statement; PostgreSQL lists it as an active query)."""
    if backend.name == "standin":
        await wait_until(lambda: backend.drv.open_handles("stmt") >= 1, "the statement to start")
    else:
        await wait_until(lambda: backend.started(marker), "the statement to start")


@pytest.mark.asyncio
async def test_cancel_while_waiting_for_a_connection_serves_the_others_in_order(backend):
    engine = await backend.connect(pool_size=1)
    table = await make_table(engine)
    # FIRST holds the only connection well past the moment C is cancelled.
    first = asyncio.ensure_future(engine.execute(backend.slow_insert(table, "FIRST", 2.0)))
    await statement_running(backend, "FIRST")
    queued = {}
    for name in ("B", "C", "D"):
        # a moment between calls, so that each waiter is queued in the pool before the next
        queued[name] = asyncio.ensure_future(engine.execute(f"INSERT INTO {table} VALUES ('{name}')"))
        await asyncio.sleep(0.2)
    queued["C"].cancel()
    results = await asyncio.gather(first, *queued.values(), return_exceptions=True)
    assert results[0] == 1 and results[1] == 1 and results[3] == 1
    assert isinstance(results[2], asyncio.CancelledError)
    assert await values_in(engine, table) == ["B", "D", "FIRST"]
    if backend.name == "standin":
        inserts = [e.args["sql"] for e in backend.drv.calls("SQLExecDirectW") if "INSERT" in e.args["sql"]]
        assert [sql.split("'")[1] for sql in inserts] == ["FIRST", "B", "D"]
        assert len(backend.drv.calls("SQLDriverConnectW")) == 1
    engine.close()


async def cancel_by_method(call, msg_form):
    assert call.cancel(*msg_form[0], **msg_form[1]) is True


async def cancel_by_wait_for(call, _):
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(call, 0.1)


async def cancel_by_task(call, _):
    task = asyncio.create_task(call)
    await asyncio.sleep(0.1)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "cancel, msg_form",
    [
        (cancel_by_method, ((), {})),
        (cancel_by_method, (("why",), {})),
        (cancel_by_method, ((), {"msg": "why"})),
        (cancel_by_wait_for, None),
        (cancel_by_task, None),
    ],
    ids=["cancel()", "cancel(msg)", "cancel(msg=)", "wait_for", "task.cancel"],
)
async def test_every_form_of_cancel_abandons_a_queued_call(cancel, msg_form, standin):
    """A queued call's cancellation reaches its checkout however it is cancelled: its
    INSERT never runs once the connection it waited for comes free."""
    engine = await standin.connect(pool_size=1)
    table = await make_table(engine)
    first = asyncio.ensure_future(engine.execute(standin.slow_insert(table, "FIRST", 0.6)))
    await statement_running(standin, "FIRST")
    queued = engine.execute(f"INSERT INTO {table} VALUES ('QUEUED')")
    await cancel(queued, msg_form)
    assert queued.cancelled()
    if msg_form and (msg_form[0] or msg_form[1]):
        with pytest.raises(asyncio.CancelledError, match="why"):
            queued.result()
    assert queued.cancel() is False  # once only
    assert await first == 1
    assert await values_in(engine, table) == ["FIRST"]
    engine.close()


@pytest.mark.asyncio
async def test_cancel_takes_at_most_one_argument(standin):
    engine = await standin.connect(pool_size=1)
    call = engine.fetch_value("SELECT 1")
    with pytest.raises(TypeError, match="at most 1 argument"):
        call.cancel("a", "b")
    assert await call == 1
    engine.close()


@pytest.mark.asyncio
async def test_cancel_while_the_statement_runs_lets_it_finish(backend):
    engine = await backend.connect(pool_size=1)
    table = await make_table(engine)
    running = asyncio.ensure_future(engine.execute(backend.slow_insert(table, "SLOW", 0.6)))
    await statement_running(backend, "SLOW")
    running.cancel()
    with pytest.raises(asyncio.CancelledError):
        await running
    # the statement still completes, its effect stays and the only connection comes back
    assert await engine.fetch_column(f"SELECT V FROM {table}") == ["SLOW"]
    if backend.name == "standin":
        assert len(backend.drv.calls("SQLDriverConnectW")) == 1
        assert backend.drv.calls("SQLCancel") == []
    engine.close()


@pytest.mark.asyncio
@pytest.mark.parametrize("method", ["execute", "fetch_all", "fetch_value"])
async def test_cancel_before_the_first_poll_leaves_nothing_behind(method, drv):
    engine = await k.Db2iEngine.connect(standin_credentials(), k.EngineOptions(pool_size=1))
    pending = getattr(engine, method)("SELECT 1 AS N")
    pending.cancel()
    with pytest.raises(asyncio.CancelledError):
        await pending
    assert await engine.fetch_value("SELECT 2 AS N") == 2
    engine.close()
    # a connection that the abandoned checkout was opening is closed with the pool, or
    # when its job ends after the close
    await wait_until(lambda: drv.open_handles("stmt") == 0 and drv.open_handles("connected") == 0)


@pytest.mark.asyncio
async def test_cancelled_connect_leaves_no_engine(drv):
    pending = k.Db2iEngine.connect(standin_credentials())
    pending.cancel()
    with pytest.raises(asyncio.CancelledError):
        await pending
    assert drv.calls("SQLDriverConnectW") == []


@pytest.mark.asyncio
@pytest.mark.parametrize("pool_size", [1, 8])
async def test_gather_runs_as_many_statements_at_once_as_the_pool_holds(backend, pool_size):
    engine = await backend.connect(pool_size=pool_size)
    n = 6
    statements = [backend.slow_sql(0.3) for _ in range(n)]
    gathered = asyncio.gather(*[engine.fetch_value(sql) for sql in statements])
    # Watch how many statements run at the same moment while the gather is going.
    most = 0
    while not gathered.done():
        most = max(most, backend.in_flight())
        await asyncio.sleep(0.01)
    assert await gathered == [1] * n
    assert most == min(pool_size, n)
    engine.close()


def test_closing_the_event_loop_under_a_running_operation(drv, capsys):
    slow = StandIn(drv).slow_sql(0.4)

    async def connect():
        return await k.Db2iEngine.connect(standin_credentials(), k.EngineOptions(pool_size=1))

    engine = asyncio.run(connect())

    async def start():
        return engine.fetch_value(slow)

    loop = asyncio.new_event_loop()
    pending = loop.run_until_complete(start())
    wait_until_sync(lambda: drv.open_handles("stmt") == 1, "the statement to start")
    loop.close()
    printed = []

    def reported():
        printed.append(capsys.readouterr().err)
        return "Event loop is closed" in "".join(printed)

    wait_until_sync(reported, "the scheduling failure on stderr")
    assert "RuntimeError" in "".join(printed)
    assert not pending.done()

    # the connection is back in the pool: the next operation reuses it
    async def again():
        return await engine.fetch_value("SELECT 3 AS N")

    assert asyncio.run(again()) == 3
    assert len(drv.calls("SQLDriverConnectW")) == 1
    engine.close()
    del pending
    gc.collect()
    assert drv.open_handles("connected") == 0


SELECT_PARAM = "SELECT CAST(? AS INTEGER) AS N"


def test_threads_with_their_own_loops_share_one_engine(backend):
    async def connect():
        return await backend.connect(pool_size=3)

    engine = asyncio.run(connect())
    failures = []

    def worker(offset):
        async def run():
            values = await asyncio.gather(*[engine.fetch_value(SELECT_PARAM, [offset + i]) for i in range(15)])
            for i in range(10):
                values.append(await engine.fetch_value(SELECT_PARAM, [offset + 100 + i]))
            return values

        try:
            values = asyncio.run(run())
            assert values == [offset + i for i in range(15)] + [offset + 100 + i for i in range(10)]
        except BaseException as e:  # reported to the main thread
            failures.append(e)

    threads = [threading.Thread(target=worker, args=(1000 * t,)) for t in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    if backend.name == "standin":
        assert len(backend.drv.calls("SQLDriverConnectW")) <= 3
    engine.close()
