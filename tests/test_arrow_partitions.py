"""Partitioned Arrow reads: fetch_arrow with partition_on and partitions on both engines,
row for row the plain read cut into its ranges, on the stand-in driver and on PostgreSQL
(integer, date and timestamp columns, NULLs, no rows, more ranges than values or than
connections, the query's own parameters); the arguments and queries refused; a driver
that describes a column from each range's rows; a failed range and a cancelled read.
Then arrow_partitions and ArrowPartition: what a partition shows, its pickle (every
parameter value back exactly), what its descriptor refuses, and read on both engines."""
from __future__ import annotations

import asyncio
import datetime as dt
import decimal
import math
import pickle

import pytest

import _kestrune as k
from engine_support import open_engine, table_name, wait_until

pa = pytest.importorskip("pyarrow")

pytestmark = pytest.mark.usefixtures("standin_handles_after_module")

D = dt.date
T = dt.datetime


def shuffled(values: list) -> list:
    """The values in a fixed order that is not theirs, so that a range's rows come in the
    table's order and not sorted."""
    return values[1::2] + values[0::2]


# partition column declaration, its values (one row each, in table order), partitions
CASES = [
    pytest.param("INTEGER", shuffled(list(range(30))) + [None, None], 4, id="integers-with-nulls"),
    pytest.param("INTEGER", [3, 1, 2, 1, None, 3], 8, id="more-ranges-than-values"),
    pytest.param("INTEGER", [5, 4, 6], 1, id="one-range"),
    pytest.param("INTEGER", [7, 7, 7], 3, id="one-value"),
    pytest.param("INTEGER", [None, None], 4, id="all-null"),
    pytest.param("INTEGER", [], 4, id="no-rows"),
    pytest.param("BIGINT", [2**63 - 1, -(2**63), 0, None], 3, id="bigint-extremes"),
    pytest.param("DATE", shuffled([D(2024, 2, 20) + dt.timedelta(days=i) for i in range(15)]) + [None], 3,
                 id="dates-across-a-leap-day"),
    pytest.param("TIMESTAMP", shuffled([T(2024, 3, 7, 9, 5, 0, 1500 * i) for i in range(12)]) + [None], 5,
                 id="timestamps-with-fractions"),
]


async def partition_table(engine, backend, decl: str, values: list) -> str:
    """A new table (id, k of `decl`, v a decimal, note) with a row per value, in order."""
    table = table_name("part")
    amount = "numeric" if backend.name == "postgres" else "DECIMAL(9, 2)"
    await engine.execute(f"CREATE TABLE {table} (id INTEGER, k {decl}, v {amount}, note VARCHAR(20))")
    if values:
        rows = [[i, value, decimal.Decimal(i) / 4, f"n{i}"] for i, value in enumerate(values)]
        await engine.executebatch(f"INSERT INTO {table} (id, k, v, note) VALUES (?, ?, ?, ?)", rows)
    return table


def bound(value, like):
    """A partition's bound (as the module sends it) as a value of the column's kind."""
    if isinstance(like, T):
        return T.fromisoformat(value)
    if isinstance(like, D):
        return D.fromisoformat(value)
    return value


def cut(rows: list[dict], column: str, parts) -> list[dict]:
    """The plain read's rows in range order: each partition's rows in the table's order."""
    out = []
    for part in parts:
        for row in rows:
            value = row[column]
            if part.low is None:
                taken = value is None
            elif value is None:
                taken = False
            else:
                low, high = bound(part.low, value), bound(part.high, value)
                closed = part is parts[-2]
                taken = low <= value and (value <= high if closed else value < high)
            if taken:
                out.append(row)
    return out


@pytest.mark.asyncio
@pytest.mark.parametrize("decl, values, partitions", CASES)
async def test_ranges_give_the_plain_read_in_range_order(backend, decl, values, partitions):
    async with open_engine(backend, pool_size=2) as engine:
        table = await partition_table(engine, backend, decl, values)
        sql = f"SELECT id, k, v, note FROM {table}"
        column = "K" if backend.name == "standin" else "k"
        plain = pa.table(await engine.fetch_arrow(sql))
        parts = await engine.arrow_partitions(sql, partition_on="k", partitions=partitions)
        read = pa.table(await engine.fetch_arrow(sql, partition_on="k", partitions=partitions))
        assert read.schema == plain.schema
        assert read.num_rows == plain.num_rows
        assert read.to_pylist() == cut(plain.to_pylist(), column, parts)
        assert len(parts) <= partitions + 1 and parts[-1].low is None


