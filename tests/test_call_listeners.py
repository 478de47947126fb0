"""Call listeners: the record each statement-running call gives its engine's listeners once it
has ended, on both engines, on the stand-in and PostgreSQL: its outcome (ok, an error, a time
limit, a cancellation), never a parameter value or a password, the thread and the context the
listener runs in, a listener that raises, and adding and removing listeners."""
from __future__ import annotations

import asyncio
import contextvars
import gc
import logging
import os
import signal
import threading
import time

import pyarrow as pa
import pytest

import _kestrune as k
import kestrune
from engine_support import call, engine_of, table_name, wait_until, wait_until_sync

pytestmark = [pytest.mark.timeout(120), pytest.mark.usefixtures("standin_handles_after_module")]

KINDS = ["Db2iEngine", "BlockingEngine"]
ONE = "SELECT 1 FROM SYSIBM.SYSDUMMY1"
SEVEN = "SELECT 7 FROM SYSIBM.SYSDUMMY1"
SLOW = 30.0
LIMIT = 0.3
SECRET = "hunter2"  # a password written in the statement's text
VALUE = "topsecret"  # a parameter value


def listened(engine) -> list:
    """The records `engine` gives from now on."""
    records: list = []
    engine.add_call_listener(records.append)
    return records


def ok_sql(backend) -> str:
    return f"SELECT CAST(? AS VARCHAR(20)) AS v FROM {'SYSIBM.SYSDUMMY1' if backend.name == 'standin' else '(VALUES (1)) AS t(x)'} WHERE 'PWD={SECRET};' <> 'x'"


# ---- How a call ended ---------------------------------------------------------------------


async def succeed(engine, backend):
    await call(engine, lambda e: e.fetch_value(ok_sql(backend), [VALUE]))
    return ok_sql(backend)


async def fail(engine, backend):
    sql = f"SELEC ? WHERE 'PWD={SECRET};' = 'x'"
    with pytest.raises(k.SqlSyntaxError):
        await call(engine, lambda e: e.fetch_value(sql, [VALUE]))
    return sql


async def time_out(engine, backend):
    sql = backend.slow_sql(SLOW)
    with pytest.raises(k.CallTimeout):
        await call(engine, lambda e: e.fetch_value(sql, timeout=LIMIT))
    return sql


ENDINGS = {
    # name: (how, outcome, error class, sqlstate, rows)
    "ok": (succeed, "ok", None, None, 1),
    "error": (fail, "error", k.SqlSyntaxError, "42601", None),
    "timeout": (time_out, "timeout", k.CallTimeout, None, None),
}


@pytest.mark.asyncio
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("ending", list(ENDINGS))
async def test_a_call_gives_one_record_of_how_it_ended(ending, kind, backend):
    how, outcome, error, sqlstate, rows = ENDINGS[ending]
    async with engine_of(kind, backend) as engine:
        records = listened(engine)
        before = time.time()
        sql = await how(engine, backend)
        await wait_until(lambda: records, "the record")
        after = time.time()
    [record] = records
    assert type(record) is kestrune.CallRecord
    assert (record.method, record.outcome, record.error, record.rows) == ("fetch_value", outcome, error, rows)
    if sqlstate:
        assert record.sqlstate == sqlstate
    assert record.sql == sql.replace(SECRET, "***")
    assert VALUE not in repr(record) and SECRET not in record.sql
    assert before <= record.start <= record.start + record.duration <= after + 0.01
    assert 0 <= record.connection_wait <= record.duration
    assert isinstance(record.connection_id, int)


@pytest.mark.asyncio
async def test_a_cancelled_task_gives_a_cancelled_record(backend):
    async with engine_of("Db2iEngine", backend) as engine:
        records = listened(engine)
        task = asyncio.ensure_future(engine.fetch_value(backend.slow_sql(1.0)))
        await asyncio.sleep(0.3)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        await wait_until(lambda: records, "the record")
    [record] = records
    assert (record.outcome, record.error, record.rows) == ("cancelled", None, None)


def test_ctrl_c_gives_a_blocking_call_a_cancelled_record(backend):
    def interrupt(*_):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGUSR1, interrupt)
    engine = k.BlockingEngine.connect(backend.credentials(), k.EngineOptions(pool_size=1))
    try:
        records = listened(engine)
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGUSR1)).start()
        with pytest.raises(KeyboardInterrupt):
            engine.fetch_value(backend.slow_sql(SLOW))
    finally:
        signal.signal(signal.SIGUSR1, previous)
        engine.close()
    [record] = records
    assert (record.outcome, record.error) == ("cancelled", KeyboardInterrupt)


