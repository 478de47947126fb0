"""Instructions per call, counted by valgrind's callgrind, for one or more builds of
kestrune: a figure the machine's load does not move (the same build, inputs and
environment give the same count within a fraction of a percent), where wall clock on a
busy machine moves by tens of percent.

    .venv/bin/python bench/call_instructions.py [--site NAME=PATH ...] [--calls N] [WORKLOAD ...]

Each build runs in processes of its own (PYTHONPATH=PATH; "this" is the build installed in
this environment and is always measured). For each workload and build, the workload runs
twice under callgrind, with N and 2N calls after the same warm-up, on one throwaway
PostgreSQL cluster over psqlODBC (the server's work is another process's and is not
counted); the count per call is the difference of the two runs' totals divided by N, so
that start-up, import and connecting cancel out.

Workloads:
  async_value      Db2iEngine.fetch_value("SELECT 1"), one call after another, pool_size 1
  async_timeout    the same with timeout=30
  async_listener   async_value on an engine with one call listener that appends its record to a list
  gathered         gathered Db2iEngine.fetch_value(query, [1]) calls, pool_size 8
  blocking_main    BlockingEngine.fetch_value("SELECT 1") on the main thread
  blocking_thread  the same on another thread
  blocking_listener blocking_main on an engine with one call listener that appends its record to a list
  dbapi_value      kestrune.dbapi: execute + fetchone of "SELECT 1", a new cursor per call
  pyodbc_value     the same through pyodbc (pip install pyodbc), the driver the same
  arrow_200k       Db2iEngine.fetch_arrow of 200,000 rows x 8 columns, pool_size 1 (a
                   hundredth of the calls, which the figure is divided by)
  orm_get          the async ORM's AsyncSession.get of one row by its key (populate_existing, so
                   that each is a query), through the db2i+kestrune_async dialect
  orm_fetch_one    Db2iEngine.fetch_one of the very statement orm_get sends
"""
from __future__ import annotations

import argparse
import asyncio
import os
import re
import subprocess
import sys
import threading
from pathlib import Path

HERE = Path(__file__).resolve().parent
WORKLOADS = ("async_value", "async_timeout", "async_listener", "gathered", "blocking_main", "blocking_thread",
             "blocking_listener", "dbapi_value", "pyodbc_value", "arrow_200k", "orm_get", "orm_fetch_one")
# What the ORM workloads need of the server: the one-row table a statement without a FROM
# reads (the dialect speaks Db2 for i's SQL) and the table, with the names the dialect writes.
SETUP_SQL = ("CREATE SCHEMA sysibm; CREATE VIEW sysibm.sysdummy1 AS SELECT 'Y'::char(1) AS ibmreqd; "
             'CREATE TABLE items ("ID" integer PRIMARY KEY, name varchar(40)); '
             "INSERT INTO items VALUES (1, 'first')")
WARM_UP = 50
# Workloads whose one call is a large read run this many times fewer calls.
CALL_DIVISOR = {"arrow_200k": 100}
ARROW_SQL = ("SELECT g AS a, g + 1 AS b, g * 2 AS c, g % 97 AS d, g::float8 / 3 AS e, "
             "'r' || g AS f, g - 5 AS h, g % 7 AS i FROM generate_series(1, 200000) g")


