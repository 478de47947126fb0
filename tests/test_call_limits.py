"""Calls a program can bound and stop: what Db2iEngine returns taken as a task (create_task,
TaskGroup, uvloop), `timeout=` on every statement method of both engines (the statement is
cancelled, the connection comes back, CallTimeout is raised), `cancel_statements` for a
cancelled awaiting task, and a cancel the driver refuses, ignores or blocks in (on the stand-in,
and on PostgreSQL with its cancel held at the server's door)."""
from __future__ import annotations

import asyncio
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

import _kestrune as k
from engine_support import call, engine_of, open_engine, table_name, wait_until, wait_until_sync
from rig.slow_door import SlowDoor

pytestmark = [pytest.mark.timeout(120), pytest.mark.usefixtures("standin_handles_after_module")]

SLOW = 30.0  # how long a statement would run if nothing ended it
LIMIT = 0.3


def assert_call_timeout(error: BaseException, method: str) -> None:
    assert isinstance(error, k.CallTimeout)
    assert isinstance(error, TimeoutError) and isinstance(error, k.OperationTimeout)
    assert str(error).startswith(f"{method}: tiempo limite de {LIMIT:g} s agotado"), str(error)


async def nothing_runs(backend) -> None:
    """The server shows the slow statement gone: the stand-in has no statement left, PostgreSQL
    no active pg_sleep."""
    await wait_until(lambda: backend.in_flight() == 0, "the cancelled statement to end")


async def answers_at_once(engine) -> None:
    """A pool of one serves the next call: with the connection still held, this call's own
    limit (which counts its wait for a connection) would expire."""
    assert await engine.fetch_value("SELECT 1", timeout=10) == 1


# ---- Tasks ---------------------------------------------------------------------------------------


def run_on(loop_kind: str, coroutine_function):
    if loop_kind == "uvloop":
        uvloop = pytest.importorskip("uvloop")
        return uvloop.run(coroutine_function())
    return asyncio.run(coroutine_function())


@pytest.mark.parametrize("loop_kind", ["asyncio", "uvloop"])
def test_a_call_is_a_task_in_every_form(loop_kind, standin):
    async def main():
        async with open_engine(standin) as engine:
            call = engine.fetch_value("SELECT 41 + 1")
            assert isinstance(call, asyncio.Future) and asyncio.iscoroutine(call)
            assert asyncio.ensure_future(call) is call
            assert await asyncio.create_task(call) == 42
            async with asyncio.TaskGroup() as group:
                tasks = [group.create_task(engine.fetch_value(f"SELECT {n}")) for n in range(3)]
            assert [t.result() for t in tasks] == [0, 1, 2]
            assert await asyncio.gather(engine.fetch_value("SELECT 1"), engine.fetch_value("SELECT 2")) == [1, 2]
            assert await asyncio.wait_for(engine.fetch_all("SELECT 5 AS V"), 10) == [{"V": 5}]
            async with asyncio.timeout(10):
                assert await engine.fetch_one("SELECT 6 AS V") == {"V": 6}
            # a task cancelled before its first step cancels the call it was given
            pending = engine.fetch_value(standin.slow_sql(0.3))
            task = asyncio.create_task(pending)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            assert pending.cancelled()
            # its result or error reaches the task as it reaches an await
            with pytest.raises(k.SqlSyntaxError):
                await asyncio.create_task(engine.fetch_all("SELEC nada"))

    run_on(loop_kind, main)


def test_a_task_can_cancel_another_tasks_call(standin):
    async def main():
        async with open_engine(standin, pool_size=1) as engine:
            worker = asyncio.create_task(engine.fetch_value(standin.slow_sql(0.5)))
            await asyncio.sleep(0.05)
            worker.cancel()
            with pytest.raises(asyncio.CancelledError):
                await worker
            assert await engine.fetch_value("SELECT 1") == 1

    asyncio.run(main())


TYPED_TASKS = """
import asyncio
import kestrune

async def main(engine: kestrune.Db2iEngine) -> None:
    rows = await asyncio.create_task(engine.fetch_all("SELECT 1", timeout=1.5))
    first: dict[str, object] | None = rows[0] if rows else None
    async with asyncio.TaskGroup() as group:
        count = group.create_task(engine.execute("DELETE FROM T", timeout=2))
        value = group.create_task(engine.fetch_value("SELECT 1"))
    total: int = count.result()
    print(first, total, value.result())
    call: asyncio.Future[int] = engine.execute("SELECT 1")
    await asyncio.wait_for(call, 1)
"""


