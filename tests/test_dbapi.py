"""kestrune.dbapi, the PEP 249 face, on the stand-in and on PostgreSQL: the standard
compliance suite, session state that carries across statements and cursors on the one
connection, executemany through the multi-row path, callproc with OUT and INOUT values and
result sets, the DB-API class of every failure, time limits, a lost connection, two threads
on one connection, pandas' read_sql in chunks, and the module's types under mypy --strict."""
from __future__ import annotations

import datetime
import os
import subprocess
import sys
import threading
import time
from decimal import Decimal
from pathlib import Path

import pytest

import _kestrune as k
from engine_support import table_name, wait_until_sync
from kestrune import dbapi

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "third_party" / "dbapi-compliance"))
import dbapi20  # noqa: E402 - the vendored suite, found through the path above

pytestmark = [pytest.mark.timeout(120)]


@pytest.fixture
def connect_to():
    """Opens connections to a back end, closed after the test."""
    opened: list[dbapi.Connection] = []

    def connect(backend, **options) -> dbapi.Connection:
        opened.append(dbapi.connect(credentials=backend.credentials(), **options))
        return opened[-1]

    yield connect
    for connection in opened:
        if not connection.closed:
            connection.close()


@pytest.fixture
def conn(backend, connect_to):
    return connect_to(backend)


# ---- The standard compliance suite ----------------------------------------------------------


class _Compliance(dbapi20.DatabaseAPI20Test):
    """The suite as published, with this module as its driver. Table names carry the process
    id, so that test workers sharing a server do not meet."""

    __test__ = False
    driver = dbapi
    backend_name = ""
    table_prefix = f"dbapi20t{os.getpid()}_"
    ddl1 = f"create table {table_prefix}booze (name varchar(20))"
    ddl2 = f"create table {table_prefix}barflys (name varchar(20), drink varchar(30))"
    xddl1 = f"drop table {table_prefix}booze"
    xddl2 = f"drop table {table_prefix}barflys"

    @pytest.fixture(autouse=True)
    def _on_backend(self, request):
        self.backend = request.getfixturevalue(self.backend_name)
        self.connect_kw_args = {"credentials": self.backend.credentials()}

    def _booze_cursor(self, con):
        """A cursor on `con` after the suite's booze table is made and filled."""
        cur = con.cursor()
        self.executeDDL1(cur)
        for sql in self._populate():
            cur.execute(sql)
        return cur

    def test_setoutputsize(self):
        """Every value is read whole, so a size changes nothing: the rows stay as they are."""
        con = self._connect()
        try:
            cur = con.cursor()
            cur.setoutputsize(3, 0)
            cur.execute("select 'abcdef'")
            assert cur.fetchall() == [("abcdef",)]
        finally:
            con.close()


class TestComplianceStandIn(_Compliance):
    __test__ = True
    backend_name = "standin"
    lower_func = "PLIB.LOWERED"

    def setUp(self):
        con = self._connect()
        try:
            con.cursor().execute("CREATE OR REPLACE PROCEDURE PLIB.LOWERED (IN S VARCHAR(20)) "
                                 "BEGIN SELECT LOWER(:S) END")
        finally:
            con.close()

    def help_nextset_setUp(self, cur):
        cur.execute(f"CREATE OR REPLACE PROCEDURE PLIB.DELETEME () BEGIN "
                    f"SELECT COUNT(*) FROM {self.table_prefix}booze; SELECT name FROM {self.table_prefix}booze END")

    def help_nextset_tearDown(self, cur):
        cur.execute("DROP PROCEDURE PLIB.DELETEME")

    def test_nextset(self):
        """The suite's own test, with the procedure named by its schema as callproc takes it."""
        con = self._connect()
        try:
            cur = self._booze_cursor(con)
            self.help_nextset_setUp(cur)
            try:
                cur.callproc("PLIB.DELETEME")
                assert cur.fetchone()[0] == len(self.samples)
                assert cur.nextset()
                assert len(cur.fetchall()) == len(self.samples)
                assert cur.nextset() is None
            finally:
                self.help_nextset_tearDown(cur)
        finally:
            con.close()


