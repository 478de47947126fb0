"""TableSync: merge of Python records (MERGE with a discovered or given key, plain INSERT
without one), its argument and record checks, and transfer between two engines, on the
stand-in and, as far as PostgreSQL speaks the generated statements, on PostgreSQL."""
from __future__ import annotations

import contextlib
import datetime as dt
import decimal

import pytest

import _kestrune as k
from engine_support import open_engine, standin_credentials, table_name, wait_until
from rig.testdrv import DB2_DRIVER_NAME

pytestmark = pytest.mark.usefixtures("standin_handles_after_module")

LIB = "TSYNC"
NO_KEY = " no tiene PK/indice unico en el catalogo -- se hizo INSERT simple, no MERGE"
EMPTY = "merge(): records vacio, nada para hacer"


def rows_of(n: int, first: int = 0, label: str = "r") -> list[dict]:
    return [{"ID": i, "NOMBRE": f"{label}{i}"} for i in range(first, first + n)]


async def table(engine, ddl: str, *inserts: str) -> str:
    """Creates TSYNC.<fresh name> with the column list `ddl`; returns the name."""
    name = table_name("T").upper()
    await engine.execute(f"CREATE TABLE {LIB}.{name} ({ddl})")
    for insert in inserts:
        await engine.execute(f"INSERT INTO {LIB}.{name} VALUES {insert}")
    return name


async def contents(engine, name: str, schema: str = LIB) -> list[tuple]:
    return [tuple(r.values()) for r in await engine.fetch_all(f"SELECT * FROM {schema}.{name} ORDER BY 1, 2")]


# ---- merge: the call's own checks ----------------------------------------------------------


def failing_records():
    yield {"ID": 1}
    raise ZeroDivisionError("generador roto")


@pytest.mark.asyncio
@pytest.mark.parametrize("records, error, text", [
    pytest.param([[1, 2]], k.ParameterError, "error de parametro: merge(): cada record debe ser un dict", id="list"),
    pytest.param("ab", k.ParameterError, "error de parametro: merge(): cada record debe ser un dict", id="str"),
    pytest.param([{"ID": 1}, {"id": 2}], k.ParameterError,
                 "error de parametro: merge(): falta la columna ID en un record -- todos los records deben tener "
                 "las mismas keys", id="key-in-other-case"),
    pytest.param([{"ID": 1}, {}], k.ParameterError, "falta la columna ID", id="empty-after"),
    pytest.param([{}, {"ID": 1, "X": 2}], k.ParameterError, "falta la columna ID", id="empty-first"),
    pytest.param([{1: "a"}], TypeError, None, id="key-not-str"),
    pytest.param([{"ID": object()}], TypeError, "tipo de parametro no soportado: object", id="value"),
    pytest.param(5, TypeError, None, id="not-iterable"),
    pytest.param(failing_records(), ZeroDivisionError, "generador roto", id="iterator-raises"),
])
async def test_merge_refuses_bad_records_at_the_call(standin, records, error, text):
    async with open_engine(standin) as engine:
        standin.drv.clear_log()
        with pytest.raises(error) as raised:
            engine.table_sync().merge(LIB, "T", records)  # raises before any awaitable exists
        if text:
            assert text in str(raised.value)
        assert not standin.drv.calls("SQLDriverConnectW")


@pytest.mark.asyncio
@pytest.mark.parametrize("kwargs, error, name", [
    ({"primary_key": "ID"}, TypeError, "primary_key"),
    ({"primary_key": ["ID", 3]}, TypeError, "primary_key"),
    ({"max_workers": -1}, OverflowError, None),
    ({"max_workers": "2"}, TypeError, "max_workers"),
])
async def test_merge_refuses_bad_arguments(standin, kwargs, error, name):
    async with open_engine(standin) as engine:
        with pytest.raises(error) as raised:
            engine.table_sync().merge(LIB, "T", [{"ID": 1}], **kwargs)
        if name:
            assert name in str(raised.value)


@pytest.mark.asyncio
@pytest.mark.parametrize("records", [[], [{}], [{}, {}]], ids=["none", "one-empty", "all-empty"])
@pytest.mark.parametrize("key", [None, ["ID"]])
async def test_merge_with_nothing_to_write(standin, records, key):
    async with open_engine(standin) as engine:
        standin.drv.clear_log()
        report = await engine.table_sync().merge(LIB, "NOWHERE", records, key)
        assert (report.rows_affected, report.batches, report.used_merge, report.warning) == (0, 0, False, EMPTY)
        assert repr(report) == f'MergeReport(rows_affected=0, batches=0, used_merge=false, warning=Some("{EMPTY}"))'
        assert not standin.drv.calls("SQLDriverConnectW")


