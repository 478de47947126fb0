"""Shared pieces of the engine tests: credentials for both back ends, a way to tell which
pooled connection ran a statement, open-connection counts, and an engine context that
checks nothing is left open once the engine is closed."""
from __future__ import annotations

import asyncio
import contextlib
import decimal
import itertools
import math
import time

import pytest

import _kestrune as k
from rig import pg as rig_pg
from rig.testdrv import DB2_DRIVER_NAME, DEFAULT_PASSWORD, DEFAULT_SYSTEM, DEFAULT_USER

_names = itertools.count(1)


def table_name(prefix: str) -> str:
    """A table name not used before in this session (both back ends keep their data)."""
    return f"{prefix}_{next(_names)}"


async def wait_until(predicate, what: str, timeout: float = 10.0) -> None:
    """Polls `predicate` until it holds; the bound is generous and only stops a hang."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"still not true after {timeout} s: {what}")
        await asyncio.sleep(0.01)


class StandIn:
    """The stand-in Db2 for i driver as a back end."""

    name = "standin"
    bad_login_state = "28000"

    def __init__(self, drv):
        self.drv = drv
        self._rules: dict[str, int] = {}

    def credentials(self, password: str = DEFAULT_PASSWORD) -> k.Credentials:
        return k.Credentials(system=DEFAULT_SYSTEM, user=DEFAULT_USER, password=password, driver=DB2_DRIVER_NAME)

    def open_connections(self) -> int:
        return self.drv.open_handles("connected")

    def open_statements(self) -> int:
        return self.drv.open_handles("stmt")

    def started(self, tag: str) -> bool:
        return tag in self._rules and self.drv.rule_fired(self._rules[tag]) > 0

    async def kill(self, connection: str) -> None:
        self.drv.script(f"dead conn={connection.removeprefix('C')}")

    async def hold(self, engine, tag: str, ms: int = 0):
        """Runs a statement that keeps its connection for `ms` milliseconds; returns the id
        of the connection that ran it (read back from the call log by the statement text)."""
        if ms:
            self._rules[tag] = self.drv.script(f"delay ms={ms} match={tag}")
        assert await engine.fetch_value(f"SELECT '{tag}'") == tag
        return self.connection_of(tag)

    def connection_of(self, marker: str) -> str:
        log = self.drv.call_log()
        [stmt] = {e.handle for e in log if e.function == "SQLExecDirectW" and f"'{marker}'" in e.args.get("sql", "")}
        [conn] = {e.handle for e in log if e.function == "SQLAllocHandle" and e.args.get("out") == stmt}
        return conn


class Postgres:
    """PostgreSQL through psqlODBC as a back end."""

    name = "postgres"
    bad_login_state = "08001"  # psqlODBC reports every refused login so

    def __init__(self, pg):
        self.pg = pg

    def credentials(self, password: str = rig_pg.PASSWORD) -> k.Credentials:
        return k.Credentials.from_connection_string(self.pg.connection_string(password=password))

    def _count(self, condition: str) -> int:
        return int(self.pg.psql("SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend' "
                                f"AND pid <> pg_backend_pid() AND {condition}").strip())

    def open_connections(self) -> int:
        return self._count("true")

    def started(self, tag: str) -> bool:
        return self._count(f"state = 'active' AND query LIKE '%{tag}%' AND query NOT LIKE '%pg_stat_activity%'") > 0

    async def kill(self, pid: int) -> None:
        self.pg.psql(f"SELECT pg_terminate_backend({pid})")
        await wait_until(lambda: self._count(f"pid = {pid}") == 0, f"backend {pid} has ended")

    async def hold(self, engine, tag: str, ms: int = 0):
        """Runs a statement that keeps its connection for `ms` milliseconds; returns the
        server process id of that connection."""
        return await engine.fetch_value(f"SELECT pg_backend_pid() FROM pg_sleep({ms / 1000}) AS \"{tag}\"")


@pytest.fixture(params=["standin", "postgres"])
def backend(request):
    if request.param == "standin":
        return StandIn(request.getfixturevalue("drv"))
    return Postgres(request.getfixturevalue("pg"))


@pytest.fixture
def standin(drv):
    return StandIn(drv)


@pytest.fixture
def postgres(pg):
    return Postgres(pg)


@contextlib.asynccontextmanager
async def open_engine(backend, credentials=None, **options):
    """An engine on `backend`; when the block ends it is closed and every connection and
    statement handle it opened must be gone."""
    connections = backend.open_connections()
    statements = backend.open_statements() if isinstance(backend, StandIn) else None
    engine = await k.Db2iEngine.connect(credentials or backend.credentials(), k.EngineOptions(**options))
    try:
        yield engine
    finally:
        engine.close()
    await wait_until(lambda: backend.open_connections() <= connections, "the engine's connections are closed")
    assert backend.open_connections() == connections
    if statements is not None:
        assert backend.open_statements() == statements


@pytest.fixture(scope="module", autouse=True)
def standin_handles_after_module(testdrv):
    """After the module: no statement handle open in the stand-in and no connection beyond
    those open before it (every engine of the module is closed by then)."""
    connections = testdrv.open_handles("connected")
    yield
    assert testdrv.open_handles("stmt") == 0
    assert testdrv.open_handles("connected") == connections


def assert_same(got, expected) -> None:
    """Equal and of the same type; a Decimal also keeps its exact digits and a NaN matches NaN."""
    assert type(got) is type(expected), (got, expected)
    if isinstance(expected, float) and math.isnan(expected):
        assert math.isnan(got)
    elif isinstance(expected, decimal.Decimal):
        assert str(got) == str(expected)
    else:
        assert got == expected
