"""A transfer lets go of what it opened however it ends: its awaiting task cancelled (with
and without cancel_statements) or its time limit expired at each stage of the copy, a failure
on either side, the engines closed under it, and many transfers cancelled at random moments.
Each case ends with no statement open, every connection idle in its pool or disconnected, and
the next call on a pool of one answered at once. The blocking transfer_sync takes the same
limit and failures."""
from __future__ import annotations

import asyncio
import contextlib
import random
import time

import pytest

import _kestrune as k
from engine_support import standin_credentials, table_name, wait_until, wait_until_sync
from rig.testdrv import DB2_DRIVER_NAME

pytestmark = [pytest.mark.timeout(120), pytest.mark.usefixtures("standin_handles_after_module")]

LIB = "TXEND"
ROWS = 60
CHUNK = 10  # six batches: the copy is under way at every stage below
LIMIT = 1.0  # long enough for the copy to reach its stage first
SLOW_MS = 30_000  # a statement that only its cancel ends within the test's waits
SHORT_MS = 1_000  # a statement a plain cancelled task lets run to its end
HOLD_MS = 2_000  # another call's statement, keeping the transfer from a pool's only connection
ENDS_WITHIN = 6.0  # generous: the limit plus the 1 s grace for the cancelled statements


@contextlib.asynccontextmanager
async def two_systems(standin, **options):
    """A source engine on TESTSYS and a destination engine on OTHERSYS, each with a pool of one
    and `options`; a source table of ROWS rows and an empty keyed destination table. Yields
    (source, dest, src, dst); at the end both engines are closed and every connection they
    opened must be gone."""
    standin.drv.configure("systems", "TESTSYS,OTHERSYS")
    connections = standin.open_connections()
    source = await standin.connect(pool_size=1, merge_chunk_size=CHUNK, **options)
    dest = await standin.connect(standin_credentials(system="OTHERSYS", driver=DB2_DRIVER_NAME), pool_size=1,
                                 merge_chunk_size=CHUNK, **options)
    try:
        src, dst = table_name("SRC"), table_name("DST")
        await source.execute(f"CREATE TABLE {LIB}.{src} (ID INTEGER, V VARCHAR(10))")
        await source.execute(f"INSERT INTO {LIB}.{src} VALUES " + ", ".join(f"({i}, 'v{i}')" for i in range(ROWS)))
        await dest.execute(f"CREATE TABLE {LIB}.{dst} (ID INTEGER PRIMARY KEY, V VARCHAR(10))")
        yield source, dest, src, dst
    finally:
        source.close()
        dest.close()
    await wait_until(lambda: standin.open_connections() <= connections, "both engines' connections are closed")


def transfer(source, dest, src: str, dst: str, **kwargs):
    return dest.table_sync(source=source).transfer(LIB, src, LIB, dst, primary_key=["ID"], **kwargs)


async def nothing_left(standin, *engines) -> None:
    """No statement open, and each pool of one serves its next call at once: with its
    connection still held, the call's own limit (which counts the wait for a connection)
    would expire."""
    await wait_until(lambda: standin.open_statements() == 0, "the transfer's statements to end")
    for engine in engines:
        assert await engine.fetch_value("SELECT 1", timeout=10) == 1


def merges_sent(standin) -> list[str]:
    return [c.args["sql"] for c in standin.drv.call_log()
            if c.function in ("SQLExecDirectW", "SQLPrepareW") and c.args.get("sql", "").startswith("MERGE")]


# ---- Each stage, each way of ending ------------------------------------------------------------


async def hold_connection(standin, engine):
    """The engine's only connection busy for HOLD_MS, past the limit: the transfer waits for it."""
    held = asyncio.ensure_future(engine.fetch_value(standin.slow_sql(HOLD_MS / 1000)))
    await wait_until(lambda: standin.open_statements() == 1, "the holding statement to run")
    return held


# Each stage: a coroutine function (standin, source, dest, src, ms) that makes the transfer stop
# there for `ms`. It returns the call it started to hold a connection, if any, and a predicate
# telling that the transfer has got there.
async def at_source_checkout(standin, source, dest, src, ms):
    return await hold_connection(standin, source), lambda: True


