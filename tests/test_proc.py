"""call_proc and call_proc_args on the stand-in: named and positional arguments, the
gathered validation error, result sets and OUT values, the bound sizes and the other
argument rules, errors, and that no connection or statement stays held."""
from __future__ import annotations

import asyncio
import gc
import threading
import time
from decimal import Decimal

import pytest

import _kestrune as k
from engine_support import open_engine, table_name, wait_until, wait_until_sync
from rig.mariadb import MariaDbServer, find_odbc_driver, find_server

pytestmark = [pytest.mark.timeout(120), pytest.mark.usefixtures("standin_handles_after_module")]


async def define(engine, params: str, body: str) -> str:
    name = table_name("PROC").upper()
    await engine.execute(f"CREATE PROCEDURE PLIB.{name} ({params}) BEGIN {body} END")
    return name


# ---- Named arguments ----------------------------------------------------------------------

ECHO_PARAMS = "IN A VARCHAR(10), IN @CODE INTEGER, OUT R VARCHAR(60), INOUT @M VARCHAR(10)"
ECHO_BODY = "SET R = COALESCE(:A, '~') || '|' || COALESCE(@CODE, '~') || '|' || COALESCE(@M, '~'); SET @M = 'm'"


@pytest.mark.asyncio
@pytest.mark.parametrize("params, echoed", [
    (None, "~|~|~"),
    ({}, "~|~|~"),
    ({"A": "x", "M": "in"}, "x|~|in"),
    ({"a": "x"}, "~|~|~"),                      # keys match exactly, letter case included
    ({"CODE": 5}, "~|5|~"),                     # "@CODE" is also found without its at sign
    ({"@CODE": 6, "CODE": 7}, "~|6|~"),         # the catalog name itself comes first
    ({"@A": "x"}, "~|~|~"),                     # but "@A" does not find the parameter "A"
    ({"A": "x", "NOT_A_PARAM": object()}, "x|~|~"),  # keys of no parameter are ignored
    ({"R": "ignored"}, "~|~|~"),                # a value for an OUT parameter is not sent
])
async def test_named_arguments(standin, params, echoed):
    async with open_engine(standin) as engine:
        proc = await define(engine, ECHO_PARAMS, ECHO_BODY)
        result = await engine.call_proc("PLIB", proc, params)
        assert result.result_sets == []
        assert result.out_params == {"R": echoed, "@M": "m"}


@pytest.mark.asyncio
async def test_named_argument_of_unsupported_type_fails_even_for_out(standin):
    async with open_engine(standin) as engine:
        proc = await define(engine, ECHO_PARAMS, ECHO_BODY)
        with pytest.raises(TypeError, match="tipo de parametro no soportado: list"):
            await engine.call_proc("PLIB", proc, {"R": [1]})


# ---- Positional arguments ------------------------------------------------------------------

POSITIONAL_PARAMS = ("IN P_DEC DECIMAL(9, 2), OUT P_OUT VARCHAR(20), IN P_TXT VARCHAR(5), IN P_BIT BOOLEAN, "
                     "IN P_TS TIMESTAMP")


