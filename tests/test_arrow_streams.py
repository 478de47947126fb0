"""Arrow streams as data tools take them: a blocking stream handed to pyarrow's reader,
DuckDB, polars and a Parquet writer (empty results and early ends included); the schema
from the open; closing, cancelling, `with` and the time limit giving the connection back;
the batch after a failed one on both engines; the `decimals` choices; ArrowTable's face."""
from __future__ import annotations

import contextlib
import decimal

import pytest

import _kestrune as k
from engine_support import open_engine, table_name

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

pytestmark = pytest.mark.usefixtures("standin_handles_after_module")

D = decimal.Decimal


def numbers(backend, rows: int) -> str:
    """The numbers 1..rows in column N (an integer) with their text in T."""
    if backend.name == "postgres":
        return f"SELECT g AS n, 'row ' || g AS t FROM generate_series(1, {rows}) AS g ORDER BY g"
    return (f"WITH RECURSIVE c(N) AS (SELECT 1 UNION ALL SELECT N + 1 FROM c WHERE N < {rows}) "
            f"SELECT N, 'row ' || N AS T FROM c WHERE N <= {rows}")


def typed_numbers(backend, rows: int) -> tuple[list[str], str]:
    """As numbers, from a table on the stand-in (which types a query's columns by the values
    it gives, and so an empty result's as text): statements to run first, and the query."""
    if backend.name == "postgres":
        return [], numbers(backend, rows)
    table = table_name("NUMS")
    inserts = [f"INSERT INTO {table} VALUES ({n}, 'row {n}')" for n in range(1, rows + 1)]
    return [f"CREATE TABLE {table} (N INTEGER, T VARCHAR(20))"] + inserts, f"SELECT N, T FROM {table} ORDER BY N"


def credentials(backend, fetch: int = 7) -> k.Credentials:
    """psqlODBC reading `fetch` rows at a time (a stream that streams); the stand-in as it is."""
    if backend.name == "postgres":
        return k.Credentials.from_connection_string(
            backend.pg.connection_string() + f"UseDeclareFetch=1;Fetch={fetch};")
    return backend.credentials()


@contextlib.contextmanager
def blocking_engine(backend, **options):
    """A BlockingEngine of one pooled connection: a connection a stream keeps would make the
    next call wait for it; at the end every connection it opened is gone."""
    before = backend.open_connections()
    engine = k.BlockingEngine.connect(credentials(backend), k.EngineOptions(pool_size=1, **options))
    try:
        yield engine
    finally:
        engine.close()
    import time
    for _ in range(500):
        if backend.open_connections() <= before:
            break
        time.sleep(0.01)
    assert backend.open_connections() <= before


def first_column(table) -> list:
    return pa.table(table).column(0).to_pylist()


# ---- Consumers of the C stream interface -------------------------------------------------------


def read_with_pyarrow(stream, tmp_path) -> list:
    return first_column(pa.RecordBatchReader.from_stream(stream).read_all())


def read_with_duckdb(stream, tmp_path) -> list:
    duckdb = pytest.importorskip("duckdb")
    relation = duckdb.from_arrow(stream)
    return [row[0] for row in relation.order("1").fetchall()]


def read_with_polars(stream, tmp_path) -> list:
    pl = pytest.importorskip("polars")
    frame = pl.DataFrame(stream)
    return frame.to_series(0).to_list()


def write_parquet(stream, tmp_path) -> list:
    path = tmp_path / "result.parquet"
    with pq.ParquetWriter(path, stream.schema) as writer:
        for batch in pa.RecordBatchReader.from_stream(stream):
            writer.write_batch(batch)
    return first_column(pq.read_table(path))


CONSUMERS = [
    pytest.param(read_with_pyarrow, id="pyarrow-reader"),
    pytest.param(read_with_duckdb, id="duckdb"),
    pytest.param(read_with_polars, id="polars"),
    pytest.param(write_parquet, id="parquet-writer"),
]


@pytest.mark.parametrize("rows", [0, 50], ids=["empty", "fifty"])
@pytest.mark.parametrize("consume", CONSUMERS)
def test_consumers_read_a_blocking_stream(backend, consume, rows, tmp_path):
    with blocking_engine(backend) as engine:
        stream = engine.stream_arrow(numbers(backend, rows), batch_rows=7)
        assert consume(stream, tmp_path) == list(range(1, rows + 1))
        # the stream was read to its end: its connection serves the next call
        assert engine.fetch_value("SELECT 1 AS one") == 1