# ---- merge on the stand-in -----------------------------------------------------------------


@pytest.mark.asyncio
async def test_merge_updates_matched_rows_and_inserts_the_others(standin):
    async with open_engine(standin) as engine:
        name = await table(engine, "ID INTEGER PRIMARY KEY, NOMBRE VARCHAR(20)", "(1, 'uno'), (2, 'dos')")
        records = [{"ID": 2, "NOMBRE": "DOS"}, {"NOMBRE": "tres", "ID": 3, "EXTRA": "ignorado"}]
        report = await engine.table_sync().merge(LIB, name, records)
        assert (report.rows_affected, report.batches, report.used_merge, report.warning) == (2, 1, True, None)
        assert await contents(engine, name) == [(1, "uno"), (2, "DOS"), (3, "tres")]


@pytest.mark.asyncio
@pytest.mark.parametrize("schema, key", [(LIB, None), (LIB, []), (LIB.lower(), None)],
                         ids=["no-key-in-catalog", "empty-key", "lower-case-schema"])
async def test_merge_without_a_key_inserts_with_the_warning(standin, schema, key):
    async with open_engine(standin) as engine:
        name = await table(engine, "ID INTEGER, NOMBRE VARCHAR(20)", "(1, 'uno')")
        if key is not None:  # a key in the catalog that an empty list must not ask for
            await engine.execute(f"CREATE UNIQUE INDEX {LIB}.{name}_U ON {name} (ID, NOMBRE)")
        standin.drv.clear_log()
        report = await engine.table_sync().merge(schema, name.lower(), rows_of(2, 1), key)
        assert (report.rows_affected, report.used_merge) == (2, False)
        assert report.warning == f"{schema}.{name.lower()}{NO_KEY}"
        assert await contents(engine, name) == [(1, "r1"), (1, "uno"), (2, "r2")]
        if key is not None:
            assert not any("QSYS2" in c.args.get("sql", "") for c in standin.drv.calls("SQLExecDirectW"))


@pytest.mark.asyncio
@pytest.mark.parametrize("chunk, workers, pool, batches", [(64, 3, 3, 16), (0, 0, 2, 1000), (5000, None, 4, 1)],
                         ids=["parallel-chunks", "chunk-0-one-worker", "one-statement"])
async def test_merge_chunks_and_workers_write_every_record_once(standin, chunk, workers, pool, batches):
    async with open_engine(standin, merge_chunk_size=chunk, pool_size=pool, merge_max_workers=2) as engine:
        name = await table(engine, "ID INTEGER PRIMARY KEY, NOMBRE VARCHAR(20)")
        kwargs = {} if workers is None else {"max_workers": workers}
        report = await engine.table_sync().merge(LIB, name, rows_of(1000), **kwargs)
        assert (report.rows_affected, report.batches) == (1000, batches)
        assert await engine.fetch_one(f"SELECT COUNT(*) AS N, COUNT(DISTINCT ID) AS D FROM {LIB}.{name}") == \
            {"N": 1000, "D": 1000}


@pytest.mark.asyncio
async def test_merge_failure_leaves_earlier_statements_written(standin):
    async with open_engine(standin, merge_chunk_size=10, merge_max_workers=1) as engine:
        name = await table(engine, "ID INTEGER PRIMARY KEY, NOMBRE VARCHAR(20) NOT NULL")
        records = rows_of(30)
        records[25]["NOMBRE"] = None
        with pytest.raises(k.IntegrityError):
            await engine.table_sync().merge(LIB, name, records)
        assert await engine.fetch_value(f"SELECT COUNT(*) FROM {LIB}.{name}") == 20


# ---- transfer ------------------------------------------------------------------------------


@contextlib.asynccontextmanager
async def two_systems(standin, **dest_options):
    """A source engine on TESTSYS and a destination engine on OTHERSYS; both are closed at the
    end and every connection they opened must be gone (checked once, as their connections
    open lazily and interleave)."""
    standin.drv.configure("systems", "TESTSYS,OTHERSYS")
    connections = standin.open_connections()
    source = await standin.connect()
    dest = await standin.connect(standin_credentials(system="OTHERSYS", driver=DB2_DRIVER_NAME), **dest_options)
    try:
        yield source, dest
    finally:
        source.close()
        dest.close()
    await wait_until(lambda: standin.open_connections() <= connections, "both engines' connections are closed")


@pytest.mark.asyncio
@pytest.mark.parametrize("select_sql", [None, "SELECT 1 AS X"])
async def test_transfer_needs_a_source_engine(standin, select_sql):
    async with open_engine(standin) as engine:
        with pytest.raises(k.InterfaceError, match=r"^uso invalido de la interfaz: transfer\(\) requiere que "
                                                   r"table_sync\(source=\.\.\.\) se cree con un engine origen$"):
            engine.table_sync().transfer(LIB, "A", LIB, "B", select_sql=select_sql)