def test_the_stubs_type_calls_as_tasks(tmp_path):
    pytest.importorskip("mypy")
    script = tmp_path / "typed_tasks.py"
    script.write_text(TYPED_TASKS)
    env = {**os.environ, "MYPYPATH": str(Path(__file__).resolve().parents[1] / "python")}
    checked = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir",
                              os.devnull, str(script)], capture_output=True, text=True, env=env)
    assert checked.returncode == 0, checked.stdout + checked.stderr


# ---- timeout= ------------------------------------------------------------------------------------


ENGINE_KINDS = ["Db2iEngine", "BlockingEngine"]


async def prepare_table(engine, backend) -> str:
    table = table_name("LIMIT")
    await engine.execute(f"CREATE TABLE {table} (V VARCHAR(40))")
    return table


def slow_rows_sql(backend, table: str) -> str:
    """A one-row bulk INSERT that takes SLOW seconds on either back end."""
    if backend.name == "standin":
        backend.drv.script(f"delay ms={int(SLOW * 1000)} match={table} times=always")
        return f"INSERT INTO {table} (V) VALUES (?)"
    return f"INSERT INTO {table} (V) VALUES ((SELECT ? || '' FROM pg_sleep({SLOW})))"


# Each call: the method's name in the error and a coroutine function(engine, backend, table)
# that starts it with the limit.
ASYNC_CALLS = {
    "execute": lambda e, b, t: e.execute(b.slow_sql(SLOW), timeout=LIMIT),
    "fetch_all": lambda e, b, t: e.fetch_all(b.slow_sql(SLOW), timeout=LIMIT),
    "fetch_one": lambda e, b, t: e.fetch_one(b.slow_sql(SLOW), timeout=LIMIT),
    "fetch_value": lambda e, b, t: e.fetch_value(b.slow_sql(SLOW), timeout=LIMIT),
    "fetch_column": lambda e, b, t: e.fetch_column(b.slow_sql(SLOW), timeout=LIMIT),
    "fetch_arrow": lambda e, b, t: e.fetch_arrow(b.slow_sql(SLOW), timeout=LIMIT),
    "stream": lambda e, b, t: e.stream(b.slow_sql(SLOW), timeout=LIMIT),
    "stream_batches": lambda e, b, t: e.stream_batches(b.slow_sql(SLOW), timeout=LIMIT),
    "stream_arrow": lambda e, b, t: e.stream_arrow(b.slow_sql(SLOW), timeout=LIMIT),
    "executebatch": lambda e, b, t: e.executebatch(slow_rows_sql(b, t), [("a",)], timeout=LIMIT),
    "batch_execute": lambda e, b, t: e.batch_execute(slow_rows_sql(b, t), [("a",)], fail_fast=True,
                                                       timeout=LIMIT),
}


@pytest.mark.asyncio
@pytest.mark.parametrize("method", list(ASYNC_CALLS))
async def test_a_time_limit_ends_the_statement_and_frees_the_pool(method, backend):
    async with open_engine(backend, pool_size=1) as engine:
        table = await prepare_table(engine, backend)
        with pytest.raises(k.CallTimeout) as raised:
            await ASYNC_CALLS[method](engine, backend, table)
        assert_call_timeout(raised.value, method)
        await nothing_runs(backend)
        await answers_at_once(engine)
        if backend.name == "standin":
            assert len(backend.drv.calls("SQLCancel")) >= 1
            # the driver confirmed the cancel: the connection went back to the pool
            assert len(backend.drv.calls("SQLDriverConnectW")) == 1


async def partition_source(engine, backend) -> tuple[str, object]:
    """A query over a new table of three rows to split on its column K, and a coroutine
    function that makes the query's every later run take SLOW seconds."""
    table = table_name("LIMITP")
    await call(engine, lambda e: e.execute(f"CREATE TABLE {table} (K INTEGER)"))
    await call(engine, lambda e: e.executebatch(f"INSERT INTO {table} (K) VALUES (?)", [(1,), (2,), (3,)]))
    if backend.name == "standin":
        async def slow_down():
            backend.drv.script(f"delay ms={int(SLOW * 1000)} match={table} times=always")
        return f"SELECT K FROM {table}", slow_down
    naps = table_name("NAPS")
    await call(engine, lambda e: e.execute(f"CREATE TABLE {naps} AS SELECT 0.0 AS s"))

    async def slow_down():
        await call(engine, lambda e: e.execute(f"UPDATE {naps} SET s = {SLOW}"))
    return f"SELECT K FROM {table} CROSS JOIN pg_sleep((SELECT s FROM {naps}))", slow_down


