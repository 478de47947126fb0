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
from engine_support import table_name, wait_until, wait_until_sync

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
async def two_engines(standin, **options):
    """A source and a destination engine, each with a pool of one and `options`; a source table
    of ROWS rows and an empty keyed destination table. Yields (source, dest, src, dst); at the
    end both engines are closed and every connection they opened must be gone."""
    connections = standin.open_connections()
    source = await standin.connect(pool_size=1, merge_chunk_size=CHUNK, **options)
    dest = await standin.connect(pool_size=1, merge_chunk_size=CHUNK, **options)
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
    task = asyncio.ensure_future(call(timeout=LIMIT))
    seen = False  # the stage, looked for while the call runs
    while not task.done():
        seen = seen or reached()
        await asyncio.sleep(0.01)
    with pytest.raises(k.CallTimeout, match=rf"^transfer: tiempo limite de {LIMIT:g} s agotado"):
        await task
    assert time.monotonic() - start < ENDS_WITHIN
    assert seen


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
    async with two_engines(standin, **options) as (source, dest, src, dst):
        held, reached = await STAGES[stage](standin, source, dest, src, ms)
        await end(lambda **limit: transfer(source, dest, src, dst, **limit), reached)
        if held is not None:
            assert await held == 1
        await nothing_left(standin, source, dest)
        # no statement started after the end: at most the write under way went on
        assert len(merges_sent(standin)) <= 1
        # and a transfer after it copies everything
        standin.drv.reset()
        report = await transfer(source, dest, src, dst)
        assert report.rows_affected == ROWS
        assert await dest.fetch_value(f"SELECT COUNT(*) FROM {LIB}.{dst}") == ROWS


@pytest.mark.asyncio
@pytest.mark.parametrize("cancel_statements", [False, True])
async def test_transfers_cancelled_at_random_moments_leave_nothing_open(cancel_statements, standin):
    async with two_engines(standin, cancel_statements=cancel_statements) as (source, dest, src, dst):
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


# ---- PostgreSQL --------------------------------------------------------------------------------


async def pg_source_stops(standin, postgres, ms):
    """The source on PostgreSQL, its query sleeping before its first row; the destination on
    the stand-in. Returns the source's and the destination's back end, the SELECT and a text
    of the statement that stops."""
    src = table_name("pgsrc")
    postgres.pg.psql(f"CREATE TABLE {src} AS SELECT g AS id, 'v' || g AS v FROM generate_series(1, {ROWS}) g")
    select = f'SELECT s.id AS "ID", s.v AS "V" FROM {src} s, pg_sleep({ms / 1000})'
    return postgres, standin, select, "SELECT s.id"


async def pg_dest_stops(standin, postgres, ms):
    """The source on the stand-in, the destination on PostgreSQL, where each INSERT statement
    sleeps first (a statement trigger). Returns the back ends, the table and a text of the
    statement that stops."""
    dst = table_name("pgdst")
    postgres.pg.psql(f"CREATE FUNCTION {dst}_nap() RETURNS trigger LANGUAGE plpgsql AS "
                     f"$$ BEGIN PERFORM pg_sleep({ms / 1000}); RETURN NULL; END $$; "
                     f"CREATE TABLE {dst} (\"ID\" integer, \"V\" varchar(10)); "
                     f"CREATE TRIGGER {dst}_nap BEFORE INSERT ON {dst} FOR EACH STATEMENT EXECUTE FUNCTION {dst}_nap()")
    return standin, postgres, dst, "INSERT INTO"


@pytest.mark.asyncio
@pytest.mark.parametrize("ending", list(ENDINGS))
@pytest.mark.parametrize("side", ["source", "dest"])
async def test_a_stopped_transfer_ends_its_statement_on_postgres(side, ending, standin, postgres):
    options, ms, end = ENDINGS[ending]
    if side == "source":
        src_backend, dst_backend, select, running = await pg_source_stops(standin, postgres, ms)
    else:
        src_backend, dst_backend, dst, running = await pg_dest_stops(standin, postgres, ms)
    connections = standin.open_connections(), postgres.open_connections()
    source = await src_backend.connect(pool_size=1, merge_chunk_size=CHUNK, **options)
    dest = await dst_backend.connect(pool_size=1, merge_chunk_size=CHUNK, **options)
    try:
        if side == "source":
            dst = table_name("DST")
            await dest.execute(f"CREATE TABLE {LIB}.{dst} (ID INTEGER PRIMARY KEY, V VARCHAR(10))")
            sync = dest.table_sync(source=source)
            call = lambda **limit: sync.transfer("x", "x", LIB, dst, select_sql=select, primary_key=["ID"],
                                                 **limit)
            written = f"SELECT COUNT(*) FROM {LIB}.{dst}"
        else:
            src = table_name("SRC")
            await source.execute(f"CREATE TABLE {LIB}.{src} (ID INTEGER, V VARCHAR(10))")
            await source.execute(f"INSERT INTO {LIB}.{src} VALUES " +
                                 ", ".join(f"({i}, 'v{i}')" for i in range(ROWS)))
            sync = dest.table_sync(source=source)
            call = lambda **limit: sync.transfer(LIB, src, "public", dst, primary_key=[], **limit)
            written = f"SELECT COUNT(*) FROM {dst}"
        await end(call, lambda: postgres.started(running))
        await wait_until(lambda: not postgres.started(running), "the stopped statement to end")
        await nothing_left(standin, source, dest)
        assert await dest.fetch_value(written) <= CHUNK  # at most the statement under way
    finally:
        source.close()
        dest.close()
    await wait_until(lambda: standin.open_connections() <= connections[0]
                     and postgres.open_connections() <= connections[1], "both engines' connections are closed")


# ---- Failures and closed engines -------------------------------------------------------------


# Each failure: the rule that makes it, and the class it raises.
FAILURES = {
    "source_open": (lambda src: f"fail match={src} state=42S02 message=no-such-table", k.SqlSyntaxError),
    "source_read": (lambda src: f"fail on=SQLFetch match={src} skip=2 state=58004 message=lost", k.QueryError),
    "dest_write": (lambda src: "fail match=MERGE skip=1 state=23505 message=duplicate", k.IntegrityError),
}


@pytest.mark.asyncio
@pytest.mark.parametrize("failure", list(FAILURES))
async def test_a_failed_transfer_lets_go_of_its_statements_and_connections(failure, standin):
    rule, error = FAILURES[failure]
    async with two_engines(standin) as (source, dest, src, dst):
        standin.drv.script(rule(src))
        with pytest.raises(error):
            await transfer(source, dest, src, dst)
        await nothing_left(standin, source, dest)


@pytest.mark.asyncio
@pytest.mark.parametrize("closed", ["source", "dest", "both"])
async def test_closing_the_engines_under_a_transfer_ends_it(closed, standin):
    async with two_engines(standin) as (source, dest, src, dst):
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
    connections = standin.open_connections()
    options = k.EngineOptions(pool_size=1, merge_chunk_size=CHUNK)
    source = k.BlockingEngine.connect(standin.credentials(), options)
    dest = k.BlockingEngine.connect(standin.credentials(), options)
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
    "source_read_fails": (lambda src: f"fail on=SQLFetch match={src} skip=2 state=58004 message=lost", False,
                          k.QueryError),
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