@pytest.mark.asyncio
@pytest.mark.parametrize("schema, name", [
    (LIB, "T WHERE 1=0"), (LIB, "T; DELETE FROM X"), ("A.B", "T"), ("", "T"), (LIB, "9T"), (LIB, '"open'),
])
async def test_default_transfer_query_refuses_names_that_change_it(standin, schema, name):
    async with open_engine(standin) as engine:
        standin.drv.clear_log()
        with pytest.raises(k.ParameterError, match="no es un identificador SQL valido"):
            engine.table_sync(source=engine).transfer(schema, name, LIB, "B")
        assert not standin.drv.calls("SQLDriverConnectW")


@pytest.mark.asyncio
async def test_transfer_between_two_stand_in_systems(standin):
    async with two_systems(standin) as (source, dest):
        src = await table(source, "ID INTEGER, NOMBRE CHAR(4), IMPORTE DECIMAL(7, 2), DIA DATE",
                          *(f"({i}, 'n{i % 10}', {i}.5, '2024-03-{1 + i % 28:02d}')" for i in range(2500)))
        dst = await table(dest, "ID INTEGER PRIMARY KEY, NOMBRE CHAR(4), IMPORTE DECIMAL(7, 2), DIA DATE",
                          "(7, 'old', 0, NULL)")
        standin.drv.clear_log()
        report = await dest.table_sync(source=source).transfer(LIB, src, LIB, dst)
        sql = [c.args["sql"] for c in standin.drv.call_log() if c.function in ("SQLExecDirectW", "SQLPrepareW")]
        assert f"SELECT * FROM {LIB}.{src}" in sql
        merges = [s for s in sql if s.startswith(f'MERGE INTO "{LIB}"."{dst}" AS t USING (VALUES ')]
        # Statements are kept within the engine's max_statement_units (16000 by default).
        assert len(merges) == 2 and all(len(s) <= 16000 for s in merges)
        assert repr(report) == "MergeReport(rows_affected=2500, batches=2, used_merge=true, warning=None)"
        assert await contents(dest, dst) == await contents(source, src)


@pytest.mark.asyncio
async def test_transfer_batches_follow_merge_chunk_size(standin):
    async with two_systems(standin, merge_chunk_size=10) as (source, dest):
        src = await table(source, "ID INTEGER, NOMBRE VARCHAR(10)", ", ".join(f"({i}, 'x')" for i in range(25)))
        dst = await table(dest, "ID INTEGER, NOMBRE VARCHAR(10)")
        report = await dest.table_sync(source=source).transfer(LIB, src, LIB, dst, primary_key=[])
        assert (report.rows_affected, report.batches, report.used_merge) == (25, 3, False)
        assert report.warning == f"{LIB}.{dst}{NO_KEY}"
        assert await dest.fetch_value(f"SELECT COUNT(*) FROM {LIB}.{dst}") == 25


@pytest.mark.asyncio
async def test_transfer_failures_raise_by_kind(standin):
    async with two_systems(standin) as (source, dest):
        src = await table(source, "ID INTEGER", "(1)")
        update = f"UPDATE {LIB}.{src} SET ID = ID"
        sync = dest.table_sync(source=source)
        with pytest.raises(k.SqlSyntaxError, match=r"^error de consulta \[42S02\]: transfer\(\): el SELECT no "
                                                   r"devolvio columnas: UPDATE "):
            await sync.transfer(LIB, src, LIB, "X", select_sql=update)
        with pytest.raises(k.SqlSyntaxError):  # no such destination table: the first MERGE fails
            await sync.transfer(LIB, src, LIB, "MISSING", primary_key=["ID"])
        source.close()
        with pytest.raises(k.ConnectError):
            await sync.transfer(LIB, src, LIB, "X")


# ---- PostgreSQL ----------------------------------------------------------------------------

