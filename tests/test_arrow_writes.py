"""Bulk writes from Arrow columns: every accepted Arrow type written as the row path writes
the same Python values; the producers data tools hand over (pandas, polars, DuckDB,
kestrune's own table and blocking stream); sizes from nothing to many record batches with
one and several workers; refusals before anything is written; failed chunks, a value that
cannot be written and a source that fails part-way; producers that misbehave (they raise,
return no stream capsule or a released stream, give no schema, fail part way), on
executebatch, batch_execute and merge of both engines."""
from __future__ import annotations

import asyncio
import contextlib
import ctypes
import datetime as dt
import decimal
import os
import subprocess
import sys
import threading
import zoneinfo
from pathlib import Path

import pytest

import _kestrune as k
from engine_support import (create_write_table, open_engine, open_engine_of_kind, read_back, table_name,
                            wait_until)

pa = pytest.importorskip("pyarrow")
np = pytest.importorskip("numpy")

pytestmark = [pytest.mark.usefixtures("standin_handles_after_module"), pytest.mark.asyncio]

D = decimal.Decimal
KINDS = ["asyncio", "blocking"]


# ---- Both engines behind one face ---------------------------------------------------------------


class BlockingWriter:
    """A BlockingEngine whose calls run on a worker thread: a blocking call refuses to run
    on a thread whose event loop runs, and so the tests drive both engines alike."""

    def __init__(self, engine: k.BlockingEngine):
        self.engine = engine

    def __getattr__(self, name):
        method = getattr(self.engine, name)

        async def call(*args, **kwargs):
            return await asyncio.to_thread(method, *args, **kwargs)

        return call


def open_writer(backend, kind: str, **options):
    """A Db2iEngine or a BlockingEngine on `backend`; at the end every connection it opened
    is gone."""
    return open_engine_of_kind(backend, kind != "asyncio", BlockingWriter, **options)


COLUMNS = "(ID BIGINT PRIMARY KEY, NAME VARCHAR(40), AMOUNT DECIMAL(12, 2), AT TIMESTAMP)"
SCHEMA = pa.schema([("ID", pa.int64()), ("NAME", pa.string()), ("AMOUNT", pa.decimal128(12, 2)),
                    ("AT", pa.timestamp("us"))])


def sample_rows(first: int, count: int) -> list[tuple]:
    return [(i, f"fila {i} ñ", D(i) / 4, dt.datetime(2024, 3, 7, 9, i % 60, 5, 1000 * (i % 7)))
            for i in range(first, first + count)]


def arrow_table(rows: list[tuple]):
    return pa.Table.from_pylist([dict(zip(SCHEMA.names, row)) for row in rows], schema=SCHEMA)


def reader_of(rows: list[tuple], batch_rows: int):
    """The rows as a RecordBatchReader of `batch_rows` a batch, an empty batch after the
    second."""
    batches = arrow_table(rows).to_batches(max_chunksize=batch_rows)
    batches.insert(min(2, len(batches)), pa.RecordBatch.from_pylist([], schema=SCHEMA))
    return pa.RecordBatchReader.from_batches(SCHEMA, batches)


async def create_table(engine, prefix: str = "AW") -> tuple[str, str]:
    return await create_write_table(engine, prefix, COLUMNS)


async def written_ids(engine, table: str) -> list[int]:
    return [tuple(row.values())[0] for row in await engine.fetch_all(f"SELECT ID FROM {table} ORDER BY ID")]


# ---- Every accepted type, as the row path writes its Python values --------------------------------

UTC = dt.timezone.utc
MADRID = zoneinfo.ZoneInfo("Europe/Madrid")
BYTES_COLUMN = {"standin": "VARBINARY(40)", "postgres": "BYTEA"}
DAYS = [dt.date(2024, 2, 29), dt.date(1900, 1, 1), dt.date(1969, 12, 31), dt.date(9999, 12, 31), None]
STAMPS = [dt.datetime(2024, 3, 7, 9, 5, 0, 1500), dt.datetime(1969, 12, 31, 23, 59, 59, 500000),
          dt.datetime(1900, 1, 1), None]
ZONED = [dt.datetime(2024, 7, 1, 12, 0, tzinfo=MADRID), dt.datetime(2024, 1, 1, 0, 30, tzinfo=MADRID),
         dt.datetime(1960, 5, 5, 23, 0, 0, 250, tzinfo=dt.timezone(dt.timedelta(hours=5, minutes=30))), None]
LONG_TEXT = "más de doce bytes, fuera de la vista"


def utc_naive(values: list) -> list:
    return [None if v is None else v.astimezone(UTC).replace(tzinfo=None) for v in values]


def f32(values: list) -> list:
    return [None if v is None else float(np.float32(v)) for v in values]


def case(id_, array, values, column, **kwargs):
    """An Arrow column, the Python values the row path writes for it, and the column type."""
    return pytest.param(array, values, column, id=id_, **kwargs)


DECIMAL_256 = [D("-" + "9" * 45 + ".0000000001"), D("12345678901234567890123456789012345678901.5"), None]
NEGATIVE_SCALE = [D("123E+5"), D("-" + "9" * 7 + "E+3"), D(0), None]

