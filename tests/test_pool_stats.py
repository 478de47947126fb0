"""The pool as a service watches and steers it: `pool_stats()` before, during and after a
burst of calls, the wait for a connection bounded by `checkout_timeout`, and
`expire_connections()` replacing every connection; on both engines (the blocking one driven
from threads) and both back ends."""
from __future__ import annotations

import asyncio
import time

import pytest

import _kestrune as k
from engine_support import open_engine_of_kind, wait_until

pytestmark = [pytest.mark.timeout(120), pytest.mark.usefixtures("standin_handles_after_module")]

GAUGES = ["max_size", "size", "idle", "in_use", "opening", "waiting"]
COUNTS = ["checkouts", "checkouts_waited", "checkout_timeouts", "opened", "open_failures", "closed",
          "closed_dead", "closed_tainted", "closed_cancelled", "closed_after_limit", "closed_with_pool",
          "closed_expired"]
SECONDS = ["wait_total", "wait_longest"]
POOL_TIMEOUT = "tiempo de espera agotado esperando una conexion del pool"


class Threaded:
    """A BlockingEngine whose statement methods run on worker threads, so that one asyncio
    test drives both engines alike; the pool's own methods are called as they are."""

    def __init__(self, engine: k.BlockingEngine):
        self.engine = engine

    def pool_stats(self) -> k.PoolStats:
        return self.engine.pool_stats()

    def expire_connections(self) -> None:
        self.engine.expire_connections()

    def close(self) -> None:
        self.engine.close()

    def __getattr__(self, name):
        method = getattr(self.engine, name)
        return lambda *args, **kwargs: asyncio.to_thread(method, *args, **kwargs)


def engine_of(face: str, backend, **options):
    return open_engine_of_kind(backend, face != "async", Threaded, **options)


def snapshot(stats: k.PoolStats) -> dict[str, object]:
    return {name: getattr(stats, name) for name in GAUGES + COUNTS + SECONDS}


def assert_consistent(stats: k.PoolStats) -> None:
    """What holds of every reading: types, the gauges within the limit, the sums."""
    values = snapshot(stats)
    assert all(type(values[n]) is int and values[n] >= 0 for n in GAUGES + COUNTS), values
    assert all(type(values[n]) is float and values[n] >= 0 for n in SECONDS), values
    assert stats.size == stats.idle + stats.in_use
    assert stats.size + stats.opening <= stats.max_size
    assert stats.closed == sum(values[n] for n in COUNTS if n.startswith("closed_"))
    assert stats.wait_longest <= stats.wait_total
    assert stats.checkouts_waited <= stats.checkouts


@pytest.fixture(params=["async", "blocking"])
def face(request):
    return request.param


@pytest.mark.asyncio
async def test_a_burst_waits_and_every_count_adds_up(backend, face):
    async with engine_of(face, backend, pool_size=4) as engine:
        before = engine.pool_stats()
        assert_consistent(before)
        assert snapshot(before) == {**dict.fromkeys(GAUGES + COUNTS, 0), "max_size": 4,
                                    **dict.fromkeys(SECONDS, 0.0)}
        sql = backend.slow_sql(0.05)
        burst = asyncio.gather(*(engine.fetch_value(sql) for _ in range(50)))
        during = []
        while not burst.done():
            during.append(engine.pool_stats())
            await asyncio.sleep(0.005)
        assert await burst == [1] * 50

        for stats in during:
            assert_consistent(stats)
        assert max(s.waiting for s in during) > 0
        assert max(s.in_use for s in during) == 4
        after = engine.pool_stats()
        assert_consistent(after)
        assert after.checkouts == 50
        assert 0 < after.checkouts_waited < 50
        assert after.wait_total > 0 and after.wait_longest > 0
        assert (after.size, after.idle, after.in_use, after.opening, after.waiting) == (4, 4, 0, 0, 0)
        assert (after.opened, after.open_failures, after.closed, after.checkout_timeouts) == (4, 0, 0, 0)
        # a plain reading costs no call anything: no checkout, no wait
        assert engine.pool_stats().checkouts == 50


