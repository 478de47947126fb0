"""What the engine tests share: the two back ends behind one interface (credentials,
connecting, name folding, slow statements, open handles, held and killed connections), a
listener that never answers a login, unique table names, polling for conditions that other
threads bring about, an engine context that checks nothing is left open, and an exact value
comparison."""
from __future__ import annotations

import asyncio
import contextlib
import decimal
import itertools
import math
import socket
import threading
import time
import uuid
from typing import Callable, Iterator

import _kestrune as k
from rig import pg as rig_pg
from rig.testdrv import DB2_DRIVER_NAME, DEFAULT_PASSWORD, DEFAULT_SYSTEM, DEFAULT_USER

_names = itertools.count(1)


def table_name(prefix: str) -> str:
    """A table name not used before in this session (both back ends keep their data)."""
    return f"{prefix}_{next(_names)}"


async def create_write_table(engine, prefix: str, columns: str) -> tuple[str, str]:
    """A new table of `columns` (ID, NAME, AMOUNT and AT, as the write tests use it) and the
    one-row INSERT into it."""
    table = table_name(prefix)
    await engine.execute(f"CREATE TABLE {table} {columns}")
    return table, f"INSERT INTO {table} (ID, NAME, AMOUNT, AT) VALUES (?, ?, ?, ?)"


async def read_back(engine, table: str) -> list[tuple]:
    """Every row of a table create_write_table made, in ID order."""
    rows = await engine.fetch_all(f"SELECT ID, NAME, AMOUNT, AT FROM {table} ORDER BY ID")
    return [tuple(row.values()) for row in rows]


# ---- Polling ---------------------------------------------------------------------------------

POLL_SECONDS = 0.01


def _polls(predicate: Callable[[], object], what: str, timeout: float) -> Iterator[None]:
    """Yields once per failed look at `predicate`; the bound is generous and only stops a hang."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"still not true after {timeout} s: {what}")
        yield


async def wait_until(predicate: Callable[[], object], what: str = "condition", timeout: float = 15.0) -> None:
    """Polls `predicate` until it holds, without blocking the event loop."""
    for _ in _polls(predicate, what, timeout):
        await asyncio.sleep(POLL_SECONDS)


def wait_until_sync(predicate: Callable[[], object], what: str = "condition", timeout: float = 15.0) -> None:
    """Polls `predicate` until it holds, where no event loop runs."""
    for _ in _polls(predicate, what, timeout):
        time.sleep(POLL_SECONDS)


# ---- Back ends -------------------------------------------------------------------------------


def standin_credentials(**overrides) -> k.Credentials:
    """The stand-in's login (system TESTSYS, user TESTUSER/TESTPWD) with `overrides`; with no
    `driver` the system detects the installed driver name."""
    return k.Credentials(**{"system": DEFAULT_SYSTEM, "user": DEFAULT_USER, "password": DEFAULT_PASSWORD,
                            **overrides})


class Backend:
    """One database behind the engine. Both kinds offer: `name`, `bad_login_state`,
    `credentials(password=...)`, `fold` (how unquoted names come back), `slow_sql` and
    `slow_insert` (statements that take a while), `open_connections`/`open_statements`,
    `started(tag)`, `hold(engine, tag, ms)` and `kill(connection)`."""

    name: str
    bad_login_state: str

    async def connect(self, credentials: k.Credentials | None = None, **options) -> k.Db2iEngine:
        opts = k.EngineOptions(**options) if options else None
        return await k.Db2iEngine.connect(credentials or self.credentials(), opts)


class StandIn(Backend):
    """The stand-in Db2 for i driver as a back end."""

    name = "standin"
    bad_login_state = "28000"
    fold = staticmethod(str.upper)

    def __init__(self, drv):
        self.drv = drv
        self._rules: dict[str, int] = {}

    def credentials(self, password: str = DEFAULT_PASSWORD) -> k.Credentials:
        """Names the driver, so that connecting does not depend on which names are registered."""
        return standin_credentials(password=password, driver=DB2_DRIVER_NAME)

    def _delay(self, marker: str, ms: int, always: bool = False) -> int:
        """Makes the statements whose text contains `marker` take `ms` milliseconds (the first
        one only unless `always`); returns the rule."""
        return self.drv.script(f"delay ms={ms} match={marker}" + (" times=always" if always else ""))

    def slow_sql(self, seconds: float) -> str:
        """A statement giving 1 that takes about `seconds`."""
        marker = f"NAP_{uuid.uuid4().hex[:8].upper()}"
        self._delay(marker, int(seconds * 1000), always=True)
        return f"SELECT 1 AS {marker}"

    def slow_insert(self, table: str, value: str, seconds: float) -> str:
        """An INSERT of the one text `value` into `table` that takes about `seconds`."""
        self._delay(value, int(seconds * 1000), always=True)
        return f"INSERT INTO {table} VALUES ('{value}')"

    def open_connections(self) -> int:
        return self.drv.open_handles("connected")

    def in_flight(self) -> int:
        """Statements running right now (a statement handle lives only while its job runs)."""
        return self.drv.open_handles("stmt")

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
            self._rules[tag] = self._delay(tag, ms)
        assert await engine.fetch_value(f"SELECT '{tag}'") == tag
        return self.connection_of(tag)

    def connection_of(self, marker: str) -> str:
        log = self.drv.call_log()
        [stmt] = {e.handle for e in log if e.function == "SQLExecDirectW" and f"'{marker}'" in e.args.get("sql", "")}
        [conn] = {e.handle for e in log if e.function == "SQLAllocHandle" and e.args.get("out") == stmt}
        return conn


class Postgres(Backend):
    """PostgreSQL through psqlODBC as a back end."""

    name = "postgres"
    bad_login_state = "08001"  # psqlODBC reports every refused login so
    fold = staticmethod(str.lower)

    def __init__(self, pg):
        self.pg = pg

    def credentials(self, password: str = rig_pg.PASSWORD) -> k.Credentials:
        return k.Credentials.from_connection_string(self.pg.connection_string(password=password))

    def slow_sql(self, seconds: float) -> str:
        return f"SELECT 1 AS nap FROM pg_sleep({seconds})"

    def slow_insert(self, table: str, value: str, seconds: float) -> str:
        return f"INSERT INTO {table} SELECT '{value}' FROM pg_sleep({seconds})"

    def _count(self, condition: str) -> int:
        return int(self.pg.psql("SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend' "
                                f"AND pid <> pg_backend_pid() AND {condition}").strip())

    def open_connections(self) -> int:
        return self._count("true")

    def in_flight(self) -> int:
        """Statements running right now."""
        return self._count("state = 'active' AND query LIKE '%pg_sleep%' AND query NOT LIKE '%pg_stat_activity%'")

    def open_statements(self) -> None:
        """Not observable from outside the server's sessions."""
        return None

    def started(self, tag: str) -> bool:
        return self._count(f"state = 'active' AND query LIKE '%{tag}%' AND query NOT LIKE '%pg_stat_activity%'") > 0

    async def kill(self, pid: int) -> None:
        self.pg.psql(f"SELECT pg_terminate_backend({pid})")
        await wait_until(lambda: self._count(f"pid = {pid}") == 0, f"backend {pid} has ended")

    async def hold(self, engine, tag: str, ms: int = 0):
        """Runs a statement that keeps its connection for `ms` milliseconds; returns the
        server process id of that connection."""
        return await engine.fetch_value(f"SELECT pg_backend_pid() FROM pg_sleep({ms / 1000}) AS \"{tag}\"")


