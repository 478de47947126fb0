"""Result values as Python sees them: each column type's conversion with the decimal modes
and the padding option, driven through the stand-in driver (which hands any stored text
over under any SQL type code) and checked against PostgreSQL's real types."""
from __future__ import annotations

import asyncio
import datetime as dt
import decimal
import math
import re

import pytest

import _kestrune as k
from engine_support import assert_same, open_engine, table_name
from rig.odbc_client import Connection
from rig.testdrv import connection_string

pytestmark = pytest.mark.usefixtures("standin_handles_after_module")


class Raises:
    """An expected failure: its exact class and, for the system's own refusals, its text."""

    def __init__(self, cls, text=None):
        self.cls, self.text = cls, text

    def __repr__(self):
        return f"Raises({self.cls.__name__})"


async def check(outcome, expected) -> None:
    """Awaits `outcome` and compares it with `expected`, a value or a `Raises`."""
    if isinstance(expected, Raises):
        with pytest.raises(Exception) as info:
            await outcome
        assert type(info.value) is expected.cls
        if expected.text is not None:
            assert str(info.value) == expected.text
    else:
        assert_same(await outcome, expected)


def sqltype(code: int) -> str:
    """A stand-in column that reports `code` and gives back the stored text unchanged."""
    return f"SQLTYPE TEXT({code}, 40)"


D = decimal.Decimal
DECIMAL, NUMERIC = sqltype(3), sqltype(2)
FLOAT_MODE, STR_MODE = {"decimal_mode": "float"}, {"decimal_mode": "str"}
NO_STRIP = {"strip_char_padding": False}


def bad(kind: str, shown: str) -> Raises:
    return Raises(k.DataError, f"error de datos: {kind} invalida del driver: {shown}")


BAD_TIMESTAMP = "error de datos: timestamp invalido del driver: {}"