@pytest.mark.asyncio
@pytest.mark.parametrize("params, error, text", [
    (None, k.ParameterError,
     "error de parametro: call_proc_args: PLIB.{proc} espera 5 parametro(s) (en orden ordinal), se recibieron 0"),
    ([1, None], k.ParameterError,
     "error de parametro: call_proc_args: PLIB.{proc} espera 5 parametro(s) (en orden ordinal), se recibieron 2"),
    ("abcde", k.ParameterError,
     "error de parametro: call_proc_args: params debe ser una secuencia posicional (list/tuple) u None; use "
     "call_proc con un dict si quiere pasar parametros por nombre"),
    ({"P_DEC": 1}, k.ParameterError, "error de parametro: call_proc_args: params debe ser una secuencia posicional"),
    (["1,5", None, "x" * 40, "yes", " "], k.ProcValidationError,
     "call_proc_args: 4 parametro(s) invalido(s) para PLIB.{proc}: "
     "[1] P_DEC (DECIMAL(9, 2)): '1,5' no es un numero valido para DECIMAL(9, 2); "
     "[3] P_TXT (VARCHAR(5)): el valor '" + "x" * 32 + "\u2026' excede el largo maximo 5 de VARCHAR(5); "
     "[4] P_BIT (BOOLEAN): 'yes' no es un booleano valido para BOOLEAN (0/1 o true/false); "
     "[5] P_TS (TIMESTAMP): valor vacio no valido para TIMESTAMP"),
    ([None, None, "PWD=s;", None, None], k.ProcValidationError,
     "call_proc_args: 1 parametro(s) invalido(s) para PLIB.{proc}: "
     "[3] P_TXT (VARCHAR(5)): el valor 'PWD=***;' excede el largo maximo 5 de VARCHAR(5)"),
    ([None, [1], None, None, None], TypeError, "tipo de parametro no soportado: list"),
])
async def test_positional_refusals(standin, params, error, text):
    async with open_engine(standin) as engine:
        proc = await define(engine, POSITIONAL_PARAMS, "SET P_OUT = 'never'")
        standin.drv.clear_log()
        with pytest.raises(error) as raised:
            await engine.call_proc_args("PLIB", proc, params)
        assert type(raised.value) is error
        assert str(raised.value).startswith(text.format(proc=proc))
        assert standin.drv.calls("SQLExecDirectW") == []
        if error is k.ParameterError and "secuencia" in text:
            # the shape is refused before any checkout (which would test the idle connection)
            assert standin.drv.calls("SQLGetConnectAttrW") == []
            assert standin.drv.calls("SQLProcedureColumnsW") == []


class Pair(tuple):
    pass


@pytest.mark.asyncio
@pytest.mark.parametrize("params", [
    [Decimal("-12.50"), 3.5, "abc", True, "2024-03-07 09:05:00"],
    (" 7 ", None, None, None, None),
    Pair(["-1.5", "dropped", "", "FALSE", None]),
])
async def test_positional_arguments_accepted(standin, params):
    async with open_engine(standin) as engine:
        proc = await define(engine, POSITIONAL_PARAMS,
                            "SET P_OUT = COALESCE(:P_DEC, '~') || '|' || COALESCE(:P_TXT, '~')")
        result = await engine.call_proc_args("PLIB", proc, params)
        dec, txt = (params[0], params[2])
        expected = f"{'~' if dec is None else str(dec)}|{'~' if txt is None else txt}"
        assert result.out_params == {"P_OUT": expected}


# ---- Result sets and OUT values ------------------------------------------------------------


@pytest.mark.asyncio
async def test_result_sets_and_out_values(standin):
    async with open_engine(standin) as engine:
        table = f"PLIB.{table_name('SEEN')}"
        await engine.execute(f"CREATE TABLE {table} (V INTEGER)")
        proc = await define(
            engine, "IN P_IN INTEGER, OUT TOTAL INTEGER, OUT MSG VARCHAR(10), OUT P_DEC DECIMAL(5, 2)",
            f"SELECT :P_IN AS A, 'x ' AS B UNION ALL SELECT 2, 'y'; INSERT INTO {table} VALUES (:P_IN); "
            "SELECT 1 AS EMPTY WHERE 1 = 0; SELECT 'z' AS C; SET MSG = 'ok'; SET P_DEC = 123.45")
        result = await engine.call_proc("PLIB", proc, {"P_IN": 7})
        assert type(result) is k.ProcResult
        assert result.result_sets == [[{"A": 7, "B": "x"}, {"A": 2, "B": "y"}], [], [{"C": "z"}]]
        assert list(result.out_params.items()) == [("TOTAL", None), ("MSG", "ok"), ("P_DEC", Decimal("123.45"))]
        assert str(result.out_params["P_DEC"]) == "123.45"
        assert result.result_sets is result.result_sets
        assert repr(result) == "ProcResult(result_sets=[...], out_params={...})"
        assert await engine.fetch_column(f"SELECT V FROM {table}") == [7]


