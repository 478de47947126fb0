"""The SQLAlchemy dialects against the library underneath them, on the stand-in driver (the
dialects speak Db2 for i's SQL), in interleaved rounds (min, median and the ratios printed):

- a Core `connection.execute(select(...)).scalar()` against the same query through
  `kestrune.dbapi` (target: at most 1.3 times);
- an async ORM `session.get` against the same query through `Db2iEngine.fetch_one` (target: at
  most 1.5 times), per call in microseconds, on the stand-in and on a throwaway PostgreSQL
  over psqlODBC (not measured when PostgreSQL is not installed);
- the ORM's bulk insert of many rows (insertmanyvalues, FINAL TABLE in multi-row statements)
  against the same rows added one flush at a time (target: at least 3 times faster).

On PostgreSQL the get is measured first on a direct loopback connection, then, for each
round trip of --round-trips (milliseconds; 0, 0.5, 1 and 2 by default), through a forwarder
that holds every chunk for half the round trip each way (bench/latency_door.py): a server
for Db2 for i is always across a network, where a call's round trip is what the ORM's own
work (the same in every run) is weighed against. The round trip 0 runs through the
forwarder too, so its line against the direct one gives the forwarder's own cost. A table
at the end gives, per round trip, the get and fetch_one in microseconds and their ratio.

    .venv/bin/python bench/bench_sqlalchemy.py [calls] [rows] [rounds]
        [--round-trips 0,0.5,1,2] [--postgresql-only]
"""
from __future__ import annotations

import argparse
import asyncio
import os
import statistics
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

from bench_support import interleaved, load_average, report  # noqa: E402
from rig import odbcinst  # noqa: E402
from rig.testdrv import DB2_DRIVER_NAME, TestDriver, connection_string  # noqa: E402


def arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("calls", type=int, nargs="?", default=2_000)
    parser.add_argument("rows", type=int, nargs="?", default=20_000)
    parser.add_argument("rounds", type=int, nargs="?", default=5)
    parser.add_argument("--round-trips", default="0,0.5,1,2",
                        type=lambda text: [float(ms) for ms in text.split(",")],
                        help="round trips in milliseconds for the get on PostgreSQL (default 0,0.5,1,2)")
    parser.add_argument("--postgresql-only", action="store_true",
                        help="only the async get on PostgreSQL")
    return parser.parse_args()


ARGS = arguments()
CALLS, ROWS, ROUNDS = ARGS.calls, ARGS.rows, ARGS.rounds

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


GET, FETCH_ONE, GET_OWN_SESSION = "AsyncSession.get", "Db2iEngine.fetch_one", "get, a session per call"


def async_get_against_fetch_one(backend: str, engine_url: sa.URL, conn_str: str,
                                 schema_of_ready_table: str | None = None) -> dict[str, list[float]]:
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

    times = interleaved({GET: lambda: loop.run_until_complete(gets()),
                         FETCH_ONE: lambda: loop.run_until_complete(fetch_ones()),
                         GET_OWN_SESSION: lambda: loop.run_until_complete(gets_in_own_sessions())},
                        ROUNDS, check)
    report(f"one row by key, per call of {CALLS}, {backend}", times, "us", scale=1e6 / CALLS,
           pairs=[(GET, FETCH_ONE), (GET_OWN_SESSION, FETCH_ONE)])
    loop.run_until_complete(session.close())
    loop.run_until_complete(engine.dispose())
    native.close()
    loop.close()
    return times


def async_get_on_postgresql() -> None:
    """The same on a throwaway PostgreSQL over psqlODBC, directly and then through the latency
    door at each round trip asked for. The dialect speaks Db2 for i's SQL: the server is
    given the one-row table a statement without a FROM reads, and the table with the names
    the dialect writes."""
    from bench_support import pg_connection_string
    from latency_door import LatencyDoor
    from rig.pg import find_bin_dir

    if find_bin_dir() is None:
        print("== PostgreSQL is not installed: the async get is not measured on it")
        return

    def measure(backend: str, conn_str: str) -> dict[str, list[float]]:
        return async_get_against_fetch_one(backend, sa.URL.create("db2i+kestrune_async",
                                                                  query={"odbc_connect": conn_str}),
                                           conn_str, schema_of_ready_table="public")

    with pg_connection_string("CREATE SCHEMA sysibm; "
                              "CREATE VIEW sysibm.sysdummy1 AS SELECT 'Y'::char(1) AS ibmreqd; "
                              'CREATE TABLE bench_items ("ID" integer PRIMARY KEY, name varchar(40)); '
                              "INSERT INTO bench_items VALUES (1, 'first')") as (conn_str, pg):
        direct = measure("PostgreSQL, direct", conn_str)
        by_round_trip = {}
        for round_trip in ARGS.round_trips:
            with LatencyDoor(pg.port, one_way_seconds=round_trip / 2000) as door:
                through_door = conn_str.replace(f"PORT={pg.port};", f"PORT={door.port};")
                by_round_trip[round_trip] = measure(f"PostgreSQL, round trip {round_trip:g} ms through the "
                                                    "latency door", through_door)
    print_by_round_trip(direct, by_round_trip)