@pytest.mark.asyncio
@pytest.mark.parametrize("kind", ENGINE_KINDS)
@pytest.mark.parametrize("method", ["arrow_partitions", "ArrowPartition.read"])
async def test_a_time_limit_ends_a_partitioned_reads_query(method, kind, backend):
    """arrow_partitions bounds its query of the column's bounds, and a partition's read its
    range, as fetch_arrow bounds its read."""
    async with engine_of(kind, backend) as engine:
        sql, slow_down = await partition_source(engine, backend)
        part, _nulls = await call(engine, lambda e: e.arrow_partitions(sql, partition_on="k", partitions=1))
        await slow_down()
        limited = {
            "arrow_partitions": lambda e: e.arrow_partitions(sql, partition_on="k", partitions=1, timeout=LIMIT),
            "ArrowPartition.read": lambda e: part.read(e, timeout=LIMIT),
        }
        with pytest.raises(k.CallTimeout) as raised:
            await call(engine, limited[method])
        assert_call_timeout(raised.value, method)
        await nothing_runs(backend)
        assert await call(engine, lambda e: e.fetch_value("SELECT 1", timeout=10)) == 1


@pytest.mark.asyncio
async def test_a_time_limit_ends_a_procedure_call(standin):
    async with open_engine(standin, pool_size=1) as engine:
        await engine.execute("CREATE PROCEDURE PLIB.SLOWPROC (IN P_IN INTEGER) BEGIN END")
        standin.drv.script(f"delay ms={int(SLOW * 1000)} match=SLOWPROC( times=always")
        for method in ("call_proc", "call_proc_args"):
            params = {"P_IN": 1} if method == "call_proc" else [1]
            with pytest.raises(k.CallTimeout) as raised:
                await getattr(engine, method)("PLIB", "SLOWPROC", params, timeout=LIMIT)
            assert_call_timeout(raised.value, method)
            await nothing_runs(standin)
            await answers_at_once(engine)


@pytest.mark.asyncio
async def test_a_report_lists_the_chunks_a_limit_stopped(standin):
    """batch_execute without fail_fast keeps its report: what was written before the limit
    stays written and counted, and each chunk the limit stopped is a TaskFailure."""
    async with open_engine(standin, pool_size=1, batch_size=1) as engine:
        table = await prepare_table(engine, standin)
        # the third chunk's statement hangs; the fourth is never sent
        standin.drv.script(f"delay ms={int(SLOW * 1000)} on=SQLExecute match={table} skip=2")
        rows = [("fast-1",), ("fast-2",), ("slow",), ("late",)]
        report = await engine.batch_execute(f"INSERT INTO {table} (V) VALUES (?)", rows, max_workers=1,
                                            timeout=1.5)
        assert report.rows_affected == 2
        assert [f.index for f in report.failures] == [2, 3]
        # the running chunk as the driver cancelled it, the next one as the limit refused it
        assert all(f.error.startswith("error de consulta [HY008]") for f in report.failures)
        assert "batch_execute: tiempo limite de 1.5 s agotado" in report.failures[1].error
        assert sorted(await engine.fetch_column(f"SELECT V FROM {table}")) == ["fast-1", "fast-2"]


@pytest.mark.asyncio
async def test_a_call_within_its_limit_is_untouched(backend):
    async with open_engine(backend, pool_size=1) as engine:
        assert await engine.fetch_value("SELECT 7", timeout=30) == 7
        async with await engine.stream("SELECT 1 AS V", timeout=30) as stream:
            assert [row async for batch in stream for row in batch] == [{backend.fold("V"): 1}]
        if backend.name == "standin":
            assert backend.drv.calls("SQLCancel") == []