class TestCompliancePostgres(_Compliance):
    __test__ = True
    backend_name = "postgres"
    lower_func = f"public.dbapi20_lower_{os.getpid()}"

    def setUp(self):
        con = self._connect()
        try:
            con.cursor().execute(f"CREATE OR REPLACE FUNCTION {self.lower_func}(s text) RETURNS text "
                                 "AS $$ SELECT lower(s) $$ LANGUAGE sql")
        finally:
            con.close()

    def test_nextset(self):
        """No PostgreSQL procedure gives two result sets through psqlODBC's CALL: the suite's
        two sets come from one execute of two statements, which psqlODBC gives as two results."""
        con = self._connect()
        try:
            cur = self._booze_cursor(con)
            cur.execute(f"select count(*) from {self.table_prefix}booze; select name from {self.table_prefix}booze")
            assert cur.fetchone()[0] == len(self.samples)
            assert cur.nextset()
            assert len(cur.fetchall()) == len(self.samples)
            assert cur.nextset() is None
        finally:
            con.close()


# ---- Session state on the one connection ----------------------------------------------------


def test_session_state_carries_between_statements_and_cursors(backend, conn):
    temp = table_name("TMP")
    first, second = conn.cursor(), conn.cursor()
    if backend.name == "postgres":
        schema = table_name("sch")
        first.execute(f"CREATE SCHEMA {schema}")
        first.execute(f"CREATE TABLE {schema}.only_here (v integer)")
        first.execute(f"INSERT INTO {schema}.only_here VALUES (7)")
        first.execute(f"SET search_path TO {schema}, public")  # the current schema, as SET SCHEMA sets it
        assert second.execute("SELECT v FROM only_here").fetchall() == [(7,)]
    first.execute(f"CREATE TEMPORARY TABLE {temp} (V INTEGER)")
    first.execute(f"INSERT INTO {temp} VALUES (?)", [41])
    second.execute(f"UPDATE {temp} SET V = V + 1")
    assert second.rowcount == 1
    assert conn.cursor().execute(f"SELECT V FROM {temp}").fetchone() == (42,)
    # another connection is another session: it sees none of it
    with dbapi.connect(credentials=backend.credentials()) as other:
        with pytest.raises(dbapi.ProgrammingError):
            other.cursor().execute(f"SELECT V FROM {temp}")
    # close() ends the session and its temporary table
    conn.close()
    with dbapi.connect(credentials=backend.credentials()) as again:
        with pytest.raises(dbapi.ProgrammingError):
            again.cursor().execute(f"SELECT V FROM {temp}")


def test_an_open_result_does_not_stop_other_cursors(backend, conn):
    table = table_name("OPEN_RESULT")
    setup = conn.cursor()
    setup.execute(f"CREATE TABLE {table} (ID INTEGER, NAME VARCHAR(20))")
    setup.executemany(f"INSERT INTO {table} VALUES (?, ?)", [(i, f"n{i}") for i in range(50)])
    reading = conn.cursor().execute(f"SELECT ID, NAME FROM {table} ORDER BY ID")
    assert reading.fetchmany(5) == [(i, f"n{i}") for i in range(5)]
    writer = conn.cursor()
    writer.execute(f"DELETE FROM {table} WHERE ID >= 40")
    assert writer.rowcount == 10
    assert writer.execute(f"SELECT COUNT(*) FROM {table}").fetchval() == 40
    rest = reading.fetchall()
    assert rest[0] == (5, "n5") and len(rest) in (35, 45)  # the driver decides whether it sees the delete


def test_results_are_read_in_blocks(standin):
    """The first row comes after one block, not after the whole result."""
    with dbapi.connect(credentials=standin.credentials(), stream_batch_size=10) as conn:
        table = table_name("BLOCKS")
        cur = conn.cursor()
        cur.execute(f"CREATE TABLE {table} (V INTEGER)")
        cur.executemany(f"INSERT INTO {table} VALUES (?)", [(i,) for i in range(1000)])
        standin.drv.clear_log()
        cur.execute(f"SELECT V FROM {table} ORDER BY V")
        assert cur.fetchone() == (0,)
        fetched_first = len(standin.drv.calls("SQLFetch"))
        assert 1 <= fetched_first <= 11
        assert [row[0] for row in cur.fetchmany(25)] == list(range(1, 26))
        assert next(cur) == (26,)
        assert [row[0] for row in cur.fetchall()] == list(range(27, 1000))  # the rest, from inside a block
        assert len(standin.drv.calls("SQLFetch")) > fetched_first