def print_by_round_trip(direct: dict[str, list[float]],
                        by_round_trip: dict[float, dict[str, list[float]]]) -> None:
    """One line for the direct connection and one per round trip (milliseconds): the get and
    fetch_one per call, best and median, in microseconds; the ratios of the get (on one
    session, and a session per call) to fetch_one, best against best and median against
    median; the get's own work over fetch_one's, and what the round trip adds to fetch_one
    against the direct connection (medians). Then the forwarder's own cost, and the round
    trip at which the median ratio of the get falls to 1.5."""
    per_call = 1e6 / CALLS

    def best_median(times: dict[str, list[float]], name: str) -> tuple[float, float]:
        return min(times[name]) * per_call, statistics.median(times[name]) * per_call

    def ratios(times: dict[str, list[float]], name: str) -> tuple[float, float]:
        (best, median), (best_f, median_f) = best_median(times, name), best_median(times, FETCH_ONE)
        return best / best_f, median / median_f

    direct_fetch_one = best_median(direct, FETCH_ONE)
    print(f"== the async get on PostgreSQL by round trip, per call in microseconds, best and median "
          f"({load_average()})")
    print(f"  {'round trip':<10}  {'get':>15}  {'fetch_one':>15}  {'get / fetch_one':>15}  "
          f"{'own session / fetch_one':>23}  {'get - fetch_one':>15}  {'fetch_one - direct':>18}")
    lines = [("direct", direct)] + [(f"{trip:g} ms", times) for trip, times in by_round_trip.items()]
    for label, times in lines:
        get, fetch_one = best_median(times, GET), best_median(times, FETCH_ONE)
        (get_best, get_median), (own_best, own_median) = ratios(times, GET), ratios(times, GET_OWN_SESSION)
        print(f"  {label:<10}  {get[0]:>7,.0f} {get[1]:>7,.0f}  {fetch_one[0]:>7,.0f} {fetch_one[1]:>7,.0f}  "
              f"{get_best:>9.2f} {get_median:>5.2f}  {own_best:>17.2f} {own_median:>5.2f}  "
              f"{get[1] - fetch_one[1]:>15,.0f}  {fetch_one[1] - direct_fetch_one[1]:>18,.0f}")
    if 0 in by_round_trip:
        at_zero = best_median(by_round_trip[0], FETCH_ONE)
        print(f"  the forwarder's own cost, fetch_one through it at 0 ms against direct: "
              f"{at_zero[0] - direct_fetch_one[0]:,.0f} us best, "
              f"{at_zero[1] - direct_fetch_one[1]:,.0f} us median")
    median_ratios = sorted((trip, ratios(times, GET)[1]) for trip, times in by_round_trip.items())
    print(f"  the median ratio of the get to fetch_one {where_ratio_falls_to(1.5, median_ratios)}")


def where_ratio_falls_to(target: float, ratios: list[tuple[float, float]]) -> str:
    """Where the ratio, given at increasing round trips, first comes down to `target`: linear
    between the two round trips around it."""
    if not ratios:
        return "was measured on the direct connection only"
    if ratios[0][1] <= target:
        return f"is at most {target} already at {ratios[0][0]:g} ms"
    for (trip_a, ratio_a), (trip_b, ratio_b) in zip(ratios, ratios[1:]):
        if ratio_b <= target:
            trip = trip_a + (trip_b - trip_a) * (ratio_a - target) / (ratio_a - ratio_b)
            return f"falls to {target} at a round trip of about {trip:.2f} ms"
    return f"is above {target} up to {ratios[-1][0]:g} ms, the longest round trip measured"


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
    if not ARGS.postgresql_only:
        core_against_dbapi()
        async_get_against_fetch_one("the stand-in", url("db2i+kestrune_async"), connection_string())
        bulk_against_row_by_row()
    async_get_on_postgresql()  # last: it points the process's ODBC configuration at psqlODBC
