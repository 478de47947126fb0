"""Statements through the engine: how each kind of parameter is bound (the stand-in's call
log) and what a real server makes of it (PostgreSQL), row counts, values longer than one
read piece, the accepted forms of `params` and its refusals, and statement handles freed on
every failure."""
from __future__ import annotations

import collections
import datetime as dt
import decimal
import fractions

import pytest

import _kestrune as k
from engine_support import assert_same, open_engine, table_name

pytestmark = pytest.mark.usefixtures("standin_handles_after_module")

# SQLBindParameter arguments: C type, SQL type, column size, buffer length, indicator
NULL_BIND = (-8, 12, 1, 0, -1)
INT_BIND = (-25, -5, 20, 8, 8)
FLOAT_BIND = (8, 8, 15, 8, 8)


def text_bind(s: str):
    units = len(s.encode("utf-16-le")) // 2
    return (-8, 12, max(units, 1), 2 * units, 2 * units)


def bytes_bind(b: bytes):
    return (-2, -3, max(len(b), 1), len(b), len(b))


class Seven:
    def __index__(self):
        return 7


class MyDecimal(decimal.Decimal):
    pass


class MyStr(str):
    pass


class MyBytes(bytes):
    pass


class MyDateTime(dt.datetime):
    pass


PLUS5 = dt.timezone(dt.timedelta(hours=5))
SKIP = object()  # no round trip on that back end