# ---- executemany ----------------------------------------------------------------------------


def test_executemany_writes_10000_rows_in_multirow_statements(backend, conn):
    table = table_name("MANY")
    cur = conn.cursor()
    cur.execute(f"CREATE TABLE {table} (ID INTEGER NOT NULL, NAME VARCHAR(40), AMOUNT DECIMAL(12, 2), "
                "PLACED DATE)")
    day = datetime.date(2024, 3, 7)
    rows = [(i, f"nombre {i} ñ", Decimal(i) / 100, day + datetime.timedelta(days=i % 400) if i % 7 else None)
            for i in range(10_000)]
    if backend.name == "standin":
        backend.drv.clear_log()
    cur.executemany(f"INSERT INTO {table} (ID, NAME, AMOUNT, PLACED) VALUES (?, ?, ?, ?)", iter(rows))
    assert cur.rowcount == 10_000
    assert cur.description is None
    if backend.name == "standin":
        prepared = [e.args.get("sql", "") for e in backend.drv.calls("SQLPrepareW")]
        assert prepared and all(sql.count("(?, ?, ?, ?)") > 1 for sql in prepared[:1])
        assert len(backend.drv.calls("SQLExecute")) < 100
    assert cur.execute(f"SELECT ID, NAME, AMOUNT, PLACED FROM {table} ORDER BY ID").fetchall() == rows


@pytest.mark.parametrize("sql, rows, rowcount", [
    ("UPDATE {t} SET NAME = ? WHERE ID = ?", [("x", 1), ("y", 2), ("z", 99)], 2),   # row by row
    ("DELETE FROM {t} WHERE ID = ?", [(1,), (2,)], 2),
    ("INSERT INTO {t} (ID, NAME) VALUES (?, ?)", [], 0),
    ("INSERT INTO {t} (ID, NAME) SELECT ?, ? FROM {t} WHERE ID = 1", [(5, "a"), (6, "b")], 2),
])
def test_executemany_row_by_row_and_empty(backend, conn, sql, rows, rowcount):
    table = table_name("ROWS")
    cur = conn.cursor()
    cur.execute(f"CREATE TABLE {table} (ID INTEGER, NAME VARCHAR(10))")
    cur.executemany(f"INSERT INTO {table} VALUES (?, ?)", [(1, "a"), (2, "b"), (3, "c")])
    cur.executemany(sql.format(t=table), rows)
    assert cur.rowcount == rowcount


# ---- callproc and nextset -------------------------------------------------------------------


def test_callproc_with_in_out_inout_and_two_result_sets(standin, connect_to):
    conn = connect_to(standin)
    proc = table_name("PROCS").upper()
    cur = conn.cursor()
    cur.execute(f"CREATE PROCEDURE PLIB.{proc} (IN P_IN INTEGER, INOUT P_IO VARCHAR(10), OUT P_OUT DECIMAL(5, 2)) "
                "BEGIN SELECT :P_IN AS A, 'x' AS B UNION ALL SELECT 2, 'y'; SELECT 'z' AS C; "
                "SET P_IO = P_IO || '!'; SET P_OUT = 123.45 END")
    given = (7, "hola", None)
    assert cur.callproc(f"PLIB.{proc}", given) == (7, "hola!", Decimal("123.45"))
    assert [d[0] for d in cur.description] == ["A", "B"]
    assert cur.fetchall() == [(7, "x"), (2, "y")]
    assert cur.nextset() is True
    assert [d[0] for d in cur.description] == ["C"]
    assert cur.fetchone() == ("z",)
    assert cur.nextset() is None
    assert cur.description is None
    assert cur.callproc(f"PLIB.{proc}", [1, None, None]) == [1, None, Decimal("123.45")]
    with pytest.raises(dbapi.ProgrammingError):
        cur.callproc(f"PLIB.{proc}", [1])  # one value per parameter
    with pytest.raises(dbapi.ProgrammingError):
        cur.callproc(proc, [1, None, None])  # the schema is needed