def calls_for(name: str, calls: int) -> int:
    return max(1, calls // CALL_DIVISOR.get(name, 1))


def run_workload(name: str, conn_str: str, calls: int) -> None:
    """The child: WARM_UP calls, then `calls` more, of the workload."""
    import _kestrune as k

    creds = k.Credentials.from_connection_string(conn_str)
    records: list = []
    if name == "arrow_200k":
        async def read_arrow():
            engine = await k.Db2iEngine.connect(creds, k.EngineOptions(pool_size=1))
            for count in (1, calls):
                for _ in range(count):
                    table = await engine.fetch_arrow(ARROW_SQL)
                    assert table.num_rows == 200_000
            engine.close()

        asyncio.run(read_arrow())
    elif name.startswith("async") or name == "gathered":
        async def main():
            engine = await k.Db2iEngine.connect(creds, k.EngineOptions(pool_size=8 if name == "gathered" else 1))
            if name == "async_listener":
                engine.add_call_listener(records.append)
            keywords = {"timeout": 30} if name == "async_timeout" else {}
            for count in (WARM_UP, calls):
                if name == "gathered":
                    values = await asyncio.gather(*(engine.fetch_value("SELECT CAST(? AS INTEGER)", [1])
                                                    for _ in range(count)))
                    assert values.count(1) == count
                else:
                    for _ in range(count):
                        assert await engine.fetch_value("SELECT 1", **keywords) == 1
            engine.close()

        asyncio.run(main())
    elif name.startswith("blocking"):
        engine = k.BlockingEngine.connect(creds, k.EngineOptions(pool_size=1))
        if name == "blocking_listener":
            engine.add_call_listener(records.append)

        def calls_of(count: int) -> None:
            for _ in range(count):
                assert engine.fetch_value("SELECT 1") == 1

        for count in (WARM_UP, calls):
            if name != "blocking_thread":
                calls_of(count)
            else:
                thread = threading.Thread(target=calls_of, args=(count,))
                thread.start()
                thread.join()
        engine.close()
    elif name in ("dbapi_value", "pyodbc_value"):
        if name == "dbapi_value":
            from kestrune import dbapi
        else:
            import pyodbc as dbapi

        conn = dbapi.connect(conn_str, autocommit=True)
        for count in (WARM_UP, calls):
            for _ in range(count):
                cur = conn.cursor()
                cur.execute("SELECT 1")
                assert cur.fetchone()[0] == 1
                cur.close()
        conn.close()
    elif name.startswith("orm"):
        asyncio.run(orm_workload(name, conn_str, calls))
    else:
        raise SystemExit(f"unknown workload {name!r}")


async def orm_workload(name: str, conn_str: str, calls: int) -> None:
    import _kestrune as k
    import sqlalchemy as sa
    from sqlalchemy import orm
    from sqlalchemy.ext.asyncio import AsyncSession, create_async_engine

    class Base(orm.DeclarativeBase):
        pass

    class Item(Base):  # columns without annotations: this module's are strings of names it lacks
        __tablename__ = "items"
        id = orm.mapped_column(sa.Integer, primary_key=True)
        name = orm.mapped_column(sa.String(40))

    engine = create_async_engine(sa.URL.create("db2i+kestrune_async", query={"odbc_connect": conn_str}),
                                 pool_size=1)
    # PostgreSQL has no CURRENT SCHEMA register: the schema the table is in is given.
    engine.sync_engine.dialect._get_default_schema_name = lambda connection: "public"  # type: ignore[method-assign]
    if name == "orm_get":
        async with AsyncSession(engine) as session:
            for count in (WARM_UP, calls):
                for _ in range(count):
                    assert (await session.get(Item, 1, populate_existing=True)).id == 1
    else:
        statement = str(sa.select(Item.id, Item.name).where(Item.id == sa.bindparam("id"))
                        .compile(dialect=engine.sync_engine.dialect))
        native = await k.Db2iEngine.connect(k.Credentials.from_connection_string(conn_str),
                                            k.EngineOptions(pool_size=1))
        for count in (WARM_UP, calls):
            for _ in range(count):
                assert (await native.fetch_one(statement, [1])) is not None
        native.close()
    await engine.dispose()


def instructions(site: str | None, workload: str, conn_str: str, calls: int, script: str = __file__) -> int | None:
    """Instructions of one run of `workload` with `calls` calls after the warm-up: `script`
    (this file, or another benchmark that takes the same --child, --conn and --calls) under
    callgrind."""
    # One hash seed: Python's hashing otherwise moves a call's count by a percent or two
    # from run to run of the same build.
    env = dict(os.environ, PYTHONHASHSEED="0")
    if site:
        env["PYTHONPATH"] = site + os.pathsep + env.get("PYTHONPATH", "")
    done = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable, script,
         "--child", workload, "--conn", conn_str, "--calls", str(calls)],
        env=env, capture_output=True, text=True)
    if done.returncode != 0:
        errors = [line for line in done.stderr.splitlines() if not line.startswith("==")]
        print(f"  {workload}: the run failed (exit {done.returncode}): {errors[-1:]}")
        return None
    found = re.search(r"Collected : (\d+)", done.stderr)
    return int(found.group(1)) if found else None


def per_call(site: str | None, workload: str, conn_str: str, calls: int, script: str = __file__) -> float | None:
    """Instructions per call of `workload`: the runs with 2 * `calls` and `calls` calls, their
    difference divided by `calls` (None when a run failed). A large read runs fewer calls."""
    calls = calls_for(workload, calls)
    low = instructions(site, workload, conn_str, calls, script)
    high = instructions(site, workload, conn_str, calls * 2, script)
    return None if low is None or high is None else (high - low) / calls


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("workloads", nargs="*", default=list(WORKLOADS))
    parser.add_argument("--site", action="append", default=[], metavar="NAME=PATH")
    parser.add_argument("--calls", type=int, default=500)
    parser.add_argument("--child")
    parser.add_argument("--conn")
    args = parser.parse_args()
    if args.child:
        run_workload(args.child, args.conn, args.calls)
        return

    sys.path.insert(0, str(HERE))
    from bench_support import pg_connection_string

    builds = {"this": None, **dict(s.split("=", 1) for s in args.site)}
    with pg_connection_string(SETUP_SQL) as (conn_str, _pg):
        print(f"instructions per call (callgrind; ({args.calls * 2} calls - {args.calls} calls) / {args.calls})")
        for workload in args.workloads:
            figures = {}
            for name, site in builds.items():
                figure = per_call(site, workload, conn_str, args.calls)
                if figure is not None:
                    figures[name] = figure
            line = "   ".join(f"{name} {value:,.0f}" for name, value in figures.items())
            if "this" in figures and len(figures) > 1:
                line += "   " + "   ".join(f"this / {name} {figures['this'] / value:.3f}"
                                         for name, value in figures.items() if name != "this")
            print(f"  {workload:<16} {line}")


if __name__ == "__main__":
    main()