@pytest.mark.asyncio
@pytest.mark.parametrize("kind", ENGINE_KINDS)
@pytest.mark.parametrize("call_timeout, own, nap, ends", [
    (LIMIT, None, SLOW, True),  # the engine's default ends a call that gives no timeout=
    (30.0, LIMIT, SLOW, True),  # a call's own shorter limit wins over the default
    (LIMIT, 30, 1.0, False),  # and so does a longer one: the statement finishes
], ids=["default", "own_shorter", "own_longer"])
async def test_call_timeout_is_the_limit_of_a_call_without_its_own(call_timeout, own, nap, ends, kind, backend):
    async with engine_of(kind, backend, call_timeout=call_timeout) as engine:
        fetch = lambda e: e.fetch_value(backend.slow_sql(nap), timeout=own)  # noqa: E731
        if not ends:
            assert await call(engine, fetch) == 1
            return
        with pytest.raises(k.CallTimeout) as raised:
            await call(engine, fetch)
        assert_call_timeout(raised.value, "fetch_value")
        await nothing_runs(backend)
        assert await call(engine, lambda e: e.fetch_value("SELECT 1", timeout=10)) == 1


@pytest.mark.asyncio
async def test_the_limit_counts_the_wait_for_a_connection(standin):
    async with open_engine(standin, pool_size=1) as engine:
        holder = asyncio.ensure_future(engine.fetch_value(standin.slow_sql(1.5)))
        await wait_until(lambda: standin.in_flight() == 1, "the first statement to start")
        with pytest.raises(k.CallTimeout):
            await engine.fetch_value("SELECT 1", timeout=LIMIT)
        assert await holder == 1  # nothing of the other call was touched
        assert standin.drv.calls("SQLCancel") == []


@pytest.mark.asyncio
@pytest.mark.parametrize("kind", ENGINE_KINDS)
@pytest.mark.parametrize("given, error, text", [
    (0, k.ParameterError, "fetch_value: timeout debe ser un numero de segundos mayor que 0, o None"),
    (-1.5, k.ParameterError, "fetch_value: timeout debe ser"),
    (float("nan"), k.ParameterError, "fetch_value: timeout debe ser"),
    (float("inf"), k.ParameterError, "fetch_value: timeout debe ser"),
    (10**400, k.ParameterError, "fetch_value: timeout debe ser"),  # past a double's range
    (-10**400, k.ParameterError, "fetch_value: timeout debe ser"),
    ("1", TypeError, "argument 'timeout': must be int, float or None, not 'str'"),
    (True, TypeError, "argument 'timeout': must be int, float or None, not 'bool'"),
])
async def test_a_bad_limit_is_refused_before_anything_runs(given, error, text, kind, standin):
    async with engine_of(kind, standin) as engine:
        with pytest.raises(error) as raised:
            await call(engine, lambda e: e.fetch_value("SELECT 1", timeout=given))
        assert text in str(raised.value)
    assert standin.drv.calls("SQLExecDirectW") == []


def test_a_limit_too_long_to_count_is_taken_as_given(standin):
    """A finite limit past what the clock counts is no error: the call simply runs."""
    engine = k.BlockingEngine.connect(standin.credentials())
    try:
        assert engine.fetch_value("SELECT 1", timeout=1e300) == 1
        assert engine.fetch_value("SELECT 2", timeout=10**300) == 2
    finally:
        engine.close()


# ---- Cancelling the awaiting task -------------------------------------------------------------


async def cancel_by_task_cancel(engine, sql):
    task = asyncio.ensure_future(engine.fetch_value(sql))
    await asyncio.sleep(0.2)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def cancel_by_wait_for(engine, sql):
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(engine.fetch_value(sql), 0.2)


async def cancel_by_failing_group(engine, sql):
    async def fails():
        await asyncio.sleep(0.2)
        raise ValueError("otra tarea del grupo falla")

    with pytest.raises(ExceptionGroup):
        async with asyncio.TaskGroup() as group:
            group.create_task(engine.fetch_value(sql))
            group.create_task(fails())


@pytest.mark.asyncio
@pytest.mark.parametrize("cancel", [cancel_by_task_cancel, cancel_by_wait_for, cancel_by_failing_group])
async def test_cancel_statements_ends_the_statement_of_a_cancelled_task(cancel, backend):
    async with open_engine(backend, pool_size=1, cancel_statements=True) as engine:
        await cancel(engine, backend.slow_sql(SLOW))
        await nothing_runs(backend)
        await answers_at_once(engine)
        if backend.name == "standin":
            assert len(backend.drv.calls("SQLCancel")) == 1