TYPES = [
    case("int8", pa.array([-128, 127, 0, None], pa.int8()), [-128, 127, 0, None], "BIGINT"),
    case("int16", pa.array([-32768, 32767, None], pa.int16()), [-32768, 32767, None], "BIGINT"),
    case("int32", pa.array([-2**31, 2**31 - 1, None], pa.int32()), [-2**31, 2**31 - 1, None], "BIGINT"),
    case("int64", pa.array([-2**63, 2**63 - 1, None], pa.int64()), [-2**63, 2**63 - 1, None], "BIGINT"),
    case("uint8", pa.array([0, 255, None], pa.uint8()), [0, 255, None], "BIGINT"),
    case("uint16", pa.array([65535, None], pa.uint16()), [65535, None], "BIGINT"),
    case("uint32", pa.array([2**32 - 1, None], pa.uint32()), [2**32 - 1, None], "BIGINT"),
    case("uint64", pa.array([2**63 - 1, 0, None], pa.uint64()), [2**63 - 1, 0, None], "BIGINT"),
    case("float16", pa.array([1.5, -0.25, 65504.0, None], pa.float16()), [1.5, -0.25, 65504.0, None], "FLOAT"),
    case("float32", pa.array([0.1, -2.5e30, None], pa.float32()), f32([0.1, -2.5e30, None]), "FLOAT"),
    case("float64", pa.array([1e308, -1.5e-300, 0.1, None]), [1e308, -1.5e-300, 0.1, None], "FLOAT"),
    case("decimal32", pa.array([D("12345.67"), D("-0.05"), None], pa.decimal32(7, 2)),
         [D("12345.67"), D("-0.05"), None], "DECIMAL(9, 2)"),
    case("decimal64", pa.array([D("-12345678901234.5678"), D("0.0001"), None], pa.decimal64(18, 4)),
         [D("-12345678901234.5678"), D("0.0001"), None], "DECIMAL(18, 4)"),
    case("decimal128", pa.array([D("1234567890123456789012345678.0123456789"), D("-1E-10"), D(0), None],
                                pa.decimal128(38, 10)),
         [D("1234567890123456789012345678.0123456789"), D("-1E-10"), D(0), None], "DECIMAL(38, 10)"),
    case("decimal256", pa.array(DECIMAL_256, pa.decimal256(60, 10)), DECIMAL_256, "DECIMAL(60, 10)"),
    case("decimal128-negative-scale", pa.array(NEGATIVE_SCALE, pa.decimal128(7, -3)),
         [D(12300000), D(-9999999000), D(0), None], "DECIMAL(15, 0)"),
    case("decimal256-negative-scale", pa.array([D("-" + "9" * 40 + "E+5"), D("1E+5"), None],
                                               pa.decimal256(40, -5)),
         [D("-" + "9" * 40 + "00000"), D(100000), None], "DECIMAL(50, 0)"),
    case("date32", pa.array(DAYS, pa.date32()), DAYS, "DATE"),
    case("date64", pa.array(DAYS, pa.date64()), DAYS, "DATE"),
    case("time32-s", pa.array([dt.time(0, 0), dt.time(23, 59, 59), None], pa.time32("s")),
         [dt.time(0, 0), dt.time(23, 59, 59), None], "TIME"),
    case("time32-ms", pa.array([dt.time(1, 2, 3, 456000), None], pa.time32("ms")),
         [dt.time(1, 2, 3, 456000), None], "TIME"),
    case("time64-us", pa.array([dt.time(1, 2, 3, 4), dt.time(13, 0), None], pa.time64("us")),
         [dt.time(1, 2, 3, 4), dt.time(13, 0), None], "TIME"),
    # one nanosecond past 01:02:03.000004: both back ends keep whole microseconds
    case("time64-ns", pa.array([3_723_000_004_001, 3_723_000_004_000, None], pa.time64("ns")),
         [dt.time(1, 2, 3, 4), dt.time(1, 2, 3, 4), None], "TIME"),
    case("timestamp-s", pa.array([dt.datetime(2024, 3, 7, 9, 5), dt.datetime(1969, 12, 31, 23, 59, 59), None],
                                 pa.timestamp("s")),
         [dt.datetime(2024, 3, 7, 9, 5), dt.datetime(1969, 12, 31, 23, 59, 59), None], "TIMESTAMP"),
    case("timestamp-ms", pa.array([dt.datetime(1969, 12, 31, 23, 59, 59, 999000), None], pa.timestamp("ms")),
         [dt.datetime(1969, 12, 31, 23, 59, 59, 999000), None], "TIMESTAMP"),
    case("timestamp-us", pa.array(STAMPS, pa.timestamp("us")), STAMPS, "TIMESTAMP"),
    case("timestamp-ns", pa.array([1_709_802_300_123_456_001, -999, None], pa.timestamp("ns")),
         [dt.datetime(2024, 3, 7, 9, 5, 0, 123456), dt.datetime(1969, 12, 31, 23, 59, 59, 999999), None],
         "TIMESTAMP"),
    case("timestamp-zoned-us", pa.array(ZONED, pa.timestamp("us", tz="Europe/Madrid")), utc_naive(ZONED),
         "TIMESTAMP"),
    case("timestamp-zoned-s", pa.array(ZONED[:2] + [None], pa.timestamp("s", tz="+05:30")),
         utc_naive(ZONED[:2] + [None]), "TIMESTAMP"),
    case("string", pa.array(["ñandú €", "", "😀 fin", None]), ["ñandú €", "", "😀 fin", None], "VARCHAR(40)"),
    case("large_string", pa.array(["ñandú €", "", None], pa.large_string()), ["ñandú €", "", None],
         "VARCHAR(40)"),
    # up to twelve bytes a view holds its text itself, longer texts lie in a data buffer
    case("string_view", pa.array(["corto", LONG_TEXT, "", None], pa.string_view()),
         ["corto", LONG_TEXT, "", None], "VARCHAR(40)"),
    case("dictionary-string", pa.array(["rojo", "azul", None, "rojo", "ñ"]).dictionary_encode(),
         ["rojo", "azul", None, "rojo", "ñ"], "VARCHAR(40)"),
    case("dictionary-large_string-int8",
         pa.DictionaryArray.from_arrays(pa.array([1, 0, 1, None], pa.int8()),
                                        pa.array(["uno", LONG_TEXT], pa.large_string())),
         [LONG_TEXT, "uno", LONG_TEXT, None], "VARCHAR(40)"),
    case("dictionary-string_view",
         pa.DictionaryArray.from_arrays(pa.array([0, 1, 0], pa.uint32()), pa.array(["a", LONG_TEXT],
                                                                                   pa.string_view())),
         ["a", LONG_TEXT, "a"], "VARCHAR(40)"),
    case("dictionary-null-value", pa.DictionaryArray.from_arrays(pa.array([0, 1, None]), pa.array(["a", None])),
         ["a", None, None], "VARCHAR(40)"),
    case("binary", pa.array([b"\x00\xff\x10", b"", None]), [b"\x00\xff\x10", b"", None], BYTES_COLUMN),
    case("large_binary", pa.array([b"\x00\xff\x10", None], pa.large_binary()), [b"\x00\xff\x10", None],
         BYTES_COLUMN),
    case("binary_view", pa.array([b"\x01\x02", LONG_TEXT.encode(), None], pa.binary_view()),
         [b"\x01\x02", LONG_TEXT.encode(), None], BYTES_COLUMN),
    case("fixed_size_binary", pa.array([b"\x00\x01\x02\x03", None, b"abcd"], pa.binary(4)),
         [b"\x00\x01\x02\x03", None, b"abcd"], BYTES_COLUMN),
    case("bool", pa.array([True, False, None]), [True, False, None], "SMALLINT"),
    case("null", pa.nulls(3), [None, None, None], "VARCHAR(10)"),
    # a dictionary is its values' type, whatever that is
    case("dictionary-int64", pa.array([5, 7, None, 5]).dictionary_encode(), [5, 7, None, 5], "BIGINT"),
    case("dictionary-date32", pa.array(DAYS).dictionary_encode(), DAYS, "DATE"),
    case("dictionary-decimal128", pa.array([D("1.50"), None, D("-2.25")], pa.decimal128(5, 2)).dictionary_encode(),
         [D("1.50"), None, D("-2.25")], "DECIMAL(9, 2)"),
]


