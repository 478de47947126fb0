"""The rows of a result past its first 64 are read with block fetch (columns bound to arrays
of rows); the first ones value by value, as always. Each column type, on the stand-in and on
PostgreSQL, in a result whose rows 64 to 127 repeat rows 0 to 63: fetch_all, a stream and
fetch_arrow give the same values in both halves, so block fetch reads what the value-by-value
read gives (NULLs, empty strings, values longer than a column declares, padding)."""
from __future__ import annotations

import math

import pytest

from engine_support import open_engine, table_name
from test_arrow import PG_TYPES, STANDIN_TYPES, rows_of

pytestmark = pytest.mark.usefixtures("standin_handles_after_module")

HALF = 64  # rows read value by value before block fetch takes over


def same(a, b) -> bool:
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return type(a) is type(b) and a == b


def assert_halves_match(values: list) -> None:
    assert len(values) == 2 * HALF
    for k in range(HALF):
        assert same(values[k], values[k + HALF]), (k, values[k], values[k + HALF])


async def read_every_way(engine, sql: str) -> None:
    """fetch_all, a stream in batches that straddle the switch and fetch_arrow: each half
    matches the other, and the three readers agree."""
    rows = [row["V"] if "V" in row else row["v"] for row in await engine.fetch_all(sql)]
    assert_halves_match(rows)
    async with await engine.stream(sql, batch_size=50) as stream:
        streamed = [row["V"] if "V" in row else row["v"] async for batch in stream for row in batch]
    assert all(same(a, b) for a, b in zip(streamed, rows, strict=True))
    arrow = [row.get("V", row.get("v")) for row in rows_of(await engine.fetch_arrow(sql))]
    assert_halves_match(arrow)


@pytest.mark.asyncio
@pytest.mark.parametrize("decl, values, arrow_type", STANDIN_TYPES)
async def test_standin_block_fetch_reads_what_the_value_by_value_read_gives(standin, decl, values, arrow_type):
    async with open_engine(standin) as engine:
        table = table_name("blk")
        await engine.execute(f"CREATE TABLE {table} (id INTEGER, v {decl})")
        rows = [[i, values[(i % HALF) % len(values)]] for i in range(2 * HALF)]
        await engine.executebatch(f"INSERT INTO {table} (id, v) VALUES (?, ?)", rows)
        await read_every_way(engine, f"SELECT id, v FROM {table} ORDER BY id")


@pytest.mark.asyncio
@pytest.mark.parametrize("expr, values, arrow_type", PG_TYPES)
async def test_postgres_block_fetch_reads_what_the_value_by_value_read_gives(postgres, expr, values, arrow_type):
    sql = (f"SELECT g AS n, {expr} AS v FROM generate_series(0, {2 * HALF - 1}) AS g "
           f"JOIN (SELECT row_number() OVER () - 1 AS k, column1 AS v FROM ({values}) AS t) AS s "
           f"ON s.k = (g % {HALF}) % (SELECT count(*) FROM ({values}) AS c) ORDER BY g")
    async with open_engine(postgres) as engine:
        await read_every_way(engine, sql)
