"""Completions that reach the event loop in bursts: many futures resolved in one pass of
the loop, some cancelled before their operation ran or while their completion waited
for the loop; large results converted ahead among them; a loop closed with completions
still queued for it; and no descriptor left behind by the loops that come and go."""
from __future__ import annotations

import asyncio
import gc
import os
import subprocess
import sys
import time
import warnings
import weakref

import pytest

import _kestrune as k
from engine_support import standin_credentials, wait_until_sync
from rig.testdrv import connection_string as standin_connection_string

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
    gc.collect()  # earlier tests' garbage, which may hold descriptors of its own
    before = open_descriptors().items()
    for i in range(1, 6):
        assert asyncio.run(one_call(i)) == i
    # a loop's descriptor goes with the last operation that used it, just after delivery
    wait_until_sync(lambda: not open_descriptors().items() - before, "the loops' descriptors to be closed")
    engine.close()


# Large results are converted on a database thread, in slices that let the interpreter
# lock go. Meanwhile any Python code can reach what is being built through the garbage
# collector, as memory profilers and leak finders do: every list and row dict it finds must
# be whole. A list with an empty slot crashed the process when read, so each call kind runs
# in a child process.
SNOOPED_ROWS = 60_000
SNOOP_PROGRAM = """
import asyncio, faulthandler, gc, os, sys
import kestrune

# Should the program not end, its threads' stacks are what tells why.
faulthandler.dump_traceback_later(50, exit=True)

ROWS = {rows}
SQL = ("WITH RECURSIVE C(X) AS (SELECT 1 UNION ALL SELECT X + 1 FROM C WHERE X < " + str(ROWS) + ") "
       "SELECT X AS A, X + 1 AS B, X + 2 AS C FROM C")
KEYS = {{"A", "B", "C"}}

async def read(engine):
    kind = {kind!r}
    if kind == "fetch_all":
        return await engine.fetch_all(SQL)
    if kind == "fetch_column":
        return [{{"A": a, "B": a + 1, "C": a + 2}} for a in await engine.fetch_column(SQL)]
    async with await engine.stream(SQL, batch_size=ROWS) as stream:
        return [row async for batch in stream for row in batch]

async def main():
    creds = kestrune.Credentials.from_connection_string(os.environ["KESTRUNE_SOAK_DSN"])
    engine = await kestrune.Db2iEngine.connect(creds, kestrune.EngineOptions(stream_batch_size=ROWS))
    done = False
    looked = 0

    async def snoop():
        nonlocal looked
        while not done:
            for o in gc.get_objects():
                if type(o) is list and len(o) > 1000:
                    for item in o:  # an empty slot would crash here
                        pass
                    looked += 1
                elif type(o) is dict and o.keys() == KEYS and None in o.values():
                    sys.exit("a row dict was reachable half filled: " + repr(o))
            await asyncio.sleep(0)

    snooper = asyncio.ensure_future(snoop())
    for _ in range(3):
        rows = await read(engine)
        assert len(rows) == ROWS and rows[-1] == {{"A": ROWS, "B": ROWS + 1, "C": ROWS + 2}}, rows[-1]
    done = True
    await snooper
    engine.close()
    print(looked)

if {loop!r} == "uvloop":
    import uvloop
    asyncio.run(main(), loop_factory=uvloop.new_event_loop)
else:
    asyncio.run(main())
"""


# The snooped program once stopped ending on the rig for a session, with the build of
# then and of before alike, and has ended in every run since it starts from a reset
# stand-in. Until clean runs have shown it for a while, a hang is expected rather than
# failing the run; should it hang, its stacks are in the child's output.
@pytest.mark.xfail(reason="the snooped program once did not end on the rig; watched", strict=False)
@pytest.mark.parametrize("loop", ["asyncio", "uvloop"])
@pytest.mark.parametrize("kind", ["fetch_all", "fetch_column", "stream"])
def test_no_half_built_result_is_reachable_while_it_is_converted(drv, kind, loop):
    if loop == "uvloop":
        pytest.importorskip("uvloop")
    env = dict(os.environ, KESTRUNE_SOAK_DSN=standin_connection_string())
    program = SNOOP_PROGRAM.format(rows=SNOOPED_ROWS, kind=kind, loop=loop)
    done = subprocess.run([sys.executable, "-c", program], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, f"ended with {done.returncode}: {done.stderr[-2000:]}"


# A loop dropped without close() after a timed-out call: the completion of the abandoned
# call stays queued on the loop's port, whose reader the loop holds, and the completion
# holds the call's future, which holds the loop. The garbage collector must see that cycle
# and free the loop with its descriptors.
async def abandoned_call(engine):
    await asyncio.wait_for(engine.fetch_value(SELECT_PARAM, [1]), 0.05)


#
# asyncio's loops only: uvloop never frees a loop dropped without close(), whatever ran on it.
def test_a_loop_dropped_without_close_is_freed_with_its_descriptors(drv):
    async def connect():
        engine = await k.Db2iEngine.connect(standin_credentials(), k.EngineOptions(pool_size=1))
        await engine.fetch_value(SELECT_PARAM, [0])  # what is opened once per process is open now
        return engine

    engine = asyncio.run(connect())
    gc.collect()
    before = open_descriptors().items()
    drv.script("delay on=exec ms=300")
    loop = asyncio.new_event_loop()
    with pytest.raises(TimeoutError):
        loop.run_until_complete(abandoned_call(engine))
    # the abandoned call ends while the loop no longer runs: its completion stays queued
    wait_until_sync(lambda: drv.open_handles("stmt") == 0 and len(drv.calls("SQLExecDirectW")) +
                    len(drv.calls("SQLExecute")) >= 2, "the abandoned call to end")
    time.sleep(0.1)
    freed = weakref.ref(loop)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ResourceWarning)  # "unclosed event loop"
        del loop
        gc.collect()
    assert freed() is None
    assert not open_descriptors().items() - before
    async def again():
        return await engine.fetch_value(SELECT_PARAM, [2])

    assert asyncio.run(again()) == 2
    engine.close()
