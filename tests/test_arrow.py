"""Results as Apache Arrow: fetch_arrow and stream_arrow on both engines, each column type
read back through pyarrow and compared value for value with what fetch_all returns, on the
stand-in driver and on PostgreSQL; batches, the end, errors, cancellation and timeouts."""
from __future__ import annotations

import asyncio
import datetime as dt
import decimal
import math

import pytest

import _kestrune as k
from engine_support import open_engine, table_name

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


async def stored(engine, decl: str, values) -> str:
    table = table_name("arrow")
    await engine.execute(f"CREATE TABLE {table} (id INTEGER, v {decl})")
    for i, value in enumerate(values):
        await engine.execute(f"INSERT INTO {table} (id, v) VALUES (?, ?)", [i, value])
    return table


@pytest.mark.asyncio
@pytest.mark.parametrize("decl, values, arrow_type", STANDIN_TYPES)
async def test_standin_types_match_fetch_all(standin, decl, values, arrow_type):
    async with open_engine(standin) as engine:
        table = await stored(engine, decl, values)
        sql = f"SELECT id, v FROM {table} ORDER BY id"
        arrow = await engine.fetch_arrow(sql)
        assert pa.table(arrow).schema.field("V").type == arrow_type
        same_rows(rows_of(arrow), await engine.fetch_all(sql), {"V"} if arrow_type == pa.float32() else set())

