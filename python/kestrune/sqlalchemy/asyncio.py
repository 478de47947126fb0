"""`db2i+kestrune_async`: the asyncio dialect, for `create_async_engine` and `AsyncSession`,
on `Db2iEngine` through SQLAlchemy's adaptation of asyncio drivers (greenlets).

Each connection of SQLAlchemy's pool is a `Db2iEngine` of one ODBC connection, so that the
statements of one connection run on one session of the server, as with the blocking dialect.
Queries are read whole with `fetch_all` (a result without rows is described by a stream, which
names its columns before any row), a server-side cursor's through the engine's streams, other
statements through `execute`, and an `executemany` of an INSERT through `executebatch`, the
multi-row path."""
from __future__ import annotations

import re
from collections.abc import Sequence
from typing import Any, cast

import _kestrune
from sqlalchemy import util
from sqlalchemy.connectors.asyncio import (
    AsyncAdapt_dbapi_connection,
    AsyncAdapt_dbapi_cursor,
    AsyncAdapt_dbapi_module,
    AsyncAdapt_dbapi_ss_cursor,
)
from sqlalchemy.engine import URL
from sqlalchemy.util.concurrency import await_

from kestrune import dbapi

from .base import Db2iDialect, KestruneExecutionContext
from .blocking import _OPTION_KEYS, connect_args

# Statements whose rows are read: a query, and an INSERT read back through FINAL TABLE.
_QUERY = re.compile(r"^\s*(?:\(\s*)*(SELECT|WITH|VALUES)\b", re.IGNORECASE)
_INSERT_VALUES = re.compile(r"^\s*INSERT\s.*\bVALUES\s*\(", re.IGNORECASE | re.DOTALL)

_ASYNC_OPTION_KEYS: dict[str, Any] = {**_OPTION_KEYS, "cancel_statements": util.asbool,
                                      "prefetch_batches": int}


def _dbapi_error(error: Exception) -> Exception:
    """The library's error raised as its DB-API class too, as the blocking dialect raises it;
    a time limit as a plain OperationalError (see blocking._time_limited)."""
    converted = dbapi._as_dbapi(error)
    if isinstance(converted, TimeoutError) and isinstance(converted, dbapi.OperationalError):
        converted = dbapi.OperationalError(*error.args)
        converted.__cause__ = error
    return converted


_Description = tuple[tuple[str, None, None, None, None, None, None], ...]
# The descriptions made so far, by their columns' names; emptied when it grows past a bound,
# so that an application's many differing queries cannot grow it for ever.
_descriptions: dict[tuple[str, ...], _Description] = {}
_DESCRIPTIONS_KEPT = 1024


def _description(columns: tuple[str, ...]) -> _Description:
    """The DB-API description of a result's columns: one per set of column names, not one per
    statement, since the same few queries run again and again."""
    found = _descriptions.get(columns)
    if found is None:
        if len(_descriptions) >= _DESCRIPTIONS_KEPT:
            _descriptions.clear()
        found = _descriptions[columns] = tuple((name, None, None, None, None, None, None) for name in columns)
    return found