def test_an_empty_result_keeps_its_columns_and_types(backend):
    with blocking_engine(backend) as engine:
        statements, sql = typed_numbers(backend, 0)
        for statement in statements:
            engine.execute(statement)
        stream = engine.stream_arrow(sql)
        table = pa.RecordBatchReader.from_stream(stream).read_all()
        assert table.num_rows == 0
        assert [f.type for f in table.schema] == [pa.int32(), pa.string()]
        whole = engine.fetch_arrow(sql)
        assert len(whole) == 0 and pa.table(whole).schema == table.schema


def test_a_handed_over_stream_refuses_the_iterator_and_a_second_hand_over(standin):
    with blocking_engine(standin) as engine:
        stream = engine.stream_arrow(numbers(standin, 20), batch_rows=7)
        assert first_column(next(stream)) == list(range(1, 8))
        reader = pa.RecordBatchReader.from_stream(stream)
        for step in (lambda: next(stream), lambda: stream.__arrow_c_stream__()):
            with pytest.raises(k.InterfaceError, match="ya se entrego"):
                step()
        # the reader has the unread rest; the schema is still there
        assert first_column(reader.read_all()) == list(range(8, 21))
        assert stream.schema.names == ["N", "T"]


@pytest.mark.parametrize("end", ["close", "cancel"])
def test_a_closed_stream_cannot_be_handed_over(standin, end):
    with blocking_engine(standin) as engine:
        stream = engine.stream_arrow(numbers(standin, 20), batch_rows=7)
        getattr(stream, end)()
        with pytest.raises(k.InterfaceError, match="cerrado o cancelado"):
            stream.__arrow_c_stream__()
        assert list(stream) == []


def test_get_next_runs_without_the_interpreter_lock_on_any_thread(standin):
    import threading

    with blocking_engine(standin) as engine:
        standin.drv.script("delay on=SQLFetch ms=300 match=RECURSIVE")
        reader = pa.RecordBatchReader.from_stream(engine.stream_arrow(numbers(standin, 10), batch_rows=5))
        ticks, got = [], []
        done = threading.Event()

        def read():
            got.extend(first_column(reader.read_all()))
            done.set()

        worker = threading.Thread(target=read)
        worker.start()
        while not done.wait(0.01):
            ticks.append(1)  # this thread runs while the other waits in get_next
        worker.join()
        assert got == list(range(1, 11)) and len(ticks) > 5


# ---- The schema from the open ------------------------------------------------------------------


def test_the_schema_is_there_before_the_first_batch_and_reads_no_rows(backend):
    with blocking_engine(backend) as engine:
        stream = engine.stream_arrow(numbers(backend, 12), batch_rows=5)
        schema = stream.schema
        assert pa.schema(stream) == schema  # through __arrow_c_schema__
        assert schema.types == [pa.int32(), pa.string()]
        batches = [pa.record_batch(b) for b in stream]
        assert all(b.schema == schema for b in batches)
        assert sum(b.num_rows for b in batches) == 12


@pytest.mark.asyncio
async def test_the_async_stream_has_its_schema_from_the_open(backend):
    async with open_engine(backend, credentials(backend)) as engine:
        statements, sql = typed_numbers(backend, 0)
        for statement in statements:
            await engine.execute(statement)
        async with await engine.stream_arrow(sql) as empty:
            assert empty.schema.types == [pa.int32(), pa.string()]
            assert pa.schema(empty) == empty.schema
            assert [b async for b in empty] == []
        async with await engine.stream_arrow(numbers(backend, 9), batch_rows=4) as stream:
            schema = stream.schema
            assert [pa.record_batch(b).schema == schema async for b in stream] == [True] * 3


# ---- Ending a blocking stream gives its connection back ----------------------------------------


def stop_with_close(stream):
    stream.close()


def stop_with_cancel(stream):
    stream.cancel()


def stop_with_block(stream):
    with stream:
        next(stream)


def stop_by_dropping(stream):
    del stream


def stop_by_reading_to_the_end(stream):
    assert len(list(stream)) > 0


def stop_by_releasing_a_reader(stream):
    reader = pa.RecordBatchReader.from_stream(stream)
    reader.read_next_batch()
    del reader


ENDINGS = [
    pytest.param(stop_with_close, id="close"),
    pytest.param(stop_with_cancel, id="cancel"),
    pytest.param(stop_with_block, id="with"),
    pytest.param(stop_by_dropping, id="dropped"),
    pytest.param(stop_by_reading_to_the_end, id="read-to-the-end"),
    pytest.param(stop_by_releasing_a_reader, id="reader-released"),
]


