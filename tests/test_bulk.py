"""Bulk writes through the engine: argument conversion and its refusals, which body each
call takes (seen in the connections it opens), every mode writing each row exactly once on
both back ends (read back), failures collected or raised, and the reports."""
from __future__ import annotations

import asyncio
import datetime as dt
import decimal

import pytest

import _kestrune as k
from engine_support import create_write_table, open_engine, read_back, table_name, wait_until

pytestmark = [pytest.mark.usefixtures("standin_handles_after_module"), pytest.mark.asyncio]

COLUMNS = "(ID BIGINT PRIMARY KEY, NAME VARCHAR(40), AMOUNT NUMERIC(12,2), AT TIMESTAMP)"


def rows_from(first: int, count: int) -> list[tuple]:
    return [(i, f"fila {i} ñ", decimal.Decimal(i) / 4, dt.datetime(2024, 3, 7, 9, i % 60, 5))
            for i in range(first, first + count)]


async def create_table(engine, prefix: str = "BULK") -> tuple[str, str]:
    return await create_write_table(engine, prefix, COLUMNS)


def assert_rows(got: list[tuple], expected: list[tuple]) -> None:
    """The same rows, each once; amounts compared as numbers, times to the second."""
    assert [r[:2] for r in got] == [r[:2] for r in expected]
    assert [decimal.Decimal(r[2]) for r in got] == [r[2] for r in expected]
    assert [r[3] for r in got] == [r[3] for r in expected]


