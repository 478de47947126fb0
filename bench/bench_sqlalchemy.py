"""The SQLAlchemy dialects against the library underneath them, on the stand-in driver (the
dialects speak Db2 for i's SQL), in interleaved rounds (min, median and the ratios printed):

- a Core `connection.execute(select(...)).scalar()` against the same query through
  `kestrune.dbapi` (target: at most 1.3 times);
- an async ORM `session.get` against the same query through `Db2iEngine.fetch_one` (target: at
  most 1.5 times), on the stand-in and on a throwaway PostgreSQL over psqlODBC (where a
  statement costs a real round trip; not measured when PostgreSQL is not installed);
- the ORM's bulk insert of many rows (insertmanyvalues, FINAL TABLE in multi-row statements)
  against the same rows added one flush at a time (target: at least 3 times faster).

    .venv/bin/python bench/bench_sqlalchemy.py [calls] [rows] [rounds]
"""
from __future__ import annotations

import asyncio
import os
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

from bench_support import interleaved, report  # noqa: E402
from rig import odbcinst  # noqa: E402
from rig.testdrv import DB2_DRIVER_NAME, TestDriver, connection_string  # noqa: E402

CALLS = int(sys.argv[1]) if len(sys.argv) > 1 else 2_000
ROWS = int(sys.argv[2]) if len(sys.argv) > 2 else 20_000
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 5

scratch = Path(tempfile.mkdtemp(prefix="kestrune-bench-sa-"))
odbcinst.write_config(scratch / "odbc")
odbcinst.activate(scratch / "odbc")
os.environ["KDRV_DATA_DIR"] = str(scratch / "data")
TestDriver().reset()

import sqlalchemy as sa  # noqa: E402
from sqlalchemy import orm  # noqa: E402
from sqlalchemy.ext.asyncio import AsyncSession, create_async_engine  # noqa: E402

import _kestrune  # noqa: E402
from kestrune import dbapi  # noqa: E402


def url(drivername: str) -> sa.URL:
    return sa.URL.create(drivername, username="TESTUSER", password="TESTPWD", host="TESTSYS",
                         query={"driver": DB2_DRIVER_NAME})


class Base(orm.DeclarativeBase):
    pass


class Item(Base):
    __tablename__ = "bench_items"
    id: orm.Mapped[int] = orm.mapped_column(primary_key=True)
    name: orm.Mapped[str] = orm.mapped_column(sa.String(40))


def core_against_dbapi() -> None:
    engine = sa.create_engine(url("db2i+kestrune"))
    statement = sa.select(sa.literal_column("1"))
    connection = dbapi.connect(connection_string())

    def through_core() -> int:
        with engine.connect() as conn:
            return sum(conn.execute(statement).scalar() for _ in range(CALLS))

    def through_dbapi() -> int:
        total = 0
        for _ in range(CALLS):
            cursor = connection.cursor()
            cursor.execute("SELECT 1 FROM SYSIBM.SYSDUMMY1")
            total += cursor.fetchone()[0]
        return total

    times = interleaved({"core scalar": through_core, "dbapi": through_dbapi}, ROUNDS)
    report(f"one value, {CALLS} calls", times, "ms", scale=1000)
    connection.close()
    engine.dispose()