async def write_column(engine, column: str, values) -> list:
    """The values written, ID by ID, into a new table of one `column`; read back."""
    table = table_name("TYPES")
    await engine.execute(f"CREATE TABLE {table} (ID BIGINT, V {column})")
    insert = f"INSERT INTO {table} (ID, V) VALUES (?, ?)"
    if isinstance(values, list):
        await engine.executebatch(insert, list(enumerate(values)))
    else:
        await engine.executebatch(insert, pa.table({"ID": pa.array(range(len(values)), pa.int64()), "V": values}))
    return [tuple(row.values())[1] for row in await engine.fetch_all(f"SELECT ID, V FROM {table} ORDER BY ID")]


@pytest.mark.parametrize("array, values, column", TYPES)
async def test_each_type_is_written_as_the_row_path_writes_its_values(backend, array, values, column):
    if isinstance(column, dict):
        column = column[backend.name]
    async with open_engine(backend) as engine:
        from_rows = await write_column(engine, column, values)
        from_arrow = await write_column(engine, column, array)
        assert from_arrow == from_rows
        assert [type(v) for v in from_arrow] == [type(v) for v in from_rows]


async def test_sliced_columns_are_read_from_their_offset(standin):
    """A slice shares its parent's buffers, validity bitmaps included: its rows start at an
    offset that need not fall on a byte."""
    rows = [(i, None if i % 3 == 0 else i % 2 == 0, None if i % 4 == 1 else f"t{i % 5}") for i in range(30)]
    whole = pa.table({"ID": pa.array([r[0] for r in rows], pa.int64()),
                      "FLAG": pa.array([r[1] for r in rows], pa.bool_()),
                      "NAME": pa.array([r[2] for r in rows]).dictionary_encode(),
                      "TXT": pa.array([r[2] for r in rows], pa.string_view())})
    async with open_engine(standin) as engine:
        table = table_name("SLICED")
        await engine.execute(f"CREATE TABLE {table} (ID BIGINT, FLAG SMALLINT, NAME VARCHAR(10), TXT VARCHAR(10))")
        insert = f"INSERT INTO {table} (ID, FLAG, NAME, TXT) VALUES (?, ?, ?, ?)"
        await engine.executebatch(insert, whole.slice(5, 11))
        batch = whole.to_batches()[0].slice(19, 6)
        await engine.executebatch(insert, pa.RecordBatchReader.from_batches(whole.schema, [batch]))
        got = await engine.fetch_all(f"SELECT ID, FLAG, NAME, TXT FROM {table} ORDER BY ID")
        assert [tuple(r.values()) for r in got] == [
            (i, None if flag is None else int(flag), name, name) for i, flag, name in rows[5:16] + rows[19:25]]


# ---- What data tools hand over ------------------------------------------------------------------

SOURCE_ROWS = [(1, "uno"), (2, None), (3, "tres ñ"), (4, None), (5, LONG_TEXT)]


def from_pandas_nan(stack):
    pd = pytest.importorskip("pandas")
    if int(pd.__version__.split(".")[0]) < 3:
        pytest.skip("pandas 3's text column")
    # pandas 3's text column keeps a missing value, None included, as NaN
    frame = pd.DataFrame({"ID": [1, 2, 3, 4, 5], "NAME": ["uno", np.nan, "tres ñ", None, LONG_TEXT]})
    assert str(frame["NAME"].dtype) == "str" and frame["NAME"].isna().tolist() == [False, True, False, True, False]
    return frame, SOURCE_ROWS


def from_pandas_objects(stack):
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame({"ID": [1, 2, 3, 4, 5],
                          "NAME": pd.Series(["uno", np.nan, "tres ñ", None, LONG_TEXT], dtype=object)})
    return frame, SOURCE_ROWS


def from_filtered_pandas(stack):
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame({"ID": [1, 2, 3, 4, 5, 6], "NAME": ["uno", None, "tres ñ", "fuera", None, LONG_TEXT]})
    frame = frame[frame["NAME"] != "fuera"]  # index 0, 1, 2, 4, 5: written as a column of its own
    assert "__index_level_0__" in pa.table(frame).column_names
    return frame, [(1, "uno"), (2, None), (3, "tres ñ"), (5, None), (6, LONG_TEXT)]


def from_pandas_named_index(name: str):
    def make(stack):
        pd = pytest.importorskip("pandas")
        frame = pd.DataFrame({"ID": [r[0] for r in SOURCE_ROWS], "NAME": [r[1] for r in SOURCE_ROWS],
                              name: [2020, 2021, 2023, 2024, 2026]}).set_index(name)
        assert pa.table(frame).column_names == ["ID", "NAME", name]
        return frame, SOURCE_ROWS

    return make


def from_polars(stack):
    pl = pytest.importorskip("polars")
    frame = pl.DataFrame({"ID": [r[0] for r in SOURCE_ROWS]}).with_columns(
        pl.Series("NAME", [r[1] for r in SOURCE_ROWS], dtype=pl.Categorical))
    return frame, SOURCE_ROWS


