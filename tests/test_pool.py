"""The connection pool as the engine's statements see it: its bound, the order idle
connections are reused in, the wait for a slot, dead connections, close, abandoned
checkouts and failed openings; on the stand-in driver and, where a real server shows the
behaviour, on PostgreSQL."""
from __future__ import annotations

import asyncio
import gc
import os
import time

import pytest

import _kestrune as k
from engine_support import Postgres, SilentListener, open_engine, wait_until

pytestmark = pytest.mark.usefixtures("standin_handles_after_module")

POOL_CLOSED = "no se pudo conectar: Pool has been closed"
OPEN_FAILED = "no se pudo conectar: Error occurred while creating a new object: "


@pytest.mark.asyncio
@pytest.mark.parametrize("pool_size, connections", [(0, 1), (1, 1), (3, 3)])
async def test_concurrent_statements_share_at_most_pool_size_connections(backend, pool_size, connections):
    before = backend.open_connections()
    async with open_engine(backend, pool_size=pool_size) as engine:
        assert backend.open_connections() == before  # an engine opens nothing until it needs to
        # more statements than slots: the surplus wait and are served by releases
        used = await asyncio.gather(*(backend.hold(engine, f"bound{i:02d}z", 150) for i in range(3 * connections + 1)))
        assert len(set(used)) == connections
        assert backend.open_connections() == before + connections  # released ones stay open, idle


@pytest.mark.asyncio
async def test_idle_connections_are_reused_oldest_first(backend):
    async with open_engine(backend, pool_size=2) as engine:
        # both run at once, so two connections; the first is released well before the second
        first, second = await asyncio.gather(backend.hold(engine, "fifo_az", 100), backend.hold(engine, "fifo_bz", 800))
        assert first != second
        order = [await backend.hold(engine, f"fifo_{i}z") for i in range(4)]
        assert order == [first, second, first, second]


@pytest.mark.asyncio
@pytest.mark.timeout(120)
async def test_checkout_gives_up_after_thirty_seconds(standin):
    async with open_engine(standin, pool_size=1) as engine:
        holder = asyncio.ensure_future(standin.hold(engine, "slot_holder", 32_000))
        await wait_until(lambda: standin.started("slot_holder"), "the holder has its connection")
        start = time.monotonic()
        with pytest.raises(k.ConnectError) as info:
            await engine.fetch_value("SELECT 1")
        waited = time.monotonic() - start
        assert type(info.value) is k.PoolTimeout
        assert str(info.value) == "tiempo de espera agotado esperando una conexion del pool"
        assert waited >= 29
        await holder  # the holder itself is unaffected


@pytest.mark.asyncio
@pytest.mark.parametrize("killed", [(0,), (0, 1)], ids=["oldest", "both"])
async def test_dead_idle_connections_are_dropped_at_checkout(standin, killed):
    before = standin.open_connections()
    async with open_engine(standin, pool_size=2) as engine:
        idle = await asyncio.gather(standin.hold(engine, "dead_az", 100), standin.hold(engine, "dead_bz", 700))
        for i in killed:
            await standin.kill(idle[i])
        dead = {idle[i] for i in killed}
        alive = [c for c in idle if c not in dead]
        got = await standin.hold(engine, "dead_cz")  # never sees a dead one
        if alive:
            assert got == alive[0]  # the next idle one, no new connection
        else:
            assert got not in idle
        # the dead ones no longer count: two statements at once still get two connections,
        # and both stay pooled afterwards
        pair = await asyncio.gather(standin.hold(engine, "dead_dz", 300), standin.hold(engine, "dead_ez", 300))
        assert len(set(pair)) == 2 and not set(pair) & dead
        assert standin.open_connections() == before + 2


@pytest.mark.asyncio
async def test_killed_postgres_connection_is_replaced(postgres):
    async with open_engine(postgres, pool_size=1) as engine:
        killed = await postgres.hold(engine, "kill_az")
        await postgres.kill(killed)
        # psqlODBC notices the loss only when the connection is next used: that statement
        # fails, and from then on the connection reads as dead and is replaced
        with pytest.raises(k.QueryError) as info:
            await postgres.hold(engine, "kill_bz")
        assert str(info.value).startswith("error de consulta [57P01]: ")
        replacement = await postgres.hold(engine, "kill_cz")
        assert replacement != killed
        assert await postgres.hold(engine, "kill_dz") == replacement


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "directives, failure",
    [
        (["fail on=SQLGetConnectAttrW"], None),
        # a positive answer that comes with a warning is not trusted as "dead"
        (["dead conn={conn}", "info on=SQLGetConnectAttrW"], "08S01"),
    ],
    ids=["read-fails", "dead-with-warning"],
)
async def test_unclear_liveness_answer_counts_as_alive(standin, directives, failure):
    drv = standin.drv
    async with open_engine(standin, pool_size=1) as engine:
        conn = await standin.hold(engine, "live_az")
        connects = len(drv.calls("SQLDriverConnectW"))
        rules = [drv.script(d.format(conn=conn.removeprefix("C"))) for d in directives]
        if failure is None:
            assert await standin.hold(engine, "live_bz") == conn
        else:
            with pytest.raises(k.QueryError) as info:
                await engine.fetch_value("SELECT 1")
            assert str(info.value).startswith(f"error de consulta [{failure}]: ")
        assert drv.rule_fired(rules[-1]) == 1  # the liveness read was made and answered so
        assert len(drv.calls("SQLDriverConnectW")) == connects