@pytest.mark.parametrize("stop", ENDINGS)
def test_every_end_of_a_blocking_stream_frees_the_only_connection(backend, stop):
    with blocking_engine(backend) as engine:
        stream = engine.stream_arrow(numbers(backend, 200), batch_rows=7)
        first = next(stream)
        assert first.num_rows == 7
        stop(stream)
        del stream
        # a kept connection would make this wait 30 s for PoolTimeout
        assert engine.fetch_value("SELECT 2 AS two") == 2
        assert list(engine.stream_arrow(numbers(backend, 3))) != []


@pytest.mark.parametrize("stop", [stop_with_close, stop_with_block], ids=["close", "with"])
def test_a_row_stream_closes_and_frees_the_only_connection(backend, stop):
    with blocking_engine(backend) as engine:
        stream = engine.stream(numbers(backend, 50), batch_size=7)
        stop(stream)
        assert next(stream, "end") == "end"
        assert engine.fetch_value("SELECT 3 AS three") == 3
        stream.close()  # a second close does nothing


def test_the_time_limit_raises_and_the_batch_comes_next(standin):
    with blocking_engine(standin, query_timeout=1) as engine:
        standin.drv.script("delay on=SQLFetch ms=1500 times=1 match=RECURSIVE")
        stream = engine.stream_arrow(numbers(standin, 30), batch_rows=10)
        with pytest.raises(k.InterfaceError, match="stream_arrow: timeout de 1s esperando el lote"):
            next(stream)
        assert [v for b in stream for v in first_column(b)] == list(range(1, 31))


def test_a_stream_outlives_its_freed_engine(standin):
    engine = k.BlockingEngine.connect(standin.credentials())
    stream = engine.stream_arrow(numbers(standin, 40), batch_rows=9)
    first = first_column(next(stream))
    del engine
    assert first + [v for b in stream for v in first_column(b)] == list(range(1, 41))


# ---- After a failed batch, the rest --------------------------------------------------------------


def failing_rows(backend) -> tuple[list[str], str]:
    """Statements that make five rows whose third fails the batch that reads it, and the query
    over them: on the stand-in a DATE column holding a text that is no date, on PostgreSQL a
    date psqlODBC cannot give."""
    if backend.name == "postgres":
        return [], ("SELECT g AS n, CASE WHEN g = 3 THEN DATE 'infinity' ELSE DATE '2024-01-01' + g END AS d "
                    "FROM generate_series(1, 5) AS g ORDER BY g")
    table = table_name("FAILS")
    dates = ["2024-01-01", "2024-01-02", "2024-02-30", "2024-01-04", "2024-01-05"]
    return ([f"CREATE TABLE {table} (N INTEGER, D SQLTYPE TEXT(91, 10))"] +
            [f"INSERT INTO {table} VALUES ({n}, '{d}')" for n, d in enumerate(dates, 1)],
            f"SELECT N, D FROM {table} ORDER BY N")


def test_the_blocking_stream_goes_on_after_a_failed_batch(backend):
    with blocking_engine(backend) as engine:
        statements, sql = failing_rows(backend)
        for statement in statements:
            engine.execute(statement)
        stream = engine.stream_arrow(sql, batch_rows=2)
        assert first_column(next(stream)) == [1, 2]
        with pytest.raises(k.KestruneError):
            next(stream)
        # the failed batch's rows are lost; the next starts after the row that failed
        assert [v for b in stream for v in first_column(b)] == [4, 5]


@pytest.mark.asyncio
async def test_the_async_stream_goes_on_after_a_failed_batch(backend):
    async with open_engine(backend, credentials(backend)) as engine:
        statements, sql = failing_rows(backend)
        for statement in statements:
            await engine.execute(statement)
        async with await engine.stream_arrow(sql, batch_rows=2) as stream:
            assert first_column(await stream.__anext__()) == [1, 2]
            with pytest.raises(k.KestruneError):
                await stream.__anext__()
            assert [v async for b in stream for v in first_column(b)] == [4, 5]


# ---- What decimals become ------------------------------------------------------------------------

DECIMAL_CHOICES = [
    # choice, DECIMAL(12, 2), DECIMAL(63, 2); psqlODBC's NUMERIC(63, 2) is text under exact
    # and fit: from 28 digits on it describes a declared numeric as it does an unbounded one
    pytest.param("exact", pa.decimal128(12, 2), pa.decimal256(63, 2), id="exact"),
    pytest.param("fit", pa.decimal128(12, 2), pa.string(), id="fit"),
    pytest.param("float64", pa.float64(), pa.float64(), id="float64"),
    pytest.param("utf8", pa.string(), pa.string(), id="utf8"),
]

