"""BlockingEngine: every method gives what its asynchronous twin gives on the same data
(one table of calls run through both faces), the running-loop guard and which methods
skip it, the interpreter lock released while a call waits, closing, table_sync, and
freeing an engine while work still runs on its runtime."""
from __future__ import annotations

import asyncio
import decimal
import gc
import os
import re
import threading

import pytest

import _kestrune as k
from engine_support import table_name, wait_until_sync

pytestmark = [pytest.mark.timeout(120), pytest.mark.usefixtures("standin_handles_after_module")]

GUARD_TEXT = ("BlockingEngine: hay un event loop de asyncio corriendo en este hilo. Usa la API async "
              "(Db2iEngine) o llama desde un hilo sin event loop.")


# ---- The two faces ---------------------------------------------------------------------------


class AsyncFace:
    """Db2iEngine, each call awaited on a fresh event loop."""

    name = "async"

    def connect(self, backend, **options):
        opts = k.EngineOptions(**options) if options else None

        async def go():
            return await k.Db2iEngine.connect(backend.credentials(), opts)

        return asyncio.run(go())

    def call(self, engine, method, *args, **kwargs):
        async def go():
            if method in TABLE_SYNC_METHODS:
                return await getattr(engine.table_sync(source=engine), method)(*args, **kwargs)
            if "stream" in method:
                stream = await getattr(engine, method)(*args, **kwargs)
                return [batch async for batch in stream], stream.columns, out_params(stream)
            return await getattr(engine, method)(*args, **kwargs)

        return asyncio.run(go())


class BlockingFace:
    name = "blocking"

    def connect(self, backend, **options):
        opts = k.EngineOptions(**options) if options else None
        return k.BlockingEngine.connect(backend.credentials(), opts)

    def call(self, engine, method, *args, **kwargs):
        if method in TABLE_SYNC_METHODS:
            return getattr(engine.table_sync(source=engine), method + "_sync")(*args, **kwargs)
        if "stream" in method:
            stream = getattr(engine, method)(*args, **kwargs)
            return list(stream), stream.columns, out_params(stream)
        return getattr(engine, method)(*args, **kwargs)


def out_params(stream):
    """The OUT values of a drained procedure stream; None for a query stream."""
    return getattr(stream, "out_params", None)


FACES = [AsyncFace(), BlockingFace()]
# run on the engine's table_sync(source=engine); the blocking face calls their _sync forms
TABLE_SYNC_METHODS = ("merge", "transfer")


def os_threads() -> int:
    """Every thread of the process, the system's own included."""
    return len(os.listdir("/proc/self/task"))


def plain(value, table=None):
    """What a result says, with the types kept (report objects by their attributes) and the
    face's own table name written as {t}."""
    if isinstance(value, list):
        return [plain(v, table) for v in value]
    if isinstance(value, tuple):
        return tuple(plain(v, table) for v in value)
    if isinstance(value, dict):
        return {key: plain(v, table) for key, v in value.items()}
    if type(value).__module__ == "kestrune":
        return (type(value).__name__, {name: plain(getattr(value, name), table) for name in dir(value)
                                       if not name.startswith("_")})
    if isinstance(value, str) and table:
        value = re.sub(re.escape(table.rpartition(".")[2]), "{n}", value, flags=re.IGNORECASE)
    return (type(value).__name__, value)


def seed(engine, face, backend, table):
    face.call(engine, "execute", f"CREATE TABLE {table} (ID INTEGER, NAME VARCHAR(20), AMOUNT DECIMAL(9,2))")
    for row in [(1, "uno", decimal.Decimal("1.50")), (2, "dos", None), (3, "tres", decimal.Decimal("-7.25"))]:
        face.call(engine, "execute", f"INSERT INTO {table} VALUES (?, ?, ?)", row)
    if backend.name == "standin":
        face.call(engine, "execute", f"CREATE PROCEDURE PLIB.{table.rpartition('.')[2]}P (IN N INTEGER, OUT R VARCHAR(20)) BEGIN "
                                     f"SELECT ID, NAME FROM {table} WHERE ID >= :N ORDER BY ID; "
                                     f"SELECT NAME FROM {table} WHERE ID > 10; SET R = 'hecho' END")


class Generated(tuple):
    """Parameters handed to the call as a fresh generator."""


ROWS = [(10 + i, f"n{i}", decimal.Decimal(i) / 4) for i in range(25)]