def from_duckdb(stack):
    duckdb = pytest.importorskip("duckdb")
    connection = stack.enter_context(duckdb.connect())
    connection.execute("CREATE TABLE src (id BIGINT, name VARCHAR)")
    connection.executemany("INSERT INTO src VALUES (?, ?)", SOURCE_ROWS)
    return connection.sql("SELECT id, name FROM src ORDER BY id"), SOURCE_ROWS


SOURCES = [
    pytest.param(from_pandas_nan, id="pandas-nan-text"),
    pytest.param(from_pandas_objects, id="pandas-object-column"),
    pytest.param(from_filtered_pandas, id="pandas-filtered"),
    pytest.param(from_pandas_named_index("year"), id="pandas-named-index"),
    # the schema's pandas metadata is JSON that pyarrow writes with non-ASCII letters escaped
    pytest.param(from_pandas_named_index("año"), id="pandas-index-named-in-spanish"),
    pytest.param(from_polars, id="polars-categorical"),
    pytest.param(from_duckdb, id="duckdb-relation"),
]


async def create_named_table(engine) -> tuple[str, str]:
    table = table_name("SRC")
    await engine.execute(f"CREATE TABLE {table} (ID BIGINT, NAME VARCHAR(40))")
    return table, f"INSERT INTO {table} (ID, NAME) VALUES (?, ?)"


async def read_named(engine, table: str) -> list[tuple]:
    return [tuple(r.values()) for r in await engine.fetch_all(f"SELECT ID, NAME FROM {table} ORDER BY ID")]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("make", SOURCES)
async def test_data_tools_hand_their_columns_over(backend, kind, make):
    with contextlib.ExitStack() as stack:
        async with open_writer(backend, kind, pool_size=2) as engine:
            source, expected = make(stack)
            table, insert = await create_named_table(engine)
            report = await engine.executebatch(insert, source, max_workers=2)
            assert report.rows_affected == len(expected)
            assert await read_named(engine, table) == expected


@pytest.mark.parametrize("kind", KINDS)
async def test_an_arrow_table_read_from_the_same_engine(backend, kind):
    # the table holds no connection: one pooled connection is enough
    async with open_writer(backend, kind, pool_size=1) as engine:
        source, insert = await create_named_table(engine)
        await engine.executebatch(insert, SOURCE_ROWS)
        copy, copy_insert = await create_named_table(engine)
        fetched = await engine.fetch_arrow(f"SELECT ID, NAME FROM {source} ORDER BY ID")
        report = await engine.batch_execute(copy_insert, fetched)
        assert (report.rows_affected, report.failures) == (5, [])
        assert await read_named(engine, copy) == SOURCE_ROWS


@pytest.mark.parametrize("kind", KINDS)
async def test_a_blocking_stream_of_another_engine(backend, kind):
    async with open_writer(backend, kind, pool_size=1) as engine:
        source, insert = await create_named_table(engine)
        await engine.executebatch(insert, SOURCE_ROWS)
        copy, copy_insert = await create_named_table(engine)
        reader = await asyncio.to_thread(k.BlockingEngine.connect, backend.credentials(),
                                         k.EngineOptions(pool_size=1))
        try:
            stream = await asyncio.to_thread(reader.stream_arrow, f"SELECT ID, NAME FROM {source} ORDER BY ID",
                                             None, 2)
            report = await engine.batch_execute(copy_insert, stream, max_workers=3)
            assert (report.rows_affected, report.failures) == (5, [])
            # the stream was read to its end: the reader's only connection is free again
            assert await asyncio.to_thread(reader.fetch_value, f"SELECT COUNT(*) FROM {copy}") == 5
        finally:
            await asyncio.to_thread(reader.close)
        assert await read_named(engine, copy) == SOURCE_ROWS


SAME_ENGINE = [
    pytest.param("executebatch", 0, id="executebatch"),
    pytest.param("batch_execute", 0, id="batch_execute"),
    pytest.param("batch_execute", 1, id="after-a-batch-was-read"),
]


@pytest.mark.parametrize("method, batches_read", SAME_ENGINE)
async def test_a_blocking_stream_of_the_writing_engine_keeps_its_connection(backend, method, batches_read):
    async with open_writer(backend, "blocking", pool_size=2) as engine:
        source, insert = await create_named_table(engine)
        await engine.executebatch(insert, SOURCE_ROWS)
        copy, copy_insert = await create_named_table(engine)
        stream = await engine.stream_arrow(f"SELECT ID, NAME FROM {source} ORDER BY ID", None, 2)
        for _ in range(batches_read):
            await asyncio.to_thread(next, stream)
        # four workers asked for; the pool has one connection beside the stream's
        report = await getattr(engine, method)(copy_insert, stream, max_workers=4)
        assert report.rows_affected == 5 - 2 * batches_read
        assert await read_named(engine, copy) == SOURCE_ROWS[2 * batches_read:]


async def test_a_blocking_stream_of_a_one_connection_engine_is_refused(backend):
    async with open_writer(backend, "blocking", pool_size=1) as engine:
        source, insert = await create_named_table(engine)
        await engine.executebatch(insert, SOURCE_ROWS)
        for method in ("executebatch", "batch_execute"):
            stream = await engine.stream_arrow(f"SELECT ID, NAME FROM {source} ORDER BY ID", None, 2)
            with pytest.raises(k.ParameterError, match="pool_size de al menos 2"):
                await getattr(engine, method)(insert, stream)
            # the refused stream gave its connection back: the next call does not wait for it
            assert await engine.fetch_value(f"SELECT COUNT(*) FROM {source}") == 5


class IterableTable:
    """Iterable as rows and an Arrow stream besides: the columns are what is written."""

    def __init__(self, table):
        self.table = table

    def __iter__(self):
        return iter([(99, "una fila", None, None)])

    def __arrow_c_stream__(self, requested_schema=None):
        return self.table.__arrow_c_stream__(requested_schema)


async def test_an_iterable_arrow_source_is_taken_as_columns(standin):
    async with open_engine(standin) as engine:
        table, insert = await create_table(engine)
        rows = sample_rows(0, 3)
        await engine.executebatch(insert, IterableTable(arrow_table(rows)))
        assert await read_back(engine, table) == rows


# ---- Sizes and workers --------------------------------------------------------------------------