# value, its binding, (storage class, value) back from the stand-in's "SELECT ?",
# (cast, value) back from PostgreSQL
PARAMS = [
    pytest.param(None, NULL_BIND, ("null", None), ("varchar", None), id="none"),
    pytest.param("", text_bind(""), ("text", ""), ("varchar", ""), id="empty-str"),
    pytest.param("añb€😀", text_bind("añb€😀"), ("text", "añb€😀"), ("varchar", "añb€😀"), id="str-non-bmp"),
    pytest.param(MyStr("sub"), text_bind("sub"), ("text", "sub"), ("varchar", "sub"), id="str-subclass"),
    pytest.param(True, INT_BIND, ("integer", 1), ("int8", 1), id="true"),
    pytest.param(False, INT_BIND, ("integer", 0), ("int8", 0), id="false"),
    pytest.param(-1, INT_BIND, ("integer", -1), ("int8", -1), id="minus-one"),
    pytest.param(2**63 - 1, INT_BIND, ("integer", 2**63 - 1), ("int8", 2**63 - 1), id="int64-max"),
    pytest.param(-(2**63), INT_BIND, ("integer", -(2**63)), ("int8", -(2**63)), id="int64-min"),
    pytest.param(Seven(), INT_BIND, ("integer", 7), ("int8", 7), id="index-object"),
    pytest.param(2**63, text_bind("9223372036854775808"), ("text", "9223372036854775808"),
                 ("numeric", decimal.Decimal("9223372036854775808")), id="beyond-int64"),
    pytest.param(-(2**63) - 1, text_bind("-9223372036854775809"), ("text", "-9223372036854775809"),
                 ("numeric", decimal.Decimal("-9223372036854775809")), id="below-int64"),
    pytest.param(10**400, text_bind("1" + "0" * 400), ("text", "1" + "0" * 400),
                 ("numeric", decimal.Decimal(10**400)), id="beyond-double"),
    pytest.param(3.5, FLOAT_BIND, ("real", 3.5), ("float8", 3.5), id="float"),
    pytest.param(float("nan"), FLOAT_BIND, SKIP, ("float8", float("nan")), id="nan"),
    pytest.param(fractions.Fraction(1, 4), FLOAT_BIND, ("real", 0.25), ("float8", 0.25), id="float-object"),
    pytest.param(b"", bytes_bind(b""), ("blob", b""), ("bytea", b""), id="empty-bytes"),
    pytest.param(b"\x00\xffA", bytes_bind(b"\x00\xffA"), ("blob", b"\x00\xffA"), ("bytea", b"\x00\xffA"), id="bytes"),
    pytest.param(MyBytes(b"\x01"), bytes_bind(b"\x01"), ("blob", b"\x01"), ("bytea", b"\x01"), id="bytes-subclass"),
    pytest.param(decimal.Decimal("1.10"), text_bind("1.10"), ("text", "1.10"),
                 ("numeric", decimal.Decimal("1.10")), id="decimal"),
    pytest.param(MyDecimal("-0.005"), text_bind("-0.005"), ("text", "-0.005"),
                 ("numeric", decimal.Decimal("-0.005")), id="decimal-subclass"),
    pytest.param(dt.date(2024, 3, 7), text_bind("2024-03-07"), ("text", "2024-03-07"),
                 ("date", dt.date(2024, 3, 7)), id="date"),
    pytest.param(dt.date(999, 1, 2), text_bind("0999-01-02"), ("text", "0999-01-02"),
                 ("date", dt.date(999, 1, 2)), id="date-short-year"),
    pytest.param(dt.time(23, 59, 59), text_bind("23:59:59"), ("text", "23:59:59"),
                 ("time", dt.time(23, 59, 59)), id="time"),
    pytest.param(dt.time(9, 5, 0, 1500), text_bind("09:05:00.001500"), ("text", "09:05:00.001500"),
                 ("time", dt.time(9, 5, 0, 1500)), id="time-fraction"),
    pytest.param(dt.datetime(2024, 3, 7, 9, 5), text_bind("2024-03-07 09:05:00"), ("text", "2024-03-07 09:05:00"),
                 ("timestamp", dt.datetime(2024, 3, 7, 9, 5)), id="datetime"),
    pytest.param(dt.datetime(2024, 3, 7, 9, 5, 0, 1500), text_bind("2024-03-07 09:05:00.001500"),
                 ("text", "2024-03-07 09:05:00.001500"), ("timestamp", dt.datetime(2024, 3, 7, 9, 5, 0, 1500)),
                 id="datetime-fraction"),
    pytest.param(dt.datetime(2024, 3, 7, 23, 30, tzinfo=PLUS5), text_bind("2024-03-07 23:30:00"),
                 ("text", "2024-03-07 23:30:00"), ("timestamp", dt.datetime(2024, 3, 7, 23, 30)),
                 id="datetime-zone-ignored"),
    pytest.param(dt.datetime(999, 1, 2, 3, 4, 5), text_bind("0999-01-02 03:04:05"), ("text", "0999-01-02 03:04:05"),
                 ("timestamp", dt.datetime(999, 1, 2, 3, 4, 5)), id="datetime-short-year"),
    pytest.param(dt.datetime(9999, 12, 31, 23, 59, 59, 999999), text_bind("9999-12-31 23:59:59.999999"),
                 ("text", "9999-12-31 23:59:59.999999"), ("timestamp", dt.datetime(9999, 12, 31, 23, 59, 59, 999999)),
                 id="datetime-max"),
    pytest.param(dt.datetime(2024, 11, 3, 1, 30, fold=1), text_bind("2024-11-03 01:30:00"),
                 ("text", "2024-11-03 01:30:00"), ("timestamp", dt.datetime(2024, 11, 3, 1, 30)), id="datetime-fold"),
    pytest.param(MyDateTime(2024, 3, 7, 9, 5, 0, 70000), text_bind("2024-03-07 09:05:00.070000"),
                 ("text", "2024-03-07 09:05:00.070000"), ("timestamp", dt.datetime(2024, 3, 7, 9, 5, 0, 70000)),
                 id="datetime-subclass"),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("value, bind, standin_back, pg_back", PARAMS)
async def test_parameter_binding(standin, value, bind, standin_back, pg_back):
    async with open_engine(standin) as engine:
        standin.drv.clear_log()
        row = await engine.fetch_one("SELECT typeof(?) AS t, ? AS v", [value, value])
        binds = standin.drv.calls("SQLBindParameter")
        assert len(binds) == 2
        # bound from the last marker down
        for number, call in zip((2, 1), binds):
            a = call.args
            assert (int(a["param"]), int(a["io"]), int(a["digits"])) == (number, 1, 0)
            assert (int(a["ctype"]), int(a["sqltype"]), int(a["size"]), int(a["buflen"]), int(a["ind"])) == bind
            if value is None or bind[3] > 0:  # an empty value's buffer may be anywhere
                assert a["value"] == ("null" if value is None else "set")
        if standin_back is not SKIP:
            assert row["T"] == standin_back[0]
            assert_same(row["V"], standin_back[1])


@pytest.mark.asyncio
@pytest.mark.parametrize("value, bind, standin_back, pg_back", PARAMS)
async def test_parameter_round_trip_on_postgres(postgres, value, bind, standin_back, pg_back):
    cast, expected = pg_back
    async with open_engine(postgres) as engine:
        assert_same(await engine.fetch_value(f"SELECT CAST(? AS {cast})", [value]), expected)


@pytest.fixture
def three_rows(backend):
    """A table with ids 1, 2, 3 on the back end, created through the engine."""
    table = table_name("counts")

    async def make(engine):
        await engine.execute(f"CREATE TABLE {table} (id INTEGER, name VARCHAR(10))")
        assert await engine.execute(f"INSERT INTO {table} (id, name) VALUES (?, ?), (?, ?), (?, ?)",
                                    [1, "a", 2, "b", 3, "c"]) == 3
        return table

    return make


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "sql, params, count",
    [
        ("UPDATE {t} SET name = ? WHERE id <= ?", ["z", 2], 2),
        ("UPDATE {t} SET name = ? WHERE id > ?", ["z", 100], 0),
        ("DELETE FROM {t} WHERE id = ?", [3], 1),
        ("DELETE FROM {t} WHERE id > ?", [100], 0),
        ("INSERT INTO {t} (id) SELECT id + 10 FROM {t}", None, 3),
    ],
)
async def test_execute_returns_the_affected_row_count(backend, three_rows, sql, params, count):
    async with open_engine(backend) as engine:
        table = await three_rows(engine)
        assert await engine.execute(sql.format(t=table), params) == count


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "sql, fault, count, asked, rows_left",
    [
        ("SELECT id FROM {t}", None, -1, True, 1),
        ("CREATE INDEX {t}_ix ON {t} (id)", None, -1, True, 1),
        # the driver answers "no data" for a searched change that touched nothing
        ("UPDATE {t} SET name = 'q' WHERE id > 100", None, 0, False, 1),
        # the statement ran: a count the driver fails to give is unknown, not a failure
        ("DELETE FROM {t}", "fail on=SQLRowCount state=08S01", -1, True, 0),
        ("DELETE FROM {t}", "nodiag on=SQLRowCount", -1, True, 0),
    ],
)
async def test_execute_passes_the_drivers_count_on(standin, sql, fault, count, asked, rows_left):
    table = table_name("nocount")
    async with open_engine(standin) as engine:
        await engine.execute(f"CREATE TABLE {table} (id INTEGER, name VARCHAR(10))")
        await engine.execute(f"INSERT INTO {table} (id) VALUES (1)")
        standin.drv.clear_log()
        if fault:
            standin.drv.script(fault)
        assert await engine.execute(sql.format(t=table)) == count
        assert bool(standin.drv.calls("SQLRowCount")) == asked
        assert await engine.fetch_value(f"SELECT COUNT(*) FROM {table}") == rows_left


