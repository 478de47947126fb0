"""Results as Apache Arrow: fetch_arrow and stream_arrow on both engines, each column type
read back through pyarrow and compared value for value with what fetch_all returns, on the
stand-in driver and on PostgreSQL; batches, the end, errors, cancellation and timeouts."""
from __future__ import annotations

import asyncio
import contextlib
import datetime as dt
import decimal
import math

import pytest

import _kestrune as k
from engine_support import open_engine
from test_values import stored

pa = pytest.importorskip("pyarrow")

pytestmark = pytest.mark.usefixtures("standin_handles_after_module")

D = decimal.Decimal


def rows_of(table) -> list[dict]:
    """The Arrow result as fetch_all's rows: one dict per row, Python values."""
    return pa.table(table).to_pylist()


def same_rows(arrow_rows: list[dict], dict_rows: list[dict], float32: set[str] = frozenset()) -> None:
    assert len(arrow_rows) == len(dict_rows)
    for got, want in zip(arrow_rows, dict_rows):
        assert list(got) == list(want)
        for name, value in want.items():
            other = got[name]
            if name in float32 and value is not None:
                assert other == pytest.approx(value, rel=1e-6)
            elif isinstance(value, float) and math.isnan(value):
                assert math.isnan(other)
            elif isinstance(value, D):
                assert isinstance(other, D) and other == value, (name, other, value)
            else:
                assert type(other) is type(value) and other == value, (name, other, value)