# method, arguments ({t} is the face's own table, {s} and {n} its schema and name, {n}P a procedure
# over it on the stand-in),
# keyword arguments
CALLS = [
    pytest.param("execute", (f"UPDATE {{t}} SET NAME = 'x' WHERE ID = 99",), {}, id="execute-no-match"),
    pytest.param("execute", ("UPDATE {t} SET NAME = ? WHERE ID >= ?", ["z", 2]), {}, id="execute-update"),
    pytest.param("execute", (), {"sql": "DELETE FROM {t} WHERE ID = ?", "params": (1,)}, id="execute-keywords"),
    pytest.param("fetch_all", ("SELECT ID, NAME, AMOUNT FROM {t} ORDER BY ID",), {}, id="fetch_all"),
    pytest.param("fetch_all", ("SELECT ID FROM {t} WHERE ID > ?", [9]), {}, id="fetch_all-empty"),
    pytest.param("fetch_all", ("SELECT ID FROM {t} WHERE ID = ? OR NAME = ?", Generated((2, "tres"))), {},
                 id="fetch_all-generator"),
    pytest.param("fetch_one", ("SELECT NAME, AMOUNT FROM {t} WHERE ID = ?", (3,)), {}, id="fetch_one"),
    pytest.param("fetch_one", ("SELECT NAME FROM {t} WHERE ID = 42",), {}, id="fetch_one-none"),
    pytest.param("fetch_value", ("SELECT AMOUNT FROM {t} WHERE ID = 1",), {}, id="fetch_value"),
    pytest.param("fetch_value", ("SELECT AMOUNT FROM {t} WHERE ID = 2",), {}, id="fetch_value-null"),
    pytest.param("fetch_value", ("SELECT AMOUNT FROM {t} WHERE ID = 5", None), {}, id="fetch_value-no-row"),
    pytest.param("fetch_column", ("SELECT NAME FROM {t} WHERE NAME IN (?, ?) ORDER BY ID", "ab"), {},
                 id="fetch_column-str-params"),
    pytest.param("fetch_column", ("SELECT NAME FROM {t} ORDER BY ID", []), {}, id="fetch_column"),
    pytest.param("fetch_all", ("SELECT * FROM NO_SUCH_TABLE_XYZ",), {}, id="fetch_all-missing-table"),
    pytest.param("stream", ("SELECT ID, NAME FROM {t} WHERE ID > ? ORDER BY ID", [0]), {"batch_size": 2},
                 id="stream"),
    pytest.param("stream", ("SELECT ID FROM {t} WHERE ID > 9",), {}, id="stream-empty"),
    pytest.param("stream", ("SELECT * FROM NO_SUCH_TABLE_XYZ",), {}, id="stream-missing-table"),
    pytest.param("merge", ("{s}", "{n}", [{"ID": 2, "NAME": "nuevo", "AMOUNT": 4}, {"ID": 9, "NAME": "nueve",
                                                                                   "AMOUNT": None}], ["ID"]),
                 {}, id="merge"),
    pytest.param("merge", ("{s}", "{n}", [{"ID": 1}, {"NAME": "x"}]), {}, id="merge-record-without-column"),
    pytest.param("transfer", ("{s}", "{n}", "{s}", "{n}"), {"select_sql": "SELECT * FROM {t} WHERE ID = 3"},
                 id="transfer"),
    pytest.param("executebatch", ("INSERT INTO {t} VALUES (?, ?, ?)", ROWS), {}, id="executebatch"),
    pytest.param("executebatch", ("INSERT INTO {t} VALUES (?, ?, ?)", ROWS), {"max_workers": 2},
                 id="executebatch-parallel"),
    pytest.param("executebatch", ("INSERT INTO {t} (ID, NAME) VALUES (?, ?)", [(1, "a", "b")]), {},
                 id="executebatch-bad-row"),
    pytest.param("batch_execute", ("INSERT INTO {t} VALUES (?, ?, ?)", ROWS), {"max_workers": 3},
                 id="batch_execute"),
    pytest.param("batch_execute", ("INSERT INTO {t} (ID, NOPE) VALUES (?, ?)", [(1, 2)] * 3), {"fail_fast": False},
                 id="batch_execute-failure"),
    pytest.param("parallel_execute", ([("INSERT INTO {t} (ID) VALUES (?)", [(7,), (8,)]),
                                       ("INSERT INTO NO_SUCH_TABLE_XYZ VALUES (?)", [(1,)])],), {},
                 id="parallel_execute"),
    pytest.param("call_proc", ("PLIB", "{n}P", {"N": 2}), {}, id="call_proc"),
    pytest.param("call_proc_args", ("PLIB", "{n}P", [3, None]), {}, id="call_proc_args"),
    pytest.param("call_proc_args", ("PLIB", "{n}P", {"N": 3}), {},
                 id="call_proc_args-dict"),
    pytest.param("call_proc", ("PLIB", "NO_SUCH_PROC", None), {}, id="call_proc-missing"),
    pytest.param("call_proc_stream", ("PLIB", "{n}P", {"N": 1}), {"batch_size": 2}, id="call_proc_stream"),
    pytest.param("call_proc_args_stream", ("PLIB", "{n}P", (3, None)), {}, id="call_proc_args_stream"),
    pytest.param("call_proc_stream", ("PLIB", "{n}P", [1]), {}, id="call_proc_stream-list"),
    pytest.param("call_proc_args_stream", ("PLIB", "{n}P", ["x", None]), {}, id="call_proc_args_stream-invalid"),
    pytest.param("call_proc_stream", ("PLIB", "NO_SUCH_PROC"), {}, id="call_proc_stream-missing"),
]