# ---- The calls heard of --------------------------------------------------------------------


async def read_stream(engine, sql):
    if isinstance(engine, k.BlockingEngine):
        def read():
            with engine.stream(sql) as batches:
                return list(batches)
        return await asyncio.to_thread(read)
    async with await engine.stream(sql) as batches:
        return [b async for b in batches]


@pytest.mark.asyncio
@pytest.mark.parametrize("kind", KINDS)
async def test_every_family_names_its_method_and_statement(kind, standin):
    table = table_name("LISTENED")
    insert = f"INSERT INTO {table} VALUES (?)"
    select = f"SELECT v FROM {table}"
    async with engine_of(kind, standin) as engine:
        await call(engine, lambda e: e.execute(f"CREATE TABLE {table} (v INTEGER)"))
        records = listened(engine)
        await call(engine, lambda e: e.executebatch(insert, [[1], [2], [3]]))
        await call(engine, lambda e: e.batch_execute(insert, [[4]]))
        await call(engine, lambda e: e.fetch_arrow(select))
        await read_stream(engine, select)
        await wait_until(lambda: len(records) == 4, "four records")
    assert [(r.method, r.sql, r.outcome) for r in records] == [
        ("executebatch", insert, "ok"), ("batch_execute", insert, "ok"),
        ("fetch_arrow", select, "ok"), ("stream", select, "ok")]
    assert [r.rows for r in records[:2]] == [3, 1]


# ---- Where a listener runs ------------------------------------------------------------------

caller = contextvars.ContextVar("caller", default=None)


@pytest.mark.asyncio
@pytest.mark.parametrize("kind", KINDS)
async def test_a_listener_runs_on_the_completing_thread_in_the_callers_context(kind, standin):
    seen = []
    async with engine_of(kind, standin) as engine:
        engine.add_call_listener(lambda record: seen.append((threading.get_ident(), caller.get())))

        def blocking_call(e):
            caller.set("thread")
            e.fetch_value(ONE)
            return threading.get_ident()

        async def async_call():
            caller.set("task")
            await engine.fetch_value(ONE)

        if kind == "Db2iEngine":
            await asyncio.ensure_future(async_call())
            expected = (threading.get_ident(), "task")  # the loop's thread, the task's context
        else:
            expected = (await asyncio.to_thread(blocking_call, engine), "thread")
        await wait_until(lambda: seen, "the record")
    assert seen == [expected]
    assert caller.get() is None


# ---- Listeners that raise, adding and removing ------------------------------------------------


@pytest.mark.asyncio
@pytest.mark.parametrize("kind", KINDS)
async def test_a_raising_listener_is_logged_and_changes_nothing(kind, standin, caplog):
    def broken(record):
        raise RuntimeError("listener broke")

    async with engine_of(kind, standin) as engine:
        engine.add_call_listener(broken)
        records = listened(engine)
        with caplog.at_level(logging.ERROR, logger="kestrune"):
            assert await call(engine, lambda e: e.fetch_value(SEVEN)) == 7
            with pytest.raises(k.SqlSyntaxError):
                await call(engine, lambda e: e.fetch_value("SELEC 1"))
            await wait_until(lambda: len(records) == 2, "both records")
    assert [r.outcome for r in records] == ["ok", "error"]
    logged = [r for r in caplog.records if r.name == "kestrune"]
    assert len(logged) == 2 and all(r.exc_info[0] is RuntimeError for r in logged)


@pytest.mark.asyncio
@pytest.mark.parametrize("kind", KINDS)
async def test_listeners_are_added_and_removed(kind, standin):
    async with engine_of(kind, standin) as engine:
        records = listened(engine)
        engine.add_call_listener(records.append)  # twice: two records a call
        await call(engine, lambda e: e.fetch_value(ONE))
        await wait_until(lambda: len(records) == 2, "two records")
        engine.remove_call_listener(records.append)
        engine.remove_call_listener(records.append)
        with pytest.raises(ValueError, match="no estaba registrado"):
            engine.remove_call_listener(records.append)
        with pytest.raises(TypeError):
            engine.add_call_listener(42)
        await call(engine, lambda e: e.fetch_value(ONE))
    assert len(records) == 2


# ---- The statement a failed call of each family names ---------------------------------------


class ArrowStream:
    """Offers only __arrow_c_stream__, as another Arrow library's table does."""

    def __init__(self, table):
        self.table = table

    def __arrow_c_stream__(self, requested_schema=None):
        return self.table.__arrow_c_stream__(requested_schema)