@pytest.mark.asyncio
@pytest.mark.parametrize("rows, fetches", [
    (5000, 5000 + 1),      # 5000 rows, then the end: two steps
    (5001, 5000 + 2 + 1),  # 5000 rows, then one row and the end, then the end again: three steps
])
async def test_large_result_set_is_read_in_steps(standin, rows, fetches):
    async with open_engine(standin) as engine:
        proc = await define(engine, "IN N INTEGER",
                            "WITH RECURSIVE C(X) AS (SELECT 1 UNION ALL SELECT X + 1 FROM C WHERE X < :N) "
                            "SELECT X FROM C")
        standin.drv.clear_log()
        result = await engine.call_proc("PLIB", proc, {"N": rows})
        assert [row["X"] for row in result.result_sets[0]] == list(range(1, rows + 1))
        assert result.out_params == {}
        [call] = [e.handle for e in standin.drv.calls("SQLExecDirectW") if "CALL" in e.args["sql"]]
        assert len([e for e in standin.drv.calls("SQLFetch") if e.handle == call]) == fetches


@pytest.mark.asyncio
async def test_decided_sizes_binary_and_truncation(standin):
    async with open_engine(standin) as engine:
        proc = await define(engine, "IN P_DEC DECIMAL(5, 2), IN P_SMALL SMALLINT, IN P_BIN BLOB(1K), OUT R VARCHAR(40)",
                            "SET R = :P_DEC || '|' || :P_SMALL || '|' || HEX(:P_BIN)")
        result = await engine.call_proc_args("PLIB", proc, [Decimal("123.45"), -32768, b"\x00\xff", None])
        assert result.out_params == {"R": "123.45|-32768|00FF"}

        short = await define(engine, "IN X INTEGER, OUT R VARCHAR(3)", "SELECT 1 AS A; SET R = 'abcdef'")
        with pytest.raises(k.DataError, match=r"parametro 2 \(R\): el valor devuelto \(6 unidades\) "
                                              r"excede el buffer de 3 del bind"):
            await engine.call_proc("PLIB", short, None)


@pytest.mark.asyncio
async def test_lob_argument_in_pieces(standin):
    async with open_engine(standin) as engine:
        proc = await define(engine, "IN P_DOC CLOB(5M), OUT N INTEGER", "SET N = LENGTH(:P_DOC)")
        standin.drv.clear_log()
        doc = "a" * (1024 * 1024 - 1) + "ñ" + "b" * (3 * 512 * 1024)
        result = await engine.call_proc("PLIB", proc, {"P_DOC": doc})
        assert result.out_params == {"N": len(doc)}
        assert [int(e.args["len"]) for e in standin.drv.calls("SQLPutData")] == [1024 * 1024 - 1, 1024 * 1024,
                                                                                   512 * 1024 + 2]


# ---- Errors --------------------------------------------------------------------------------


@pytest.mark.asyncio
@pytest.mark.parametrize("method, schema, proc, params, error, text", [
    ("call_proc", "PLIB", "NO_SUCH_PROC", None, k.ParameterError,
     "error de parametro: call_proc: no se encontro el procedimiento PLIB.NO_SUCH_PROC en el catalogo "
     "(o no tiene parametros)"),
    ("call_proc_args", "PLIB", "{empty}", None, k.ParameterError,
     "error de parametro: call_proc_args: no se encontro el procedimiento PLIB.{empty} en el catalogo "
     "(o no tiene parametros)"),
    ("call_proc", "PLIB", "{empty}", [1], k.ParameterError,
     "error de parametro: call_proc: params debe ser un dict {{nombre: valor}} (o None)"),
    ("call_proc", "PLIB", "X); DROP TABLE T; --", None, k.ParameterError,
     "error de parametro: nombre no valido para CALL: \"X); DROP TABLE T; --\""),
    ("call_proc_args", 'P"LIB', "{empty}", [], k.ParameterError, "error de parametro: nombre no valido para CALL"),
])
async def test_refusals_before_the_call(standin, method, schema, proc, params, error, text):
    async with open_engine(standin) as engine:
        empty = await define(engine, "", "SELECT 1 AS A")
        standin.drv.clear_log()
        with pytest.raises(error) as raised:
            await getattr(engine, method)(schema, proc.format(empty=empty), params)
        assert str(raised.value).startswith(text.format(empty=empty))
        assert standin.drv.calls("SQLExecDirectW") == []
        if "nombre no valido" in text or "dict" in text:
            assert standin.drv.calls("SQLGetConnectAttrW") == []  # no checkout
            assert standin.drv.calls("SQLProcedureColumnsW") == []