@pytest.mark.asyncio
async def test_the_querys_parameters_come_before_the_bounds(backend):
    async with open_engine(backend, pool_size=2) as engine:
        table = await partition_table(engine, backend, "INTEGER", list(range(20)))
        sql = f"SELECT id, k FROM {table} WHERE note <> ? AND id >= ?"
        params = ["n3", 2]
        plain = pa.table(await engine.fetch_arrow(sql, params)).to_pylist()
        read = pa.table(await engine.fetch_arrow(sql, params, partition_on="k", partitions=3)).to_pylist()
        assert read == plain and len(read) == 17


def test_the_blocking_engine_reads_the_same_table(standin):
    with_values = shuffled(list(range(40)))
    engine = k.BlockingEngine.connect(standin.credentials(), k.EngineOptions(pool_size=3))
    try:
        table = table_name("part")
        engine.execute(f"CREATE TABLE {table} (id INTEGER, k INTEGER)")
        engine.executebatch(f"INSERT INTO {table} (id, k) VALUES (?, ?)", list(enumerate(with_values)))
        sql = f"SELECT id, k FROM {table}"
        read = pa.table(engine.fetch_arrow(sql, partition_on="K", partitions=4, decimals="utf8"))
        parts = engine.arrow_partitions(sql, partition_on="K", partitions=4)
        assert read.to_pylist() == cut(pa.table(engine.fetch_arrow(sql)).to_pylist(), "K", parts)
        assert [t.num_rows for t in (part.read(engine) for part in parts)] == [10, 10, 10, 10, 0]
    finally:
        engine.close()