def merge_of(engine, blocking: bool):
    sync = engine.table_sync()
    return sync.merge_sync if blocking else sync.merge


def family_calls(engine, names: dict, blocking: bool) -> dict:
    """One failing call of each family on the stand-in: a function of no arguments that starts
    it, and the statement its error names. A merge names none: it writes with a MERGE of its
    own, rendered for each chunk, and the record names none either."""
    bad = f"INSERT INTO {names['missing']} VALUES (?)"
    query = f"SELEC v FROM {names['table']} WHERE 'PWD={SECRET};' = ?"
    merge = merge_of(engine, blocking)
    rows = pa.table({"V": [VALUE]})
    return {
        "executebatch": (lambda: engine.executebatch(bad, [[VALUE]]), bad),
        "executebatch_workers": (lambda: engine.executebatch(bad, [[VALUE]] * 4, max_workers=2), bad),
        "executebatch_arrow": (lambda: engine.executebatch(bad, rows), bad),
        "batch_execute": (lambda: engine.batch_execute(bad, [[VALUE]], fail_fast=True), bad),
        "batch_execute_arrow": (lambda: engine.batch_execute(bad, ArrowStream(rows), fail_fast=True), bad),
        "fetch_arrow": (lambda: engine.fetch_arrow(query, [VALUE]), query),
        "stream": (lambda: engine.stream(query, [VALUE]), query),
        "stream_arrow": (lambda: engine.stream_arrow(query, [VALUE]), query),
        "call_proc": (lambda: engine.call_proc("PLIB", names["proc"], {"P_IN": 1}),
                      f"{{CALL PLIB.{names['proc']}(?)}}"),
        "call_proc_args": (lambda: engine.call_proc_args("PLIB", names["proc"], [1]),
                           f"{{CALL PLIB.{names['proc']}(?)}}"),
        "merge": (lambda: merge("", names["table"], [{"V": VALUE}], ["V"]), None),
        "merge_arrow": (lambda: merge("", names["table"], rows, ["V"]), None),
    }


FAMILIES = ["executebatch", "executebatch_workers", "executebatch_arrow", "batch_execute", "batch_execute_arrow",
            "fetch_arrow", "stream", "stream_arrow", "call_proc", "call_proc_args", "merge", "merge_arrow"]


def method_of(family: str, blocking: bool) -> str:
    """The method a family's record names."""
    method = family.removesuffix("_workers").removesuffix("_arrow") if "batch" in family else family
    if family.startswith("merge"):
        return "merge_sync" if blocking else "merge"
    return method


def masked(sql):
    return None if sql is None else sql.replace(SECRET, "***")


@pytest.mark.asyncio
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("family", FAMILIES)
async def test_a_failed_call_of_each_family_names_its_statement(family, kind, standin):
    names = {"table": table_name("NAMED"), "missing": table_name("NOSUCH"), "proc": table_name("FAILPROC")}
    async with engine_of(kind, standin) as engine:
        await call(engine, lambda e: e.execute(f"CREATE TABLE {names['table']} (v VARCHAR(20))"))
        await call(engine, lambda e: e.execute(f"CREATE PROCEDURE PLIB.{names['proc']} (IN P_IN INTEGER) BEGIN END"))
        standin.drv.script(f"fail on=SQLExecDirectW match={names['proc']}( state=42704 message=falta")
        standin.drv.script("fail match=MERGE state=23505 message=duplicada")
        blocking = kind == "BlockingEngine"
        start, sql = family_calls(engine, names, blocking)[family]
        records = listened(engine)
        with pytest.raises(k.QueryError) as raised:
            await call(engine, lambda e: start())
        await wait_until(lambda: records, "the record")
    assert raised.value.sql == masked(sql)
    [record] = records
    assert (record.sql, record.outcome, record.error) == (masked(sql), "error", type(raised.value))
    assert record.method == method_of(family, blocking)


@pytest.mark.asyncio
@pytest.mark.parametrize("kind", KINDS)
async def test_the_table_sync_calls_are_heard_of(kind, standin):
    table = table_name("SYNCED")
    select = f"SELECT ID, V FROM MLIB.{table}"
    async with engine_of(kind, standin) as engine:
        await call(engine, lambda e: e.execute(f"CREATE TABLE MLIB.{table} (ID INTEGER PRIMARY KEY, V VARCHAR(10))"))
        records = listened(engine)
        sync = engine.table_sync(source=engine)
        blocking = kind == "BlockingEngine"
        merge, transfer = (sync.merge_sync, sync.transfer_sync) if blocking else (sync.merge, sync.transfer)
        await call(engine, lambda e: merge("MLIB", table, [{"ID": 1, "V": VALUE}], ["ID"]))
        await call(engine, lambda e: transfer("ANY", "ANY", "MLIB", table, select_sql=select, primary_key=["ID"]))
        await wait_until(lambda: len(records) == 2, "two records")
    assert [(r.method, r.sql, r.outcome, r.rows) for r in records] == [
        ("merge_sync" if blocking else "merge", None, "ok", 1),
        ("transfer_sync" if blocking else "transfer", select, "ok", 1)]