@pytest.mark.asyncio
async def test_without_cancel_statements_a_cancelled_task_leaves_the_statement_running(standin):
    async with open_engine(standin, pool_size=1) as engine:
        await cancel_by_task_cancel(engine, standin.slow_sql(0.8))
        assert standin.in_flight() == 1
        assert await engine.fetch_value("SELECT 1") == 1  # served once the statement ended
        assert standin.drv.calls("SQLCancel") == []


def test_cancel_statements_is_an_option_like_the_others():
    assert k.EngineOptions().cancel_statements is False
    assert k.EngineOptions(cancel_statements=True).cancel_statements is True
    assert k.EngineOptions.from_env().cancel_statements is False


# ---- The blocking engine ---------------------------------------------------------------------------


BLOCKING_CALLS = {
    "fetch_all": lambda e, b, t: e.fetch_all(b.slow_sql(SLOW), timeout=LIMIT),
    "fetch_value": lambda e, b, t: e.fetch_value(b.slow_sql(SLOW), timeout=LIMIT),
    "execute": lambda e, b, t: e.execute(b.slow_sql(SLOW), timeout=LIMIT),
    "fetch_arrow": lambda e, b, t: e.fetch_arrow(b.slow_sql(SLOW), timeout=LIMIT),
    "stream": lambda e, b, t: e.stream(b.slow_sql(SLOW), timeout=LIMIT),
    "executebatch": lambda e, b, t: e.executebatch(slow_rows_sql(b, t), [("a",)], timeout=LIMIT),
}


@pytest.mark.parametrize("method", list(BLOCKING_CALLS))
def test_the_blocking_engine_takes_the_same_limit(method, backend):
    engine = k.BlockingEngine.connect(backend.credentials(), k.EngineOptions(pool_size=1))
    try:
        table = table_name("LIMITB")
        engine.execute(f"CREATE TABLE {table} (V VARCHAR(40))")
        with pytest.raises(k.CallTimeout) as raised:
            BLOCKING_CALLS[method](engine, backend, table)
        assert_call_timeout(raised.value, method)
        asyncio.run(nothing_runs(backend))
        assert engine.fetch_value("SELECT 1", timeout=10) == 1
    finally:
        engine.close()


# ---- A cancel the driver refuses -----------------------------------------------------------------


@pytest.mark.asyncio
# warm: the connection is open and a runtime thread idle, so the statement runs on the
# call's own thread, which it then holds: the call is ended from outside it
@pytest.mark.parametrize("warm", [False, True], ids=["first_call", "warm"])
async def test_a_refused_cancel_disconnects_the_connection_and_never_hangs(warm, standin):
    async with open_engine(standin, pool_size=1) as engine:
        if warm:
            await answers_at_once(engine)
        standin.drv.script("fail on=SQLCancel state=HY000 message=no times=always")
        slow = standin.slow_sql(1.0)
        with pytest.raises(k.CallTimeout):
            await engine.fetch_value(slow, timeout=LIMIT)
        # the connection left the pool at once: a new one serves the next call
        await answers_at_once(engine)
        assert len(standin.drv.calls("SQLDriverConnectW")) == 2
        # and the one the statement held is disconnected once its statement ends
        await wait_until(lambda: standin.open_connections() == 1, "the refused connection to close")


# ---- TableSync and the procedure streams ------------------------------------------------------------


@pytest.mark.asyncio
async def test_a_time_limit_ends_merge_transfer_and_a_procedure_streams_opening(standin):
    async with open_engine(standin, pool_size=2) as engine:
        source, dest = table_name("SRC"), table_name("DST")
        for table in (source, dest):
            await engine.execute(f"CREATE TABLE {table} (ID INTEGER NOT NULL PRIMARY KEY, V VARCHAR(10))")
        await engine.execute(f"INSERT INTO {source} VALUES (1, 'a')")
        await engine.execute("CREATE PROCEDURE PLIB.SLOWSTREAM (IN P_IN INTEGER) BEGIN END")
        standin.drv.script(f"delay ms={int(SLOW * 1000)} match={dest} times=always")
        standin.drv.script(f"delay ms={int(SLOW * 1000)} match=SLOWSTREAM( times=always")
        sync = engine.table_sync(source=engine)
        calls = {
            "merge": lambda: sync.merge("", dest, [{"ID": 2, "V": "b"}], ["ID"], timeout=LIMIT),
            "transfer": lambda: sync.transfer("ANY", "ANY", "", dest, select_sql=f"SELECT * FROM {source}",
                                              primary_key=["ID"], timeout=LIMIT),
            "call_proc_stream": lambda: engine.call_proc_stream("PLIB", "SLOWSTREAM", {"P_IN": 1}, timeout=LIMIT),
            "call_proc_args_stream": lambda: engine.call_proc_args_stream("PLIB", "SLOWSTREAM", [1],
                                                                          timeout=LIMIT),
        }
        for method, call in calls.items():
            with pytest.raises(k.CallTimeout) as raised:
                await call()
            assert_call_timeout(raised.value, method)
            await nothing_runs(standin)
            await answers_at_once(engine)