# lengths around the 8192-byte read piece: 4095 UTF-16 units fill a piece exactly (its
# last two bytes hold the terminator), 4096 need a second; a surrogate pair split across
# the end of the first piece; and a long mixed text
LONG_VALUES = [
    pytest.param("x" * 4095, id="text-one-full-piece"),
    pytest.param("x" * 4096, id="text-one-unit-more"),
    pytest.param("x" * 4094 + "😀" + "y" * 10, id="text-pair-across-pieces"),
    pytest.param("€😀a" * 5000, id="text-20000-units"),
    pytest.param(bytes(range(256)) * 32, id="bytes-one-full-piece"),
    pytest.param(bytes(range(256)) * 32 + b"!", id="bytes-one-more"),
    pytest.param(bytes(i * 7 % 256 for i in range(20000)), id="bytes-20000"),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("value", LONG_VALUES)
async def test_values_longer_than_one_piece_arrive_whole(backend, value):
    if backend.name == "postgres":
        sql = "SELECT CAST(? AS bytea)" if isinstance(value, bytes) else "SELECT CAST(? AS text)"
    else:
        sql = "SELECT ?"
    async with open_engine(backend) as engine:
        assert await engine.fetch_value(sql, [value]) == value


@pytest.mark.asyncio
@pytest.mark.parametrize("value", ["ab€😀" * 3000, bytes(range(256)) * 40], ids=["text", "bytes"])
async def test_values_read_without_a_total_length(standin, value):
    # a driver that does not know the remaining length: the reader keeps asking
    standin.drv.script("nototal on=SQLGetData times=always")
    async with open_engine(standin) as engine:
        assert await engine.fetch_value("SELECT ?", [value]) == value


def _gen():
    yield 1
    yield "x"


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "sql, params, expected",
    [
        ("SELECT ? AS a, ? AS b", [1, "x"], {"A": 1, "B": "x"}),
        ("SELECT ? AS a, ? AS b", (1, "x"), {"A": 1, "B": "x"}),
        ("SELECT ? AS a, ? AS b", _gen, {"A": 1, "B": "x"}),
        ("SELECT ? AS a, ? AS b", "ab", {"A": "a", "B": "b"}),
        ("SELECT ? AS a, ? AS b", range(5, 7), {"A": 5, "B": 6}),
        ("SELECT ? AS a, ? AS b", b"\x01\x02", {"A": 1, "B": 2}),
        ("SELECT 1 AS a", [], {"A": 1}),
        ("SELECT 1 AS a", (), {"A": 1}),
        ("SELECT 1 AS a", None, {"A": 1}),
        ("SELECT 1 AS a", "", {"A": 1}),
    ],
    ids=["list", "tuple", "generator", "str", "range", "bytes", "empty-list", "empty-tuple", "none", "empty-str"],
)
async def test_params_accepts_any_iterable_but_a_dict(standin, sql, params, expected):
    async with open_engine(standin) as engine:
        assert await engine.fetch_one(sql, params() if callable(params) else params) == expected
        if params is None:
            assert await engine.fetch_one(sql) == expected


