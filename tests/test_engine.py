"""Db2iEngine end to end: connecting, the five statement methods, argument errors, the
event-loop rules of an asynchronous call, errors by SQLSTATE, and no leaked handles."""
from __future__ import annotations

import asyncio
import datetime as dt
import gc
from decimal import Decimal

import pytest
import pytest_asyncio

import _kestrune as k
from engine_support import StandIn, standin_credentials, table_name, wait_until, wait_until_sync
from rig.testdrv import connection_string

pytestmark = [pytest.mark.timeout(120), pytest.mark.usefixtures("standin_handles_after_module")]


@pytest.fixture
def no_leaks(drv):
    """After the test: once every engine is gone, the stand-in has no connection and no
    statement open."""
    yield drv
    gc.collect()
    wait_until_sync(lambda: drv.open_handles("stmt") == 0 and drv.open_handles("connected") == 0,
                    "stand-in handles to close")


@pytest.fixture
def acme_env(monkeypatch):
    monkeypatch.setenv("DB_SYSTEM_ACME_QA", "TESTSYS")
    monkeypatch.setenv("DB_USER_ACME_QA", "TESTUSER")
    monkeypatch.setenv("DB_PASSWORD_ACME_QA", "TESTPWD")


# ---- Connecting ----------------------------------------------------------------------


CONNECT_FORMS = {
    # driver detected through the private odbcinst.ini
    "credentials, driver detected": lambda env: k.Db2iEngine.connect(standin_credentials()),
    "credentials, driver named": lambda env: k.Db2iEngine.connect(
        standin_credentials(driver="iSeries Access ODBC Driver")),
    "raw connection string": lambda env: k.Db2iEngine.connect(
        k.Credentials.from_connection_string(connection_string())),
    "four-keyword dsn": lambda env: k.Db2iEngine.connect(k.Credentials.from_dsn(connection_string())),
    "from_env": lambda env: k.Db2iEngine.from_env("acme", "qa"),
}


@pytest.mark.asyncio
@pytest.mark.parametrize("form", CONNECT_FORMS)
async def test_connect_forms_reach_the_standin(form, no_leaks, acme_env):
    engine = await CONNECT_FORMS[form](None)
    assert type(engine) is k.Db2iEngine
    # building the engine opened nothing
    assert no_leaks.calls("SQLDriverConnectW") == []
    assert await engine.fetch_value("SELECT 7 AS N") == 7
    engine.close()


@pytest.mark.asyncio
@pytest.mark.parametrize("registered", [("iSeries Access ODBC Driver",), ("Client Access ODBC Driver (32-bit)",)])
async def test_detected_driver_follows_the_registered_names(registered, odbc_drivers, no_leaks):
    odbc_drivers(*registered)
    engine = await k.Db2iEngine.connect(standin_credentials())
    assert await engine.fetch_value("SELECT 1 AS N") == 1
    assert len(no_leaks.calls("SQLDriverConnectW")) == 1
    engine.close()


@pytest.mark.asyncio
@pytest.mark.parametrize("how", ["connection string", "system form with PG* environment", "from_env"])
async def test_connect_forms_reach_postgres(how, pg, monkeypatch):
    if how == "connection string":
        creds = k.Credentials.from_connection_string(pg.connection_string())
        engine = await k.Db2iEngine.connect(creds)
    else:
        for key, value in pg.env().items():
            monkeypatch.setenv(key, value)
        if how == "from_env":
            for key, value in {"DB_SYSTEM_PGX_DEV": "127.0.0.1", "DB_USER_PGX_DEV": "postgres",
                               "DB_PASSWORD_PGX_DEV": "x", "DB_DRIVER_PGX_DEV": "PostgreSQL Unicode"}.items():
                monkeypatch.setenv(key, value)
            monkeypatch.delenv("APP_ENV", raising=False)
            engine = await k.Db2iEngine.from_env("pgx")
        else:
            engine = await k.Db2iEngine.connect(k.Credentials.from_connection_string(pg.system_form_connection_string()))
    async with engine:
        assert await engine.fetch_value("SELECT 7") == 7