async def at_source_open(standin, source, dest, src, ms):
    rule = standin.drv.script(f"delay ms={ms} match={src}")
    return None, lambda: standin.drv.rule_fired(rule) > 0


async def at_source_read(standin, source, dest, src, ms):
    # the second fetch: a batch has been read and handed to the writer
    rule = standin.drv.script(f"delay ms={ms} on=SQLFetch match={src} skip=1")
    return None, lambda: standin.drv.rule_fired(rule) > 0


async def at_dest_checkout(standin, source, dest, src, ms):
    # the source is opened and read ahead until its batches fill the room they have, while
    # they wait for a writer's connection
    fetches = standin.drv.script(f"delay ms=1 on=SQLFetch match={src} times=always")
    held = await hold_connection(standin, dest)
    return held, lambda: standin.drv.rule_fired(fetches) >= 3


async def at_dest_write(standin, source, dest, src, ms):
    # the first statement writes while the source waits for room
    rule = standin.drv.script(f"delay ms={ms} match=MERGE")
    return None, lambda: standin.drv.rule_fired(rule) > 0


STAGES = {
    "source_checkout": at_source_checkout,
    "source_open": at_source_open,
    "source_read": at_source_read,
    "dest_checkout": at_dest_checkout,
    "dest_write": at_dest_write,
}


async def end_by_task_cancel(call, reached):
    task = asyncio.ensure_future(call())
    await wait_until(reached, "the transfer to reach its stage")
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def end_by_limit(call, reached):
    start = time.monotonic()
    with pytest.raises(k.CallTimeout, match=rf"^transfer: tiempo limite de {LIMIT:g} s agotado"):
        await call(timeout=LIMIT)
    assert time.monotonic() - start < ENDS_WITHIN
    assert reached()


# Each way of ending: (engine options, how long the stopped statement runs, the ending).
# A plain cancelled task lets a statement run to its end; the other two cancel it.
ENDINGS = {
    "task_cancel": ({}, SHORT_MS, end_by_task_cancel),
    "task_cancel_statements": ({"cancel_statements": True}, SLOW_MS, end_by_task_cancel),
    "limit": ({}, SLOW_MS, end_by_limit),
}


@pytest.mark.asyncio
@pytest.mark.parametrize("ending", list(ENDINGS))
@pytest.mark.parametrize("stage", list(STAGES))
async def test_a_stopped_transfer_lets_go_of_its_statements_and_connections(stage, ending, standin):
    options, ms, end = ENDINGS[ending]
    async with two_systems(standin, **options) as (source, dest, src, dst):
        held, reached = await STAGES[stage](standin, source, dest, src, ms)
        await end(lambda **limit: transfer(source, dest, src, dst, **limit), reached)
        if held is not None:
            assert await held == 1
        await nothing_left(standin, source, dest)
        # no statement started after the end: at most the write under way went on
        assert len(merges_sent(standin)) <= 1
        # and a transfer after it copies everything
        standin.drv.reset()
        standin.drv.configure("systems", "TESTSYS,OTHERSYS")
        report = await transfer(source, dest, src, dst)
        assert report.rows_affected == ROWS
        assert await dest.fetch_value(f"SELECT COUNT(*) FROM {LIB}.{dst}") == ROWS


@pytest.mark.asyncio
@pytest.mark.parametrize("cancel_statements", [False, True])
async def test_transfers_cancelled_at_random_moments_leave_nothing_open(cancel_statements, standin):
    async with two_systems(standin, cancel_statements=cancel_statements) as (source, dest, src, dst):
        standin.drv.script(f"delay ms=5 on=SQLFetch match={src} times=always")
        standin.drv.script("delay ms=5 match=MERGE times=always")
        moments = random.Random(50)
        for _ in range(20):
            task = asyncio.ensure_future(transfer(source, dest, src, dst))
            await asyncio.sleep(moments.uniform(0, 0.15))
            task.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await task
        await nothing_left(standin, source, dest)


# ---- Failures and closed engines -------------------------------------------------------------


# Each failure: the rule that makes it, and the class it raises.
FAILURES = {
    "source_open": (lambda src: f"fail match={src} state=42S02 message=no-such-table", k.SqlSyntaxError),
    "source_read": (lambda src: f"fail on=SQLFetch match={src} skip=2 state=08S01 message=lost", k.KestruneError),
    "dest_write": (lambda src: "fail match=MERGE skip=1 state=23505 message=duplicate", k.IntegrityError),
}