def test_the_blocking_forms_of_merge_and_the_procedure_stream_take_the_limit(standin):
    engine = k.BlockingEngine.connect(standin.credentials(), k.EngineOptions(pool_size=1))
    try:
        dest = table_name("DSTB")
        engine.execute(f"CREATE TABLE {dest} (ID INTEGER NOT NULL PRIMARY KEY, V VARCHAR(10))")
        engine.execute("CREATE PROCEDURE PLIB.SLOWBSTREAM (IN P_IN INTEGER) BEGIN END")
        standin.drv.script(f"delay ms={int(SLOW * 1000)} match={dest} times=always")
        standin.drv.script(f"delay ms={int(SLOW * 1000)} match=SLOWBSTREAM( times=always")
        calls = {
            "merge_sync": lambda: engine.table_sync().merge_sync("", dest, [{"ID": 1, "V": "a"}], ["ID"],
                                                                 timeout=LIMIT),
            "call_proc_stream": lambda: engine.call_proc_stream("PLIB", "SLOWBSTREAM", {"P_IN": 1}, timeout=LIMIT),
        }
        for method, call in calls.items():
            with pytest.raises(k.CallTimeout) as raised:
                call()
            assert_call_timeout(raised.value, method)
            asyncio.run(nothing_runs(standin))
            assert engine.fetch_value("SELECT 1", timeout=10) == 1
    finally:
        engine.close()


# ---- A cancel that does not end the statement ----------------------------------------------------

# How the stand-in answers SQLCancel. Blocking: the cancel waits longer than the statement runs,
# so that the statement ends by itself while its cancel is on its way, then answers SQL_SUCCESS.
CANCEL_MODES = {
    "refused": "fail on=SQLCancel state=HY000 message=no times=always",
    "ignored": "nodiag on=SQLCancel rc=0 times=always",
    "blocking": "delay on=SQLCancel ms=3000 times=always",
}
HUNG = 2.5  # how long a statement runs when its cancel does not end it
# The limit, the grace, and the half second within which every call ends; with room for a
# loaded machine, and still short of what the statement or a blocking cancel takes.
WITHIN = LIMIT + 1.0 + 0.5 + 0.4
FAMILIES = ["fetch_all", "fetch_arrow", "stream", "stream_arrow", "call_proc", "call_proc_stream",
            "executebatch", "merge", "transfer"]


def hung_setup(standin) -> tuple[list[str], dict]:
    """The statements that make a source, a destination and a procedure, and the names; the
    destination's writes and the procedure's CALL then run HUNG seconds."""
    names = {"source": table_name("HSRC"), "dest": table_name("HDST"), "proc": table_name("HPROC")}
    setup = [f"CREATE TABLE {names['source']} (ID INTEGER NOT NULL PRIMARY KEY, V VARCHAR(10))",
             f"CREATE TABLE {names['dest']} (ID INTEGER NOT NULL PRIMARY KEY, V VARCHAR(10))",
             f"INSERT INTO {names['source']} VALUES (1, 'a')",
             f"CREATE PROCEDURE PLIB.{names['proc']} (IN P_IN INTEGER) BEGIN END"]
    return setup, names