def fill(value, table):
    if isinstance(value, Generated):
        return (v for v in value)
    if isinstance(value, str):
        schema, _, name = table.rpartition(".")
        return value.replace("{t}", table).replace("{s}", schema).replace("{n}", name)
    if isinstance(value, list) and value and isinstance(value[0], tuple) and isinstance(value[0][0], str):
        return [(fill(sql, table), rows) for sql, rows in value]
    return value


def run_on_face(face, backend, method, args, kwargs):
    """The call on a fresh table of `face`; what it returned (or raised) and the table after it."""
    engine = face.connect(backend)
    try:
        # on the stand-in in a library, which the table methods need
        table = table_name("BLKLIB.BLK" if backend.name == "standin" else "BLK")
        seed(engine, face, backend, table)
        args = tuple(fill(a, table) for a in args)
        kwargs = {key: fill(v, table) for key, v in kwargs.items()}
        try:
            got = plain(face.call(engine, method, *args, **kwargs), table)
        except k.KestruneError as e:
            got = plain(e.args, table), type(e).__name__
        after = plain(face.call(engine, "fetch_all", f"SELECT * FROM {table} ORDER BY ID, NAME"))
        return got, after
    finally:
        engine.close()


@pytest.mark.parametrize("method, args, kwargs", CALLS)
def test_both_faces_give_the_same_results(backend, method, args, kwargs):
    if (method.startswith("call_proc") or method in TABLE_SYNC_METHODS) and backend.name != "standin":
        pytest.skip("procedures and MERGE run on the stand-in")
    results = [run_on_face(face, backend, method, args, kwargs) for face in FACES]
    assert results[0] == results[1]


# ---- The running-loop guard ------------------------------------------------------------------


@pytest.fixture
def blocking_engine(standin):
    engine = k.BlockingEngine.connect(standin.credentials())
    yield engine
    engine.close()


GUARDED = [
    pytest.param(lambda e: e.execute("SELECT 1", {"a": 1}), id="execute"),
    pytest.param(lambda e: e.fetch_all("SELECT 1", {"a": 1}), id="fetch_all"),
    pytest.param(lambda e: e.fetch_one("SELECT 1", 5), id="fetch_one"),
    pytest.param(lambda e: e.fetch_value("SELECT 1"), id="fetch_value"),
    pytest.param(lambda e: e.fetch_column("SELECT 1", [object()]), id="fetch_column"),
    pytest.param(lambda e: k.BlockingEngine.from_env("nobody", "nowhere"), id="from_env"),
    pytest.param(lambda e: e.executebatch("INSERT INTO T VALUES (?)", 5), id="executebatch"),
    pytest.param(lambda e: e.batch_execute("INSERT INTO T VALUES (?)", [[object()]]), id="batch_execute"),
    pytest.param(lambda e: e.parallel_execute([["INSERT INTO T VALUES (?)", []]]), id="parallel_execute"),
    pytest.param(lambda e: e.call_proc("PLIB", "P", [1]), id="call_proc"),
    pytest.param(lambda e: e.call_proc_args("PLIB", "P", {"A": 1}), id="call_proc_args"),
]