@pytest.mark.asyncio
@pytest.mark.parametrize("failure", list(FAILURES))
async def test_a_failed_transfer_lets_go_of_its_statements_and_connections(failure, standin):
    rule, error = FAILURES[failure]
    async with two_systems(standin) as (source, dest, src, dst):
        standin.drv.script(rule(src))
        with pytest.raises(error):
            await transfer(source, dest, src, dst)
        await nothing_left(standin, source, dest)


@pytest.mark.asyncio
@pytest.mark.parametrize("closed", ["source", "dest", "both"])
async def test_closing_the_engines_under_a_transfer_ends_it(closed, standin):
    async with two_systems(standin) as (source, dest, src, dst):
        standin.drv.script(f"delay ms=200 on=SQLFetch match={src} times=always")
        write = standin.drv.script("delay ms=200 match=MERGE times=always")
        task = asyncio.ensure_future(transfer(source, dest, src, dst))
        await wait_until(lambda: standin.drv.rule_fired(write) > 0, "the first write")
        for name, engine in (("source", source), ("dest", dest)):
            if closed in (name, "both"):
                engine.close()
        # it ends, with its report or with the closed pool's error
        with contextlib.suppress(k.ConnectError):
            await asyncio.wait_for(task, 15)
        await wait_until(lambda: standin.open_statements() == 0, "the transfer's statements to end")


# ---- The blocking form -----------------------------------------------------------------------


@contextlib.contextmanager
def blocking_pair(standin):
    standin.drv.configure("systems", "TESTSYS,OTHERSYS")
    connections = standin.open_connections()
    options = k.EngineOptions(pool_size=1, merge_chunk_size=CHUNK)
    source = k.BlockingEngine.connect(standin.credentials(), options)
    dest = k.BlockingEngine.connect(standin_credentials(system="OTHERSYS", driver=DB2_DRIVER_NAME), options)
    try:
        src, dst = table_name("SRCB"), table_name("DSTB")
        source.execute(f"CREATE TABLE {LIB}.{src} (ID INTEGER, V VARCHAR(10))")
        source.execute(f"INSERT INTO {LIB}.{src} VALUES " + ", ".join(f"({i}, 'v{i}')" for i in range(ROWS)))
        dest.execute(f"CREATE TABLE {LIB}.{dst} (ID INTEGER PRIMARY KEY, V VARCHAR(10))")
        yield source, dest, src, dst
    finally:
        source.close()
        dest.close()
    wait_until_sync(lambda: standin.open_connections() <= connections, "both engines' connections are closed")


# Each case: the rule that stops or fails the copy, whether it runs with the limit, and what
# it raises.
BLOCKING_CASES = {
    "source_read_limit": (lambda src: f"delay ms={SLOW_MS} on=SQLFetch match={src} skip=1", True, k.CallTimeout),
    "dest_write_limit": (lambda src: f"delay ms={SLOW_MS} match=MERGE", True, k.CallTimeout),
    "source_read_fails": (lambda src: f"fail on=SQLFetch match={src} skip=2 state=08S01 message=lost", False,
                          k.KestruneError),
    "dest_write_fails": (lambda src: "fail match=MERGE skip=1 state=23505 message=duplicate", False,
                         k.IntegrityError),
}


@pytest.mark.parametrize("case", list(BLOCKING_CASES))
def test_transfer_sync_lets_go_of_its_statements_and_connections(case, standin):
    rule, limited, error = BLOCKING_CASES[case]
    with blocking_pair(standin) as (source, dest, src, dst):
        standin.drv.script(rule(src))
        start = time.monotonic()
        with pytest.raises(error):
            dest.table_sync(source=source).transfer_sync(LIB, src, LIB, dst, primary_key=["ID"],
                                                          **({"timeout": LIMIT} if limited else {}))
        assert time.monotonic() - start < ENDS_WITHIN
        wait_until_sync(lambda: standin.open_statements() == 0, "the transfer's statements to end")
        for engine in (source, dest):
            assert engine.fetch_value("SELECT 1", timeout=10) == 1