def hung_calls(engine, standin, names: dict, blocking: bool) -> dict:
    """One call of each method family with the limit, whose statement runs HUNG seconds: a
    function of no arguments that starts it."""
    source, dest, proc = names["source"], names["dest"], names["proc"]
    for marker in (dest, f"{proc}("):
        standin.drv.script(f"delay ms={int(HUNG * 1000)} match={marker} times=always")
    slow = standin.slow_sql(HUNG)
    sync = engine.table_sync(source=engine)
    merge, transfer = (sync.merge_sync, sync.transfer_sync) if blocking else (sync.merge, sync.transfer)
    return {
        "fetch_all": lambda: engine.fetch_all(slow, timeout=LIMIT),
        "fetch_arrow": lambda: engine.fetch_arrow(slow, timeout=LIMIT),
        "stream": lambda: engine.stream(slow, timeout=LIMIT),
        "stream_arrow": lambda: engine.stream_arrow(slow, timeout=LIMIT),
        "call_proc": lambda: engine.call_proc("PLIB", proc, {"P_IN": 1}, timeout=LIMIT),
        "call_proc_stream": lambda: engine.call_proc_stream("PLIB", proc, {"P_IN": 1}, timeout=LIMIT),
        "executebatch": lambda: engine.executebatch(f"INSERT INTO {dest} (ID, V) VALUES (?, ?)", [(5, "e")],
                                                    timeout=LIMIT),
        "merge": lambda: merge("", dest, [{"ID": 2, "V": "b"}], ["ID"], timeout=LIMIT),
        "transfer": lambda: transfer("ANY", "ANY", "", dest, select_sql=f"SELECT * FROM {source}",
                                     primary_key=["ID"], timeout=LIMIT),
    }


def method_of(family: str, blocking: bool) -> str:
    return f"{family}_sync" if blocking and family in ("merge", "transfer") else family


@pytest.mark.asyncio
@pytest.mark.parametrize("mode", list(CANCEL_MODES))
@pytest.mark.parametrize("family", FAMILIES)
async def test_whatever_the_cancel_does_a_limited_call_ends_in_time(family, mode, standin):
    async with open_engine(standin, pool_size=2) as engine:
        setup, names = hung_setup(standin)
        for sql in setup:
            await engine.execute(sql)
        call = hung_calls(engine, standin, names, blocking=False)[family]
        standin.drv.script(CANCEL_MODES[mode])
        started = time.monotonic()
        with pytest.raises(k.CallTimeout) as raised:
            await call()
        took = time.monotonic() - started
        assert_call_timeout(raised.value, method_of(family, False))
        assert took < WITHIN, took
        # the statement ends, by itself or at its cancel, and the pool answers at once
        await wait_until(lambda: standin.in_flight() == 0, "the hung statement to end", timeout=10)
        await answers_at_once(engine)
    # open_engine: once the engine is closed, none of its connections or statements is left


@pytest.mark.parametrize("mode", list(CANCEL_MODES))
@pytest.mark.parametrize("family", FAMILIES)
def test_whatever_the_cancel_does_a_limited_blocking_call_ends_in_time(family, mode, standin):
    connections = standin.open_connections()
    engine = k.BlockingEngine.connect(standin.credentials(), k.EngineOptions(pool_size=2))
    try:
        setup, names = hung_setup(standin)
        for sql in setup:
            engine.execute(sql)
        call = hung_calls(engine, standin, names, blocking=True)[family]
        standin.drv.script(CANCEL_MODES[mode])
        started = time.monotonic()
        with pytest.raises(k.CallTimeout) as raised:
            call()
        took = time.monotonic() - started
        assert_call_timeout(raised.value, method_of(family, True))
        assert took < WITHIN, took
        wait_until_sync(lambda: standin.in_flight() == 0, "the hung statement to end", timeout=10)
        assert engine.fetch_value("SELECT 1", timeout=10) == 1
    finally:
        engine.close()
    wait_until_sync(lambda: standin.open_connections() == connections, "the engine's connections to close")
    assert standin.open_statements() == 0


# On PostgreSQL a cancel goes over a connection of its own: holding the server's door makes it
# block as on a slow network. It then reaches the server after the statement has ended.
PG_FAMILIES = {
    "fetch_all": lambda e, sql, t: e.fetch_all(sql, timeout=LIMIT),
    "fetch_arrow": lambda e, sql, t: e.fetch_arrow(sql, timeout=LIMIT),
    "stream": lambda e, sql, t: e.stream(sql, timeout=LIMIT),
    "stream_arrow": lambda e, sql, t: e.stream_arrow(sql, timeout=LIMIT),
    "executebatch": lambda e, sql, t: e.executebatch(
        f"INSERT INTO {t} (V) VALUES ((SELECT ? || '' FROM pg_sleep({HUNG})))", [("a",)], timeout=LIMIT),
}