@pytest.mark.parametrize("call", GUARDED)
def test_guarded_methods_refuse_a_running_loop_before_their_params(blocking_engine, call):
    async def inside():
        with pytest.raises(k.InterfaceError) as raised:
            call(blocking_engine)
        assert raised.value.args == (GUARD_TEXT,)

    asyncio.run(inside())


ARGUMENT_ERRORS_FIRST = [
    pytest.param(lambda e: e.fetch_all(b"SELECT 1"), "sql", id="sql-bytes"),
    pytest.param(lambda e: k.BlockingEngine.from_env(123), "client_code", id="from_env-client_code"),
    pytest.param(lambda e: k.BlockingEngine.from_env("x", 5), "environment", id="from_env-environment"),
    pytest.param(lambda e: k.BlockingEngine.from_env("x", options=1), "options", id="from_env-options"),
    pytest.param(lambda e: e.executebatch("INSERT", 5, max_workers="2"), "max_workers", id="max_workers"),
    pytest.param(lambda e: e.batch_execute("INSERT", 5, fail_fast=None), "fail_fast", id="fail_fast"),
    pytest.param(lambda e: e.call_proc("PLIB", None), "proc", id="call_proc-proc"),
]


@pytest.mark.parametrize("call, argument", ARGUMENT_ERRORS_FIRST)
def test_argument_errors_come_before_the_guard(blocking_engine, call, argument):
    async def inside():
        with pytest.raises(TypeError, match=f"argument '{argument}'"):
            call(blocking_engine)

    asyncio.run(inside())


def test_unguarded_methods_work_inside_a_running_loop(standin):
    async def inside():
        engine = k.BlockingEngine.connect(standin.credentials())
        sync = engine.table_sync(source=engine)
        engine.close()
        engine.close()
        return engine, sync

    engine, sync = asyncio.run(inside())
    assert type(sync) is k.TableSync
    with pytest.raises(k.ConnectError):
        engine.fetch_value("SELECT 1")


def test_params_errors_outside_a_loop(blocking_engine):
    with pytest.raises(k.ParameterError, match="parametros con nombre"):
        blocking_engine.fetch_all("SELECT 1", {"a": 1})
    with pytest.raises(k.ParameterError, match="params debe ser una secuencia"):
        blocking_engine.fetch_one("SELECT 1", 5)
    with pytest.raises(TypeError, match="tipo de parametro no soportado"):
        blocking_engine.fetch_column("SELECT 1", [object()])
    with pytest.raises(TypeError, match="not iterable"):
        blocking_engine.executebatch("INSERT INTO T VALUES (?)", 5)
    with pytest.raises(k.ParameterError, match="cada tarea debe ser una tupla"):
        blocking_engine.parallel_execute([["INSERT INTO T VALUES (?)", []]])


# ---- Construction, close, table_sync ---------------------------------------------------------


def test_from_env_reads_the_login_and_refuses_a_missing_one(standin, monkeypatch):
    for name, value in [("SYSTEM", "TESTSYS"), ("USER", "TESTUSER"), ("PASSWORD", "TESTPWD")]:
        monkeypatch.setenv(f"DB_{name}_ACME_QA", value)
    monkeypatch.setenv("DB_DRIVER_ACME_QA", "IBM i Access ODBC Driver")
    engine = k.BlockingEngine.from_env("acme", "qa")
    assert engine.fetch_value("SELECT 7 AS N") == 7
    engine.close()
    monkeypatch.delenv("DB_PASSWORD_ACME_QA")
    threads = os_threads()
    with pytest.raises(k.ConfigurationError):
        k.BlockingEngine.from_env("acme", "qa")
    assert os_threads() == threads


def test_options_are_copied_at_connect(standin):
    options = k.EngineOptions(pool_size=1, decimal_mode="float")
    engine = k.BlockingEngine.connect(standin.credentials(), options)
    options.decimal_mode = "str"
    assert engine.fetch_value("SELECT CAST(1.5 AS DECIMAL(5,2))") == 1.5
    engine.close()


def test_close_is_idempotent_and_every_statement_method_then_fails(blocking_engine):
    assert blocking_engine.close() is None
    assert blocking_engine.close() is None
    for method in ["execute", "fetch_all", "fetch_one", "fetch_value", "fetch_column"]:
        with pytest.raises(k.ConnectError):
            getattr(blocking_engine, method)("SELECT 1")
    assert type(blocking_engine.table_sync()) is k.TableSync