def test_callproc_on_a_postgres_function(postgres, connect_to):
    conn = connect_to(postgres)
    name = table_name("fn")
    cur = conn.cursor()
    cur.execute(f"CREATE FUNCTION public.{name}(IN a integer, INOUT b text, OUT c numeric(5, 2)) "
                "AS $$ SELECT b || '!', (a + 0.5)::numeric(5, 2) $$ LANGUAGE sql")
    assert cur.callproc(f"public.{name}", [41, "hi", None]) == [41, "hi!", Decimal("41.50")]
    assert cur.fetchall() == [("hi!", Decimal("41.50"))]
    assert cur.nextset() is None


def test_nextset_of_a_plain_statement_has_no_more_sets(conn):
    cur = conn.cursor()
    cur.execute("SELECT 1")
    assert cur.nextset() is None
    assert cur.description is None
    with pytest.raises(dbapi.ProgrammingError):
        cur.fetchall()


@pytest.mark.parametrize("first_read", ["part", "all", "none"])
def test_nextset_over_the_results_of_one_execute(backend, conn, first_read):
    """Several statements in one text are several results; the first is long enough to be
    read in blocks, whose bound arrays must not reach the next."""
    table = table_name("SETS")
    cur = conn.cursor()
    cur.execute(f"CREATE TABLE {table} (V INTEGER)")
    cur.executemany(f"INSERT INTO {table} VALUES (?)", [(i,) for i in range(300)])
    cur.execute(f"SELECT V FROM {table} ORDER BY V; SELECT 'dos' AS B; "
                f"UPDATE {table} SET V = V WHERE V = 1; SELECT V, 'x' AS C FROM {table} WHERE V < 3 ORDER BY V")
    if first_read == "part":
        assert cur.fetchmany(100) == [(i,) for i in range(100)]
    elif first_read == "all":
        assert cur.fetchall() == [(i,) for i in range(300)]
    assert cur.nextset() is True
    assert [d[0].upper() for d in cur.description] == ["B"]
    assert cur.fetchall() == [("dos",)]
    assert cur.nextset() is True  # the UPDATE's count is passed over
    assert cur.fetchall() == [(0, "x"), (1, "x"), (2, "x")]
    assert cur.nextset() is None
    assert cur.execute("SELECT 7").fetchval() == 7


# ---- Errors ---------------------------------------------------------------------------------


def raise_state(backend, state: str) -> str:
    if backend.name == "postgres":
        return f"DO $$ BEGIN RAISE EXCEPTION 'forzado' USING ERRCODE = '{state}'; END $$"
    return f"SELECT KDRV_RAISE('{state}', -1, 'forzado')"


@pytest.mark.parametrize("state, dbapi_class", [
    ("23505", dbapi.IntegrityError),
    ("42601", dbapi.ProgrammingError),
    ("22003", dbapi.DataError),
    ("08006", dbapi.OperationalError),
    ("57014", dbapi.OperationalError),
    ("0A000", dbapi.NotSupportedError),
    ("XX000", dbapi.InternalError),
    ("P0001", dbapi.DatabaseError),
    ("HY000", dbapi.DatabaseError),
])
def test_sqlstates_raise_their_dbapi_class(backend, conn, state, dbapi_class):
    with pytest.raises(dbapi_class) as raised:
        conn.cursor().execute(raise_state(backend, state))
    error = raised.value
    assert isinstance(error, k.QueryError) and f"[{state}]" in str(error)
    assert type(error).__name__ in {"QueryError", "IntegrityError", "SqlSyntaxError", "DataError"}