@pytest.mark.asyncio
async def test_checkout_timeout_bounds_the_wait_for_a_connection(backend, face):
    async with engine_of(face, backend, pool_size=1, checkout_timeout=0.5) as engine:
        holder = asyncio.ensure_future(engine.fetch_value(backend.slow_sql(2.5)))
        await wait_until(lambda: engine.pool_stats().in_use == 1, "the holder has the connection")
        start = time.monotonic()
        with pytest.raises(k.PoolTimeout) as info:
            await engine.fetch_value("SELECT 1")
        waited = time.monotonic() - start
        assert str(info.value) == POOL_TIMEOUT
        assert 0.45 <= waited < 2.0
        assert await holder == 1  # the holder is unaffected

        stats = engine.pool_stats()
        assert_consistent(stats)
        assert (stats.checkouts, stats.checkouts_waited, stats.checkout_timeouts) == (2, 1, 1)
        assert 0.45 <= stats.wait_longest == stats.wait_total < 2.0
        # the connection is free again: the next call has it at once
        assert await engine.fetch_value("SELECT 1") == 1
        assert engine.pool_stats().checkouts_waited == 1


@pytest.mark.asyncio
async def test_expire_connections_replaces_every_connection(backend, face):
    async with engine_of(face, backend, pool_size=3) as engine:
        before = backend.open_connections()
        old = await asyncio.gather(*(backend.hold(engine, f"old_{i}z", 400) for i in range(3)))
        assert len(set(old)) == 3
        busy = asyncio.ensure_future(backend.hold(engine, "busy_z", 1500))
        await wait_until(lambda: engine.pool_stats().in_use == 1, "a call holds a connection")

        engine.expire_connections()
        stats = engine.pool_stats()
        assert_consistent(stats)
        assert (stats.size, stats.idle, stats.in_use, stats.closed_expired) == (1, 0, 1, 2)
        await wait_until(lambda: backend.open_connections() == before + 1, "the idle connections are closed")
        assert await busy in old  # the call in use during the expiry runs on to its end...
        await wait_until(lambda: engine.pool_stats().size == 0, "the busy connection is given back")
        stats = engine.pool_stats()
        assert (stats.closed_expired, stats.closed) == (3, 3)  # ...and its connection closes then
        await wait_until(lambda: backend.open_connections() == before, "the old connections are closed")

        new = await asyncio.gather(*(backend.hold(engine, f"new_{i}z", 400) for i in range(3)))
        assert len(set(new)) == 3 and not set(new) & set(old)
        stats = engine.pool_stats()
        assert (stats.size, stats.idle, stats.opened, stats.closed) == (3, 3, 6, 3)
        assert backend.open_connections() == before + 3


@pytest.mark.asyncio
async def test_pool_methods_after_close(standin, face):
    async with engine_of(face, standin, pool_size=2) as engine:
        await engine.fetch_value("SELECT 1")
        engine.close()
        engine.expire_connections()  # nothing left to expire: nothing happens
        stats = engine.pool_stats()
        assert_consistent(stats)
        assert (stats.size, stats.idle, stats.closed_with_pool, stats.closed_expired) == (0, 0, 1, 0)
        with pytest.raises(k.ConnectError):
            await engine.fetch_value("SELECT 1")
        assert engine.pool_stats().checkouts == 2


def test_the_record_is_read_only_and_shows_every_field(standin):
    engine = k.BlockingEngine.connect(standin.credentials())
    try:
        stats = engine.pool_stats()
    finally:
        engine.close()
    with pytest.raises(AttributeError):
        stats.size = 3
    with pytest.raises(TypeError):
        k.PoolStats()
    assert repr(stats) == ("PoolStats(max_size=4, size=0, idle=0, in_use=0, opening=0, waiting=0, checkouts=0, "
                           "checkouts_waited=0, wait_total=0.0, wait_longest=0.0, checkout_timeouts=0, opened=0, "
                           "open_failures=0, closed=0, closed_dead=0, closed_tainted=0, closed_cancelled=0, "
                           "closed_after_limit=0, closed_with_pool=0, closed_expired=0)")