def split_in_tasks(insert: str, rows: list[tuple], parts: int):
    size = -(-len(rows) // parts)
    return [(insert, rows[i:i + size]) for i in range(0, len(rows), size)]


MODES = {
    "executebatch": lambda e, sql, rows: e.executebatch(sql, rows),
    "executebatch-1-worker": lambda e, sql, rows: e.executebatch(sql, rows, max_workers=1),
    "executebatch-3-workers": lambda e, sql, rows: e.executebatch(sql, rows, max_workers=3),
    "batch_execute": lambda e, sql, rows: e.batch_execute(sql, rows),
    "batch_execute-fail-fast": lambda e, sql, rows: e.batch_execute(sql, rows, max_workers=2, fail_fast=True),
    "parallel_execute": lambda e, sql, rows: e.parallel_execute(split_in_tasks(sql, rows, 3), max_workers=2),
}


@pytest.mark.parametrize("mode", MODES)
async def test_every_mode_writes_each_row_once(backend, mode):
    async with open_engine(backend, batch_size=7, pool_size=3) as engine:
        table, insert = await create_table(engine)
        rows = rows_from(0, 100)
        report = await MODES[mode](engine, insert, rows)
        assert report.rows_affected == 100
        if isinstance(report, k.BulkReport):
            assert report.batches == 15
        else:
            assert report.failures == []
        assert_rows(await read_back(engine, table), rows)


async def test_a_column_may_change_type_between_chunks(backend):
    # Chunks of one size share one prepared statement: the values of a later
    # chunk must not be read with the types of the first one.
    async with open_engine(backend, batch_size=2) as engine:
        table, insert = await create_table(engine)
        stamp = dt.datetime(2024, 3, 7, 9, 0, 5)
        rows = [(0, None, 1, None), (1, 5, None, stamp), (2, "dos", 2.5, stamp),
                (3, "tres", decimal.Decimal("3.25"), stamp), (4, None, 4, None), (5, 6, 5.5, stamp)]
        report = await engine.executebatch(insert, rows)
        assert (report.rows_affected, report.batches) == (6, 3)
        got = await read_back(engine, table)
        assert [(r[0], r[1], None if r[2] is None else decimal.Decimal(r[2]), r[3]) for r in got] == [
            (0, None, 1, None), (1, "5", None, stamp), (2, "dos", decimal.Decimal("2.5"), stamp),
            (3, "tres", decimal.Decimal("3.25"), stamp), (4, None, 4, None), (5, "6", decimal.Decimal("5.5"), stamp)]


async def test_no_prepared_statement_outlives_the_call_on_postgres(postgres):
    # One pooled connection: the reads after the write run where the write ran.
    async with open_engine(postgres, batch_size=2, pool_size=1) as engine:
        table, insert = await create_table(engine)
        await engine.executebatch(insert, rows_from(0, 5))
        await engine.batch_execute(insert, rows_from(5, 5), max_workers=1)
        assert await engine.fetch_value("SELECT COUNT(*) FROM pg_prepared_statements") == 0
        assert len(await read_back(engine, table)) == 10


class ShrinksItsRow:
    """An int-like value that empties the list it sits in while it is converted."""

    def __init__(self, row: list):
        self.row = row

    def __index__(self):
        self.row.clear()
        return 7


class TupleRow(tuple):
    def __iter__(self):
        return iter(reversed(tuple.__getitem__(self, slice(None))))


def shrinking_row() -> list:
    row = [1, None, None, None]
    row[1] = ShrinksItsRow(row)
    return row


# rows as the caller may shape them, and the values each one carries
ROW_SHAPES = [
    ("tuples", [(1, "a", None, None)], [(1, "a", None, None)]),
    ("lists", [[1, "a", None, None]], [(1, "a", None, None)]),
    ("generators", [(v for v in (1, "a", None, None))], [(1, "a", None, None)]),
    ("a tuple subclass iterates its own way", [TupleRow((None, None, "a", 1))], [(1, "a", None, None)]),
    ("a list emptied midway ends where it stood", [shrinking_row()], None),
]


@pytest.mark.parametrize("shape, rows, written", ROW_SHAPES, ids=[s[0] for s in ROW_SHAPES])
async def test_rows_of_any_shape(standin, shape, rows, written):
    async with open_engine(standin) as engine:
        table, insert = await create_table(engine)
        if written is None:
            # Two values were read before the row emptied: too few for the markers.
            with pytest.raises(k.ParameterError, match="la fila 0 tiene 2 valores"):
                await engine.executebatch(insert, rows)
            return
        await engine.executebatch(insert, rows)
        assert [(r[0], r[1], r[2], r[3]) for r in await read_back(engine, table)] == written


async def test_reports_and_their_text_forms(standin):
    async with open_engine(standin) as engine:
        table, insert = await create_table(engine)
        report = await engine.executebatch(insert, rows_from(0, 2500))
        assert repr(report) == "BulkReport(rows_affected=2500, batches=3)"
        await engine.execute(f"INSERT INTO {table} (ID) VALUES (3250)")
        parallel = await engine.batch_execute(insert, rows_from(3000, 1000), max_workers=2)
        assert repr(parallel) == "ParallelReport(rows_affected=0, failures=1 tareas)"
        (failure,) = parallel.failures
        assert failure.index == 0  # the first row of the failed range, in the caller's list
        assert repr(failure).startswith('TaskFailure(index=0, error="error de consulta [23505]')
        assert parallel.failures is not parallel.failures  # a new list on every read


async def test_collected_failures_and_fail_fast(backend):
    async with open_engine(backend, batch_size=250) as engine:
        table, insert = await create_table(engine)
        await engine.execute(f"INSERT INTO {table} (ID, NAME) VALUES (250, 'old')")
        report = await engine.batch_execute(insert, rows_from(0, 1000), max_workers=2)
        assert report.rows_affected == 750
        (failure,) = report.failures
        assert failure.index == 250
        assert failure.error.startswith("error de consulta [23505]")
        assert len(await read_back(engine, table)) == 751

        await engine.execute(f"DELETE FROM {table} WHERE ID <> 250")
        with pytest.raises(k.IntegrityError):
            await engine.batch_execute(insert, rows_from(0, 1000), max_workers=2, fail_fast=True)
        with pytest.raises(k.IntegrityError):
            await engine.executebatch(insert, rows_from(0, 1000), max_workers=2)
        with pytest.raises(k.IntegrityError):
            await engine.executebatch(insert, rows_from(0, 1000))


async def test_parallel_execute_tasks(standin):
    async with open_engine(standin) as engine:
        table, insert = await create_table(engine)
        tasks = ((sql, rows) for sql, rows in [(insert, rows_from(0, 10)), ("SELECT 1", rows_from(10, 5)),
                                               (insert, rows_from(20, 10))])
        report = await engine.parallel_execute(tasks, max_workers=1)
        assert report.rows_affected == 20
        (failure,) = report.failures
        assert failure.index == 1
        assert failure.error == "error de parametro: executebatch espera un INSERT ... VALUES (?,...)"
        assert [r[0] for r in await read_back(engine, table)] == [*range(10), *range(20, 30)]
        empty = await engine.parallel_execute([])
        assert (empty.rows_affected, empty.failures) == (0, [])


# A statement that ran, but whose row count the driver failed to give, wrote its rows: they
# are counted as the table rows it carried where its text says how many (an INSERT's lists
# of values), and the count is unknown (-1) where only the driver knows (a MERGE). The
# fault sweep covers the other calls; these are the forms it does not run.
UNCOUNTED = [
    ("two lists of values per row", lambda e, t: e.executebatch(
        f"INSERT INTO {t} (ID, NAME) VALUES (?, ?), (? + 100, ?)", [(i, "a", i, "b") for i in range(4)]), 8, 8),
    ("parallel tasks", lambda e, t: e.parallel_execute(
        [(f"INSERT INTO {t} (ID) VALUES (?)", [(i,) for i in range(j, j + 3)]) for j in (0, 10)], max_workers=2),
     6, 6),
    ("merge without a key", lambda e, t: e.table_sync().merge(
        *t.split("."), [{"ID": i} for i in range(5)], primary_key=[]), 5, 5),
    ("merge", lambda e, t: e.table_sync().merge(*t.split("."), [{"ID": i} for i in range(5)], primary_key=["ID"]),
     5, -1),
]


@pytest.mark.parametrize("call, written, counted", [c[1:] for c in UNCOUNTED], ids=[c[0] for c in UNCOUNTED])
async def test_a_failed_row_count_counts_what_is_certain(standin, call, written, counted):
    async with open_engine(standin, batch_size=2, merge_chunk_size=2) as engine:
        table = "ULIB." + table_name("UNCOUNTED")
        await engine.execute(f"CREATE TABLE {table} {COLUMNS}")
        standin.drv.script("fail on=SQLRowCount times=always")
        report = await call(engine, table)
        assert report.rows_affected == counted
        assert await engine.fetch_value(f"SELECT COUNT(*) FROM {table}") == written


# (method, keyword arguments, connections its body opens for 100 rows in chunks of 10)
BODIES = [
    ("executebatch", {}, 1),
    ("executebatch", {"max_workers": None}, 1),
    ("executebatch", {"max_workers": 0}, 1),
    ("executebatch", {"max_workers": 2}, 2),
    ("batch_execute", {}, 3),  # EngineOptions.max_workers
    ("batch_execute", {"max_workers": 0}, 1),
    ("batch_execute", {"max_workers": 8}, 4),  # no more than the pool holds
]


@pytest.mark.parametrize("method, kwargs, connections", BODIES)
async def test_which_body_runs(standin, method, kwargs, connections):
    before = standin.open_connections()
    async with open_engine(standin, batch_size=10, pool_size=4, max_workers=3) as engine:
        table, insert = await create_table(engine)
        engine.close()  # forget the connection that made the table
    async with open_engine(standin, batch_size=10, pool_size=4, max_workers=3) as engine:
        await getattr(engine, method)(insert, rows_from(0, 100), **kwargs)
        assert standin.open_connections() - before == connections
        assert len(await read_back(engine, table)) == 100


async def test_workers_on_idle_connections_write_side_by_side(standin):
    """With every connection already open and idle, each worker still gets its own
    connection and job: one worker never writes all the chunks alone."""
    async with open_engine(standin, batch_size=10, pool_size=4) as engine:
        table, insert = await create_table(engine)
        warm = standin.drv.script("delay ms=50 match=WARMUP times=always")
        await asyncio.gather(*(engine.fetch_value("SELECT 1 AS WARMUP") for _ in range(4)))
        assert standin.drv.rule_fired(warm) == 4
        standin.drv.script(f"delay ms=50 match={table} times=always")
        standin.drv.clear_log()
        report = await engine.batch_execute(insert, rows_from(0, 80), max_workers=4)
        assert (report.rows_affected, report.failures) == (80, [])
        # one prepared statement per worker's connection, none opened anew
        assert len(standin.drv.calls("SQLPrepareW")) == 4
        assert standin.drv.calls("SQLDriverConnectW") == []


async def test_a_malformed_statement_is_found_before_or_after_the_checkout(standin):
    async with open_engine(standin) as engine:
        before = standin.open_connections()
        with pytest.raises(k.ParameterError, match="espera un INSERT"):
            await engine.executebatch("SELECT 1", [], max_workers=2)
        assert standin.open_connections() == before
        with pytest.raises(k.ParameterError, match="exactamente un grupo"):
            await engine.executebatch("INSERT INTO T VALUES", [])
        assert standin.open_connections() == before + 1


async def test_the_engine_keeps_its_own_options(standin):
    options = k.EngineOptions(batch_size=10)
    engine = await k.Db2iEngine.connect(standin.credentials(), options)
    try:
        options.batch_size = 1000
        table, insert = await create_table(engine)
        assert (await engine.executebatch(insert, rows_from(0, 25))).batches == 3
    finally:
        engine.close()


class Unsupported:
    pass


INSERT = "INSERT INTO NOWHERE (A, B) VALUES (?, ?)"
# a call made with the engine, the exception it raises at once, and a part of its text
REFUSALS = [
    (lambda e: e.executebatch(1, []), TypeError, "argument 'sql'"),
    (lambda e: e.executebatch(INSERT, [(1, 2)], max_workers=-1), OverflowError, ""),
    (lambda e: e.executebatch(INSERT, [(1, 2)], max_workers="2"), TypeError, "argument 'max_workers'"),
    (lambda e: e.batch_execute(INSERT, [(1, 2)], fail_fast=None), TypeError, "argument 'fail_fast'"),
    (lambda e: e.batch_execute(INSERT, [(1, 2)], fail_fast=1), TypeError, "argument 'fail_fast'"),
    (lambda e: e.executebatch(INSERT, [(1, 2), (3, Unsupported())]), TypeError, "tipo de parametro no soportado"),
    (lambda e: e.executebatch(INSERT, 5), TypeError, ""),
    (lambda e: e.parallel_execute([[INSERT, [(1, 2)]]]), k.ParameterError,
     "error de parametro: parallel_execute: cada tarea debe ser una tupla (sql, rows)"),
    (lambda e: e.parallel_execute([(INSERT, [(1, 2)], 3)]), k.ParameterError, "cada tarea debe ser una tupla"),
    (lambda e: e.parallel_execute([(1, [(1, 2)])]), TypeError, "object cannot be converted"),
    (lambda e: e.parallel_execute([(INSERT, [(Unsupported(),)])]), TypeError, "tipo de parametro no soportado"),
    (lambda e: e.parallel_execute(5), TypeError, "not iterable"),
]


@pytest.mark.parametrize("call, error, text", REFUSALS)
async def test_arguments_are_refused_by_the_call_itself(standin, call, error, text):
    async with open_engine(standin) as engine:
        before = standin.open_connections()
        with pytest.raises(error) as raised:
            call(engine)
        assert text in str(raised.value)
        assert standin.open_connections() == before


async def test_rows_that_do_not_fit_the_markers_are_refused(standin):
    async with open_engine(standin) as engine:
        table, insert = await create_table(engine)
        rows = rows_from(0, 5)
        rows[3] = rows[3][:3]
        for call in (engine.executebatch(insert, rows), engine.executebatch(insert, rows, max_workers=2)):
            with pytest.raises(k.ParameterError, match="la fila 3 tiene 3 valores"):
                await call
        assert await read_back(engine, table) == []


async def test_cancelling_the_caller_leaves_running_workers_to_finish(standin):
    async with open_engine(standin, batch_size=10) as engine:
        table, insert = await create_table(engine)
        rule = standin.drv.script(f"delay ms=30 match={table} times=always")
        task = asyncio.ensure_future(engine.batch_execute(insert, rows_from(0, 100), max_workers=2))
        await wait_until(lambda: standin.drv.rule_fired(rule) > 0, "the first statement started")
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

        async def written() -> int:
            return await engine.fetch_value(f"SELECT COUNT(*) FROM {table}")

        while await written() < 100:
            await asyncio.sleep(0.01)
        await wait_until(lambda: standin.in_flight() == 0, "the workers ended")
        assert sorted(r[0] for r in await read_back(engine, table)) == list(range(100))