@pytest.mark.asyncio
async def test_argument_errors_of_the_call_itself(standin):
    async with open_engine(standin) as engine:
        with pytest.raises(TypeError, match="schema"):
            engine.call_proc(b"PLIB", "P")
        with pytest.raises(TypeError, match="proc"):
            engine.call_proc_args("PLIB", 7)

        class Name(str):
            pass

        with pytest.raises(k.ParameterError, match="no se encontro el procedimiento PLIB.NOPE"):
            await engine.call_proc(Name("PLIB"), Name("NOPE"))


@pytest.mark.asyncio
@pytest.mark.parametrize("rule, params, error", [
    ("fail on=SQLFetch match=CALL skip=4 state=HY000", {}, k.QueryError),  # the first fetch of the second set
    ("fail on=SQLDescribeColW skip=1 state=22007", {}, k.DataError),   # a set that cannot be described
    ("fail match=CALL state=23505 native=-803", {}, k.IntegrityError),  # the CALL itself
    ("fail on=SQLProcedureColumnsW state=42501", {}, k.SqlSyntaxError),
    (None, {"S": "not a date"}, k.DataError),  # an OUT value that does not convert
])
async def test_failures_keep_the_engine_usable(standin, rule, params, error):
    async with open_engine(standin, pool_size=1) as engine:
        proc = await define(engine, "IN X INTEGER, IN S VARCHAR(10), OUT D DATE",
                            "SELECT 1 AS A UNION ALL SELECT 2; SELECT 3 AS B; SET D = :S")
        if rule:
            standin.drv.script(rule)
        with pytest.raises(error):
            await engine.call_proc("PLIB", proc, {"X": 1, **params})
        # the statement is freed and the one connection is back in the pool
        assert standin.drv.open_handles("stmt") == 0
        assert await engine.fetch_value("SELECT 5 AS N") == 5


@pytest.mark.asyncio
async def test_cancelling_only_discards_the_result(standin):
    async with open_engine(standin, pool_size=1) as engine:
        table = f"PLIB.{table_name('DONE')}"
        await engine.execute(f"CREATE TABLE {table} (V INTEGER)")
        proc = await define(engine, "IN X INTEGER", f"INSERT INTO {table} VALUES (:X); SELECT :X AS A")
        rule = standin.drv.script(f"delay ms=800 match=CALL")
        call = asyncio.ensure_future(engine.call_proc("PLIB", proc, {"X": 9}))
        await wait_until(lambda: standin.drv.rule_fired(rule) > 0, "the CALL to start")
        call.cancel()
        with pytest.raises(asyncio.CancelledError):
            await call
        # the job goes on: the CALL runs to its end and the connection comes back
        assert await engine.fetch_column(f"SELECT V FROM {table}") == [9]
        await wait_until(lambda: standin.drv.open_handles("stmt") == 0, "the CALL's statement to be freed")


@pytest.mark.asyncio
async def test_other_threads_run_while_the_call_is_in_the_driver(standin):
    async with open_engine(standin) as engine:
        proc = await define(engine, "IN X INTEGER", "SELECT :X AS A")
        rule = standin.drv.script("delay ms=3000 match=CALL")
        seen = {}

        def watcher():
            while standin.drv.rule_fired(rule) == 0:
                time.sleep(0.005)
            # Python runs here while the CALL is still inside the driver: its log line
            # is written only when it returns.
            seen["calls_done"] = [e for e in standin.drv.calls("SQLExecDirectW") if "CALL" in e.args["sql"]]

        thread = threading.Thread(target=watcher)
        thread.start()
        result = await engine.call_proc("PLIB", proc, {"X": 1})
        thread.join()
        assert seen["calls_done"] == []
        assert result.result_sets == [[{"A": 1}]]


@pytest.mark.asyncio
async def test_proc_result_in_a_cycle_is_collected(standin):
    async with open_engine(standin) as engine:
        proc = await define(engine, "OUT R VARCHAR(5)", "SET R = 'r'")
        result = await engine.call_proc("PLIB", proc)
        collected = []

        class Marker:
            def __del__(self):
                collected.append(True)

        result.out_params["cycle"] = (result, Marker())
        del result
        # The loop's pending callbacks, and references given up on runtime threads
        # (released at the next entry into the module), can still hold the result
        # for a moment; only a cycle the collector cannot break would keep it.
        def collected_now():
            k.EngineOptions()  # an entry applies the queued releases
            gc.collect()
            return collected == [True]

        await wait_until(collected_now, "the cycle through the ProcResult to be collected")