def test_table_sync_takes_only_a_blocking_engine_as_source(blocking_engine, standin):
    assert type(blocking_engine.table_sync()) is k.TableSync
    assert type(blocking_engine.table_sync(None)) is k.TableSync

    async def async_engine():
        return await k.Db2iEngine.connect(standin.credentials())

    other = asyncio.run(async_engine())
    with pytest.raises(TypeError, match="argument 'source'"):
        blocking_engine.table_sync(source=other)
    other.close()


def test_not_constructible_and_no_async_members():
    with pytest.raises(TypeError):
        k.BlockingEngine()
    for name in ["stream_batches", "__aenter__", "__aexit__", "__enter__"]:
        assert not hasattr(k.BlockingEngine, name)


# ---- The interpreter lock and threads --------------------------------------------------------


def test_other_threads_run_python_while_a_call_waits(postgres):
    """The waiting call can only end after this thread has run Python code: it releases an
    advisory lock that the call waits for on the server."""
    holder = k.BlockingEngine.connect(postgres.credentials(), k.EngineOptions(pool_size=1))
    waiter = k.BlockingEngine.connect(postgres.credentials())
    holder.fetch_value("SELECT pg_advisory_lock(4711)")
    result = {}
    thread = threading.Thread(target=lambda: result.update(v=waiter.fetch_value(
        "SELECT 5 FROM (SELECT pg_advisory_lock(4711)) AS w")))
    thread.start()
    wait_until_sync(lambda: postgres._count("wait_event_type = 'Lock'") == 1, "the call waits on the server")
    holder.execute("SELECT pg_advisory_unlock(4711)")
    thread.join(60)
    assert result == {"v": 5}
    waiter.execute("SELECT pg_advisory_unlock_all()")
    holder.close()
    waiter.close()