@pytest.mark.parametrize("blocking", [False, True], ids=["Db2iEngine", "BlockingEngine"])
@pytest.mark.parametrize("family", list(PG_FAMILIES))
def test_a_cancel_that_blocks_holds_no_call_on_postgresql(family, blocking, postgres):
    with SlowDoor(postgres.pg.port) as door:
        credentials = k.Credentials.from_connection_string(
            postgres.pg.connection_string().replace(f"PORT={postgres.pg.port};", f"PORT={door.port};"))
        table = table_name("pgdoor")
        slow = postgres.slow_sql(HUNG)

        def blocking_call():
            engine = k.BlockingEngine.connect(credentials, k.EngineOptions(pool_size=1))
            try:
                engine.execute(f"CREATE TABLE {table} (V VARCHAR(40))")
                door.hold = 3.0
                started = time.monotonic()
                with pytest.raises(k.CallTimeout) as raised:
                    PG_FAMILIES[family](engine, slow, table)
                door.hold = 0.0
                return raised.value, time.monotonic() - started
            finally:
                engine.close()

        async def async_call():
            async with open_engine(postgres, credentials, pool_size=1) as engine:
                await engine.execute(f"CREATE TABLE {table} (V VARCHAR(40))")
                door.hold = 3.0
                started = time.monotonic()
                with pytest.raises(k.CallTimeout) as raised:
                    await PG_FAMILIES[family](engine, slow, table)
                door.hold = 0.0
                took = time.monotonic() - started
                await nothing_runs(postgres)
                await answers_at_once(engine)
                return raised.value, took

        connections = postgres.open_connections()
        error, took = blocking_call() if blocking else asyncio.run(async_call())
        assert_call_timeout(error, family)
        assert took < WITHIN, took
        asyncio.run(nothing_runs(postgres))
        asyncio.run(wait_until(lambda: postgres.open_connections() == connections, "the connections to close"))


# ---- A stream's cancel while a batch is fetched ------------------------------------------------


def freed_after_its_cancel(standin) -> None:
    """The stream's statement was freed only once the driver had answered its cancel (the log
    lists a call as it returns)."""
    log = standin.drv.call_log()
    [cancel] = [n for n, e in enumerate(log) if e.function == "SQLCancel"]
    frees = [n for n, e in enumerate(log) if e.function == "SQLFreeHandle" and e.handle == log[cancel].handle]
    assert frees and frees[0] > cancel


def hang_the_fetch(standin) -> str:
    """A query whose fetch runs HUNG seconds, while SQLCancel blocks longer than that."""
    marker = table_name("SCAN")
    fetch = standin.drv.script(f"delay on=SQLFetch ms={int(HUNG * 1000)} match={marker}")
    standin.drv.script(CANCEL_MODES["blocking"])
    return f"SELECT 1 AS {marker}", lambda: standin.drv.rule_fired(fetch) == 1


def cancels_at_once(stream) -> None:
    started = time.monotonic()
    stream.cancel()
    assert time.monotonic() - started < 0.5


@pytest.mark.parametrize("kind", ["stream", "stream_arrow", "blocking stream_arrow"])
def test_a_streams_cancel_that_blocks_holds_neither_the_caller_nor_the_statement(kind, standin):
    """The fetch ends by itself while its cancel is on its way: cancel() has returned at once,
    the statement is freed after the cancel's answer and its connection is not pooled."""
    sql, hanging = hang_the_fetch(standin)
    if kind == "blocking stream_arrow":
        engine = k.BlockingEngine.connect(standin.credentials(), k.EngineOptions(pool_size=1))
        try:
            stream = engine.stream_arrow(sql)
            wait_until_sync(hanging, "the fetch ahead to hang")  # cancel() waits for no __next__
            cancels_at_once(stream)
            assert list(stream) == []
            wait_until_sync(lambda: standin.open_statements() == 0, "the statement to be freed")
            assert engine.fetch_value("SELECT 1", timeout=10) == 1
        finally:
            engine.close()
    else:
        async def main():
            async with open_engine(standin, pool_size=1) as engine:
                stream = await getattr(engine, kind)(sql)
                pending = asyncio.ensure_future(anext(stream, None))
                await wait_until(hanging, "the fetch to hang")
                cancels_at_once(stream)
                await asyncio.wait_for(pending, 10)
                await wait_until(lambda: standin.open_statements() == 0, "the statement to be freed")
                await answers_at_once(engine)
        asyncio.run(main())
    freed_after_its_cancel(standin)