@pytest.mark.asyncio
async def test_each_connect_builds_its_own_pool(no_leaks):
    a = await k.Db2iEngine.connect(standin_credentials(), k.EngineOptions(pool_size=1))
    b = await k.Db2iEngine.connect(standin_credentials(), k.EngineOptions(pool_size=1))
    await asyncio.gather(a.fetch_value("SELECT 1 AS N"), b.fetch_value("SELECT 1 AS N"))
    assert no_leaks.open_handles("connected") == 2
    a.close()
    assert no_leaks.open_handles("connected") == 1
    assert await b.fetch_value("SELECT 2 AS N") == 2
    b.close()


# ---- Statement methods ------------------------------------------------------------------


@pytest_asyncio.fixture
async def db(backend):
    engine = await backend.connect()
    yield backend, engine
    engine.close()


@pytest.mark.asyncio
async def test_results_of_each_method(db):
    backend, engine = db
    f = backend.fold
    table = table_name("ENG")
    await engine.execute(f"CREATE TABLE {table} (ID INTEGER, NAME VARCHAR(20), NOTE VARCHAR(20))")
    for row in [(1, "uno", None), (2, "dos", "b"), (3, "tres", "c")]:
        assert await engine.execute(f"INSERT INTO {table} VALUES (?, ?, ?)", row) == 1
    select = f"SELECT ID, NAME, NOTE FROM {table} ORDER BY ID"
    rows = await engine.fetch_all(select)
    assert rows == [{f("id"): 1, f("name"): "uno", f("note"): None},
                    {f("id"): 2, f("name"): "dos", f("note"): "b"},
                    {f("id"): 3, f("name"): "tres", f("note"): "c"}]
    assert await engine.fetch_one(select) == rows[0]
    assert await engine.fetch_value(select) == 1
    assert await engine.fetch_column(select) == [1, 2, 3]
    assert await engine.fetch_column(f"SELECT NOTE FROM {table} ORDER BY ID") == [None, "b", "c"]
    assert await engine.fetch_value(f"SELECT NOTE FROM {table} ORDER BY ID") is None

    empty = f"SELECT ID, NAME FROM {table} WHERE ID < 0"
    assert await engine.fetch_all(empty) == []
    assert await engine.fetch_one(empty) is None
    assert await engine.fetch_value(empty) is None
    assert await engine.fetch_column(empty) == []

    assert await engine.execute(f"UPDATE {table} SET NOTE = 'x' WHERE ID > 1") == 2
    assert await engine.execute(f"UPDATE {table} SET NOTE = 'x' WHERE ID < 0") == 0
    assert await engine.execute(f"DELETE FROM {table} WHERE ID = ?", [3]) == 1


@pytest.mark.asyncio
async def test_execute_of_a_select_gives_the_drivers_row_count(drv):
    engine = await k.Db2iEngine.connect(standin_credentials())
    # the stand-in reports -1 for a SELECT, as Db2 for i does; it arrives negative
    assert await engine.execute("SELECT 1 AS N") == -1
    engine.close()


@pytest.mark.asyncio
@pytest.mark.parametrize("params", [None, [], (), "omitted"])
async def test_no_parameters_in_any_spelling(params, drv):
    engine = await k.Db2iEngine.connect(standin_credentials())
    if params == "omitted":
        assert await engine.fetch_value("SELECT 5 AS N") == 5
    else:
        assert await engine.fetch_value("SELECT 5 AS N", params) == 5
    engine.close()


@pytest.mark.asyncio
@pytest.mark.parametrize("make_params", [lambda: "ab", lambda: ("a", "b"), lambda: (c for c in "ab")],
                         ids=["str", "tuple", "generator"])
async def test_any_iterable_gives_positional_parameters(make_params, db):
    backend, engine = db
    row = await engine.fetch_one("SELECT CAST(? AS VARCHAR(5)) AS P, CAST(? AS VARCHAR(5)) AS Q", make_params())
    assert row == {backend.fold("p"): "a", backend.fold("q"): "b"}