@pytest.mark.parametrize("failure, dbapi_class, library_class", [
    ("duplicate key", dbapi.IntegrityError, k.IntegrityError),
    ("syntax", dbapi.ProgrammingError, k.SqlSyntaxError),
    ("missing table", dbapi.ProgrammingError, k.SqlSyntaxError),
    ("bad number", dbapi.DataError, k.DataError),
    ("dict params", dbapi.ProgrammingError, k.ParameterError),
    ("unsupported value", dbapi.ProgrammingError, TypeError),
    ("closed cursor", dbapi.InterfaceError, None),
    ("closed connection", dbapi.InterfaceError, None),
    ("fetch without rows", dbapi.ProgrammingError, None),
    ("rollback", dbapi.NotSupportedError, None),
    ("autocommit off", dbapi.NotSupportedError, None),
    ("connect without autocommit", dbapi.NotSupportedError, None),
    ("time limit", dbapi.OperationalError, k.CallTimeout),
    ("wrong password", dbapi.OperationalError, k.ConnectError),
    ("no credentials", dbapi.InterfaceError, None),
])
def test_each_failure_raises_its_dbapi_class(backend, conn, failure, dbapi_class, library_class):
    table = table_name("ERR")
    cur = conn.cursor()
    cur.execute(f"CREATE TABLE {table} (ID INTEGER PRIMARY KEY, N INTEGER)")
    cur.execute(f"INSERT INTO {table} VALUES (1, 1)")
    actions = {
        "duplicate key": lambda: cur.execute(f"INSERT INTO {table} VALUES (?, ?)", (1, 2)),
        "syntax": lambda: cur.execute("SELEC 1"),
        "missing table": lambda: cur.execute("SELECT * FROM NO_SUCH_TABLE_HERE"),
        "bad number": lambda: cur.execute("SELECT INTEGER('x')" if backend.name == "standin"
                                          else "SELECT CAST('x' AS INTEGER)"),
        "dict params": lambda: cur.execute("SELECT ?", {"a": 1}),
        "unsupported value": lambda: cur.execute("SELECT ?", [object()]),
        "closed cursor": lambda: (cur.close(), cur.execute("SELECT 1")),
        "closed connection": lambda: (conn.close(), cur.execute("SELECT 1")),
        "fetch without rows": lambda: cur.fetchone(),
        "rollback": conn.rollback,
        "autocommit off": lambda: setattr(conn, "autocommit", False),
        "connect without autocommit": lambda: dbapi.connect(credentials=backend.credentials(), autocommit=False),
        "time limit": lambda: conn.cursor().execute(backend.slow_sql(30)),
        "wrong password": lambda: dbapi.connect(credentials=backend.credentials(password="wrong")),
        "no credentials": lambda: dbapi.connect(system="s"),
    }
    conn.timeout = 0.3  # the default of the cursors made from here on
    with pytest.raises(dbapi.Error) as raised:
        actions[failure]()
    assert isinstance(raised.value, dbapi_class), repr(raised.value)
    if library_class is not None:
        assert isinstance(raised.value, library_class)


def test_exception_classes_and_library_texts(conn):
    assert [c.__name__ for c in (dbapi.Warning, dbapi.Error)] == ["Warning", "Error"]
    assert all(issubclass(c, Exception) for c in (dbapi.Warning, dbapi.Error))
    for name in ("InterfaceError", "DatabaseError"):
        assert issubclass(getattr(dbapi, name), dbapi.Error)
    for name in ("DataError", "OperationalError", "IntegrityError", "InternalError", "ProgrammingError",
                 "NotSupportedError"):
        assert issubclass(getattr(dbapi, name), dbapi.DatabaseError)
    with pytest.raises(k.SqlSyntaxError) as raised:
        conn.cursor().execute("SELEC 1")
    # the library's class, name and text, caught by the library's own except clause as well
    assert type(raised.value).__name__ == "SqlSyntaxError" and str(raised.value).startswith("error de consulta [42")
    assert raised.value.args == (str(raised.value),)


# ---- Time limits ----------------------------------------------------------------------------


def test_timeout_ends_a_slow_statement_and_the_connection_goes_on(backend):
    with dbapi.connect(credentials=backend.credentials(), timeout=0.3) as conn:
        cur = conn.cursor()
        assert cur.timeout == 0.3
        started = time.monotonic()
        with pytest.raises(dbapi.OperationalError) as raised:
            cur.execute(backend.slow_sql(30))
        assert time.monotonic() - started < 15
        assert isinstance(raised.value, k.CallTimeout) and isinstance(raised.value, TimeoutError)
        assert str(raised.value).startswith("execute: tiempo limite de 0.3 s agotado")
        wait_until_sync(lambda: backend.in_flight() == 0, "the cancelled statement to end")
        assert cur.execute("SELECT 5").fetchone() == (5,)
        cur.timeout = None
        assert cur.execute(backend.slow_sql(0.5)).fetchone() == (1,)


# ---- A lost connection ----------------------------------------------------------------------