# column declaration, stored value, engine options, expected Python value
CONVERSIONS = [
    # DECIMAL and NUMERIC in the three modes; any other mode spelling means "decimal"
    pytest.param(DECIMAL, " 12.50 ", {}, D("12.50"), id="decimal-default"),
    pytest.param(NUMERIC, " 12.50 ", STR_MODE, "12.50", id="decimal-str"),
    pytest.param(DECIMAL, " 12.50 ", FLOAT_MODE, 12.5, id="decimal-float"),
    pytest.param(DECIMAL, "12.50", {"decimal_mode": "Float"}, D("12.50"), id="mode-capital"),
    pytest.param(DECIMAL, "12.50", {"decimal_mode": ""}, D("12.50"), id="mode-empty"),
    pytest.param(DECIMAL, "12.50", {"decimal_mode": "STR"}, D("12.50"), id="mode-STR"),
    pytest.param(DECIMAL, "-12345678901234567890.123456789", {}, D("-12345678901234567890.123456789"),
                 id="decimal-long"),
    pytest.param("DECIMAL(6, 2)", 12.5, {}, D("12.50"), id="decimal-column-scale"),
    pytest.param(DECIMAL, "-1.5E+3", FLOAT_MODE, -1500.0, id="float-exponent"),
    pytest.param(DECIMAL, "-INF", FLOAT_MODE, -math.inf, id="float-inf"),
    pytest.param(DECIMAL, " abc ", FLOAT_MODE, Raises(k.DataError, 'error de datos: no se pudo convertir " abc " a float'),
                 id="float-refused-untrimmed"),
    pytest.param(DECIMAL, "1,5", FLOAT_MODE, Raises(k.DataError, 'error de datos: no se pudo convertir "1,5" a float'),
                 id="float-comma"),
    pytest.param(DECIMAL, "0x10", FLOAT_MODE, Raises(k.DataError), id="float-hex"),
    pytest.param(DECIMAL, "1_000", FLOAT_MODE, Raises(k.DataError), id="float-grouping"),
    pytest.param(DECIMAL, "abc", {}, Raises(decimal.InvalidOperation), id="decimal-refuses"),
    pytest.param(DECIMAL, "abc", STR_MODE, "abc", id="str-keeps-anything"),
    # integers; text that is not one comes back as text
    pytest.param(sqltype(4), "42", {}, 42, id="int"),
    pytest.param(sqltype(-5), " +7 ", {}, 7, id="int-plus"),
    pytest.param(sqltype(-5), "9223372036854775807", {}, 2**63 - 1, id="int-max"),
    pytest.param(sqltype(-5), "-9223372036854775808", {}, -(2**63), id="int-min"),
    pytest.param(sqltype(-5), "9223372036854775808", {}, "9223372036854775808", id="int-overflow"),
    pytest.param(sqltype(5), " 0 ", {}, 0, id="smallint"),
    pytest.param(sqltype(-6), "-", {}, "-", id="lone-sign"),
    pytest.param(sqltype(4), " 12x ", {}, "12x", id="int-junk-trimmed"),
    pytest.param(sqltype(4), "1.5", {}, "1.5", id="int-point"),
    pytest.param(sqltype(4), "1 2", {}, "1 2", id="int-blank-inside"),
    pytest.param(sqltype(4), "", {}, "", id="int-empty"),
    pytest.param(sqltype(4), "+-1", {}, "+-1", id="int-two-signs"),
    # floating point; text that is not one comes back as text
    pytest.param(sqltype(8), "2.5", {}, 2.5, id="double"),
    pytest.param(sqltype(7), " 1e-3 ", {}, 0.001, id="real-exponent"),
    pytest.param(sqltype(6), "nan", {}, math.nan, id="float-nan"),
    pytest.param(sqltype(8), "-Infinity", {}, -math.inf, id="double-infinity"),
    pytest.param(sqltype(8), ".5", {}, 0.5, id="double-leading-point"),
    pytest.param(sqltype(8), "5.", {}, 5.0, id="double-trailing-point"),
    pytest.param(sqltype(8), ".", {}, ".", id="double-point-only"),
    pytest.param(sqltype(8), "1e", {}, "1e", id="double-bare-exponent"),
    pytest.param(sqltype(8), "1_000", {}, "1_000", id="double-grouping"),
    pytest.param(sqltype(8), "0x1p3", {}, "0x1p3", id="double-hex"),
    pytest.param(sqltype(8), "abc", {}, "abc", id="double-junk"),
    # BIT: only "1" is true
    pytest.param(sqltype(-7), "1", {}, True, id="bit-1"),
    pytest.param(sqltype(-7), " 1 ", {}, True, id="bit-1-blanks"),
    pytest.param(sqltype(-7), "0", {}, False, id="bit-0"),
    pytest.param(sqltype(-7), "true", {}, False, id="bit-word"),
    pytest.param(sqltype(-7), "", {}, False, id="bit-empty"),
    pytest.param(sqltype(-7), "01", {}, False, id="bit-01"),
    pytest.param("BOOLEAN", True, {}, True, id="boolean-column"),
    # dates
    pytest.param(sqltype(91), " 2024-03-07 ", {}, dt.date(2024, 3, 7), id="date"),
    pytest.param(sqltype(91), "0999-01-02", {}, dt.date(999, 1, 2), id="date-short-year"),
    pytest.param(sqltype(91), "+2024-3-+7", {}, dt.date(2024, 3, 7), id="date-signs-short-fields"),
    pytest.param(sqltype(91), "07/03/2024", {}, bad("fecha", '"07/03/2024"'), id="date-foreign-form"),
    pytest.param(sqltype(91), "2024-03", {}, bad("fecha", '"2024-03"'), id="date-two-parts"),
    pytest.param(sqltype(91), "2024-03-07 10:00", {}, bad("fecha", '"2024-03-07 10:00"'), id="date-with-time"),
    pytest.param(sqltype(91), 'x"y\\z\tw', {}, bad("fecha", '"x\\"y\\\\z\\tw"'), id="date-quoting"),
    # the right shape but no real date: the driver's value, refused as a malformed one is
    pytest.param(sqltype(91), "2024-13-45", {}, bad("fecha", '"2024-13-45"'), id="date-month-13"),
    pytest.param(sqltype(91), "2024-02-30", {}, bad("fecha", '"2024-02-30"'), id="date-feb-30"),
    pytest.param(sqltype(91), "2023-02-29", {}, bad("fecha", '"2023-02-29"'), id="date-feb-29-common-year"),
    pytest.param(sqltype(91), "2024-02-29", {}, dt.date(2024, 2, 29), id="date-feb-29-leap-year"),
    pytest.param(sqltype(91), "1900-02-29", {}, bad("fecha", '"1900-02-29"'), id="date-feb-29-century"),
    pytest.param(sqltype(91), "0000-01-01", {}, bad("fecha", '"0000-01-01"'), id="date-year-0"),
    pytest.param(sqltype(91), "10000-01-01", {}, bad("fecha", '"10000-01-01"'), id="date-year-10000"),
    pytest.param(sqltype(91), "2024-04-31", {}, bad("fecha", '"2024-04-31"'), id="date-april-31"),
    # times
    pytest.param(sqltype(92), " 09:05:00 ", {}, dt.time(9, 5), id="time"),
    pytest.param(sqltype(92), "9:5:0", {}, dt.time(9, 5), id="time-short-fields"),
    pytest.param(sqltype(92), "09:05:00.5", {}, dt.time(9, 5, 0, 500000), id="time-fraction-padded"),
    pytest.param(sqltype(92), "09:05:00.123456789", {}, dt.time(9, 5, 0, 123456), id="time-fraction-cut"),
    pytest.param(sqltype(92), "09:05:00.", {}, dt.time(9, 5), id="time-empty-fraction"),
    pytest.param(sqltype(92), "09.05.00", {}, bad("hora", '"09.05.00"'), id="time-dots"),
    pytest.param(sqltype(92), "09:05", {}, bad("hora", '"09:05"'), id="time-two-parts"),
    pytest.param(sqltype(92), "09:05:00.12a", {}, bad("hora", '"09:05:00.12a"'), id="time-bad-fraction"),
    pytest.param(sqltype(92), "25:00:00", {}, bad("hora", '"25:00:00"'), id="time-hour-25"),
    pytest.param(sqltype(92), "23:60:00", {}, bad("hora", '"23:60:00"'), id="time-minute-60"),
    pytest.param(sqltype(92), "23:59:60", {}, bad("hora", '"23:59:60"'), id="time-second-60"),
    pytest.param(sqltype(92), "24:00:00", {}, bad("hora", '"24:00:00"'), id="time-end-of-day"),  # Db2's, not Python's
    # timestamps: blank-separated, Db2's form, date only, junk after the date
    pytest.param(sqltype(93), "2024-03-07 09:05:00.001500", {}, dt.datetime(2024, 3, 7, 9, 5, 0, 1500), id="ts-odbc"),
    pytest.param(sqltype(93), "2024-03-07-09.05.00.001500", {}, dt.datetime(2024, 3, 7, 9, 5, 0, 1500), id="ts-db2"),
    pytest.param(sqltype(93), " 2024-03-07 09:05:00 ", {}, dt.datetime(2024, 3, 7, 9, 5), id="ts-no-fraction"),
    pytest.param(sqltype(93), "2024-03-07 09.05.00.5", {}, dt.datetime(2024, 3, 7, 9, 5, 0, 500000), id="ts-dotted-time"),
    pytest.param(sqltype(93), "2024-03-07T09:05:00", {}, dt.datetime(2024, 3, 7, 9, 5), id="ts-t-separator"),
    pytest.param(sqltype(93), "2024-03-07", {}, dt.datetime(2024, 3, 7), id="ts-date-only"),
    pytest.param(sqltype(93), "2024-03-07 junk", {}, dt.datetime(2024, 3, 7), id="ts-junk-time"),
    pytest.param(sqltype(93), "2024-03-07-09.05", {}, dt.datetime(2024, 3, 7), id="ts-short-time"),
    pytest.param(sqltype(93), "07/03/2024", {}, Raises(k.DataError, BAD_TIMESTAMP.format('"07/03/2024"')),
                 id="ts-foreign-form"),
    pytest.param(sqltype(93), "2024-02-30 00:00:00", {}, Raises(k.DataError, BAD_TIMESTAMP.format('"2024-02-30 00:00:00"')),
                 id="ts-feb-30"),
    pytest.param(sqltype(93), "2024-03-07 25:00:00", {}, Raises(k.DataError, BAD_TIMESTAMP.format('"2024-03-07 25:00:00"')),
                 id="ts-hour-25"),
    pytest.param(sqltype(93), "2024-03-07-09.61.00", {}, Raises(k.DataError, BAD_TIMESTAMP.format('"2024-03-07-09.61.00"')),
                 id="ts-db2-minute-61"),
    # character values: trailing white space goes with the strip option, leading stays
    pytest.param("CHAR(10)", "abc", {}, "abc", id="char-stripped"),
    pytest.param("CHAR(10)", "abc", NO_STRIP, "abc       ", id="char-padded"),
    pytest.param("GRAPHIC(5)", "ab", {}, "ab", id="graphic-stripped"),
    pytest.param("GRAPHIC(5)", "ab", NO_STRIP, "ab   ", id="graphic-padded"),
    pytest.param("VARCHAR(20)", "  ab\t\n", {}, "  ab", id="varchar-control-space"),
    pytest.param("VARCHAR(20)", "  ab\t\n", NO_STRIP, "  ab\t\n", id="varchar-kept"),
    pytest.param("NVARCHAR(20)", "ab\u3000\u00a0\u0085\u2029", {}, "ab", id="unicode-white-space"),
    pytest.param("VARCHAR(20)", "ab\u200b", {}, "ab\u200b", id="zero-width-space-kept"),
    pytest.param("VARCHAR(20)", "ab\x1f\x1c", {}, "ab\x1f\x1c", id="separator-controls-kept"),
    pytest.param("LONG VARCHAR", "ab  ", {}, "ab", id="long-varchar"),
    pytest.param("CLOB(1M)", "é😀 " * 7000, {}, "é😀 " * 6999 + "é😀", id="clob-stripped"),
    pytest.param("CLOB(1M)", "é😀 " * 7000, NO_STRIP, "é😀 " * 7000, id="clob-padded"),
    pytest.param("DBCLOB(1M)", "€" * 9000, {}, "€" * 9000, id="dbclob"),
    # binary values are bytes, padding included
    pytest.param("BLOB(1M)", bytes(i % 251 for i in range(20000)), {}, bytes(i % 251 for i in range(20000)), id="blob"),
    pytest.param("BINARY(4)", b"ab", {}, b"ab\x00\x00", id="binary-padded"),
    pytest.param("VARBINARY(10)", b"", {}, b"", id="varbinary-empty"),
]