MODES = {
    "executebatch": lambda e, sql, src: e.executebatch(sql, src),
    "executebatch-3-workers": lambda e, sql, src: e.executebatch(sql, src, max_workers=3),
    "batch_execute-3-workers": lambda e, sql, src: e.batch_execute(sql, src, max_workers=3),
}

SIZES = [
    pytest.param(0, id="empty"),
    pytest.param(1, id="one-row"),
    pytest.param(2000, id="many-batches"),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("count", SIZES)
@pytest.mark.parametrize("mode", MODES)
async def test_every_row_is_written_once(backend, kind, count, mode):
    async with open_writer(backend, kind, batch_size=50, pool_size=3) as engine:
        table, insert = await create_table(engine)
        rows = sample_rows(0, count)
        # 77 rows a record batch against 50 a statement: chunks span batches
        source = reader_of(rows, 77) if count > 1 else arrow_table(rows)
        report = await MODES[mode](engine, insert, source)
        assert report.rows_affected == count
        if isinstance(report, k.BulkReport):
            assert report.batches == -(-count // 50)
        else:
            assert report.failures == []
        assert await read_back(engine, table) == rows


async def test_two_groups_per_row_count_table_rows_and_report_arrow_rows(backend):
    async with open_engine(backend, batch_size=4) as engine:
        table, _ = await create_table(engine)
        await engine.execute(f"INSERT INTO {table} (ID) VALUES (1006)")
        insert = f"INSERT INTO {table} (ID, NAME) VALUES (?, ?), (? + 1000, ?)"
        source = pa.table({"A": pa.array(range(10), pa.int64()), "B": [f"a{i}" for i in range(10)],
                           "C": pa.array(range(10), pa.int64()), "D": [f"b{i}" for i in range(10)]})
        report = await engine.batch_execute(insert, source, max_workers=2)
        # Arrow rows 4-7 (table rows 4-7 and 1004-1007) meet the 1006 there was
        assert [f.index for f in report.failures] == [4]
        assert report.rows_affected == 12
        assert await written_ids(engine, table) == [0, 1, 2, 3, 8, 9, 1000, 1001, 1002, 1003, 1006, 1008, 1009]


async def test_a_failure_is_reported_at_its_arrow_row_not_its_pandas_label(backend):
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame({"ID": range(9), "NAME": ["ok"] * 6 + ["x" * 41, "ok", "ok"]})
    frame = frame[frame["ID"] % 3 != 1]  # labels 0, 2, 3, 5, 6, 8: the long name (6) is the fifth row
    async with open_engine(backend, batch_size=1) as engine:
        table, insert = await create_named_table(engine)
        report = await engine.batch_execute(insert, frame, max_workers=2)
        assert [f.index for f in report.failures] == [4]
        assert [r[0] for r in await read_named(engine, table)] == [0, 2, 3, 5, 8]


async def test_halving_and_lock_retries_as_the_row_path_has_them(standin):
    rows = sample_rows(0, 300)
    reports = []
    for source in (rows, arrow_table(rows)):
        async with open_engine(standin, batch_size=100) as engine:
            table, insert = await create_table(engine)
            standin.drv.configure("max_statement_units", "900")
            retried = standin.drv.script(f'fail match={table} state=57033 native=-913 message="Row in use." times=2')
            try:
                reports.append(await engine.executebatch(insert, source))
                assert standin.drv.rule_fired(retried) == 2
            finally:
                standin.drv.configure("max_statement_units", "0")
            assert await read_back(engine, table) == rows
    from_rows, from_arrow = reports
    assert from_arrow.batches > 3  # halved below 100 rows a statement
    assert (from_arrow.rows_affected, from_arrow.batches) == (from_rows.rows_affected, from_rows.batches)


async def test_cancelling_the_caller_leaves_the_source_to_be_written(standin):
    async with open_engine(standin, batch_size=10) as engine:
        table, insert = await create_table(engine)
        rule = standin.drv.script(f"delay ms=30 match={table} times=always")
        rows = sample_rows(0, 100)
        task = asyncio.ensure_future(engine.batch_execute(insert, reader_of(rows, 7), max_workers=2))
        await wait_until(lambda: standin.drv.rule_fired(rule) > 0, "the first statement started")
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        for _ in range(1500):  # a bound that only stops a hang
            if await engine.fetch_value(f"SELECT COUNT(*) FROM {table}") == 100:
                break
            await asyncio.sleep(0.01)
        await wait_until(lambda: standin.in_flight() == 0, "the workers ended")
        assert await read_back(engine, table) == rows


async def test_cancelling_the_caller_before_any_writer_has_a_connection_lets_the_source_go(standin):
    released = threading.Event()
    taken = []

    def batches():
        try:
            for batch in arrow_table(sample_rows(0, 100)).to_batches(max_chunksize=5):
                taken.append(batch)
                yield batch
        finally:
            released.set()

    async with open_engine(standin, batch_size=10, pool_size=1) as engine:
        table, insert = await create_table(engine)
        # the pool's only connection busy: the rows read wait for a writer that never starts
        held = asyncio.ensure_future(engine.fetch_value(standin.slow_sql(1.0)))
        await wait_until(lambda: standin.in_flight() == 1, "the holding statement to run")
        task = asyncio.ensure_future(engine.batch_execute(insert, pa.RecordBatchReader.from_batches(
            SCHEMA, batches()), max_workers=2))
        await asyncio.sleep(0.2)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert await held == 1
        await wait_until(released.is_set, "the reader to be let go")
        assert len(taken) < 20  # before its end: what it gave had no writer
        assert await engine.fetch_value(f"SELECT COUNT(*) FROM {table}") == 0


# ---- Refused before anything is written ---------------------------------------------------------

REFUSED_TYPES = [
    pytest.param(pa.array([[1, 2], None]), id="list"),
    pytest.param(pa.array([{"x": 1}, None]), id="struct"),
    pytest.param(pa.array([1, None], pa.duration("s")), id="duration"),
    pytest.param(pa.array([[("k", 1)], None], pa.map_(pa.string(), pa.int64())), id="map"),
    pytest.param(pa.DictionaryArray.from_arrays(pa.array([0, 1]), pa.array([[1], [2]])), id="dictionary-of-lists"),
]


@pytest.mark.parametrize("method", ["executebatch", "batch_execute"])
@pytest.mark.parametrize("column", REFUSED_TYPES)
async def test_a_column_of_an_unwritable_type_is_refused(standin, method, column):
    async with open_engine(standin) as engine:
        table, _ = await create_table(engine)
        source = pa.table({"ID": pa.array([1, 2], pa.int64()), "ODD": column})
        standin.drv.clear_log()
        with pytest.raises(k.ParameterError, match=f'{method}: la columna "ODD" es de un tipo de Arrow que no se '
                                                   'escribe'):
            await getattr(engine, method)(f"INSERT INTO {table} (ID, NAME) VALUES (?, ?)", source)
        assert [c for c in standin.drv.calls("SQLPrepareW") if table in c.args.get("sql", "")] == []
        assert await read_back(engine, table) == []


class RowsWhoseArrowLookupFails(list):
    """Rows that would be written as rows, if asking for their Arrow stream did not fail."""

    def __init__(self, rows, error):
        super().__init__(rows)
        self.error = error

    @property
    def __arrow_c_stream__(self):
        raise self.error


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("method", ["executebatch", "batch_execute"])
@pytest.mark.parametrize("error", [MemoryError(), RuntimeError("la propiedad fallo")], ids=["memory", "runtime"])
async def test_a_failure_asking_for_the_arrow_stream_is_raised_and_nothing_written(standin, kind, method, error):
    async with open_writer(standin, kind) as engine:
        table, insert = await create_table(engine)
        source = RowsWhoseArrowLookupFails(sample_rows(0, 3), error)
        with pytest.raises(type(error)) as raised:
            await getattr(engine, method)(insert, source)
        assert raised.value is error
        assert await read_back(engine, table) == []


def frame_missing_a_column():
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame({"ID": [1, 2, 3, 4], "NAME": ["a", "b", "c", "d"], "AMOUNT": [1, 2, 3, 4]})
    return frame[frame["ID"] != 2]  # three columns and the index, four markers


WRONG_WIDTHS = [
    pytest.param(lambda: arrow_table(sample_rows(0, 3)).drop_columns(["AT"]), 3, id="too-few"),
    pytest.param(lambda: arrow_table(sample_rows(0, 3)).append_column("EXTRA", pa.array([1, 2, 3])), 5,
                 id="too-many"),
    pytest.param(lambda: arrow_table([]).drop_columns(["AT"]), 3, id="empty-too-few"),
    pytest.param(frame_missing_a_column, 3, id="pandas-index-not-counted"),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("make, columns", WRONG_WIDTHS)
async def test_a_column_count_other_than_the_markers_is_refused(standin, kind, make, columns):
    async with open_writer(standin, kind) as engine:
        table, insert = await create_table(engine)
        for call in (lambda: engine.executebatch(insert, make(), max_workers=2),
                     lambda: engine.batch_execute(insert, make())):
            with pytest.raises(k.ParameterError, match=f"las columnas son {columns} y el grupo .* espera 4"):
                await call()
        assert await read_back(engine, table) == []


class FailingProducer:
    """An Arrow producer whose __arrow_c_stream__ raises; it notes the thread that called it."""

    def __init__(self):
        self.thread = None

    def __arrow_c_stream__(self, requested_schema=None):
        self.thread = threading.get_ident()
        raise LookupError("sin columnas")


async def test_the_producer_is_called_off_the_event_loop_and_its_error_is_awaited(standin):
    async with open_engine(standin) as engine:
        table, insert = await create_table(engine)
        for method in ("executebatch", "batch_execute"):
            producer = FailingProducer()
            pending = getattr(engine, method)(insert, producer)  # the call itself does not raise
            with pytest.raises(LookupError, match="sin columnas"):
                await pending
            assert producer.thread not in (None, threading.get_ident())


async def test_the_producer_is_called_by_the_blocking_call(standin):
    async with open_writer(standin, "blocking") as writer:
        producer = FailingProducer()

        def write() -> int:
            with pytest.raises(LookupError, match="sin columnas"):
                writer.engine.executebatch("INSERT INTO NOWHERE (A) VALUES (?)", producer)
            return threading.get_ident()

        assert await asyncio.to_thread(write) == producer.thread


# ---- Failures while writing ---------------------------------------------------------------------


def with_failures(rows: list[tuple]) -> list[tuple]:
    """The rows with a NAME too long for its column at row 177."""
    rows = list(rows)
    rows[177] = (177, "x" * 41, *rows[177][2:])
    return rows


@pytest.mark.parametrize("kind", KINDS)
async def test_failed_chunks_are_reported_at_their_first_arrow_row(backend, kind):
    async with open_writer(backend, kind, batch_size=50, pool_size=3) as engine:
        table, insert = await create_table(engine)
        await engine.execute(f"INSERT INTO {table} (ID, NAME) VALUES (130, 'ya estaba')")
        rows = with_failures(sample_rows(0, 400))
        report = await engine.batch_execute(insert, reader_of(rows, 77), max_workers=3)
        # rows 100-149 hold the duplicate key, 150-199 the text too long
        failures = sorted(report.failures, key=lambda f: f.index)
        assert [f.index for f in failures] == [100, 150]
        assert failures[0].error.startswith("error de consulta [23505]")
        assert failures[1].error.startswith("error de consulta [22001]")
        assert report.rows_affected == 300
        assert await written_ids(engine, table) == [*range(100), 130, *range(200, 400)]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("call", [
    pytest.param(lambda e, sql, src: e.batch_execute(sql, src, max_workers=2, fail_fast=True), id="fail-fast"),
    pytest.param(lambda e, sql, src: e.executebatch(sql, src, max_workers=2), id="executebatch"),
    pytest.param(lambda e, sql, src: e.executebatch(sql, src), id="executebatch-serial"),
])
async def test_the_first_failure_is_raised(backend, kind, call):
    async with open_writer(backend, kind, batch_size=50, pool_size=3) as engine:
        table, insert = await create_table(engine)
        await engine.execute(f"INSERT INTO {table} (ID, NAME) VALUES (130, 'ya estaba')")
        with pytest.raises(k.IntegrityError):
            await call(engine, insert, reader_of(sample_rows(0, 400), 77))
        ids = await written_ids(engine, table)
        assert not set(ids) & (set(range(100, 150)) - {130})


def unsigned_source(big_a: set[int], big_b: set[int], count: int):
    """Rows (ID, A, B) with A and B uint64, above the signed range at the given rows, in
    record batches of 7."""
    a = [2**63 + i if i in big_a else i for i in range(count)]
    b = [2**64 - 1 if i in big_b else -i + count for i in range(count)]
    table = pa.table({"ID": pa.array(range(count), pa.int64()), "A": pa.array(a, pa.uint64()),
                      "B": pa.array(b, pa.uint64())})
    return pa.RecordBatchReader.from_batches(table.schema, table.to_batches(max_chunksize=7))


# row 7 opens a batch inside a chunk; 10 opens a chunk; 13 fails in B before 14 fails in A
# in one chunk; 20 fails in both; 34 closes a batch; 39 is the last row
BIG_A, BIG_B = {7, 14, 20, 34}, {10, 13, 20, 39}


@pytest.mark.parametrize("kind", KINDS)
async def test_an_unsigned_value_beyond_the_signed_range_fails_its_own_row(backend, kind):
    async with open_writer(backend, kind, batch_size=5, pool_size=2) as engine:
        table = table_name("UNSIGNED")
        await engine.execute(f"CREATE TABLE {table} (ID BIGINT PRIMARY KEY, A BIGINT, B BIGINT)")
        insert = f"INSERT INTO {table} (ID, A, B) VALUES (?, ?, ?)"
        report = await engine.batch_execute(insert, unsigned_source(BIG_A, BIG_B, 40), max_workers=2)
        bad = sorted(BIG_A | BIG_B)
        failures = sorted(report.failures, key=lambda f: f.index)
        assert [f.index for f in failures] == bad
        assert all(f.error.startswith("error de datos: batch_execute: el valor ") for f in failures)
        assert "el valor 9223372036854775815 no cabe" in failures[0].error  # A of row 7
        assert "el valor 18446744073709551615 no cabe" in failures[2].error  # B of row 13
        assert report.rows_affected == 40 - len(bad)
        got = await engine.fetch_all(f"SELECT ID, A, B FROM {table} ORDER BY ID")
        assert [tuple(r.values()) for r in got] == [(i, i, 40 - i) for i in range(40) if i not in bad]

        for call in (lambda: engine.executebatch(insert, unsigned_source({3}, set(), 10)),
                     lambda: engine.batch_execute(insert, unsigned_source({3}, set(), 10), fail_fast=True)):
            await engine.execute(f"DELETE FROM {table}")
            with pytest.raises(k.DataError, match="el valor 9223372036854775811 no cabe en un entero de 64 bits"):
                await call()


def breaking_reader(batches_before: int, batch_rows: int = 7):
    """A reader over a generator that gives `batches_before` batches and then raises."""
    schema = pa.schema([("ID", pa.int64()), ("NAME", pa.string())])

    def batches():
        for b in range(batches_before):
            ids = range(b * batch_rows, (b + 1) * batch_rows)
            yield pa.record_batch([pa.array(ids, pa.int64()), pa.array([f"n{i}" for i in ids])], schema=schema)
        raise OSError("el origen se corto")

    return pa.RecordBatchReader.from_batches(schema, batches())


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("batches_before", [0, 3])
@pytest.mark.parametrize("call", [
    pytest.param(lambda e, sql, src: e.executebatch(sql, src), id="executebatch"),
    pytest.param(lambda e, sql, src: e.batch_execute(sql, src, max_workers=3), id="batch_execute"),
])
async def test_a_source_that_fails_part_way_raises_and_keeps_what_was_written(backend, kind, batches_before,
                                                                              call):
    async with open_writer(backend, kind, batch_size=5, pool_size=3) as engine:
        table, _ = await create_table(engine)
        insert = f"INSERT INTO {table} (ID, NAME) VALUES (?, ?)"
        with pytest.raises(k.InterfaceError, match="el origen de Arrow fallo: .*el origen se corto"):
            await call(engine, insert, breaking_reader(batches_before))
        assert await written_ids(engine, table) == list(range(7 * batches_before))


# ---- Producers that misbehave ------------------------------------------------------------------

EIO = 5
_capsule = ctypes.pythonapi.PyCapsule_New
_capsule.restype = ctypes.py_object
_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
_STATUS = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
_LAST_ERROR = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p)
_RELEASE = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
ARRAY_RELEASE_OFFSET = 64  # ArrowArray: five int64 and three pointers before its release


class CStream(ctypes.Structure):
    _fields_ = [("get_schema", ctypes.c_void_p), ("get_next", ctypes.c_void_p),
                ("get_last_error", ctypes.c_void_p), ("release", ctypes.c_void_p),
                ("private_data", ctypes.c_void_p)]


class HandMadeStream:
    """An Arrow producer whose C stream is made here, so that it can do what no library's
    does: give no schema, hand out `batches` and then fail, give a batch that does not match
    its schema, or be released already. `capsule_name` None returns a plain object instead
    of a capsule."""

    def __init__(self, schema, batches=(), *, schema_fails=False, fails_after=None, released=False,
                 capsule_name=b"arrow_array_stream"):
        self.schema, self.batches = schema, list(batches)
        self.schema_fails, self.fails_after = schema_fails, fails_after
        self.released, self.capsule_name = released, capsule_name
        self.message = ctypes.create_string_buffer(b"el productor se corto")
        self.calls = (_STATUS(self._get_schema), _STATUS(self._get_next), _LAST_ERROR(self._last_error),
                      _RELEASE(self._release))
        self.struct = None

    def _get_schema(self, stream, out):
        if self.schema_fails:
            return EIO
        self.schema._export_to_c(out)
        return 0

    def _get_next(self, stream, out):
        if self.fails_after is not None and self.handed >= self.fails_after:
            return EIO
        if self.handed < len(self.batches):
            self.batches[self.handed]._export_to_c(out)
            self.handed += 1
            return 0
        ctypes.c_void_p.from_address(out + ARRAY_RELEASE_OFFSET).value = None  # the end
        return 0

    def _last_error(self, stream):
        return ctypes.addressof(self.message)

    def _release(self, stream):
        CStream.from_address(stream).release = None

    def __arrow_c_stream__(self, requested_schema=None):
        if self.capsule_name is None:
            return object()
        self.handed = 0
        pointers = [ctypes.cast(call, ctypes.c_void_p) for call in self.calls]
        self.struct = CStream(*pointers[:3], None if self.released else pointers[3], None)
        return _capsule(ctypes.addressof(self.struct), self.capsule_name, None)


class RaisingProducer:
    def __init__(self, error):
        self.error = error

    def __arrow_c_stream__(self, requested_schema=None):
        raise self.error


ID_NAME = pa.schema([("ID", pa.int64()), ("NAME", pa.string())])


def id_name_batches(count: int, rows: int = 7) -> list:
    return [pa.record_batch([pa.array(range(b * rows, (b + 1) * rows), pa.int64()),
                             pa.array([f"n{i}" for i in range(b * rows, (b + 1) * rows)])], schema=ID_NAME)
            for b in range(count)]


# (the source, the error raised: its class, its text or the very exception, rows written before)
MEMORY, RUNTIME = MemoryError(), RuntimeError("el productor no pudo")
BAD_SOURCES = [
    pytest.param(lambda: RaisingProducer(MEMORY), MemoryError, MEMORY, 0, id="raises-memory-error"),
    pytest.param(lambda: RaisingProducer(RUNTIME), RuntimeError, RUNTIME, 0, id="raises"),
    pytest.param(lambda: HandMadeStream(ID_NAME, id_name_batches(1), released=True), TypeError,
                 "__arrow_c_stream__ devolvio un stream ya liberado", 0, id="released-stream"),
    pytest.param(lambda: HandMadeStream(ID_NAME, capsule_name=None), TypeError,
                 '__arrow_c_stream__ devolvio un object, no una capsula "arrow_array_stream"', 0,
                 id="not-a-capsule"),
    pytest.param(lambda: HandMadeStream(ID_NAME, capsule_name=b"arrow_schema"), TypeError,
                 '__arrow_c_stream__ devolvio un PyCapsule, no una capsula "arrow_array_stream"', 0,
                 id="capsule-of-another-name"),
    pytest.param(lambda: HandMadeStream(ID_NAME, schema_fails=True), k.InterfaceError,
                 "el origen de Arrow fallo: el productor se corto", 0, id="schema-fails"),
    pytest.param(lambda: HandMadeStream(pa.int64()), k.ParameterError,
                 "el origen de Arrow no da columnas", 0, id="schema-not-columns"),
    pytest.param(lambda: HandMadeStream(ID_NAME, id_name_batches(3), fails_after=0), k.InterfaceError,
                 "el origen de Arrow fallo: el productor se corto", 0, id="first-batch-fails"),
    pytest.param(lambda: HandMadeStream(ID_NAME, id_name_batches(3), fails_after=2), k.InterfaceError,
                 "el origen de Arrow fallo: el productor se corto", 14, id="third-batch-fails"),
    pytest.param(lambda: HandMadeStream(ID_NAME, [*id_name_batches(2), pa.record_batch({"ID": [99]})]),
                 k.InterfaceError, "el origen de Arrow dio un lote invalido", 14, id="batch-off-its-schema"),
]

LIBRARY = "AWSRC"
WRITES = {
    "executebatch": lambda e, table, src: e.executebatch(
        f"INSERT INTO {LIBRARY}.{table} (ID, NAME) VALUES (?, ?)", src),
    "batch_execute": lambda e, table, src: e.batch_execute(
        f"INSERT INTO {LIBRARY}.{table} (ID, NAME) VALUES (?, ?)", src, max_workers=2),
    "merge": lambda e, table, src: (
        e.table_sync().merge(LIBRARY, table, src, ["ID"]) if isinstance(e, k.Db2iEngine)
        else asyncio.to_thread(e.engine.table_sync().merge_sync, LIBRARY, table, src, ["ID"])),
}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("write", WRITES)
@pytest.mark.parametrize("make, error, expected, written", BAD_SOURCES)
async def test_a_bad_producer_raises_a_typed_error_and_writes_only_what_came_before(
        standin, kind, write, make, error, expected, written):
    async with open_writer(standin, kind, batch_size=5, pool_size=3) as engine:
        table = table_name("BAD")
        await engine.execute(f"CREATE TABLE {LIBRARY}.{table} (ID BIGINT PRIMARY KEY, NAME VARCHAR(40))")
        with pytest.raises(error) as raised:
            await WRITES[write](engine, table, make())
        if isinstance(expected, BaseException):
            assert raised.value is expected
        else:
            assert expected in str(raised.value)
        assert await written_ids(engine, f"{LIBRARY}.{table}") == list(range(written))


# ---- The type stubs -----------------------------------------------------------------------------

TYPED_USE = """
import kestrune


async def copy(engine: kestrune.Db2iEngine, blocking: kestrune.BlockingEngine) -> None:
    table = blocking.fetch_arrow("SELECT ID FROM A")
    blocking.executebatch("INSERT INTO B (ID) VALUES (?)", table)
    blocking.batch_execute("INSERT INTO B (ID) VALUES (?)", blocking.stream_arrow("SELECT ID FROM A"))
    await engine.executebatch("INSERT INTO B (ID) VALUES (?)", table, max_workers=2)
    await engine.batch_execute("INSERT INTO B (ID) VALUES (?)", blocking.stream_arrow("SELECT ID FROM A"))
"""


class RefusedByTheStubs(Exception):
    pass


async def test_the_type_stubs_take_arrow_sources(tmp_path):
    pytest.importorskip("mypy")
    script = tmp_path / "typed_use.py"
    script.write_text(TYPED_USE)
    env = {**os.environ, "MYPYPATH": str(Path(__file__).resolve().parents[1] / "python")}
    checked = await asyncio.to_thread(
        subprocess.run, [sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", os.devnull, str(script)],
        capture_output=True, text=True, env=env)
    errors = [line for line in checked.stdout.splitlines() if ": error:" in line]
    assert all("[arg-type]" in line for line in errors), checked.stdout  # the stubs were read
    if errors:
        raise RefusedByTheStubs("\n".join(errors))
    assert checked.returncode == 0, checked.stdout + checked.stderr