class BadIndex:
    def __index__(self):
        raise ValueError("no index")


def _failing_gen():
    yield 1
    raise ZeroDivisionError("from the generator")


DICT_TEXT = ("error de parametro: parametros con nombre (dict) no soportados en execute/fetch* -- solo secuencias "
             "posicionales (list/tuple) para los marcadores '?'. call_proc admite dict.")
NOT_ITERABLE_TEXT = "error de parametro: params debe ser una secuencia (list/tuple) o None"


@pytest.mark.asyncio
@pytest.mark.parametrize("method", ["execute", "fetch_all", "fetch_one", "fetch_value", "fetch_column"])
@pytest.mark.parametrize(
    "params, error, text",
    [
        ({"a": 1}, k.ParameterError, DICT_TEXT),
        (collections.OrderedDict(a=1), k.ParameterError, DICT_TEXT),
        ({}, k.ParameterError, DICT_TEXT),
        (5, k.ParameterError, NOT_ITERABLE_TEXT),
        (3.5, k.ParameterError, NOT_ITERABLE_TEXT),
        ([object()], TypeError, "tipo de parametro no soportado: object"),
        ([1, bytearray(b"x")], TypeError, "tipo de parametro no soportado: bytearray"),
        ([memoryview(b"x")], TypeError, "tipo de parametro no soportado: memoryview"),
        ([[1]], TypeError, "tipo de parametro no soportado: list"),
        ([1 + 2j], TypeError, "tipo de parametro no soportado: complex"),
        (["\ud800"], TypeError, "tipo de parametro no soportado: str"),
        ([BadIndex()], TypeError, "tipo de parametro no soportado: BadIndex"),
        (_failing_gen, ZeroDivisionError, "from the generator"),
        # Markers are numbered with 16 bits: one more than 65535 is refused by the call.
        ([0] * 65536, k.ParameterError, "error de parametro: demasiados parametros para una sentencia: 65536"),
        (lambda: iter([None] * 70000), k.ParameterError,
         "error de parametro: demasiados parametros para una sentencia: 70000"),
    ],
    ids=["dict", "dict-subclass", "empty-dict", "int", "float", "object", "bytearray", "memoryview", "list",
         "complex", "lone-surrogate", "failing-index", "failing-iteration", "too-many", "too-many-iterated"],
)
async def test_refused_params_raise_from_the_call(standin, method, params, error, text):
    async with open_engine(standin) as engine:
        standin.drv.clear_log()
        with pytest.raises(error) as info:
            getattr(engine, method)("SELECT ?", params() if callable(params) else params)
        assert type(info.value) is error and str(info.value) == text
        assert not standin.drv.calls("SQLExecDirectW")  # nothing reached the database