async def stored(engine, decl: str, *values) -> str:
    """A new table with a column `v` of `decl` holding `values`, in order of `id`."""
    table = table_name("val")
    await engine.execute(f"CREATE TABLE {table} (id INTEGER, v {decl})")
    for i, value in enumerate(values):
        await engine.execute(f"INSERT INTO {table} (id, v) VALUES (?, ?)", [i, value])
    return table


@pytest.mark.asyncio
@pytest.mark.parametrize("decl, value, options, expected", CONVERSIONS)
async def test_value_conversion(standin, decl, value, options, expected):
    async with open_engine(standin, **options) as engine:
        table = await stored(engine, decl, value)
        await check(engine.fetch_value(f"SELECT v FROM {table}"), expected)


@pytest.mark.asyncio
@pytest.mark.parametrize("decl", sorted({p.values[0] for p in CONVERSIONS}))
async def test_null_is_none_whatever_the_type(standin, decl):
    async with open_engine(standin) as engine:
        table = await stored(engine, decl, None)
        assert await engine.fetch_all(f"SELECT v FROM {table}") == [{"V": None}]


@pytest.mark.asyncio
async def test_character_lob_read_again_as_8_bit_text(standin):
    # a driver that yields nothing for a character LOB in wide form: the value is read
    # again as 8-bit data, in pieces that must be joined without their terminators
    value = "é" * 10000 + "ok"  # 20002 bytes of UTF-8
    async with open_engine(standin) as engine:
        table = await stored(engine, "CLOB(1M)", value)
        rule = standin.drv.script("fail on=SQLGetData ctype=-8 rc=100")
        assert await engine.fetch_value(f"SELECT v FROM {table}") == value
        assert standin.drv.rule_fired(rule) == 1