# The Db2 for i catalog objects discovery reads, as views over PostgreSQL's own catalog
# (unquoted names fold to lower case on both sides).
PG_CATALOG = """
CREATE SCHEMA IF NOT EXISTS qsys2;
CREATE SCHEMA IF NOT EXISTS sysibm;
CREATE OR REPLACE VIEW qsys2.syscst AS
  SELECT constraint_schema::text AS constraint_schema, constraint_name::text AS constraint_name,
         constraint_type::text AS constraint_type, table_schema::text AS table_schema, table_name::text AS table_name
  FROM information_schema.table_constraints;
CREATE OR REPLACE VIEW qsys2.syskeycst AS
  SELECT constraint_schema::text AS constraint_schema, constraint_name::text AS constraint_name,
         table_schema::text AS table_schema, table_name::text AS table_name, column_name::text AS column_name,
         ordinal_position::int AS ordinal_position
  FROM information_schema.key_column_usage;
CREATE OR REPLACE VIEW sysibm.sqlspecialcolumns AS
  SELECT k.table_schema::text AS table_schem, k.table_name::text AS table_name, k.column_name::text AS column_name
  FROM information_schema.key_column_usage k
  JOIN information_schema.table_constraints c USING (constraint_schema, constraint_name)
  WHERE c.constraint_type = 'UNIQUE' ORDER BY k.ordinal_position;
CREATE SCHEMA IF NOT EXISTS tsync;
"""


@pytest.fixture
def pg_catalog(postgres):
    postgres.pg.psql(PG_CATALOG)
    return postgres


@pytest.mark.asyncio
async def test_postgres_key_discovery_and_the_insert_branch_of_merge(pg_catalog):
    # Text keys only: PostgreSQL compares an integer column with the text that an untyped
    # VALUES marker becomes only after a cast (the stand-in shows integer keys).
    async with open_engine(pg_catalog) as engine:
        keyed = table_name("keyed")
        unique = table_name("uniq")
        await engine.execute(f"CREATE TABLE tsync.{keyed} (region varchar(20), code varchar(20), "
                             "PRIMARY KEY (code, region))")
        await engine.execute(f"CREATE TABLE tsync.{unique} (region varchar(20), code varchar(20), "
                             "UNIQUE (region, code))")
        sync = engine.table_sync()
        for name in (keyed, unique):
            # Every column is a key column: no update clause, which PostgreSQL 15 would refuse.
            first = await sync.merge("tsync", name, [{"region": "norte", "code": "alpha"},
                                                     {"region": "sur", "code": "beta"}])
            assert (first.rows_affected, first.used_merge, first.warning) == (2, True, None)
            again = await sync.merge("tsync", name, [{"region": "sur", "code": "beta"},
                                                     {"region": "este", "code": "gamma"}])
            assert (again.rows_affected, again.used_merge) == (1, True)
            assert await contents(engine, name, "tsync") == [("este", "gamma"), ("norte", "alpha"), ("sur", "beta")]


@pytest.mark.asyncio
async def test_postgres_plain_insert_without_a_key(pg_catalog):
    async with open_engine(pg_catalog, merge_chunk_size=2) as engine:
        name = table_name("nokey")
        await engine.execute(f"CREATE TABLE tsync.{name} (id integer, nombre text)")
        report = await engine.table_sync().merge("tsync", name, [{"id": i, "nombre": f"n{i}"} for i in range(5)])
        assert (report.rows_affected, report.batches, report.used_merge) == (5, 3, False)
        assert report.warning == f"tsync.{name}{NO_KEY}"
        assert len(await contents(engine, name, "tsync")) == 5


@pytest.mark.asyncio
async def test_transfer_from_postgres_into_the_stand_in(pg_catalog, standin):
    async with open_engine(pg_catalog) as source, open_engine(standin, merge_chunk_size=300) as dest:
        src = table_name("src")
        await source.execute(f"CREATE TABLE tsync.{src} (id integer, nombre varchar(20), importe numeric(9, 2), "
                             "dia date, nada text)")
        await source.execute(f"INSERT INTO tsync.{src} SELECT g, 'n' || g, g + 0.25, DATE '2024-03-07' + g, NULL "
                             "FROM generate_series(1, 1000) g")
        dst = await table(dest, "ID INTEGER PRIMARY KEY, NOMBRE VARCHAR(20), IMPORTE DECIMAL(9, 2), DIA DATE, "
                                "NADA VARCHAR(5)", "(3, 'viejo', 0, NULL, 'x')")
        report = await dest.table_sync(source=source).transfer(
            "tsync", src, LIB, dst, select_sql=f"SELECT id AS \"ID\", nombre AS \"NOMBRE\", importe AS \"IMPORTE\", "
                                               f"dia AS \"DIA\", nada AS \"NADA\" FROM tsync.{src}")
        assert (report.rows_affected, report.batches, report.used_merge) == (1000, 4, True)
        assert await dest.fetch_value(f"SELECT COUNT(*) FROM {LIB}.{dst}") == 1000
        assert await dest.fetch_one(f"SELECT * FROM {LIB}.{dst} WHERE ID = 3") == {
            "ID": 3, "NOMBRE": "n3", "IMPORTE": decimal.Decimal("3.25"), "DIA": dt.date(2024, 3, 10), "NADA": None}