def test_a_killed_backend_is_an_operational_error_and_a_new_connection_works(postgres, connect_to):
    conn = connect_to(postgres)
    pid = conn.cursor().execute("SELECT pg_backend_pid()").fetchval()
    postgres.pg.psql(f"SELECT pg_terminate_backend({pid})")
    wait_until_sync(lambda: postgres._count(f"pid = {pid}") == 0, "the backend to end")
    with pytest.raises(dbapi.OperationalError) as raised:
        conn.cursor().execute("SELECT 1")
    assert isinstance(raised.value, k.QueryError)
    conn.close()
    with dbapi.connect(credentials=postgres.credentials()) as again:
        assert again.cursor().execute("SELECT 1").fetchval() == 1


def test_a_dead_connection_on_the_standin_is_an_operational_error(standin):
    with dbapi.connect(credentials=standin.credentials()) as conn:
        conn.cursor().execute("SELECT 'marca'").fetchall()
        log = standin.drv.call_log()
        [connection] = {e.handle for e in log if e.function == "SQLDriverConnectW"}
        standin.drv.script(f"dead conn={connection.removeprefix('C')}")
        with pytest.raises(dbapi.OperationalError, match=r"\[08S01\]"):
            conn.cursor().execute("SELECT 1")
    with dbapi.connect(credentials=standin.credentials()) as again:
        assert again.cursor().execute("SELECT 1").fetchval() == 1


# ---- Threads --------------------------------------------------------------------------------


def test_two_threads_on_one_connection_take_turns(backend, conn):
    """Each thread's statements run whole, one after the other, while the interpreter lock is
    free for a third thread; a cursor shared at the same moment is refused clearly."""
    results: dict[str, object] = {}
    ticks = []
    stop = threading.Event()

    def work(name: str) -> None:
        try:
            cur = conn.cursor()
            results[name] = [cur.execute(backend.slow_sql(0.3)).fetchall() for _ in range(2)]
        except BaseException as error:  # noqa: BLE001 - handed to the test thread
            results[name] = error

    def tick() -> None:
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.01)

    ticker = threading.Thread(target=tick)
    ticker.start()
    workers = [threading.Thread(target=work, args=(name,)) for name in ("a", "b")]
    for t in workers:
        t.start()
    for t in workers:
        t.join(60)
    stop.set()
    ticker.join()
    assert results == {"a": [[(1,)], [(1,)]], "b": [[(1,)], [(1,)]]}
    assert len(ticks) > 10