TYPED_VALUES = [
    # (column, standin type, postgres type, parameter, value read back)
    ("I", "BIGINT", "BIGINT", -(2**63), -(2**63)),
    ("BO", "BIGINT", "BIGINT", True, 1),
    ("S", "VARCHAR(40)", "VARCHAR(40)", " añb€😀", " añb€😀"),
    ("F", "DOUBLE", "DOUBLE PRECISION", 0.1, 0.1),
    ("D", "DECIMAL(12,3)", "NUMERIC(12,3)", Decimal("-1234.5"), Decimal("-1234.500")),
    ("BIG", "DECIMAL(31,0)", "NUMERIC(31,0)", 2**70, Decimal(2**70)),
    ("DA", "DATE", "DATE", dt.date(2024, 3, 7), dt.date(2024, 3, 7)),
    ("TI", "TIME", "TIME", dt.time(9, 5, 7), dt.time(9, 5, 7)),
    ("TS", "TIMESTAMP", "TIMESTAMP", dt.datetime(2024, 3, 7, 9, 5, 0, 1500), dt.datetime(2024, 3, 7, 9, 5, 0, 1500)),
    ("BY", "VARBINARY(10)", "BYTEA", b"\x00\xffA", b"\x00\xffA"),
    ("N", "VARCHAR(5)", "VARCHAR(5)", None, None),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("column,standin_type,pg_type,param,expected", TYPED_VALUES, ids=[c[0] for c in TYPED_VALUES])
async def test_parameter_types_round_trip(db, column, standin_type, pg_type, param, expected):
    backend, engine = db
    table = table_name("TYPES")
    col_type = standin_type if backend.name == "standin" else pg_type
    cast = "" if backend.name == "standin" or pg_type.startswith("VARCHAR") else f"::{pg_type}"
    await engine.execute(f"CREATE TABLE {table} ({column} {col_type})")
    marker = "?" if param is None or backend.name == "standin" else f"CAST(? AS VARCHAR(60)){cast}"
    if backend.name == "postgres" and isinstance(param, (bytes, int, float)) and not isinstance(param, bool) \
            and column != "BIG":
        marker = "?"
    if backend.name == "postgres" and isinstance(param, bool):
        marker = "CAST(? AS BIGINT)"
    assert await engine.execute(f"INSERT INTO {table} VALUES ({marker})", [param]) == 1
    value = await engine.fetch_value(f"SELECT {column} FROM {table}")
    assert value == expected
    assert type(value) is type(expected)


@pytest.mark.asyncio
async def test_options_decide_the_conversion_and_are_copied_at_construction(drv):
    options = k.EngineOptions(decimal_mode="str", strip_char_padding=False, pool_size=1)
    engine = await k.Db2iEngine.connect(standin_credentials(), options)
    options.decimal_mode = "float"
    options.strip_char_padding = True
    options.pool_size = 8
    table = table_name("ENG")
    await engine.execute(f"CREATE TABLE {table} (D DECIMAL(5,2), C CHAR(4))")
    await engine.execute(f"INSERT INTO {table} VALUES (1.5, 'ab')")
    assert await engine.fetch_one(f"SELECT D, C FROM {table}") == {"D": "1.50", "C": "ab  "}
    # still one connection at most: a second statement waits for the first
    # Long enough that the check below runs while it is still going, even on a busy machine.
    slow = StandIn(drv).slow_sql(1.5)
    first = asyncio.ensure_future(engine.execute(slow))
    await wait_until(lambda: drv.open_handles("stmt") == 1, "the slow statement")
    second = asyncio.ensure_future(engine.execute("SELECT 1 AS N"))
    await asyncio.sleep(0.1)
    assert drv.open_handles("connected") == 1 and not second.done()
    await asyncio.gather(first, second)
    engine.close()


@pytest.mark.asyncio
async def test_pool_size_zero_still_holds_one_connection(drv):
    engine = await k.Db2iEngine.connect(standin_credentials(), k.EngineOptions(pool_size=0))
    assert await asyncio.gather(*[engine.fetch_value("SELECT ? AS N", [i]) for i in range(5)]) == list(range(5))
    assert len(drv.calls("SQLDriverConnectW")) == 1
    engine.close()


# ---- Failures ------------------------------------------------------------------------------


@pytest.mark.asyncio
async def test_query_failures_arrive_with_the_class_of_their_sqlstate(db):
    backend, engine = db
    with pytest.raises(k.SqlSyntaxError) as e:
        await engine.fetch_all("SELEC 1")
    assert str(e.value).startswith("error de consulta [42")
    table = table_name("ENG")
    await engine.execute(f"CREATE TABLE {table} (ID INTEGER PRIMARY KEY)")
    await engine.execute(f"INSERT INTO {table} VALUES (1)")
    with pytest.raises(k.IntegrityError) as e:
        await engine.execute(f"INSERT INTO {table} VALUES (1)")
    assert str(e.value).startswith("error de consulta [23")
    # the connection survived both failures
    assert await engine.fetch_value(f"SELECT COUNT(*) FROM {table}") == 1


SCRIPTED_FAILURES = [
    ("42704", k.SqlSyntaxError),
    ("23505", k.IntegrityError),
    ("22003", k.DataError),
    ("HYT00", k.OperationTimeout),
    ("08S01", k.QueryError),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("state,cls", SCRIPTED_FAILURES)
@pytest.mark.parametrize("method", ["execute", "fetch_all", "fetch_one", "fetch_value", "fetch_column"])
async def test_scripted_failures_are_classed_and_masked(state, cls, method, drv):
    engine = await k.Db2iEngine.connect(standin_credentials(), k.EngineOptions(pool_size=1))
    drv.script(f'fail state={state} native=-7 match=BOOM message="went wrong near PWD=hunter2;x"')
    with pytest.raises(cls) as e:
        await getattr(engine, method)("SELECT 1 AS BOOM")
    assert type(e.value) is cls
    assert f"[{state}]" in str(e.value)
    assert "hunter2" not in str(e.value) and "PWD=***" in str(e.value)
    # the statement was freed and the connection went back
    assert drv.open_handles("stmt") == 0
    assert await getattr(engine, method)("SELECT 1 AS N") is not None
    assert len(drv.calls("SQLDriverConnectW")) == 1
    engine.close()


@pytest.mark.asyncio
async def test_a_value_that_fails_to_convert_only_hurts_the_methods_that_convert_it(drv):
    engine = await k.Db2iEngine.connect(standin_credentials())
    table = table_name("ENG")
    # a column the stand-in reports as DATE and keeps any text in
    await engine.execute(f"CREATE TABLE {table} (ID INTEGER, D SQLTYPE TEXT(91, 10))")
    await engine.execute(f"INSERT INTO {table} VALUES (1, '2024-01-02')")
    await engine.execute(f"INSERT INTO {table} VALUES (2, 'not a date')")
    sql = f"SELECT D, ID FROM {table} ORDER BY ID"
    with pytest.raises(k.DataError):
        await engine.fetch_all(sql)
    with pytest.raises(k.DataError):
        await engine.fetch_column(sql)
    assert await engine.fetch_one(sql) == {"D": dt.date(2024, 1, 2), "ID": 1}
    assert await engine.fetch_value(sql) == dt.date(2024, 1, 2)
    assert await engine.fetch_column(f"SELECT ID, D FROM {table} ORDER BY ID") == [1, 2]
    engine.close()


@pytest.mark.asyncio
async def test_an_update_sent_through_a_fetch_is_executed(drv):
    engine = await k.Db2iEngine.connect(standin_credentials())
    table = table_name("ENG")
    await engine.execute(f"CREATE TABLE {table} (ID INTEGER)")
    await engine.execute(f"INSERT INTO {table} VALUES (1)")
    try:
        await engine.fetch_all(f"UPDATE {table} SET ID = 2")
    except k.KestruneError:
        pass  # whatever the driver answers to a fetch without a result set
    assert await engine.fetch_value(f"SELECT ID FROM {table}") == 2
    engine.close()


# ---- Argument errors and the event loop ------------------------------------------------------


def _argument_cases(engine):
    return [
        (lambda: engine.execute(), TypeError, "Db2iEngine.execute() missing 1 required positional argument: 'sql'"),
        (lambda: engine.fetch_all("a", None, 3), TypeError,
         "Db2iEngine.fetch_all() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda: engine.fetch_one("x", foo=1), TypeError,
         "Db2iEngine.fetch_one() got an unexpected keyword argument 'foo'"),
        (lambda: engine.fetch_value(1), TypeError, "argument 'sql': 'int' object cannot be converted to 'str'"),
        (lambda: engine.fetch_column("SELECT 1", {"a": 1}), k.ParameterError,
         "error de parametro: parametros con nombre (dict) no soportados en execute/fetch* -- solo secuencias "
         "posicionales (list/tuple) para los marcadores '?'. call_proc admite dict."),
        (lambda: engine.execute("SELECT 1", 5), k.ParameterError,
         "error de parametro: params debe ser una secuencia (list/tuple) o None"),
        (lambda: engine.execute("SELECT ?", [object()]), TypeError, "tipo de parametro no soportado: object"),
        (lambda: engine.execute("\ud800"), UnicodeEncodeError, None),
        (lambda: k.Db2iEngine.connect("dsn"), TypeError,
         "argument 'credentials': 'str' object cannot be converted to 'Credentials'"),
        (lambda: k.Db2iEngine.connect(standin_credentials(), options=4), TypeError,
         "argument 'options': 'int' object cannot be converted to 'EngineOptions'"),
        (lambda: k.Db2iEngine.from_env(3), TypeError, "argument 'client_code': 'int' object cannot be converted to 'str'"),
        (lambda: k.Db2iEngine.from_env("acme", 3), TypeError,
         "argument 'environment': 'int' object cannot be converted to 'str'"),
        (lambda: k.Db2iEngine.from_env("nobody_here"), k.ConfigurationError, None),
        (lambda: engine.table_sync(source=4), TypeError,
         "argument 'source': 'int' object cannot be converted to 'Db2iEngine'"),
        (lambda: k.Db2iEngine(), TypeError, "No constructor defined for Db2iEngine"),
    ]


@pytest.mark.asyncio
async def test_argument_errors_raise_from_the_call(no_leaks):
    engine = await k.Db2iEngine.connect(standin_credentials())
    no_leaks.clear_log()
    for call, cls, text in _argument_cases(engine):
        with pytest.raises(cls) as e:
            call()
        assert type(e.value) is cls
        if text is not None:
            assert str(e.value) == text
    await asyncio.sleep(0.05)
    assert no_leaks.calls("SQLDriverConnectW") == [] and no_leaks.calls("SQLExecDirectW") == []
    engine.close()


def test_without_a_running_loop_the_call_raises_and_takes_nothing(no_leaks, acme_env):
    async def connect():
        return await k.Db2iEngine.connect(standin_credentials())

    engine = asyncio.run(connect())
    no_leaks.clear_log()
    calls = [lambda: engine.execute("SELECT 1 AS N"), lambda: engine.fetch_all("SELECT 1 AS N"),
             lambda: engine.fetch_one("SELECT 1 AS N"), lambda: engine.fetch_value("SELECT 1 AS N"),
             lambda: engine.fetch_column("SELECT 1 AS N"), lambda: engine.__aenter__(),
             lambda: k.Db2iEngine.connect(standin_credentials()),
             lambda: k.Db2iEngine.from_env("acme", "qa")]
    for call in calls:
        with pytest.raises(RuntimeError, match="no running event loop"):
            call()
    # argument errors still come first
    with pytest.raises(TypeError):
        engine.execute(1)
    assert no_leaks.calls("SQLDriverConnectW") == [] and no_leaks.calls("SQLExecDirectW") == []
    # __aexit__ closes the pool during the call, then raises
    with pytest.raises(RuntimeError):
        engine.__aexit__(None, None, None)
    async def fetch_after_close():
        return await engine.fetch_all("SELECT 1 AS N")

    with pytest.raises(k.ConnectError, match="Pool has been closed"):
        asyncio.run(fetch_after_close())


@pytest.mark.asyncio
async def test_an_awaitable_never_awaited_still_runs(drv):
    engine = await k.Db2iEngine.connect(standin_credentials())
    table = table_name("ENG")
    await engine.execute(f"CREATE TABLE {table} (ID INTEGER)")
    engine.execute(f"INSERT INTO {table} VALUES (42)")  # dropped at once
    gc.collect()
    rows = []

    async def inserted():
        rows[:] = await engine.fetch_column(f"SELECT ID FROM {table}")
        return bool(rows)

    for _ in range(500):
        if await inserted():
            break
        await asyncio.sleep(0.01)
    assert rows == [42]
    engine.close()


# ---- Lifecycle -----------------------------------------------------------------------------


@pytest.mark.asyncio
async def test_async_with_closes_the_pool_and_lets_the_exception_through(no_leaks):
    engine = await k.Db2iEngine.connect(standin_credentials())
    with pytest.raises(ZeroDivisionError):
        async with engine as bound:
            assert bound is engine
            await engine.fetch_value("SELECT 1 AS N")
            assert no_leaks.open_handles("connected") == 1
            1 / 0
    assert no_leaks.open_handles("connected") == 0
    assert await engine.__aexit__() is False
    assert engine.close() is None and engine.close() is None
    with pytest.raises(k.ConnectError) as e:
        await engine.execute("SELECT 1 AS N")
    assert str(e.value) == "no se pudo conectar: Pool has been closed"
    # a closed engine still enters
    assert await engine.__aenter__() is engine


@pytest.mark.asyncio
async def test_close_during_operations(no_leaks):
    drv = no_leaks
    engine = await k.Db2iEngine.connect(standin_credentials(), k.EngineOptions(pool_size=1))
    running = asyncio.ensure_future(engine.fetch_value(StandIn(drv).slow_sql(1.0)))
    await wait_until(lambda: drv.open_handles("stmt") == 1, "the running statement")
    waiting = asyncio.ensure_future(engine.fetch_value("SELECT 2 AS N"))
    await asyncio.sleep(0.05)
    assert engine.close() is None
    with pytest.raises(k.ConnectError, match="^no se pudo conectar: Pool has been closed$"):
        await waiting
    # the running job finishes, and its connection is disconnected on release
    assert await running == 1
    await wait_until(lambda: drv.open_handles("connected") == 0, "the released connection to close")
    with pytest.raises(k.ConnectError):
        await engine.fetch_value("SELECT 3 AS N")
    assert engine.close() is None


@pytest.mark.asyncio
async def test_table_sync_values(drv):
    a = await k.Db2iEngine.connect(standin_credentials(), k.EngineOptions(merge_max_workers=0, merge_chunk_size=0))
    b = await k.Db2iEngine.connect(standin_credentials())
    for sync in (a.table_sync(), a.table_sync(None), a.table_sync(source=a), a.table_sync(b)):
        assert type(sync) is k.TableSync
    a.close()
    # a closed engine is accepted; nothing is checked
    assert type(a.table_sync(source=b)) is k.TableSync
    b.close()


@pytest.mark.asyncio
async def test_an_engine_dropped_while_its_operation_runs_keeps_the_pool_until_the_end(no_leaks):
    drv = no_leaks
    engine = await k.Db2iEngine.connect(standin_credentials())
    pending = engine.fetch_value(StandIn(drv).slow_sql(0.3))
    del engine
    gc.collect()
    assert await pending == 1
