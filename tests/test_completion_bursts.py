"""Completions that reach the event loop in bursts: many futures resolved in one pass of
the loop, some cancelled before their operation ran or while their completion waited
for the loop; large results converted ahead among them; a loop closed with completions
still queued for it; and no descriptor left behind by the loops that come and go."""
from __future__ import annotations

import asyncio
import os
import time

import pytest

import _kestrune as k
from engine_support import standin_credentials, wait_until_sync

pytestmark = [pytest.mark.timeout(120), pytest.mark.usefixtures("standin_handles_after_module")]

SELECT_PARAM = "SELECT CAST(? AS INTEGER) AS N"
LARGE_ROWS = 1500  # × 4 columns: more cells than the loop's thread converts in one piece


def large_sql(backend) -> str:
    if backend.name == "standin":
        return (f"WITH RECURSIVE C(X) AS (SELECT 1 UNION ALL SELECT X + 1 FROM C WHERE X < {LARGE_ROWS}) "
                "SELECT X AS A, X + 1 AS B, X + 2 AS C, X + 3 AS D FROM C")
    return f"SELECT g AS a, g + 1 AS b, g + 2 AS c, g + 3 AS d FROM generate_series(1, {LARGE_ROWS}) AS g"


def large_rows_ok(rows) -> bool:
    return len(rows) == LARGE_ROWS and all(list(r.values()) == [i, i + 1, i + 2, i + 3]
                                           for i, r in enumerate(rows, start=1))


@pytest.mark.asyncio
async def test_a_burst_resolves_each_future_once_and_drops_the_cancelled(backend):
    engine = await backend.connect(pool_size=4)
    n = 240
    calls = []
    for i in range(n):
        # every tenth call fetches a large result, converted ahead of delivery
        calls.append(engine.fetch_all(large_sql(backend)) if i % 10 == 0 else engine.fetch_value(SELECT_PARAM, [i]))
    # a third cancelled before their operation ran
    for i in range(0, n, 3):
        calls[i].cancel()
    # the loop's thread held while the operations end: their completions pile up
    time.sleep(1.0)
    # a third cancelled while their completion may wait for the loop
    for i in range(1, n, 3):
        calls[i].cancel()
    results = await asyncio.gather(*calls, return_exceptions=True)
    for i, result in enumerate(results):
        if i % 3 != 2:
            assert isinstance(result, asyncio.CancelledError), (i, result)
        elif i % 10 == 0:
            assert large_rows_ok(result), i
        else:
            assert result == i
    # every connection went back: the pool still serves, within its size
    assert await engine.fetch_value(SELECT_PARAM, [7]) == 7
    assert backend.open_connections() <= 4
    engine.close()


def test_a_loop_closed_with_completions_queued_reports_each_and_keeps_the_pool(drv, capsys):
    async def connect():
        return await k.Db2iEngine.connect(standin_credentials(), k.EngineOptions(pool_size=2))

    engine = asyncio.run(connect())
    n = 12

    async def start():
        return [engine.fetch_value(SELECT_PARAM, [i]) for i in range(n)]

    loop = asyncio.new_event_loop()
    pending = loop.run_until_complete(start())
    # the loop no longer runs: every completion stays queued for it
    wait_until_sync(lambda: len(drv.calls("SQLExecDirectW")) + len(drv.calls("SQLExecute")) >= n
                    and drv.open_handles("stmt") == 0, "every statement to end")
    loop.close()
    printed = []

    def reported():
        printed.append(capsys.readouterr().err)
        return "".join(printed).count("\nRuntimeError: Event loop is closed") == n

    wait_until_sync(reported, "one scheduling failure on stderr per completion")
    assert not any(future.done() for future in pending)

    async def again():
        return await engine.fetch_value(SELECT_PARAM, [99])

    assert asyncio.run(again()) == 99
    assert len(drv.calls("SQLDriverConnectW")) <= 2
    engine.close()


def open_descriptors() -> dict[str, str]:
    found = {}
    for fd in os.listdir("/proc/self/fd"):
        try:
            found[fd] = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            pass  # the listing's own descriptor
    return found


def test_loops_that_come_and_go_leave_no_descriptor(drv):
    async def connect():
        return await k.Db2iEngine.connect(standin_credentials(), k.EngineOptions(pool_size=1))

    engine = asyncio.run(connect())

    async def one_call(i):
        return await engine.fetch_value(SELECT_PARAM, [i])

    assert asyncio.run(one_call(0)) == 0  # whatever is opened once per process is open now
    before = open_descriptors()
    for i in range(1, 6):
        assert asyncio.run(one_call(i)) == i
    # a loop's descriptor goes with the last operation that used it, just after delivery
    wait_until_sync(lambda: open_descriptors() == before, "the loops' descriptors to be closed")
    engine.close()