def test_a_cursor_used_by_two_threads_at_once_is_refused_or_served(standin, connect_to):
    conn = connect_to(standin)
    cur = conn.cursor()
    table = table_name("SHARED")
    cur.execute(f"CREATE TABLE {table} (V INTEGER)")
    cur.executemany(f"INSERT INTO {table} VALUES (?)", [(i,) for i in range(20_000)])
    cur.execute(f"SELECT V FROM {table}")
    outcomes = []

    def read() -> None:
        try:
            outcomes.append(len(cur.fetchall()))
        except dbapi.Error as error:
            outcomes.append(error)

    threads = [threading.Thread(target=read) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    counts = [o for o in outcomes if isinstance(o, int)]
    errors = [o for o in outcomes if not isinstance(o, int)]
    assert sum(counts) == 20_000
    assert all(isinstance(e, dbapi.InterfaceError) for e in errors)


# ---- pandas ---------------------------------------------------------------------------------


def test_pandas_read_sql_in_chunks(backend, conn):
    pandas = pytest.importorskip("pandas")
    table = table_name("FRAME")
    cur = conn.cursor()
    cur.execute(f"CREATE TABLE {table} (ID INTEGER, NAME VARCHAR(10))")
    cur.executemany(f"INSERT INTO {table} VALUES (?, ?)", [(i, f"n{i}") for i in range(25)])
    with pytest.warns(UserWarning, match="SQLAlchemy"):
        chunks = list(pandas.read_sql(f"SELECT ID, NAME FROM {table} WHERE ID >= ? ORDER BY ID", conn,
                                      params=[5], chunksize=7))
    assert [len(c) for c in chunks] == [7, 7, 6]
    frame = pandas.concat(chunks, ignore_index=True)
    assert [c.lower() for c in frame.columns] == ["id", "name"]
    assert frame.iloc[:, 0].tolist() == list(range(5, 25))


# ---- Types ----------------------------------------------------------------------------------


def test_description_types_and_values(backend, conn):
    table = table_name("TYPES")
    binary = "BLOB" if backend.name == "standin" else "bytea"
    cur = conn.cursor()
    cur.execute(f"CREATE TABLE {table} (I INTEGER NOT NULL, D DECIMAL(9, 2), S VARCHAR(12), T DATE, "
                f"TS TIMESTAMP, B {binary})")
    row = (1, Decimal("12.50"), "texto", datetime.date(2024, 2, 29),
           datetime.datetime(2024, 2, 29, 23, 59, 58, 250000), b"\x00\xff")
    cur.execute(f"INSERT INTO {table} VALUES (?, ?, ?, ?, ?, ?)", row)
    cur.execute(f"SELECT I, D, S, T, TS, B FROM {table}")
    description = cur.description
    assert [d[0].upper() for d in description] == ["I", "D", "S", "T", "TS", "B"]
    assert all(len(d) == 7 for d in description)
    assert [d[1] for d in description] == [dbapi.NUMBER, dbapi.NUMBER, dbapi.STRING, dbapi.DATETIME,
                                           dbapi.DATETIME, dbapi.BINARY]
    assert description[1][4:6] == (9, 2)
    assert description[2][3] == 12
    assert dbapi.STRING != dbapi.NUMBER and dbapi.STRING == dbapi.STRING
    assert cur.fetchall() == [row]
    assert dbapi.DateFromTicks(0) == datetime.date.fromtimestamp(0)
    assert dbapi.TimestampFromTicks(86400.0) == datetime.datetime.fromtimestamp(86400)
    assert dbapi.Binary(b"x") == b"x" and dbapi.Timestamp is datetime.datetime


def test_module_globals_and_cursor_extensions(backend, conn):
    assert (dbapi.apilevel, dbapi.threadsafety, dbapi.paramstyle) == ("2.0", 2, "qmark")
    assert conn.autocommit is True
    conn.autocommit = True
    with dbapi.connect(credentials=backend.credentials(), autocommit=True) as pyodbc_style:
        assert pyodbc_style.autocommit is True
    conn.commit()
    cur = conn.cursor()
    assert cur.connection is conn
    assert cur.execute("SELECT ?, ?", 1, "dos").fetchone() == (1, "dos")
    assert conn.execute("SELECT 3").fetchval() == 3
    assert cur.execute("SELECT 1 WHERE 1 = 0").fetchval() is None
    cur.setinputsizes([(10,)])
    cur.close()
    cur.close()
    with pytest.raises(dbapi.InterfaceError):
        cur.fetchall()
    conn.close()
    with pytest.raises(dbapi.InterfaceError):
        conn.close()  # as the compliance suite asks: a second close is an error
    with pytest.raises(dbapi.InterfaceError):
        conn.cursor()


# ---- Types for type checkers ----------------------------------------------------------------


def test_mypy_strict_accepts_a_typed_snippet(tmp_path):
    pytest.importorskip("mypy")
    script = tmp_path / "snippet.py"
    script.write_text(
        "from __future__ import annotations\n"
        "from typing import Any\n"
        "from kestrune import dbapi\n\n"
        "def names(conn: dbapi.Connection) -> list[str]:\n"
        "    cur: dbapi.Cursor = conn.cursor()\n"
        "    cur.execute('SELECT NAME FROM T WHERE ID > ?', (1,))\n"
        "    assert cur.description is not None and cur.description[0][1] == dbapi.STRING\n"
        "    row: tuple[Any, ...] | None = cur.fetchone()\n"
        "    rows: list[tuple[Any, ...]] = cur.fetchmany(10) + cur.fetchall()\n"
        "    cur.executemany('INSERT INTO T VALUES (?)', [(1,), (2,)])\n"
        "    out = cur.callproc('LIB.P', [1, None])\n"
        "    more: bool | None = cur.nextset()\n"
        "    count: int = cur.rowcount\n"
        "    return [str(r[0]) for r in rows] + [str(row), str(out), str(more), str(count)]\n\n"
        "def main() -> None:\n"
        "    try:\n"
        "        with dbapi.connect('DSN=x', timeout=5.0) as conn:\n"
        "            print(names(conn), dbapi.apilevel, dbapi.threadsafety)\n"
        "    except dbapi.Error as error:\n"
        "        print(error)\n")
    checked = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir",
                              os.devnull, str(script)], capture_output=True, text=True, timeout=300)
    assert checked.returncode == 0, checked.stdout + checked.stderr