FAULT = 'state=57033 native=-913 message="Row or object in use."'


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "method, directive, sql, error, text",
    [
        ("execute", None, "SELEC 1", k.SqlSyntaxError, "error de consulta [42601]: "),
        ("execute", f"fail on=SQLBindParameter {FAULT}", "SELECT ?", k.QueryError,
         "error de consulta [57033]: Row or object in use."),
        ("fetch_all", f"fail on=SQLNumResultCols {FAULT}", "SELECT ?", k.QueryError,
         "error de consulta [57033]: Row or object in use."),
        ("fetch_all", f"fail on=SQLDescribeColW {FAULT}", "SELECT ?", k.QueryError,
         "error de consulta [57033]: Row or object in use."),
        ("fetch_all", f"fail on=SQLFetch skip=1 {FAULT}", "SELECT id FROM {t}", k.QueryError,
         "error de consulta [57033]: Row or object in use."),
        ("fetch_one", f"fail on=SQLGetData {FAULT}", "SELECT ?", k.QueryError,
         "error de consulta [57033]: Row or object in use."),
        ("fetch_value", "nodiag on=SQLFetch", "SELECT ?", k.QueryError,
         "error de consulta [HY000]: el driver ODBC no dejo diagnostico para este error"),
        ("fetch_column", "fail on=SQLGetData state=22018 native=-420", "SELECT ?", k.DataError,
         "error de consulta [22018]: "),
    ],
    ids=["execution", "bind", "column-count", "describe", "second-fetch", "read", "no-diagnostic",
         "read-data-error"],
)
async def test_failing_statement_frees_its_handle(standin, method, directive, sql, error, text):
    drv = standin.drv
    table = table_name("fails")
    async with open_engine(standin, pool_size=1) as engine:
        await engine.execute(f"CREATE TABLE {table} (id INTEGER)")
        await engine.execute(f"INSERT INTO {table} (id) VALUES (1), (2)")
        conn = await standin.hold(engine, "fails_az")
        statements = standin.open_statements()
        if directive:
            rule = drv.script(directive)
        sql = sql.format(t=table)
        with pytest.raises(k.KestruneError) as info:
            await getattr(engine, method)(sql, [1] if "?" in sql else None)
        assert type(info.value) is error and str(info.value).startswith(text)
        if directive:
            assert drv.rule_fired(rule) == 1
        assert standin.open_statements() == statements
        # the connection went back and still works
        assert await standin.hold(engine, "fails_bz") == conn


# The stand-in driver puts the real driver's prefix before every message.
DRIVER_PREFIX = "[IBM][System i Access ODBC Driver][DB2 for i5/OS]"


@pytest.mark.asyncio
@pytest.mark.parametrize("message_units", [1023, 1024, 1500], ids=["fits", "one-over", "far-over"])
async def test_a_long_diagnostic_message_leaves_the_drivers_terminator_out(standin, message_units):
    own_text = "m" * (message_units - len(DRIVER_PREFIX))
    async with open_engine(standin) as engine:
        with pytest.raises(k.QueryError) as info:
            await engine.execute("SELECT KDRV_RAISE('HY000', -1, ?)", [own_text])
    assert str(info.value) == "error de consulta [HY000]: " + (DRIVER_PREFIX + own_text)[:1023]


@pytest.mark.asyncio
@pytest.mark.parametrize("name_units, kept", [(255, 255), (256, 255), (300, 255)], ids=["fits", "one-over", "far-over"])
async def test_a_long_column_name_leaves_the_drivers_terminator_out(standin, name_units, kept):
    async with open_engine(standin) as engine:
        row = await engine.fetch_one(f'SELECT 1 AS "{"N" * name_units}"')
    assert row == {"N" * kept: 1}