IMPOSSIBLE_DATE = 'error de datos: fecha invalida del driver: "2024-02-30"'


async def impossible_date_through(engine, path: str, table: str):
    """Reads the impossible date of `table` the way `path` names, with a Db2iEngine."""
    if path == "stream":
        async with await engine.stream(f"SELECT v FROM {table}") as rows:
            return [batch async for batch in rows]
    if path.startswith("proc"):
        body = f"SELECT v FROM {table}" if path == "proc-result-set" else "SET D = '2024-02-30'"
        proc = table_name("PROC").upper()
        await engine.execute(f"CREATE PROCEDURE PLIB.{proc} (OUT D DATE) BEGIN {body} END")
        if path == "proc-stream":
            async with await engine.call_proc_stream("PLIB", proc, {}) as call:
                return [pair async for pair in call], call.out_params
        return await engine.call_proc("PLIB", proc, {})
    return await engine.fetch_all(f"SELECT v FROM {table}")


@pytest.mark.parametrize("path", ["fetch_all", "stream", "proc-result-set", "proc-out", "proc-stream"])
def test_an_impossible_date_is_a_data_error_on_every_path(standin, path):
    async def through_async():
        async with open_engine(standin) as engine:
            table = await stored(engine, sqltype(91), "2024-02-30")
            await impossible_date_through(engine, path, table)

    with pytest.raises(k.DataError, match="^" + re.escape(IMPOSSIBLE_DATE) + "$"):
        asyncio.run(through_async())

    blocking = k.BlockingEngine.connect(standin.credentials())
    try:
        table = table_name("val")
        blocking.execute(f"CREATE TABLE {table} (id INTEGER, v {sqltype(91)})")
        blocking.execute(f"INSERT INTO {table} VALUES (1, '2024-02-30')")
        with pytest.raises(k.DataError, match="^" + re.escape(IMPOSSIBLE_DATE) + "$"):
            if path == "fetch_all":
                blocking.fetch_all(f"SELECT v FROM {table}")
            elif path == "stream":
                list(blocking.stream(f"SELECT v FROM {table}"))
            else:
                body = f"SELECT v FROM {table}" if path == "proc-result-set" else "SET D = '2024-02-30'"
                proc = table_name("PROC").upper()
                blocking.execute(f"CREATE PROCEDURE PLIB.{proc} (OUT D DATE) BEGIN {body} END")
                if path == "proc-stream":
                    stream = blocking.call_proc_stream("PLIB", proc, {})
                    list(stream)
                    stream.out_params
                else:
                    blocking.call_proc("PLIB", proc, {})
    finally:
        blocking.close()