# ---- Procedure names taken literally ---------------------------------------------------------

# The procedure as the caller names it, and a look-alike in the same library that a wrong
# reading of the name would find instead or as well: as a pattern ("_", "%", the escape
# itself), with its case folded, or with every quote dropped ({n} makes both unique).
LITERAL_NAMES = [
    pytest.param("P_B{n}", "PXB{n}", id="underscore"),
    pytest.param('"P%B{n}"', '"PxyzB{n}"', id="percent"),
    pytest.param('"P\\B{n}"', '"PB{n}"', id="escape-character"),
    pytest.param('"mixed Case{n}"', '"MIXED CASE{n}"', id="delimited-mixed-case-with-blank"),
    pytest.param('"say ""hi"" {n}"', '"say hi {n}"', id="delimited-doubled-quote"),
]
TARGET = ("IN A INTEGER, OUT R VARCHAR(20)", "SELECT :A AS V; SET R = 'target'")
LOOK_ALIKE = ("IN X VARCHAR(5), IN Y INTEGER, OUT Z INTEGER", "SELECT 0 AS W; SET Z = 0")
CALLS_OF_EVERY_KIND = [("call_proc", {"A": 5}), ("call_proc_args", [5, None]),
                       ("call_proc_stream", {"A": 5}), ("call_proc_args_stream", (5, None))]


async def call_async(credentials, proc):
    """Every call method of an asyncio engine, as (result sets, OUT values) each."""
    engine = await k.Db2iEngine.connect(credentials)
    try:
        outcomes = []
        for method, args in CALLS_OF_EVERY_KIND:
            if method.endswith("_stream"):
                stream = await getattr(engine, method)("PLIB", proc, args, 10)
                outcomes.append(([rows async for _, rows in stream], stream.out_params))
            else:
                result = await getattr(engine, method)("PLIB", proc, args)
                outcomes.append((result.result_sets, result.out_params))
        return outcomes
    finally:
        engine.close()


def call_blocking(credentials, proc):
    """The same on a BlockingEngine."""
    engine = k.BlockingEngine.connect(credentials)
    try:
        outcomes = []
        for method, args in CALLS_OF_EVERY_KIND:
            if method.endswith("_stream"):
                stream = getattr(engine, method)("PLIB", proc, args, 10)
                outcomes.append(([rows for _, rows in stream], stream.out_params))
            else:
                result = getattr(engine, method)("PLIB", proc, args)
                outcomes.append((result.result_sets, result.out_params))
        return outcomes
    finally:
        engine.close()


@pytest.mark.parametrize("face", ["async", "blocking"])
@pytest.mark.parametrize("name, look_alike", LITERAL_NAMES)
def test_procedure_names_are_taken_literally(standin, name, look_alike, face):
    n = table_name("LIT").rpartition("_")[2]
    name, look_alike = name.format(n=n), look_alike.format(n=n)
    setup = k.BlockingEngine.connect(standin.credentials())
    try:
        for proc, (params, body) in ((name, TARGET), (look_alike, LOOK_ALIKE)):
            setup.execute(f"CREATE PROCEDURE PLIB.{proc} ({params}) BEGIN {body} END")
    finally:
        setup.close()
    standin.drv.clear_log()
    if face == "async":
        outcomes = asyncio.run(call_async(standin.credentials(), name))
    else:
        outcomes = call_blocking(standin.credentials(), name)
    assert outcomes == [([[{"V": 5}]], {"R": "target"})] * 4
    # The CALL names the procedure as the caller wrote it, delimited names included.
    assert {e.args["sql"] for e in standin.drv.calls("SQLExecDirectW")} == {f"{{CALL PLIB.{name}(?,?)}}"}
    wait_until_sync(lambda: standin.open_statements() == 0, "every CALL's statement is freed")


# ---- PostgreSQL through psqlODBC -------------------------------------------------------------