class AsyncCursor:
    """The asynchronous cursor SQLAlchemy's adaptation drives, over one `Db2iEngine`.

    A query is one call of the engine: what SQLAlchemy's adaptation awaits per statement
    (execute, then fetchall of a result read whole) runs without further trips through the
    event loop."""

    __slots__ = ("_engine", "_server_side", "timeout", "arraysize", "rowcount", "lastrowid", "description",
                 "_stream", "_buffer")

    def __init__(self, connection: AsyncConnection, server_side: bool = False) -> None:
        self._engine = connection.engine
        self._server_side = server_side
        self.timeout: float | None = connection.timeout
        self.arraysize = 1
        self.rowcount = -1
        self.lastrowid = None
        self.description: _Description | None = None
        self._stream: Any = None
        self._buffer: list[tuple[Any, ...]] = []

    async def __aenter__(self) -> AsyncCursor:
        return self

    async def execute(self, operation: str, parameters: Sequence[Any] | None = None) -> None:
        if self._stream is not None:
            await self._end_stream()
        self.description = None
        self.rowcount = -1
        params = parameters or None
        try:
            if not _QUERY.match(operation):
                self._buffer = []
                self.rowcount = await self._engine.execute(operation, params, timeout=self.timeout)
            elif self._server_side:
                self._buffer = []
                self._stream = await self._engine.stream(operation, params, max(self.arraysize, 1000),
                                                         timeout=self.timeout)
                self.description = _description(tuple(self._stream.columns))
            else:
                rows = await self._engine.fetch_all(operation, params, timeout=self.timeout)
                if rows:
                    self.description = _description(tuple(rows[0]))
                    self._buffer = [tuple(row.values()) for row in rows]
                else:
                    self._buffer = []
                    await self._describe_empty(operation, params)
        except Exception as error:
            raise _dbapi_error(error) from None

    async def _describe_empty(self, operation: str, params: Sequence[Any] | None) -> None:
        """A result without rows names its columns through a stream, which names them before
        any row."""
        async with await self._engine.stream(operation, params, 1, timeout=self.timeout) as stream:
            self.description = _description(tuple(stream.columns))

    async def executemany(self, operation: str, seq_of_parameters: Sequence[Sequence[Any]]) -> None:
        await self._end_stream()
        self._buffer = []
        self.description = None
        rows = [tuple(row) for row in seq_of_parameters]
        try:
            if _INSERT_VALUES.match(operation):
                report = await self._engine.executebatch(operation, rows, timeout=self.timeout)
                self.rowcount = report.rows_affected
            else:
                total = 0
                for row in rows:
                    total += max(await self._engine.execute(operation, row, timeout=self.timeout), 0)
                self.rowcount = total
        except Exception as error:
            raise _dbapi_error(error) from None

    async def _next_batch(self) -> bool:
        if self._stream is None:
            return False
        try:
            batch = await self._stream.__anext__()
        except StopAsyncIteration:
            await self._end_stream()
            return False
        except Exception as error:
            await self._end_stream()
            raise _dbapi_error(error) from None
        self._buffer.extend(tuple(row.values()) for row in batch)
        return True

    async def fetchone(self) -> tuple[Any, ...] | None:
        while not self._buffer and await self._next_batch():
            pass
        return self._buffer.pop(0) if self._buffer else None

    async def fetchmany(self, size: int | None = None) -> list[tuple[Any, ...]]:
        size = self.arraysize if size is None else size
        while len(self._buffer) < size and await self._next_batch():
            pass
        taken, self._buffer = self._buffer[:size], self._buffer[size:]
        return taken

    async def fetchall(self) -> list[tuple[Any, ...]]:
        while self._stream is not None and await self._next_batch():
            pass
        taken, self._buffer = self._buffer, []
        return taken

    def __aiter__(self) -> AsyncCursor:
        return self

    async def __anext__(self) -> tuple[Any, ...]:
        row = await self.fetchone()
        if row is None:
            raise StopAsyncIteration
        return row

    async def nextset(self) -> None:
        return None

    async def setinputsizes(self, *sizes: Any) -> None:
        return None

    async def _end_stream(self) -> None:
        stream, self._stream = self._stream, None
        if stream is not None:
            await stream.aclose()

    def close_read_whole(self) -> None:
        """Closes a cursor that holds no stream, without a trip through the event loop."""
        self._buffer = []

    async def close(self) -> None:
        self._buffer = []
        await self._end_stream()


class AsyncConnection:
    """One SQLAlchemy connection: a `Db2iEngine` of one ODBC connection."""

    def __init__(self, engine: Any, timeout: float | None) -> None:
        self.engine = engine
        self.timeout = timeout

    def cursor(self, server_side: bool = False) -> AsyncCursor:
        return AsyncCursor(self, server_side)

    async def commit(self) -> None:
        return None  # every statement was committed as it ended

    async def rollback(self) -> None:
        return None  # nothing can be undone in autocommit

    async def close(self) -> None:
        self.engine.close()


class AsyncAdapt_kestrune_cursor(AsyncAdapt_dbapi_cursor):
    __slots__ = ()

    def _aenter_cursor(self, cursor: Any) -> Any:
        return cursor  # entering it does nothing: no trip through the event loop for it

    def close(self) -> None:
        # A result read whole holds nothing but its rows: closing needs no trip through the loop.
        self._rows.clear()
        self._cursor.close_read_whole()  # type: ignore[attr-defined]

    async def _async_soft_close(self) -> None:
        return None  # a result read whole holds nothing to release before its rows are read

    @property
    def timeout(self) -> float | None:
        return self._cursor.timeout  # type: ignore[attr-defined,no-any-return]

    @timeout.setter
    def timeout(self, value: float | None) -> None:
        self._cursor.timeout = value  # type: ignore[attr-defined]