# arguments and queries refused: keywords, the exception class and a piece of its text
REFUSED = [
    pytest.param({"partition_on": "k"}, "", k.ParameterError, "van juntos: falta partitions", id="no-partitions"),
    pytest.param({"partitions": 4}, "", k.ParameterError, "van juntos: falta partition_on", id="no-column"),
    pytest.param({"partition_on": "k", "partitions": 0}, "", k.ParameterError, "al menos 1, no 0", id="zero"),
    pytest.param({"partition_on": "k", "partitions": -2}, "", k.ParameterError, "al menos 1", id="negative"),
    pytest.param({"partition_on": "k", "partitions": 70000}, "", k.ParameterError, "no puede pasar de 65536",
                 id="too-many"),
    pytest.param({"partition_on": "k", "partitions": "4"}, "", TypeError, "partitions", id="text-count"),
    pytest.param({"partition_on": "k", "partitions": 2.5}, "", TypeError, "partitions", id="float-count"),
    pytest.param({"partition_on": 3, "partitions": 2}, "", TypeError, "partition_on", id="column-not-text"),
    pytest.param({"partition_on": "k", "partitions": 2}, " ORDER BY id", k.ParameterError, "ORDER BY",
                 id="order-by"),
    pytest.param({"partition_on": "k", "partitions": 2}, " FETCH FIRST 5 ROWS ONLY", k.ParameterError,
                 "FETCH FIRST", id="fetch-first"),
    pytest.param({"partition_on": "k", "partitions": 2}, " OFFSET 1 ROWS", k.ParameterError, "OFFSET",
                 id="offset"),
    pytest.param({"partition_on": "k", "partitions": 2}, " WHERE note = 'x", k.ParameterError, "comillas",
                 id="open-literal"),
    pytest.param({"partition_on": "k", "partitions": 2}, ") AS X, (SELECT 1 AS Y FROM SYSIBM.SYSDUMMY1",
                 k.ParameterError, "parentesis", id="reaches-past-the-wrapping"),
    pytest.param({"partition_on": "missing", "partitions": 2}, "", k.ParameterError, "no es una columna",
                 id="not-a-column"),
    pytest.param({"partition_on": 'k" IS NULL OR "k', "partitions": 2}, "", k.ParameterError,
                 "no es una columna", id="column-with-sql"),
    pytest.param({"partition_on": "note", "partitions": 2}, "", k.ParameterError, "no se puede partir",
                 id="text-column"),
    pytest.param({"partition_on": "v", "partitions": 2}, "", k.ParameterError, "no se puede partir",
                 id="decimal-column"),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("method", ["fetch_arrow", "arrow_partitions"])
@pytest.mark.parametrize("keywords, tail, error, text", REFUSED)
async def test_refused_before_any_range_runs(standin, method, keywords, tail, error, text):
    if method == "arrow_partitions" and "van juntos" in text:
        error, text = TypeError, "required keyword"
    async with open_engine(standin) as engine:
        table = await partition_table(engine, standin, "INTEGER", [1, 2, 3])
        with pytest.raises(error, match=text) as raised:
            await getattr(engine, method)(f"SELECT id, k, v, note FROM {table}{tail}", **keywords)
        if error is k.ParameterError:
            assert str(raised.value).startswith(f"error de parametro: {method}: ")
        assert ">= ?" not in standin.drv.call_log_text()


@pytest.mark.asyncio
@pytest.mark.parametrize("tail", [" -- ORDER BY id", " ;\n", " -- ORDER BY id;"])
async def test_what_ends_the_query_is_no_clause_of_it(standin, tail):
    # A literal or comment that looks like ORDER BY, and the ";" that ends a statement.
    async with open_engine(standin) as engine:
        table = await partition_table(engine, standin, "INTEGER", [1, 2, 3])
        sql = f"SELECT id, k, 'ORDER BY;' AS o FROM {table}{tail}"
        read = await engine.fetch_arrow(sql, partition_on="k", partitions=2)
        assert pa.table(read).column("ID").to_pylist() == [0, 1, 2]


# The stand-in types an expression from its values: below 2**31 it is INTEGER, above
# BIGINT. Two ranges that describe the column apart are refused, never joined into a
# table whose chunks disagree with its schema.
@pytest.mark.asyncio
async def test_ranges_that_describe_a_column_apart_are_refused(standin):
    async with open_engine(standin) as engine:
        table = await partition_table(engine, standin, "INTEGER", list(range(10)))
        sql = f"SELECT k, CASE WHEN k > 4 THEN k + 5000000000 ELSE k END AS x FROM {table}"
        with pytest.raises(k.InterfaceError, match=r'columna "X" con tipos distintos \(int32 y int64\)'):
            await engine.fetch_arrow(sql, partition_on="k", partitions=2)


@pytest.mark.asyncio
async def test_a_failed_range_is_the_reads_error_and_the_engine_goes_on(standin):
    async with open_engine(standin, pool_size=2) as engine:
        table = await partition_table(engine, standin, "INTEGER", list(range(10)) + [None])
        sql = f"SELECT id, k FROM {table}"
        standin.drv.script('fail match="IS NULL" state=57014 message="rango cancelado"')
        with pytest.raises(k.QueryError, match="rango cancelado"):
            await engine.fetch_arrow(sql, partition_on="k", partitions=3)
        assert (await engine.fetch_arrow(sql, partition_on="k", partitions=3)).num_rows == 11


@pytest.mark.asyncio
async def test_a_cancelled_read_starts_no_other_range(standin):
    async with open_engine(standin, pool_size=1) as engine:
        table = await partition_table(engine, standin, "INTEGER", list(range(10)))
        rule = standin.drv.script('delay on=SQLExecDirectW match=">= ?" ms=400 times=always')
        task = asyncio.ensure_future(engine.fetch_arrow(f"SELECT id, k FROM {table}", partition_on="k",
                                                        partitions=6))
        await wait_until(lambda: standin.drv.rule_fired(rule) >= 1, "the first range to start")
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        await wait_until(lambda: standin.in_flight() == 0, "the running range to end")
        assert standin.drv.rule_fired(rule) <= 2
        assert await engine.fetch_value(f"SELECT COUNT(*) FROM {table}") == 10


# ---- arrow_partitions and ArrowPartition ------------------------------------------------


@pytest.mark.asyncio
async def test_a_partition_shows_its_query_parameters_and_range(backend):
    async with open_engine(backend) as engine:
        table = await partition_table(engine, backend, "DATE", [D(2024, 3, 1), D(2024, 3, 5), None])
        sql = f"SELECT id, k FROM {table} WHERE id >= ?"
        parts = await engine.arrow_partitions(sql, [0], partition_on="K", partitions=2)
        name = "K" if backend.name == "standin" else "k"
        assert [(p.low, p.high) for p in parts] == [("2024-03-01", "2024-03-03"), ("2024-03-03", "2024-03-05"),
                                                    (None, None)]
        assert {(p.sql, tuple(p.params), p.partition_on) for p in parts} == {(sql, (0,), name)}
        assert [repr(p) for p in parts] == [
            f"ArrowPartition(\"{name}\" >= '2024-03-01' AND \"{name}\" < '2024-03-03')",
            f"ArrowPartition(\"{name}\" >= '2024-03-03' AND \"{name}\" <= '2024-03-05')",
            f"ArrowPartition(\"{name}\" IS NULL)",
        ]
        with pytest.raises(AttributeError):
            parts[0].low = 3


# a parameter and what a partition holds of it: what the module sends
SENT = [
    (None, None),
    ("texto ü \"'", "texto ü \"'"),
    (2**63 - 1, 2**63 - 1),
    (-(2**63), -(2**63)),
    (2**70, str(2**70)),
    (True, 1),
    (0.1, 0.1),
    (-0.0, -0.0),
    (float("inf"), float("inf")),
    (float("nan"), float("nan")),
    (b"\x00\xff\x00", b"\x00\xff\x00"),
    (b"", b""),
    (decimal.Decimal("1.10"), "1.10"),
    (D(2024, 3, 1), "2024-03-01"),
    (T(2024, 3, 1, 10, 0, 0, 5), "2024-03-01 10:00:00.000005"),
    (dt.time(9, 5), "09:05:00"),
]


def same_value(got, want) -> bool:
    if isinstance(want, float):
        return isinstance(got, float) and (math.isnan(got) if math.isnan(want) else
                                           math.copysign(1, got) == math.copysign(1, want) and got == want)
    return type(got) is type(want) and got == want


@pytest.mark.asyncio
async def test_a_pickled_partition_keeps_every_value_exactly(standin):
    async with open_engine(standin) as engine:
        table = await partition_table(engine, standin, "INTEGER", [1, 2, 3])
        markers = " OR ".join("? IS NULL" for _ in SENT)
        sql = f"SELECT id, k FROM {table} WHERE 1 = 1 OR {markers}"
        parts = await engine.arrow_partitions(sql, [value for value, _ in SENT], partition_on="k", partitions=2,
                                              decimals="float64")
        for part in parts:
            back = pickle.loads(pickle.dumps(part))
            assert type(back) is k.ArrowPartition and repr(back) == repr(part)
            assert (back.sql, back.partition_on, back.low, back.high) == (part.sql, part.partition_on, part.low,
                                                                           part.high)
            assert all(same_value(got, want) for got, (_, want) in zip(back.params, SENT, strict=True))
            assert back.__reduce__() == part.__reduce__()
            assert pa.table(await back.read(engine)) == pa.table(await part.read(engine))
        descriptor = parts[0].__reduce__()[1][0]
        assert isinstance(descriptor, bytes) and b"TESTPWD" not in descriptor and b"TESTUSER" not in descriptor


@pytest.mark.parametrize("descriptor, error, text", [
    pytest.param(b"", k.ParameterError, "no empieza como uno", id="empty"),
    pytest.param(b"KSTRNPRT\x02", k.ParameterError, "version", id="other-version"),
    pytest.param(b"KSTRNPRT\x01\x00\x00", k.ParameterError, "se corta", id="cut"),
    pytest.param("KSTRNPRT", TypeError, "debe ser bytes, no str", id="text"),
])
def test_a_descriptor_that_was_not_written_by_a_partition_is_refused(descriptor, error, text):
    with pytest.raises(error, match=text):
        k.ArrowPartition(descriptor)


@pytest.mark.asyncio
async def test_partitions_read_on_either_engine_make_the_partitioned_read(standin):
    async with open_engine(standin, pool_size=2) as engine:
        table = await partition_table(engine, standin, "INTEGER", shuffled(list(range(25))) + [None])
        sql = f"SELECT id, k, v FROM {table}"
        parts = await engine.arrow_partitions(sql, partition_on="k", partitions=3, decimals="utf8")
        whole = pa.table(await engine.fetch_arrow(sql, partition_on="k", partitions=3, decimals="utf8"))
        tables = [pa.table(await part.read(engine)) for part in parts]
        assert pa.concat_tables(tables) == whole
        assert whole.schema.field("V").type == pa.string()

        def blocking_reads():
            blocking = k.BlockingEngine.connect(standin.credentials())
            try:
                return [pa.table(part.read(blocking)) for part in parts]
            finally:
                blocking.close()

        assert await asyncio.to_thread(blocking_reads) == tables
        with pytest.raises(TypeError, match="engine debe ser un Db2iEngine o un BlockingEngine, no str"):
            parts[0].read("engine")