@pytest.mark.asyncio
async def test_close_disconnects_idle_connections_at_once_and_busy_ones_at_release(backend):
    before = backend.open_connections()
    async with open_engine(backend, pool_size=2) as engine:
        await asyncio.gather(backend.hold(engine, "close_az", 100), backend.hold(engine, "close_bz", 100))
        busy = asyncio.ensure_future(backend.hold(engine, "close_busyz", 1500))
        await wait_until(lambda: backend.started("close_busyz"), "the busy statement runs")
        engine.close()
        await wait_until(lambda: backend.open_connections() == before + 1, "the idle connection is closed")
        assert not busy.done()
        await busy  # the holder keeps a working connection
        await wait_until(lambda: backend.open_connections() == before, "the released connection is closed")
        with pytest.raises(k.ConnectError) as info:
            await engine.fetch_value("SELECT 1")
        assert type(info.value) is k.ConnectError and str(info.value) == POOL_CLOSED


@pytest.mark.asyncio
async def test_a_connection_opened_for_an_abandoned_checkout_joins_the_pool(standin):
    drv = standin.drv
    before, handles = standin.open_connections(), drv.open_handles("dbc")
    async with open_engine(standin, pool_size=1) as engine:
        slow = drv.script("delay on=connect ms=800")
        task = asyncio.ensure_future(engine.fetch_value("SELECT 1"))
        await wait_until(lambda: drv.rule_fired(slow) == 1, "the connection is being opened")
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        # the opening still holds the one slot; once it ends its connection is idle and
        # serves the next statement
        assert await asyncio.wait_for(engine.fetch_value("SELECT 2"), 10) == 2
        # one connection handle in all, so no second opening ran beside the first
        assert drv.open_handles("dbc") == handles + 1
        assert len(drv.calls("SQLDriverConnectW")) == 1
        assert standin.open_connections() == before + 1


def open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.asyncio
async def test_openings_that_never_end_stay_within_the_pool_size(pg):
    listener = SilentListener()
    silent = k.Credentials.from_connection_string(listener.connection_string())
    engine = await k.Db2iEngine.connect(silent, k.EngineOptions(pool_size=2, login_timeout=0))
    descriptors = open_descriptors()  # the runtime's own exist by now; the listener's goes with it
    try:
        tasks = [asyncio.ensure_future(engine.fetch_value("SELECT 1")) for _ in range(20)]
        await wait_until(lambda: len(listener.accepted) == 2, "two logins are waiting for an answer")
        for task in tasks:
            task.cancel()
        for task in tasks:
            with pytest.raises(asyncio.CancelledError):
                await task
        # give abandoned checkouts the chance to start more openings: none may
        await asyncio.sleep(1)
        assert len(listener.accepted) == 2

        listener.close()
        # the two logins fail, their slots come back, and the engine answers again (with
        # an error, since nothing listens there any more)
        with pytest.raises(k.ConnectError) as info:
            await asyncio.wait_for(engine.fetch_value("SELECT 1"), 60)
        assert str(info.value).startswith(OPEN_FAILED)
    finally:
        engine.close()
    await wait_until(lambda: open_descriptors() == descriptors - 1, "every socket of the failed logins is closed")
    # the same machinery against a server that answers
    async with open_engine(Postgres(pg), pool_size=2) as working:
        assert await working.fetch_value("SELECT 1") == 1


@pytest.mark.asyncio
async def test_wrong_password_fails_the_checkout_with_connect_error(backend):
    async with open_engine(backend, credentials=backend.credentials(password="Wr0ngPw")) as engine:
        with pytest.raises(k.ConnectError) as info:
            await engine.fetch_value("SELECT 1")
    text = str(info.value)
    assert type(info.value) is k.ConnectError
    assert text.startswith(OPEN_FAILED + f"error de consulta [{backend.bad_login_state}]: ")
    assert "Wr0ngPw" not in text
    if backend.name == "standin":
        assert text == (OPEN_FAILED + "error de consulta [28000]: [IBM][System i Access ODBC Driver]Communication link "
                        "failure. comm rc=8015 - CWBSY0002 - Password for user TESTUSER on system TESTSYS is not correct")


@pytest.mark.asyncio
async def test_failed_openings_keep_the_pool_capacity_and_mask_passwords(standin):
    standin.drv.script('fail on=connect times=2 state=28000 native=-8015 '
                       'message="refused for DRIVER={x};UID=TESTUSER;PWD=TESTPWD;SYSTEM=TESTSYS"')
    async with open_engine(standin, pool_size=2) as engine:
        for _ in range(2):
            with pytest.raises(k.ConnectError) as info:
                await engine.fetch_value("SELECT 1")
            assert str(info.value) == (OPEN_FAILED + "error de consulta [28000]: "
                                       "refused for DRIVER={x};UID=TESTUSER;PWD=***;SYSTEM=TESTSYS")
        # both slots are still there: two statements at once get two connections
        pair = await asyncio.wait_for(
            asyncio.gather(standin.hold(engine, "cap_az", 300), standin.hold(engine, "cap_bz", 300)), 10)
        assert len(set(pair)) == 2


@pytest.mark.asyncio
async def test_dropped_engine_disconnects_its_idle_connections(standin):
    before = standin.open_connections()
    engine = await k.Db2iEngine.connect(standin.credentials(), k.EngineOptions(pool_size=2))
    await asyncio.gather(standin.hold(engine, "drop_az", 100), standin.hold(engine, "drop_bz", 100))
    assert standin.open_connections() == before + 2
    del engine
    gc.collect()
    await wait_until(lambda: standin.open_connections() == before, "the released pool closed its connections")