class AsyncAdapt_kestrune_ss_cursor(AsyncAdapt_dbapi_ss_cursor, AsyncAdapt_kestrune_cursor):
    __slots__ = ()

    def _make_new_cursor(self, connection: Any) -> Any:
        return connection.cursor(server_side=True)


class AsyncAdapt_kestrune_connection(AsyncAdapt_dbapi_connection):
    __slots__ = ()
    _cursor_cls = AsyncAdapt_kestrune_cursor
    _ss_cursor_cls = AsyncAdapt_kestrune_ss_cursor

    @property
    def autocommit(self) -> bool:
        return True

    def close(self) -> None:
        self._connection.engine.close()  # type: ignore[attr-defined]


class AsyncAdapt_kestrune_dbapi(AsyncAdapt_dbapi_module):
    """The module SQLAlchemy sees: kestrune.dbapi's names and errors, with `connect` opening a
    `Db2iEngine` of one connection."""

    def __init__(self) -> None:
        super().__init__(_kestrune, dbapi_module=dbapi)
        for name in ("paramstyle", "apilevel", "threadsafety", "Warning", "Error", "InterfaceError",
                     "DatabaseError", "DataError", "OperationalError", "IntegrityError", "InternalError",
                     "ProgrammingError", "NotSupportedError", "STRING", "BINARY", "NUMBER", "DATETIME", "Binary",
                     "Date", "Time", "Timestamp"):
            setattr(self, name, getattr(dbapi, name))

    def connect(self, *, timeout: float | None = None, async_creator_fn: Any = None, **kwargs: Any) -> Any:
        if async_creator_fn is not None:
            return AsyncAdapt_kestrune_connection(self, await_(async_creator_fn()))
        return await_(AsyncAdapt_kestrune_connection.create(self, cast(Any, _open_engine(kwargs, timeout))))


def _credentials(kwargs: dict[str, Any]) -> _kestrune.Credentials:
    if "connection_string" in kwargs:
        return _kestrune.Credentials.from_connection_string(kwargs.pop("connection_string"))
    if "dsn" in kwargs:
        return _kestrune.Credentials.from_dsn(kwargs.pop("dsn"))
    if "client_code" in kwargs:
        return _kestrune.Credentials.from_env(kwargs.pop("client_code"), kwargs.pop("environment", None))
    system, user, password = kwargs.pop("system", None), kwargs.pop("user", None), kwargs.pop("password", None)
    if system is None or user is None or password is None:
        raise dbapi.InterfaceError("connect: faltan credenciales: system, user y password, un dsn, un "
                                   "odbc_connect o client_code")
    return _kestrune.Credentials(system=system, user=user, password=password, driver=kwargs.pop("driver", None))


async def _open_engine(kwargs: dict[str, Any], timeout: float | None) -> AsyncConnection:
    kwargs = dict(kwargs)
    try:
        credentials = _credentials(kwargs)
        kwargs.pop("driver", None)
        kwargs.pop("environment", None)
        kwargs.setdefault("cancel_statements", True)
        options = _kestrune.EngineOptions(pool_size=1, **kwargs)
        engine = await _kestrune.Db2iEngine.connect(credentials, options)
        # The first statement opens the connection: a wrong password or system shows here.
        await engine.fetch_value("SELECT 1 FROM SYSIBM.SYSDUMMY1")
    except dbapi.Error:
        raise
    except Exception as error:
        raise _dbapi_error(error) from None
    return AsyncConnection(engine, timeout)


class Db2iExecutionContext_kestrune_async(KestruneExecutionContext):
    def _new_server_side_cursor(self) -> Any:
        return self._dbapi_connection.cursor(server_side=True)


class Db2iDialect_kestrune_async(Db2iDialect):
    driver = "kestrune_async"
    is_async = True
    supports_statement_cache = True
    supports_server_side_cursors = True
    execution_ctx_cls = Db2iExecutionContext_kestrune_async

    @classmethod
    def import_dbapi(cls) -> AsyncAdapt_kestrune_dbapi:  # type: ignore[override]
        return AsyncAdapt_kestrune_dbapi()

    def create_connect_args(self, url: URL) -> Any:
        return [], connect_args(url, _ASYNC_OPTION_KEYS)

    def get_driver_connection(self, connection: Any) -> Any:
        return connection._connection

    def do_terminate(self, dbapi_connection: Any) -> None:
        dbapi_connection.close()


dialect = Db2iDialect_kestrune_async