def async_get_against_fetch_one(backend: str, engine_url: sa.URL, conn_str: str,
                                 schema_of_ready_table: str | None = None) -> None:
    """The ORM's get of one row by its key, each time a query (populate_existing: the identity
    map would otherwise answer without one), against `fetch_one` of the very statement the
    ORM sends, both on one connection held throughout; and the get in a session of its own
    per call, as a request of a web service makes it (the pool's checkout and return).
    With `schema_of_ready_table`, the table is there already, in that schema (a server
    without Db2's CURRENT SCHEMA register is told it); otherwise the ORM makes it."""
    loop = asyncio.new_event_loop()
    engine = create_async_engine(engine_url, pool_size=1)
    if schema_of_ready_table is not None:
        engine.sync_engine.dialect._get_default_schema_name = (  # type: ignore[method-assign]
            lambda connection: schema_of_ready_table)
    by_key = sa.select(Item.id, Item.name).where(Item.id == sa.bindparam("id"))
    statement = str(by_key.compile(dialect=engine.sync_engine.dialect))

    async def setup() -> _kestrune.Db2iEngine:
        if schema_of_ready_table is None:
            async with engine.begin() as conn:
                await conn.run_sync(Base.metadata.create_all)
                await conn.execute(sa.insert(Item), [{"name": "first"}])
        return await _kestrune.Db2iEngine.connect(_kestrune.Credentials.from_connection_string(conn_str),
                                                  _kestrune.EngineOptions(pool_size=1))

    native = loop.run_until_complete(setup())
    session = AsyncSession(engine)

    async def gets() -> int:
        found = 0
        for _ in range(CALLS):
            found += (await session.get(Item, 1, populate_existing=True)).id
        return found

    async def gets_in_own_sessions() -> int:
        found = 0
        for _ in range(CALLS):
            async with AsyncSession(engine) as own:
                found += (await own.get(Item, 1)).id
        return found

    async def fetch_ones() -> int:
        found = 0
        for _ in range(CALLS):
            found += next(iter((await native.fetch_one(statement, [1])).values()))
        return found

    def check(name: str, found: object) -> None:
        if found != CALLS:
            raise SystemExit(f"{name}: {found} rows found of {CALLS}")

    times = interleaved({"AsyncSession.get": lambda: loop.run_until_complete(gets()),
                         "Db2iEngine.fetch_one": lambda: loop.run_until_complete(fetch_ones()),
                         "get, a session per call": lambda: loop.run_until_complete(gets_in_own_sessions())},
                        ROUNDS, check)
    report(f"one row by key, {CALLS} calls, {backend}", times, "ms", scale=1000,
           pairs=[("AsyncSession.get", "Db2iEngine.fetch_one"),
                  ("get, a session per call", "Db2iEngine.fetch_one")])
    loop.run_until_complete(session.close())
    loop.run_until_complete(engine.dispose())
    native.close()
    loop.close()


def async_get_on_postgresql() -> None:
    """The same on a throwaway PostgreSQL over psqlODBC, where a statement costs a real round
    trip. The dialect speaks Db2 for i's SQL: the server is given the one-row table a
    statement without a FROM reads, and the table with the names the dialect writes."""
    from bench_support import pg_connection_string
    from rig.pg import find_bin_dir

    if find_bin_dir() is None:
        print("== PostgreSQL is not installed: the async get is not measured on it")
        return
    with pg_connection_string("CREATE SCHEMA sysibm; "
                              "CREATE VIEW sysibm.sysdummy1 AS SELECT 'Y'::char(1) AS ibmreqd; "
                              'CREATE TABLE bench_items ("ID" integer PRIMARY KEY, name varchar(40)); '
                              "INSERT INTO bench_items VALUES (1, 'first')") as (conn_str, _pg):
        async_get_against_fetch_one("PostgreSQL", sa.URL.create("db2i+kestrune_async",
                                                                 query={"odbc_connect": conn_str}),
                                    conn_str, schema_of_ready_table="public")


def bulk_against_row_by_row() -> None:
    engine = sa.create_engine(url("db2i+kestrune"))
    Base.metadata.create_all(engine)
    rows = [{"name": f"item {k}"} for k in range(ROWS)]

    def bulk() -> int:
        with orm.Session(engine) as session:
            session.execute(sa.insert(Item), rows)
            session.commit()
        return len(rows)

    def row_by_row() -> int:
        with orm.Session(engine) as session:
            for row in rows:
                session.add(Item(**row))
                session.flush()
            session.commit()
        return len(rows)

    times = interleaved({"ORM bulk insert": bulk, "one flush per row": row_by_row}, ROUNDS)
    report(f"ORM insert of {ROWS} rows", times, "ms", scale=1000)
    engine.dispose()


if __name__ == "__main__":
    core_against_dbapi()
    async_get_against_fetch_one("the stand-in", url("db2i+kestrune_async"), connection_string())
    bulk_against_row_by_row()
    async_get_on_postgresql()  # last: it points the process's ODBC configuration at psqlODBC