class SilentListener:
    """A TCP listener on loopback that accepts connections and never answers them."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0), backlog=64)
        self.port = self.sock.getsockname()[1]
        self.accepted: list[socket.socket] = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return  # closed
            self.accepted.append(conn)

    def connection_string(self) -> str:
        """psqlODBC pointed at the listener: a login that never gets an answer."""
        return (f"DRIVER={{{rig_pg.PG_DRIVER_NAME}}};SERVER=127.0.0.1;PORT={self.port};"
                "DATABASE=x;UID=u;PWD=p;")

    def close(self):
        """Every connection, and the listener, fail from now on."""
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        self.thread.join()
        for conn in self.accepted:
            conn.close()


# ---- Engines and values ----------------------------------------------------------------------


@contextlib.asynccontextmanager
async def open_engine(backend: Backend, credentials: k.Credentials | None = None, **options):
    """An engine on `backend`; when the block ends it is closed and every connection and
    statement handle it opened must be gone."""
    connections = backend.open_connections()
    statements = backend.open_statements()
    engine = await backend.connect(credentials, **options)
    try:
        yield engine
    finally:
        engine.close()
    await wait_until(lambda: backend.open_connections() <= connections, "the engine's connections are closed")
    assert backend.open_connections() == connections
    if statements is not None:
        assert backend.open_statements() == statements



@contextlib.asynccontextmanager
async def open_engine_of_kind(backend: Backend, blocking: bool, wrap=lambda engine: engine, **options):
    """A Db2iEngine, or a BlockingEngine handed to `wrap` (an object that runs its methods
    in threads, say); at the end every connection it opened is gone."""
    if not blocking:
        async with open_engine(backend, **options) as engine:
            yield engine
        return
    before = backend.open_connections()
    engine = await asyncio.to_thread(k.BlockingEngine.connect, backend.credentials(), k.EngineOptions(**options))
    try:
        yield wrap(engine)
    finally:
        await asyncio.to_thread(engine.close)
    await wait_until(lambda: backend.open_connections() <= before, "the engine's connections are closed")


@contextlib.asynccontextmanager
async def engine_of(kind: str, backend, **options):
    """An engine of `kind` on a pool of one, for a test that runs on either class."""
    if kind == "Db2iEngine":
        async with open_engine(backend, pool_size=1, **options) as engine:
            yield engine
        return
    engine = await asyncio.to_thread(k.BlockingEngine.connect, backend.credentials(),
                                     k.EngineOptions(pool_size=1, **options))
    try:
        yield engine
    finally:
        await asyncio.to_thread(engine.close)


async def call(engine, make):
    """make(engine)'s value: awaited on a Db2iEngine, made in a thread on a BlockingEngine."""
    if isinstance(engine, k.BlockingEngine):
        return await asyncio.to_thread(make, engine)
    return await make(engine)


def assert_same(got, expected) -> None:
    """Equal and of the same type; a Decimal also keeps its exact digits and a NaN matches NaN."""
    assert type(got) is type(expected), (got, expected)
    if isinstance(expected, float) and math.isnan(expected):
        assert math.isnan(got)
    elif isinstance(expected, decimal.Decimal):
        assert str(got) == str(expected)
    else:
        assert got == expected