def test_threads_share_one_engine_and_a_single_connection(standin):
    engine = k.BlockingEngine.connect(standin.credentials(), k.EngineOptions(pool_size=1))
    results = []
    threads = [threading.Thread(target=lambda i=i: results.append(engine.fetch_value("SELECT ?", [i])))
               for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert sorted(results) == list(range(8))
    assert len(standin.drv.calls("SQLDriverConnectW")) == 1
    engine.close()


def test_freeing_an_engine_ends_its_threads_and_its_connections(standin):
    threads = os_threads()
    engine = k.BlockingEngine.connect(standin.credentials())
    engine.fetch_all("SELECT 1")
    assert os_threads() > threads
    del engine
    gc.collect()
    assert standin.open_connections() == 0
    # idle threads of other runtimes may have ended meanwhile, never started
    assert os_threads() <= threads


# ---- BlockingBatchStream ---------------------------------------------------------------------


def engine_with_numbers(standin, prefix: str, count: int):
    """A blocking engine on the stand-in and a new table holding the numbers 0 .. count - 1."""
    engine = k.BlockingEngine.connect(standin.credentials())
    table = table_name(prefix)
    engine.execute(f"CREATE TABLE {table} (N INTEGER)")
    engine.executebatch(f"INSERT INTO {table} VALUES (?)", [(i,) for i in range(count)])
    return engine, table


@pytest.fixture
def numbers(standin):
    """A blocking engine on the stand-in and a table of ten numbers."""
    engine, table = engine_with_numbers(standin, "NUMS", 10)
    yield engine, table
    engine.close()


# fetches: SQLFetch calls, one per row and one that finds the end
@pytest.mark.parametrize("rows, batch_size, sizes, fetches", [
    (10, 5, [5, 5], 11),  # the end is found by a third __next__
    (7, 5, [5, 2], 8),    # a short batch already saw the end: the third __next__ asks nothing
    (0, 5, [], 1),
    (3, 0, [1, 1, 1], 4), # a batch size of 0 counts as 1
    (3, None, [3], 4),    # the engine's stream_batch_size
])
def test_stream_batches_and_the_end(numbers, standin, rows, batch_size, sizes, fetches):
    engine, table = numbers
    stream = engine.stream(f"SELECT N FROM {table} WHERE N < ? ORDER BY N", [rows], batch_size=batch_size)
    assert stream.columns == ["N"]
    standin.drv.clear_log()
    assert [len(batch) for batch in stream] == sizes
    # the connection is back and nothing more happens after the end
    assert standin.open_statements() == 0
    assert next(stream, "end") == "end"
    assert len(standin.drv.calls("SQLFetch")) == fetches
    assert stream.columns == ["N"]


def test_stream_argument_errors_open_nothing(numbers, standin):
    engine, _ = numbers
    with pytest.raises(OverflowError):
        engine.stream("SELECT 1", batch_size=-1)
    with pytest.raises(TypeError, match="argument 'sql'"):
        engine.stream(b"SELECT 1")
    with pytest.raises(k.ParameterError):
        engine.stream("SELECT 1", {"a": 1})
    assert standin.open_statements() == 0


def test_a_failed_fetch_ends_the_stream(numbers, standin):
    engine, table = numbers
    stream = engine.stream(f"SELECT N FROM {table} ORDER BY N", batch_size=4)
    assert len(next(stream)) == 4
    standin.drv.script("fail on=SQLFetch state=HY000 message=roto")
    with pytest.raises(k.QueryError, match="roto"):
        next(stream)
    assert standin.open_statements() == 0
    assert next(stream, "end") == "end"
    # the connection went back to the pool and serves the next call
    assert engine.fetch_value(f"SELECT COUNT(*) FROM {table}") == 10
    assert len(standin.drv.calls("SQLDriverConnectW")) <= 1


def test_a_batch_that_does_not_convert_is_lost_and_the_stream_goes_on(standin):
    engine = k.BlockingEngine.connect(standin.credentials(), k.EngineOptions(decimal_mode="float"))
    table = table_name("BADNUM")
    # a column the stand-in reports as DECIMAL and keeps any text in
    engine.execute(f"CREATE TABLE {table} (ID INTEGER, V SQLTYPE TEXT(3, 9))")
    engine.executebatch(f"INSERT INTO {table} VALUES (?, ?)", [(1, "x"), (2, "2.5")])
    stream = engine.stream(f"SELECT V FROM {table} ORDER BY ID", batch_size=1)
    with pytest.raises(k.DataError):
        next(stream)
    assert next(stream) == [{"V": 2.5}]
    del stream
    engine.close()


def test_dropping_a_stream_half_way_returns_its_connection(numbers, standin):
    engine, table = numbers
    stream = engine.stream(f"SELECT N FROM {table}", batch_size=3)
    next(stream)
    assert standin.open_statements() == 1
    del stream
    gc.collect()
    assert standin.open_statements() == 0
    assert engine.fetch_value("SELECT 1") == 1
    assert len(standin.drv.calls("SQLDriverConnectW")) <= 1


def test_a_second_thread_on_a_waiting_stream_is_refused(numbers, standin):
    engine, table = numbers
    stream = engine.stream(f"SELECT N AS SLOWFETCH FROM {table}", batch_size=20)
    rule = standin.drv.script("delay on=SQLFetch ms=1500 match=SLOWFETCH")
    got = {}
    reader = threading.Thread(target=lambda: got.update(batch=next(stream)))
    reader.start()
    wait_until_sync(lambda: standin.drv.rule_fired(rule) > 0, "the fetch has started")
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        next(stream)
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        stream.columns
    reader.join(60)
    assert len(got["batch"]) == 10
    assert stream.columns == ["SLOWFETCH"]


def test_freeing_the_engine_waits_for_a_running_fetch_without_the_lock(standin):
    engine, table = engine_with_numbers(standin, "NUMS", 10)
    stream = engine.stream(f"SELECT N AS SLOWFREE FROM {table}", batch_size=4)
    rule = standin.drv.script("delay on=SQLFetch ms=1500 match=SLOWFREE")
    got = []
    reader = threading.Thread(target=lambda: got.append(next(stream)))
    reader.start()
    wait_until_sync(lambda: standin.drv.rule_fired(rule) > 0, "the fetch has started")
    state = {"freeing": False, "seen": 0, "stop": False}

    def bystander():
        while not state["stop"]:
            if state["freeing"]:
                state["seen"] += 1

    other = threading.Thread(target=bystander)
    other.start()
    state["freeing"] = True
    del engine
    gc.collect()
    state["freeing"] = False
    state["stop"] = True
    other.join(60)
    reader.join(60)
    # the running fetch finished; the engine's runtime refuses the next one
    assert len(got[0]) == 4
    assert state["seen"] > 0
    with pytest.raises(k.ConnectError, match="panic: "):
        next(stream)
    assert next(stream, "end") == "end"
    assert standin.open_statements() == 0


# ---- BlockingProcStream ----------------------------------------------------------------------

OUT_PARAMS_TEXT = ("uso invalido de la interfaz: call_proc_stream: out_params solo disponible tras agotar el "
                   "stream (drenar todos los result sets)")


@pytest.fixture
def three_sets(standin):
    """A blocking engine and a procedure whose result sets have 3, 0 and 2 rows."""
    engine, table = engine_with_numbers(standin, "SETS", 5)
    proc = f"{table}P"
    engine.execute(f"CREATE PROCEDURE PLIB.{proc} (IN X INTEGER, OUT R INTEGER) BEGIN "
                   f"SELECT N AS A FROM {table} WHERE N < 3 ORDER BY N; "
                   f"SELECT N AS B FROM {table} WHERE N > 9; "
                   f"SELECT N AS C FROM {table} WHERE N >= 3 ORDER BY N; SET R = :X + 1 END")
    yield engine, proc
    engine.close()


@pytest.mark.parametrize("batch_size, expected", [
    (2, [(0, [0, 1]), (0, [2]), (2, [3, 4])]),
    (0, [(0, [0]), (0, [1]), (0, [2]), (2, [3]), (2, [4])]),  # 0 counts as 1
])
def test_proc_stream_sets_batches_and_out_params(three_sets, standin, batch_size, expected):
    engine, proc = three_sets
    stream = engine.call_proc_args_stream("PLIB", proc, [41, None], batch_size=batch_size)
    assert (stream.columns, stream.set_index) == (["A"], 0)
    with pytest.raises(k.InterfaceError) as raised:
        stream.out_params
    assert str(raised.value) == OUT_PARAMS_TEXT
    got = [(index, [next(iter(row.values())) for row in rows]) for index, rows in stream]
    assert got == expected
    assert (stream.columns, stream.set_index) == (["C"], 2)
    assert stream.out_params == {"R": 42}
    assert stream.out_params is not stream.out_params
    assert standin.open_statements() == 0
    assert stream.close() is None
    assert stream.out_params == {"R": 42}


def test_proc_stream_closed_half_way(three_sets, standin):
    engine, proc = three_sets
    stream = engine.call_proc_stream("PLIB", proc, {"X": 1}, batch_size=2)
    assert next(stream) == (0, [{"A": 0}, {"A": 1}])
    assert stream.close() is None
    assert standin.open_statements() == 0
    assert next(stream, "end") == "end"
    with pytest.raises(k.InterfaceError):
        stream.out_params
    assert stream.close() is None


def test_a_procedure_without_result_sets_ends_at_once(standin):
    engine = k.BlockingEngine.connect(standin.credentials())
    proc = table_name("NOSETS")
    engine.execute(f"CREATE PROCEDURE PLIB.{proc} (OUT R VARCHAR(5)) BEGIN SET R = 'ok' END")
    stream = engine.call_proc_stream("PLIB", proc)
    assert (stream.columns, stream.set_index) == ([], 0)
    assert list(stream) == []
    assert stream.out_params == {"R": "ok"}
    engine.close()


def test_proc_stream_refusals_give_the_connection_back(three_sets, standin):
    engine, proc = three_sets
    with pytest.raises(k.ParameterError, match="call_proc: params debe ser un dict"):
        engine.call_proc_stream("PLIB", proc, [1])
    with pytest.raises(k.ProcValidationError):
        engine.call_proc_args_stream("PLIB", proc, ["x", None])
    with pytest.raises(k.ParameterError, match="call_proc_args: no se encontro el procedimiento PLIB.NOPE"):
        engine.call_proc_args_stream("PLIB", "NOPE", [1])
    assert standin.open_statements() == 0
    assert len(standin.drv.calls("SQLDriverConnectW")) <= 1


def test_a_failed_fetch_ends_the_proc_stream(three_sets, standin):
    engine, proc = three_sets
    stream = engine.call_proc_stream("PLIB", proc, {"X": 1}, batch_size=2)
    assert next(stream)[0] == 0
    standin.drv.script("fail on=SQLFetch state=HY000 message=roto")
    with pytest.raises(k.QueryError, match="roto"):
        next(stream)
    assert standin.open_statements() == 0
    assert next(stream, "end") == "end"
    with pytest.raises(k.InterfaceError):
        stream.out_params


def test_a_second_thread_on_a_waiting_proc_stream_is_refused(three_sets, standin):
    engine, proc = three_sets
    stream = engine.call_proc_stream("PLIB", proc, {"X": 1})
    rule = standin.drv.script("delay on=SQLFetch ms=1500")
    got = {}
    reader = threading.Thread(target=lambda: got.update(pair=next(stream)))
    reader.start()
    wait_until_sync(lambda: standin.drv.rule_fired(rule) > 0, "the fetch has started")
    for attempt, text in [(lambda: next(stream), "Already borrowed"), (stream.close, "Already borrowed"),
                          (lambda: stream.set_index, "Already mutably borrowed")]:
        with pytest.raises(RuntimeError, match=f"^{text}$"):
            attempt()
    reader.join(60)
    assert got["pair"] == (0, [{"A": 0}, {"A": 1}, {"A": 2}])
    stream.close()


def test_a_proc_stream_outliving_its_engine(three_sets, standin):
    _, proc = three_sets
    engine = k.BlockingEngine.connect(standin.credentials())
    stream = engine.call_proc_stream("PLIB", proc, {"X": 1}, batch_size=1)
    assert next(stream) == (0, [{"A": 0}])
    del engine
    gc.collect()
    with pytest.raises(k.ConnectError, match="^no se pudo conectar: panic: "):
        next(stream)
    assert next(stream, "end") == "end"
    assert standin.open_statements() == 0


# ---- TableSync.merge_sync and transfer_sync --------------------------------------------------


def test_table_sync_blocking_forms_need_a_blocking_engine(standin):
    async def async_engine():
        return await k.Db2iEngine.connect(standin.credentials())

    other = asyncio.run(async_engine())
    no_runtime = "uso invalido de la interfaz: {} solo esta disponible via BlockingEngine.table_sync()"
    no_source = ("uso invalido de la interfaz: transfer_sync() requiere que table_sync(source=...) se cree con un "
                 "engine origen")
    cases = [
        (lambda: other.table_sync().merge_sync("L", "T", [{"A": 1}]), k.InterfaceError,
         no_runtime.format("merge_sync")),
        # the records are looked at before the runtime
        (lambda: other.table_sync().merge_sync("L", "T", [5]), k.ParameterError, None),
        (lambda: other.table_sync().transfer_sync("L", "T", "L", "U"), k.InterfaceError, no_source),
        (lambda: other.table_sync(source=other).transfer_sync("L", "T", "L", "U"), k.InterfaceError,
         no_runtime.format("transfer_sync")),
    ]
    for call, cls, text in cases:
        with pytest.raises(cls) as raised:
            call()
        if text:
            assert str(raised.value) == text
    other.close()
    engine = k.BlockingEngine.connect(standin.credentials())
    with pytest.raises(k.InterfaceError) as raised:
        engine.table_sync().transfer_sync("L", "T", "L", "U")
    assert str(raised.value) == no_source
    engine.close()


def test_merge_sync_runs_inside_a_running_loop_and_takes_the_options(standin):
    engine = k.BlockingEngine.connect(standin.credentials(), k.EngineOptions(merge_max_workers=0))
    table = table_name("MSYNC")
    engine.execute(f"CREATE TABLE MLIB.{table} (ID INTEGER PRIMARY KEY, V VARCHAR(5))")
    sync = engine.table_sync()

    async def inside():
        return sync.merge_sync("MLIB", table, [{"ID": i, "V": str(i)} for i in range(3)])

    report = asyncio.run(inside())
    assert (report.rows_affected, report.used_merge) == (3, True)
    assert engine.fetch_column(f"SELECT V FROM MLIB.{table} ORDER BY ID") == ["0", "1", "2"]
    engine.close()


def test_a_table_sync_outliving_its_engine_fails_without_waiting(standin):
    engine = k.BlockingEngine.connect(standin.credentials())
    sync = engine.table_sync(source=engine)
    del engine
    gc.collect()
    with pytest.raises(k.ConnectError):
        sync.merge_sync("MLIB", "T", [{"ID": 1}])
    with pytest.raises(k.ConnectError):
        sync.transfer_sync("MLIB", "T", "MLIB", "U")