@pytest.mark.asyncio
@pytest.mark.parametrize("form, raw", [("odbc", "2024-03-07 09:05:00.001500"), ("db2", "2024-03-07-09.05.00.001500")])
async def test_timestamp_column_in_both_driver_forms(standin, form, raw):
    standin.drv.configure("timestamp_form", form)
    async with open_engine(standin) as engine:
        table = await stored(engine, "TIMESTAMP", "2024-03-07 09:05:00.0015")
        with Connection(connection_string()) as direct:  # the driver really sends this form
            assert direct.execute(f"SELECT v FROM {table}")[0].rows == [(raw,)]
        assert await engine.fetch_value(f"SELECT v FROM {table}") == dt.datetime(2024, 3, 7, 9, 5, 0, 1500)


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "sql, expected",
    [
        ("SELECT 1 AS b, 2 AS a, 3 AS b", {"B": 3, "A": 2}),
        ("SELECT 1 AS b, 2 AS a, NULL AS b", {"B": None, "A": 2}),  # a last NULL wins too
        ("SELECT NULL AS b, NULL AS a, 3 AS b", {"B": 3, "A": None}),
    ],
)
async def test_columns_sharing_a_name_keep_the_first_position_and_the_last_value(standin, sql, expected):
    async with open_engine(standin) as engine:
        rows = await engine.fetch_all(sql)
        assert rows == [expected] and list(rows[0]) == ["B", "A"]


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "method, columns, expected",
    [
        ("fetch_all", "d, id", Raises(k.DataError)),
        ("fetch_column", "d, id", Raises(k.DataError)),
        ("fetch_one", "d, id", {"D": dt.date(2024, 3, 7), "ID": 0}),
        ("fetch_value", "d, id", dt.date(2024, 3, 7)),
        ("fetch_column", "id, d", [0, 1]),  # only the first column is converted
    ],
)
async def test_only_the_values_returned_are_converted(standin, method, columns, expected):
    table = table_name("later")
    async with open_engine(standin) as engine:
        await engine.execute(f"CREATE TABLE {table} (id INTEGER, d {sqltype(91)})")
        await engine.execute(f"INSERT INTO {table} (id, d) VALUES (0, '2024-03-07'), (1, 'not a date')")
        await check(getattr(engine, method)(f"SELECT {columns} FROM {table} ORDER BY id"), expected)