@pytest.mark.asyncio
async def test_postgres_function_with_in_and_out_parameters(postgres):
    """psqlODBC's {CALL} reaches functions. Its catalog lists the OUT parameters as
    SQL_PARAM_OUTPUT, so they get markers too; the driver sends SELECT * FROM
    public.f($1, ..., $n) with the OUT markers as NULL parameters, and answers with the
    function's row both as a result set and in the OUT buffers."""
    async with open_engine(postgres) as engine:
        name = table_name("addone")
        await engine.execute(
            f"CREATE FUNCTION public.{name}(IN a integer, IN t text, OUT b integer, OUT c text, OUT d numeric(5, 2)) "
            "AS $$ SELECT a + 1, t || '!', 123.45::numeric(5, 2) $$ LANGUAGE sql")
        expected = {"b": 42, "c": "hi!", "d": Decimal("123.45")}
        named = await engine.call_proc("public", name, {"a": 41, "t": "hi"})
        assert named.out_params == expected
        assert named.result_sets == [[expected]]
        positional = await engine.call_proc_args("public", name, [41, "hi", None, None, None])
        assert positional.out_params == expected
        with pytest.raises(k.ProcValidationError, match=r"\[1\] a \(int4\): 'x' no es un entero valido para int4"):
            await engine.call_proc_args("public", name, ["x", "hi", None, None, None])


# ---- MariaDB through its Connector/ODBC ------------------------------------------------------


@pytest.fixture(scope="module")
def mariadb():
    if find_server() is None or find_odbc_driver() is None:
        pytest.skip("MariaDB (mariadb-server-core, mariadb-client-core) and odbc-mariadb are not installed")
    server = MariaDbServer()
    server.start()
    try:
        yield server
    finally:
        server.stop()


@pytest.mark.asyncio
async def test_mariadb_result_sets_come_back_in_order(mariadb):
    """A real driver whose procedures open several result sets. Connector/ODBC 3.1 also
    hands on the server's extra result of OUT values as a last set, and writes OUT values
    into wide buffers as 8-bit text, so only the sets are compared here."""
    setup = await k.Db2iEngine.connect(k.Credentials.from_connection_string(mariadb.connection_string(None)))
    await setup.execute("CREATE DATABASE IF NOT EXISTS kestrune")
    setup.close()
    engine = await k.Db2iEngine.connect(k.Credentials.from_connection_string(mariadb.connection_string()))
    try:
        await engine.execute("CREATE TABLE seen (v INT)")
        await engine.execute(
            "CREATE PROCEDURE kestrune.three_sets(IN p_in INT, OUT p_out VARCHAR(20)) BEGIN "
            "SELECT p_in AS a UNION ALL SELECT 2; INSERT INTO seen VALUES (p_in); "
            "SELECT 1 AS empty FROM DUAL WHERE 1 = 0; SELECT 'last' AS b; SET p_out = 'done'; END")
        for result in (await engine.call_proc("kestrune", "three_sets", {"p_in": 5}),
                       await engine.call_proc_args("kestrune", "three_sets", [5, None])):
            assert result.result_sets[:3] == [[{"a": 5}, {"a": 2}], [], [{"b": "last"}]]
        assert await engine.fetch_column("SELECT v FROM seen") == [5, 5]
    finally:
        engine.close()


@pytest.mark.asyncio
async def test_mariadb_procedure_name_with_underscore_is_taken_literally(mariadb):
    """Connector/ODBC's catalog reads names as LIKE patterns too: p_b beside pxb, whose
    parameters would otherwise join p_b's in the CALL."""
    setup = await k.Db2iEngine.connect(k.Credentials.from_connection_string(mariadb.connection_string(None)))
    await setup.execute("CREATE DATABASE IF NOT EXISTS kestrune")
    setup.close()
    engine = await k.Db2iEngine.connect(k.Credentials.from_connection_string(mariadb.connection_string()))
    try:
        await engine.execute("CREATE PROCEDURE kestrune.p_b(IN a INT) BEGIN SELECT a * 2 AS v; END")
        await engine.execute("CREATE PROCEDURE kestrune.pxb(IN x INT, IN y INT, IN z INT) BEGIN SELECT 0 AS w; END")
        for result in (await engine.call_proc("kestrune", "p_b", {"a": 5}),
                       await engine.call_proc_args("kestrune", "p_b", [5])):
            assert result.result_sets[:1] == [[{"v": 10}]]
    finally:
        engine.close()