# column declaration, values (one row each), expected Arrow type
STANDIN_TYPES = [
    pytest.param("SMALLINT", [-32768, 32767, None], pa.int16(), id="smallint"),
    pytest.param("INTEGER", [-(2**31), 2**31 - 1, None], pa.int32(), id="integer"),
    pytest.param("BIGINT", [-(2**63), 2**63 - 1, None], pa.int64(), id="bigint"),
    pytest.param("DOUBLE", [0.1, 1 / 3, 2.0**60 + 1, None], pa.float64(), id="double-64-bits"),
    pytest.param("REAL", [1.5, -0.25, None], pa.float32(), id="real"),
    pytest.param("DECIMAL(12, 2)", ["1234567890.12", "-0.01", "0.00", None], pa.decimal128(12, 2), id="decimal"),
    pytest.param("DECIMAL(38, 10)", ["-9999999999999999999999999999.9999999999", None], pa.decimal128(38, 10),
                 id="decimal-38"),
    pytest.param("DECIMAL(63, 5)", ["-" + "9" * 58 + ".12345", "1.5", None], pa.decimal256(63, 5), id="decimal-63"),
    pytest.param("DATE", ["0001-01-01", "9999-12-31", "1970-01-01", None], pa.date32(), id="date-ends"),
    pytest.param("TIME", ["00:00:00", "23:59:59.999999", None], pa.time64("us"), id="time"),
    pytest.param("TIMESTAMP", ["2024-03-07 09:05:00.123456789012", "0001-01-01 00:00:00", None],
                 pa.timestamp("us"), id="timestamp-12-digits"),
    pytest.param("CHAR(6)", ["ab", "", None], pa.string(), id="char-padded"),
    pytest.param("VARCHAR(20)", ["", "héllo", " lead", None], pa.string(), id="varchar-empty"),
    pytest.param("VARGRAPHIC(10)", ["日本語", "", None], pa.string(), id="vargraphic"),
    pytest.param("VARCHAR(32000)", ["short", "x" * 32000, None], pa.string(), id="varchar-32000"),
    pytest.param("CLOB(1M)", ["€" * 9000, "", None], pa.string(), id="clob-in-pieces"),
    pytest.param("DBCLOB(1M)", ["語" * 5000, None], pa.string(), id="dbclob"),
    pytest.param("BLOB(1M)", [bytes(i % 251 for i in range(20000)), b"", None], pa.binary(), id="blob"),
    pytest.param("BINARY(4)", [b"ab", None], pa.binary(), id="binary-padded"),
    pytest.param("VARBINARY(10)", [b"", b"\x00\xff", None], pa.binary(), id="varbinary"),
    pytest.param("BOOLEAN", [True, False, None], pa.bool_(), id="boolean"),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("decl, values, arrow_type", STANDIN_TYPES)
async def test_standin_types_match_fetch_all(standin, decl, values, arrow_type):
    async with open_engine(standin) as engine:
        table = await stored(engine, decl, *values)
        sql = f"SELECT id, v FROM {table} ORDER BY id"
        arrow = await engine.fetch_arrow(sql)
        assert pa.table(arrow).schema.field("V").type == arrow_type
        same_rows(rows_of(arrow), await engine.fetch_all(sql), {"V"} if arrow_type == pa.float32() else set())



# PostgreSQL's own types through psqlODBC: expression, expected Arrow type
PG_TYPES = [
    pytest.param("CAST(v AS int2)", "VALUES (-32768), (32767), (NULL)", pa.int16(), id="int2"),
    pytest.param("CAST(v AS int4)", "VALUES (-2147483648), (NULL)", pa.int32(), id="int4"),
    pytest.param("CAST(v AS int8)", "VALUES (-9223372036854775808), (NULL)", pa.int64(), id="int8"),
    # psqlODBC describes a double as FLOAT of size 17: still 64 bits
    pytest.param("CAST(v AS float8)", "VALUES (0.1), (1.0/3), (2.0^60 + 1), ('NaN'), (NULL)", pa.float64(),
                 id="float8-64-bits"),
    pytest.param("CAST(v AS float4)", "VALUES (1.5), (NULL)", pa.float32(), id="float4"),
    pytest.param("CAST(v AS numeric(12,2))", "VALUES (1234567890.12), (-0.01), (NULL)", pa.decimal128(12, 2),
                 id="numeric"),
    pytest.param("CAST(v AS numeric(27,10))", "VALUES ('-99999999999999999.9999999999'), (NULL)",
                 pa.decimal128(27, 10), id="numeric-27"),
    # from 28 digits on psqlODBC describes a declared numeric as it does one without precision
    # (from the rows it has seen): text, which holds every value such a column may bring
    pytest.param("CAST(v AS numeric(38,10))", "VALUES ('-9999999999999999999999999999.9999999999'), (NULL)",
                 pa.string(), id="numeric-38"),
    pytest.param("CAST(v AS numeric(60,4))", "VALUES ('" + "9" * 56 + ".1234'), (NULL)", pa.string(),
                 id="numeric-60"),
    pytest.param("CAST(v AS numeric)", "VALUES (1.5), (2.25), (NULL)", pa.string(), id="numeric-unbounded"),
    pytest.param("CAST(v AS date)", "VALUES ('0001-01-01'), ('9999-12-31'), (NULL)", pa.date32(), id="date-ends"),
    pytest.param("CAST(v AS time)", "VALUES ('23:59:59.999999'), (NULL)", pa.time64("us"), id="time"),
    pytest.param("CAST(v AS timestamp)", "VALUES ('2024-03-07 09:05:00.0015'), (NULL)", pa.timestamp("us"),
                 id="timestamp"),
    pytest.param("CAST(v AS char(6))", "VALUES ('ab'), (''), (NULL)", pa.string(), id="char-stripped"),
    pytest.param("CAST(v AS varchar(8))", "VALUES (''), (' ab  '), (NULL)", pa.string(), id="varchar-empty"),
    # longer than the declared size: psqlODBC describes text as 8190 and varchar as 255
    pytest.param("CAST(v AS text)", "VALUES (repeat('é', 9000)), (''), (NULL)", pa.string(), id="text-longer"),
    pytest.param("CAST(v AS varchar)", "VALUES (repeat('x', 300)), (NULL)", pa.string(), id="varchar-unbounded"),
    # three characters that need six UTF-16 units
    pytest.param("CAST(v AS varchar(3))", "VALUES ('😀😀😀'), ('a'), (NULL)", pa.string(), id="varchar-surrogates"),
    pytest.param("CAST(v AS bytea)", "VALUES ('\\x00ff41'::bytea), (''::bytea), (NULL)", pa.binary(), id="bytea"),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("expr, values, arrow_type", PG_TYPES)
async def test_postgres_types_match_fetch_all(postgres, expr, values, arrow_type):
    sql = f"SELECT n, {expr} AS v FROM (SELECT row_number() OVER () AS n, column1 AS v FROM ({values}) AS t) AS s ORDER BY n"
    async with open_engine(postgres) as engine:
        arrow = await engine.fetch_arrow(sql)
        assert pa.table(arrow).schema.field("v").type == arrow_type
        got = rows_of(arrow)
        if "numeric" in expr and arrow_type == pa.string():  # a decimal's text
            got = [{**row, "v": None if row["v"] is None else D(row["v"])} for row in got]
        same_rows(got, await engine.fetch_all(sql), {"v"} if arrow_type == pa.float32() else set())


# Dates and timestamps are bound as structures, in which psqlODBC fills the parts of a date it
# cannot read with today's, where its text (which the row path reads) shows zeros: such values,
# and every structure on today's date, are read again as text; a column with many of them is
# read as text from its next rowset on. Each case: the same values as fetch_all, or its error.
PG_DATES = [
    pytest.param("SELECT 1 AS n, DATE 'infinity' AS v", id="date-infinity"),
    pytest.param("SELECT 1 AS n, DATE '10000-01-01' AS v", id="date-year-10000"),
    pytest.param("SELECT 1 AS n, TIMESTAMP '10000-01-01 05:06:07' AS v", id="timestamp-year-10000"),
    pytest.param("SELECT 1 AS n, TIMESTAMP '-infinity' AS v", id="timestamp-minus-infinity"),
    pytest.param("SELECT 1 AS n, DATE '0044-03-15 BC' AS v", id="date-bc"),
    pytest.param("SELECT g AS n, CURRENT_DATE + g % 2 AS v, CURRENT_DATE + TIME '10:11:12.5' AS w FROM generate_series(1, 20) AS g",
                 id="today"),
    # whole rowsets of today's dates: read as text from the second rowset on
    pytest.param("SELECT g AS n, CURRENT_DATE + g % 3 AS v FROM generate_series(1, 9000) AS g ORDER BY g",
                 id="today-many"),
    pytest.param("SELECT g AS n, CASE WHEN g = 8000 THEN DATE 'infinity' ELSE CURRENT_DATE END AS v "
                 "FROM generate_series(1, 9000) AS g ORDER BY g", id="today-many-then-infinity"),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("sql", PG_DATES)
async def test_postgres_dates_the_driver_cannot_read(postgres, sql):
    async with open_engine(postgres) as engine:
        try:
            rows = await engine.fetch_all(sql)
        except k.DataError as row_error:
            with pytest.raises(k.DataError) as arrow_error:
                await engine.fetch_arrow(sql)
            assert str(arrow_error.value) == str(row_error)
        else:
            same_rows(rows_of(await engine.fetch_arrow(sql)), rows)


def numbers(backend, rows: int) -> str:
    if backend.name == "postgres":
        return f"SELECT g AS n, 'row ' || g AS t FROM generate_series(1, {rows}) AS g ORDER BY g"
    return (f"WITH RECURSIVE c(N) AS (SELECT 1 UNION ALL SELECT N + 1 FROM c WHERE N < {rows}) "
            f"SELECT N, 'row ' || N AS T FROM c WHERE N <= {rows}")


@pytest.mark.asyncio
@pytest.mark.parametrize("rows", [0, 1, 4097, 70_000], ids=["empty", "one", "two-fetches", "two-batches"])
async def test_fetch_arrow_whole_result(backend, rows):
    async with open_engine(backend) as engine:
        arrow = await engine.fetch_arrow(numbers(backend, rows))
        table = pa.table(arrow)
        assert arrow.num_rows == table.num_rows == rows
        assert table.column_names == arrow.columns == [backend.fold("n"), backend.fold("t")]
        assert table.column(0).to_pylist() == list(range(1, rows + 1))
        assert table.column(1).to_pylist()[-1:] == ([f"row {rows}"] if rows else [])
        # every export shares the same batches, as often as asked
        assert pa.table(arrow).equals(table)


@pytest.mark.asyncio
async def test_stream_arrow_batches_and_end(backend):
    async with open_engine(backend) as engine:
        stream = await engine.stream_arrow(numbers(backend, 50), batch_rows=7)
        assert stream.columns == [backend.fold("n"), backend.fold("t")]
        sizes, values = [], []
        async for batch in stream:
            record = pa.record_batch(batch)
            sizes.append(batch.num_rows)
            values += record.column(0).to_pylist()
        assert sizes == [7] * 7 + [1] and values == list(range(1, 51))
        with pytest.raises(StopAsyncIteration):
            await stream.__anext__()
        empty = await engine.stream_arrow(numbers(backend, 0))
        assert [batch async for batch in empty] == []


def test_blocking_engine_reads_arrow(backend):
    engine = k.BlockingEngine.connect(backend.credentials())
    try:
        assert pa.table(engine.fetch_arrow(numbers(backend, 30))).num_rows == 30
        stream = engine.stream_arrow(numbers(backend, 30), batch_rows=8)
        batches = [pa.record_batch(b) for b in stream]
        assert [b.num_rows for b in batches] == [8, 8, 8, 6]
        assert pa.Table.from_batches(batches).column(0).to_pylist() == list(range(1, 31))
        assert list(stream) == []
    finally:
        engine.close()


@pytest.mark.asyncio
async def test_dataframes_take_the_result(postgres):
    pl = pytest.importorskip("polars")
    pd = pytest.importorskip("pandas")
    sql = "SELECT g AS n, CAST(g / 4.0 AS numeric(12, 2)) AS amount, DATE '2024-01-01' + g AS day FROM generate_series(1, 10) AS g"
    async with open_engine(postgres) as engine:
        arrow = await engine.fetch_arrow(sql)
        frame = pl.DataFrame(arrow)  # from_arrow gives the same columns as one Series of structs
        assert frame.shape == (10, 3) and frame["amount"].dtype == pl.Decimal(12, 2)
        assert pl.from_arrow(arrow).struct.unnest().equals(frame)
        assert frame["day"][0] == dt.date(2024, 1, 2)
        pandas_frame = pa.table(arrow).to_pandas()
        assert isinstance(pandas_frame, pd.DataFrame) and pandas_frame["amount"][3] == D("1.00")


# ---- Errors: the row path's -----------------------------------------------------------------


@pytest.mark.asyncio
@pytest.mark.parametrize("decl, value", [
    (f"SQLTYPE TEXT(91, 10)", "not a date"),
    (f"SQLTYPE TEXT(91, 10)", "2024-02-30"),
    (f"SQLTYPE TEXT(92, 10)", "25:00:00"),
    (f"SQLTYPE TEXT(93, 30)", "2024-13-01 00:00:00"),
], ids=["date-text", "date-calendar", "time", "timestamp"])
async def test_bad_driver_values_fail_as_on_the_row_path(standin, decl, value):
    async with open_engine(standin) as engine:
        table = await stored(engine, decl, value)
        sql = f"SELECT v FROM {table}"
        with pytest.raises(k.DataError) as arrow_error:
            await engine.fetch_arrow(sql)
        with pytest.raises(Exception) as row_error:
            await engine.fetch_all(sql)
        if type(row_error.value) is k.DataError:
            assert str(arrow_error.value) == str(row_error.value)


@pytest.mark.asyncio
async def test_decimal_beyond_the_column_is_refused_not_rounded(standin):
    async with open_engine(standin) as engine:
        table = await stored(engine, "SQLTYPE TEXT(3, 5)", "123456.7")  # DECIMAL(5, 0)
        with pytest.raises(k.DataError, match=r"decimal fuera de DECIMAL\(5, 0\)"):
            await engine.fetch_arrow(f"SELECT v FROM {table}")


@pytest.mark.asyncio
@pytest.mark.parametrize("method", ["fetch_arrow", "stream_arrow", "fetch_all"])
async def test_a_driver_error_keeps_its_sqlstate_and_message(standin, method):
    async with open_engine(standin) as engine:
        table = await stored(engine, "VARCHAR(10)", "a", "b")
        standin.drv.script("fail on=SQLFetch state=57014 native=-952 message=cancelado")
        with pytest.raises(k.KestruneError) as error:
            result = await getattr(engine, method)(f"SELECT v FROM {table}")
            if method == "stream_arrow":
                [batch async for batch in result]
        assert type(error.value) is k.QueryError and "[57014]" in str(error.value)
        assert "cancelado" in str(error.value)


# ---- Cancellation, timeouts and closing -----------------------------------------------------

from test_stream_cancel import ROWS, numbers_sql, read_with_cancelled_tasks, read_with_wait_for  # noqa: E402


def arrow_values(batch) -> list[int]:
    return pa.record_batch(batch).column(0).to_pylist()


@contextlib.asynccontextmanager
async def arrow_stream(backend, fetch_delay: str = "ms=2 times=always", **options):
    """An engine of one connection and a stream_arrow over the numbers 1..ROWS in batches of
    20; on the stand-in each fetch waits as `fetch_delay` says."""
    credentials = None
    if backend.name == "postgres":
        credentials = k.Credentials.from_connection_string(backend.pg.connection_string() + "UseDeclareFetch=1;Fetch=20;")
    async with open_engine(backend, credentials, pool_size=1, **options) as engine:
        if backend.name == "standin" and fetch_delay:
            backend.drv.script(f"delay on=SQLFetch {fetch_delay} match=RECURSIVE")
        yield engine, await engine.stream_arrow(numbers_sql(backend), batch_rows=20)


@pytest.mark.asyncio
@pytest.mark.timeout(120)
@pytest.mark.parametrize("read", [read_with_wait_for, read_with_cancelled_tasks], ids=["wait_for", "cancelled-tasks"])
async def test_no_batch_is_lost_or_read_twice_when_steps_are_cancelled(backend, read):
    import random

    async with arrow_stream(backend) as (engine, stream):
        batches = await read(stream, random.Random(7), False)
        assert [v for batch in batches for v in arrow_values(batch)] == list(range(1, ROWS + 1))


@pytest.mark.asyncio
async def test_a_step_timeout_loses_nothing(standin):
    async with arrow_stream(standin, "ms=1500 times=1", query_timeout=1) as (engine, stream):
        with pytest.raises(k.InterfaceError, match="stream_arrow: timeout de 1s esperando el lote"):
            await stream.__anext__()
        values = [v async for batch in stream for v in arrow_values(batch)]
        assert values == list(range(1, ROWS + 1))


@pytest.mark.asyncio
async def test_cancel_ends_the_stream_and_drops_its_connection(standin):
    async with arrow_stream(standin) as (engine, stream):
        first = await stream.__anext__()
        stream.cancel()
        with pytest.raises(StopAsyncIteration):
            await stream.__anext__()
        assert arrow_values(first) == list(range(1, 21))
        # the engine still serves: a new connection replaces the dropped one
        assert pa.table(await engine.fetch_arrow("SELECT 1 AS one")).num_rows == 1


@pytest.mark.asyncio
async def test_an_engine_closed_while_a_stream_is_open(backend):
    async with arrow_stream(backend, fetch_delay="") as (engine, stream):
        first = await stream.__anext__()
        engine.close()
        rest = [v async for batch in stream for v in arrow_values(batch)]
        assert arrow_values(first) + rest == list(range(1, ROWS + 1))
        with pytest.raises(k.ConnectError):
            await engine.fetch_arrow("SELECT 1 AS one")


def test_a_blocking_stream_outlives_its_closed_engine(backend):
    engine = k.BlockingEngine.connect(backend.credentials())
    stream = engine.stream_arrow(numbers(backend, 100), batch_rows=30)
    first = next(stream)
    engine.close()
    assert arrow_values(first) + [v for b in stream for v in arrow_values(b)] == list(range(1, 101))