@pytest.mark.asyncio
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("method", ["fetch_arrow", "stream", "stream_arrow"])
async def test_a_time_limit_of_another_family_names_its_statement(method, kind, backend):
    async with engine_of(kind, backend) as engine:
        sql = backend.slow_sql(SLOW)
        records = listened(engine)
        with pytest.raises(k.CallTimeout) as raised:
            await call(engine, lambda e: getattr(e, method)(sql, timeout=LIMIT))
        await wait_until(lambda: records, "the record")
    assert raised.value.sql == sql
    [record] = records
    assert (record.method, record.sql, record.outcome, record.error) == (method, sql, "timeout", k.CallTimeout)


def slow_calls(engine, names: dict, blocking: bool) -> dict:
    """A call of each family whose body speaks Python errors, stopped by its limit on the
    stand-in, and the statement its CallTimeout names."""
    insert = f"INSERT INTO {names['table']} VALUES (?)"
    call_text = f"{{CALL PLIB.{names['proc']}(?)}}"
    merge = merge_of(engine, blocking)
    rows = pa.table({"V": [VALUE]})
    return {
        "call_proc": (lambda: engine.call_proc("PLIB", names["proc"], {"P_IN": VALUE}, timeout=LIMIT), call_text),
        "call_proc_args": (lambda: engine.call_proc_args("PLIB", names["proc"], [VALUE], timeout=LIMIT),
                           call_text),
        "executebatch_arrow": (lambda: engine.executebatch(insert, rows, timeout=LIMIT), insert),
        "batch_execute_arrow": (lambda: engine.batch_execute(insert, ArrowStream(rows), fail_fast=True,
                                                             timeout=LIMIT), insert),
        "merge": (lambda: merge("", names["table"], [{"V": VALUE}], ["V"], timeout=LIMIT), None),
        "merge_arrow": (lambda: merge("", names["table"], rows, ["V"], timeout=LIMIT), None),
    }


@pytest.mark.asyncio
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("family", ["call_proc", "call_proc_args", "executebatch_arrow", "batch_execute_arrow",
                                    "merge", "merge_arrow"])
async def test_a_time_limit_of_a_procedure_an_arrow_write_or_a_merge_names_its_statement(family, kind, standin):
    names = {"table": table_name("SLOWED"), "proc": table_name("SLOWPROC")}
    async with engine_of(kind, standin) as engine:
        await call(engine, lambda e: e.execute(f"CREATE TABLE {names['table']} (V VARCHAR(20))"))
        await call(engine, lambda e: e.execute(
            f"CREATE PROCEDURE PLIB.{names['proc']} (IN P_IN VARCHAR(20)) BEGIN END"))
        for marker in (names["table"], f"{names['proc']}("):
            standin.drv.script(f"delay ms={int(SLOW * 1000)} match={marker} times=always")
        blocking = kind == "BlockingEngine"
        start, sql = slow_calls(engine, names, blocking)[family]
        records = listened(engine)
        with pytest.raises(k.CallTimeout) as raised:
            await call(engine, lambda e: start())
        await wait_until(lambda: records, "the record")
    assert raised.value.sql == sql
    [record] = records
    assert (record.method, record.sql, record.outcome) == (method_of(family, blocking), sql, "timeout")
    assert VALUE not in repr(record)


@pytest.mark.parametrize("kind", KINDS)
def test_an_engine_in_a_cycle_with_its_listener_is_collected(kind, standin):
    before = standin.open_connections()

    async def connect():
        engine = await k.Db2iEngine.connect(standin.credentials())
        await engine.fetch_value(ONE)
        return engine

    if kind == "Db2iEngine":
        engine = asyncio.run(connect())
    else:
        engine = k.BlockingEngine.connect(standin.credentials())
        engine.fetch_value(ONE)
    assert standin.open_connections() == before + 1  # a connection the pool's end closes
    listener = lambda record, engine=engine: None  # noqa: E731 - holds the engine
    engine.add_call_listener(listener)
    del engine, listener
    gc.collect()
    wait_until_sync(lambda: standin.open_connections() <= before, "the engine's pool is closed")