# what PostgreSQL's own types become, through psqlODBC's type codes
PG_CONVERSIONS = [
    pytest.param("CAST(12.5 AS numeric(6,2))", {}, D("12.50"), id="numeric"),
    pytest.param("CAST(12.5 AS numeric(6,2))", STR_MODE, "12.50", id="numeric-str"),
    pytest.param("CAST(12.5 AS numeric(6,2))", FLOAT_MODE, 12.5, id="numeric-float"),
    pytest.param("CAST('123456789012345678901234567890.5' AS numeric)", {}, D("123456789012345678901234567890.5"),
                 id="numeric-long"),
    pytest.param("CAST(-7 AS int2)", {}, -7, id="int2"),
    pytest.param("CAST(2147483647 AS int4)", {}, 2147483647, id="int4"),
    pytest.param("CAST(-9223372036854775808 AS int8)", {}, -(2**63), id="int8"),
    pytest.param("CAST(2.5 AS float8)", {}, 2.5, id="float8"),
    pytest.param("CAST(1.5 AS float4)", {}, 1.5, id="float4"),
    pytest.param("CAST('NaN' AS float8)", {}, math.nan, id="float8-nan"),
    pytest.param("CAST('-Infinity' AS float8)", {}, -math.inf, id="float8-inf"),
    pytest.param("CAST('0999-01-02' AS date)", {}, dt.date(999, 1, 2), id="date"),
    pytest.param("CAST('09:05:00.0015' AS time)", {}, dt.time(9, 5, 0, 1500), id="time"),
    pytest.param("CAST('2024-03-07 09:05:00.0015' AS timestamp)", {}, dt.datetime(2024, 3, 7, 9, 5, 0, 1500),
                 id="timestamp"),
    pytest.param("CAST('2024-03-07 09:05:00' AS timestamp)", {}, dt.datetime(2024, 3, 7, 9, 5), id="timestamp-whole"),
    pytest.param("CAST('abc' AS char(6))", {}, "abc", id="char-stripped"),
    pytest.param("CAST('abc' AS char(6))", NO_STRIP, "abc   ", id="char-padded"),
    pytest.param("CAST(' ab  ' AS varchar(8))", {}, " ab", id="varchar-stripped"),
    pytest.param("CAST(' ab  ' AS text)", NO_STRIP, " ab  ", id="text-kept"),
    pytest.param("CAST('\\x00ff41' AS bytea)", {}, b"\x00\xffA", id="bytea"),
    pytest.param("CAST(NULL AS numeric)", {}, None, id="null-numeric"),
    pytest.param("CAST(NULL AS timestamp)", {}, None, id="null-timestamp"),
    pytest.param("CAST(NULL AS bytea)", {}, None, id="null-bytea"),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("expr, options, expected", PG_CONVERSIONS)
async def test_postgres_value_conversion(postgres, expr, options, expected):
    async with open_engine(postgres, **options) as engine:
        assert_same(await engine.fetch_value(f"SELECT {expr}"), expected)


@pytest.mark.asyncio
async def test_postgres_booleans_as_bits(postgres):
    # psqlODBC sends booleans as characters unless told otherwise; as SQL_BIT they are bools
    credentials = k.Credentials.from_connection_string(postgres.pg.connection_string() + "BoolsAsChar=0;")
    async with open_engine(postgres, credentials=credentials) as engine:
        assert await engine.fetch_all("SELECT true AS t, false AS f, CAST(NULL AS boolean) AS n") == [
            {"t": True, "f": False, "n": None}]