SMALL, BIG = D("-1234.56"), D("9" * 59 + ".25")


def decimals_table(backend) -> tuple[list[str], str]:
    table = table_name("DECS")
    return ([f"CREATE TABLE {table} (ID INTEGER, S DECIMAL(12, 2), B DECIMAL(63, 2))",
             f"INSERT INTO {table} VALUES (1, {SMALL}, {BIG}), (2, NULL, NULL)"],
            f"SELECT S, B FROM {table} ORDER BY ID")


def as_decimals(values: list) -> list:
    return [None if v is None else D(str(v)) for v in values]


@pytest.mark.parametrize("choice, small_type, big_type", DECIMAL_CHOICES)
def test_decimal_choices(backend, choice, small_type, big_type):
    pl = pytest.importorskip("polars")
    duckdb = pytest.importorskip("duckdb")
    if backend.name == "postgres" and choice == "exact":
        big_type = pa.string()
    with blocking_engine(backend) as engine:
        statements, sql = decimals_table(backend)
        for statement in statements:
            engine.execute(statement)
        table = pa.table(engine.fetch_arrow(sql, decimals=choice))
        assert table.schema.types == [small_type, big_type]
        stream = engine.stream_arrow(sql, decimals=choice)
        assert stream.schema == table.schema
        assert pa.RecordBatchReader.from_stream(stream).read_all().equals(table)
        small, big = (table.column(i).to_pylist() for i in (0, 1))
        if choice == "float64":
            assert small == [float(SMALL), None] and big == [float(BIG), None]
        else:
            assert as_decimals(small) == [SMALL, None] and as_decimals(big) == [BIG, None]
        if big_type == pa.decimal256(63, 2):
            return  # pyarrow and pandas read decimal256; polars and DuckDB do not
        frame = pl.DataFrame(engine.fetch_arrow(sql, decimals=choice))
        assert as_decimals(frame.to_series(0).to_list()) == as_decimals(small)
        relation = duckdb.from_arrow(engine.fetch_arrow(sql, decimals=choice))
        assert as_decimals([row[1] for row in relation.fetchall()]) == as_decimals(big)


@pytest.mark.parametrize("value, error", [
    ("Exact", k.ParameterError),
    ("float", k.ParameterError),
    (1, TypeError),
])
def test_a_bad_decimals_choice_is_refused_before_anything_runs(standin, value, error):
    with blocking_engine(standin) as engine:
        standin.drv.clear_log()
        for call in (lambda: engine.fetch_arrow("SELECT 1 AS one", decimals=value),
                     lambda: engine.stream_arrow("SELECT 1 AS one", decimals=value)):
            with pytest.raises(error, match="decimals"):
                call()
        assert standin.drv.calls("SQLExecDirectW") == []


def test_an_unbounded_numeric_is_text_and_never_fails_part_way(postgres):
    """psqlODBC describes a numeric without precision from the rows it has seen: with
    UseDeclareFetch=1 a later value may have more digits than the first rows showed."""
    sql = ("SELECT g AS n, CASE WHEN g < 6 THEN g::numeric / 4 ELSE 12345678901234567890123456789012.123456789 + g END "
           "AS v FROM generate_series(1, 9) AS g ORDER BY g")
    with blocking_engine(postgres) as engine:  # two rows a fetch
        expected = [row["v"] for row in engine.fetch_all(sql)]
        table = pa.table(engine.fetch_arrow(sql))
        assert table.schema.field("v").type == pa.string()
        assert as_decimals(table.column("v").to_pylist()) == expected
        streamed = pa.RecordBatchReader.from_stream(engine.stream_arrow(sql, batch_rows=2)).read_all()
        assert streamed.equals(table)
        floats = pa.table(engine.fetch_arrow(sql, decimals="float64")).column("v").to_pylist()
        assert floats == [float(v) for v in expected]


# ---- ArrowTable's face ---------------------------------------------------------------------------


def test_an_arrow_table_has_len_schema_and_repr(standin):
    with blocking_engine(standin) as engine:
        table = engine.fetch_arrow(numbers(standin, 70_000))
        assert len(table) == table.num_rows == 70_000
        assert table.schema == pa.table(table).schema
        assert repr(table) == "ArrowTable(num_rows=70000, columns=['N', 'T'])"
