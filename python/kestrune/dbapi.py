"""kestrune's DB-API 2.0 (PEP 249) face: `connect()` returns a connection with cursors,
for code and tools written against pyodbc or any other PEP 249 driver.

A connection holds one ODBC connection from `connect()` to `close()`, so session state
(the current schema, temporary tables, special registers) carries from statement to
statement and from cursor to cursor. Every statement runs in the driver's autocommit:
`commit()` does nothing and `rollback()` raises `NotSupportedError`.
"""
from __future__ import annotations

import datetime
import re
import time
from collections.abc import Iterable, Iterator, Sequence
from types import TracebackType
from typing import Any, Final, TypeVar, cast

import _kestrune

__all__ = [
    "apilevel", "threadsafety", "paramstyle", "connect", "Connection", "Cursor",
    "Warning", "Error", "InterfaceError", "DatabaseError", "DataError", "OperationalError",
    "IntegrityError", "InternalError", "ProgrammingError", "NotSupportedError",
    "Date", "Time", "Timestamp", "DateFromTicks", "TimeFromTicks", "TimestampFromTicks", "Binary",
    "STRING", "BINARY", "NUMBER", "DATETIME", "ROWID",
]

apilevel: Final = "2.0"
# Threads may share the module and its connections: the statements of one connection take
# turns (each waits, with the interpreter lock released, for the one running). A cursor
# belongs to one thread at a time: a second thread using it at the same moment gets
# InterfaceError.
threadsafety: Final = 2
paramstyle: Final = "qmark"

# ---- Exceptions ------------------------------------------------------------------------------


class Warning(Exception):  # noqa: A001 - the name PEP 249 gives it
    """Important warnings; kestrune.dbapi raises none."""


class Error(Exception):
    """The base of every error this module raises: catch it to handle any failure."""


class InterfaceError(Error):
    """The interface was misused: a closed connection or cursor, a fetch without a result,
    bad connection settings."""


class DatabaseError(Error):
    """An error of the database."""


class DataError(DatabaseError):
    """A value out of range or malformed (SQLSTATE class 22), or one that could not be read."""


class OperationalError(DatabaseError):
    """The connection was lost or could not be made, or a time limit ended the statement."""


class IntegrityError(DatabaseError):
    """A constraint refused the statement (SQLSTATE class 23): a duplicate key, a NULL in a
    NOT NULL column."""


class InternalError(DatabaseError):
    """The database's internal state is not valid; kestrune.dbapi raises none of its own."""


class ProgrammingError(DatabaseError):
    """A statement the database refused (syntax, an unknown table, SQLSTATE class 42), or bad
    parameters."""


class NotSupportedError(DatabaseError):
    """What the database or this module does not offer: a rollback, turning autocommit off."""


_E = TypeVar("_E", bound=BaseException)
_T = TypeVar("_T")

# kestrune's own error classes and the DB-API class each is also raised as. The raised
# object is an instance of a class made of both, so `except kestrune.IntegrityError` and
# `except dbapi.IntegrityError` both catch it, with the library's text unchanged.
_BY_LIBRARY_CLASS: Final[tuple[tuple[type[BaseException], type[Error]], ...]] = (
    (_kestrune.IntegrityError, IntegrityError),
    (_kestrune.SqlSyntaxError, ProgrammingError),
    (_kestrune.DataError, DataError),
    (_kestrune.OperationTimeout, OperationalError),  # CallTimeout too
    (_kestrune.ParameterError, ProgrammingError),
    (_kestrune.ConnectError, OperationalError),
    (_kestrune.InterfaceError, InterfaceError),
    (_kestrune.ConfigurationError, InterfaceError),
    (_kestrune.FeatureUnavailable, NotSupportedError),
)

# A plain QueryError by its SQLSTATE's class (the first two characters).
_BY_SQLSTATE_CLASS: Final[dict[str, type[Error]]] = {
    "08": OperationalError,   # connection exceptions: a lost or refused connection
    "57": OperationalError,   # operator intervention: a backend ended by the server
    "53": OperationalError,   # insufficient resources
    "58": OperationalError,   # system errors
    "40": OperationalError,   # transaction rollback: a deadlock or serialization failure
    "0A": NotSupportedError,  # feature not supported
    "21": ProgrammingError,
    "24": ProgrammingError,
    "26": ProgrammingError,
    "34": ProgrammingError,
    "3D": ProgrammingError,
    "3F": ProgrammingError,
    "42": ProgrammingError,
    "22": DataError,
    "23": IntegrityError,
    "XX": InternalError,
}

# ... or by the whole SQLSTATE, looked at first.
_BY_SQLSTATE: Final[dict[str, type[Error]]] = {
    "HY008": OperationalError,  # the statement was cancelled
}

_SQLSTATE: Final = re.compile(r"\[([0-9A-Z]{5})\]")

_combined_classes: dict[tuple[type[BaseException], type[Error]], type[BaseException]] = {}


def _dbapi_class(error: BaseException) -> type[Error] | None:
    if isinstance(error, Error):
        return None
    for library_class, dbapi_class in _BY_LIBRARY_CLASS:
        if isinstance(error, library_class):
            return dbapi_class
    if isinstance(error, _kestrune.QueryError):
        found = _SQLSTATE.search(str(error))
        if found is None:
            return DatabaseError
        state = found.group(1)
        return _BY_SQLSTATE.get(state) or _BY_SQLSTATE_CLASS.get(state[:2], DatabaseError)
    if isinstance(error, _kestrune.KestruneError):
        return DatabaseError
    if isinstance(error, (TypeError, ValueError, OverflowError)):
        return ProgrammingError  # an argument of the wrong type or value
    if isinstance(error, RuntimeError):
        return InterfaceError  # a cursor used by two threads at once ("Already borrowed")
    return None


def _as_dbapi(error: _E) -> _E:
    """`error` raised as its DB-API class as well: a new instance of a class made of its own
    class and the DB-API one, with the same arguments and traceback. Errors that are DB-API
    errors already, and those of no DB-API class (MemoryError, KeyboardInterrupt), come back
    as they are."""
    dbapi_class = _dbapi_class(error)
    if dbapi_class is None:
        return error
    own = type(error)
    key = (own, dbapi_class)
    combined = _combined_classes.get(key)
    if combined is None:
        combined = type(own.__name__, (own, dbapi_class), {"__module__": own.__module__,
                                                            "__qualname__": own.__qualname__})
        _combined_classes[key] = combined
    raised = cast(_E, combined(*error.args))
    return raised.with_traceback(error.__traceback__)


# ---- Types -----------------------------------------------------------------------------------

Date = datetime.date
Time = datetime.time
Timestamp = datetime.datetime
Binary = bytes


def DateFromTicks(ticks: float) -> datetime.date:
    """The local date of `ticks` seconds since the epoch."""
    return Date(*time.localtime(ticks)[:3])


def TimeFromTicks(ticks: float) -> datetime.time:
    """The local time of day of `ticks` seconds since the epoch."""
    return Time(*time.localtime(ticks)[3:6])


def TimestampFromTicks(ticks: float) -> datetime.datetime:
    """The local date and time of `ticks` seconds since the epoch."""
    return Timestamp(*time.localtime(ticks)[:6])


class _TypeObject:
    """A DB-API type object: equal to every ODBC SQL type code of its group, the type codes
    `Cursor.description` gives."""

    __slots__ = ("name", "codes")

    def __init__(self, name: str, *codes: int) -> None:
        self.name = name
        self.codes = frozenset(codes)

    def __eq__(self, other: object) -> bool:
        if isinstance(other, _TypeObject):
            return self is other
        return other in self.codes

    def __ne__(self, other: object) -> bool:
        return not self == other

    def __hash__(self) -> int:
        return hash(self.name)

    def __repr__(self) -> str:
        return f"kestrune.dbapi.{self.name}"


# ODBC SQL type codes (sql.h, sqlext.h) and Db2's own (CLOB, BLOB, DBCLOB, XML, DECFLOAT).
STRING: Final = _TypeObject("STRING", 1, 12, -1, -8, -9, -10, -11, -99, -350, -370)
BINARY: Final = _TypeObject("BINARY", -2, -3, -4, -98)
NUMBER: Final = _TypeObject("NUMBER", 2, 3, 4, 5, 6, 7, 8, -5, -6, -7, 16, -360)
DATETIME: Final = _TypeObject("DATETIME", 9, 10, 11, 91, 92, 93)
# No driver kestrune reaches reports a row id type of its own.
ROWID: Final = _TypeObject("ROWID")

# ---- Connections -----------------------------------------------------------------------------

_Row = tuple[Any, ...]
_Params = Sequence[Any]


def _closed_error(what: str) -> InterfaceError:
    # "el cursor esta cerrado", "la conexion esta cerrada"
    closed = "cerrada" if what.startswith("la ") else "cerrado"
    return InterfaceError(f"{what} esta {closed}")


def _split_procedure_name(name: str) -> tuple[str, str]:
    """`SCHEMA.PROC` (either part may be a delimited name) into its two parts."""
    quoted = False
    for at, char in enumerate(name):
        if char == '"':
            quoted = not quoted
        elif char == "." and not quoted:
            return name[:at], name[at + 1:]
    raise ProgrammingError(f"callproc: el nombre {name!r} debe llevar su esquema: ESQUEMA.PROCEDIMIENTO")


class Connection:
    """One database connection from `connect()` to `close()`, shared by its cursors."""

    Warning = Warning
    Error = Error
    InterfaceError = InterfaceError
    DatabaseError = DatabaseError
    DataError = DataError
    OperationalError = OperationalError
    IntegrityError = IntegrityError
    InternalError = InternalError
    ProgrammingError = ProgrammingError
    NotSupportedError = NotSupportedError

    def __init__(self, native: Any, timeout: float | None) -> None:
        self._native = native
        self._closed = False
        self.timeout = timeout
        """The time limit in seconds of each statement of a new cursor; None: no limit."""

    @property
    def closed(self) -> bool:
        """True once `close()` has run."""
        return self._closed

    @property
    def autocommit(self) -> bool:
        """Always True: every statement is committed as it ends."""
        return True

    @autocommit.setter
    def autocommit(self, value: bool) -> None:
        if not value:
            raise NotSupportedError("kestrune.dbapi solo trabaja en autocommit: no hay transacciones")

    def _check_open(self) -> None:
        if self._closed:
            raise _closed_error("la conexion")

    def cursor(self) -> Cursor:
        """A new cursor on this connection."""
        if self._closed:
            raise _closed_error("la conexion")
        return Cursor(self)

    def execute(self, operation: str, *parameters: Any) -> Cursor:
        """A new cursor that has run `operation` (as `Cursor.execute` takes it)."""
        return self.cursor().execute(operation, *parameters)

    def commit(self) -> None:
        """Does nothing: every statement was committed when it ended."""
        self._check_open()

    def rollback(self) -> None:
        """Raises `NotSupportedError`: nothing can be undone in autocommit."""
        self._check_open()
        raise NotSupportedError("rollback: kestrune.dbapi trabaja en autocommit y no hay nada que deshacer")

    def close(self) -> None:
        """Closes the connection, and with it the results of its cursors, which raise
        `InterfaceError` from then on; calling it again raises `InterfaceError`."""
        self._check_open()
        self._closed = True
        try:
            self._native.close()
        except Exception as error:  # pragma: no cover - close reports nothing of its own
            raise _as_dbapi(error) from None

    def __enter__(self) -> Connection:
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 traceback: TracebackType | None) -> None:
        if not self._closed:
            self.close()


class Cursor:
    """Runs statements on its connection and reads their results as tuples."""

    # Slots keep a cursor, made for every statement by much code, cheap to make and use.
    __slots__ = ("connection", "arraysize", "timeout", "rowcount", "lastrowid", "_native", "_result",
                 "_description", "_closed", "__weakref__")

    def __init__(self, connection: Connection) -> None:
        self.connection = connection
        self._native = connection._native
        """The connection the cursor was made from."""
        self.arraysize = 1
        """How many rows `fetchmany()` reads when it is given no size."""
        self.timeout = connection.timeout
        """The time limit in seconds of each statement; None: no limit."""
        self.rowcount = -1
        """Rows the last execute or executemany affected; -1 for a query or when not known."""
        self.lastrowid: None = None
        self._result: Any = None
        self._description: Any = None
        self._closed = False

    # ---- Running statements ----

    def _check_open(self) -> None:
        if self._closed:
            raise _closed_error("el cursor")
        if self.connection._closed:
            raise _closed_error("la conexion")

    def _drop_result(self) -> None:
        result = self._result
        if result is not None:
            self._result = None
            result.close()
        self._description = None

    def execute(self, operation: str, *parameters: Any) -> Cursor:
        """Runs `operation` with the values of its `?` markers, given as one sequence or as
        several arguments. Returns the cursor."""
        if self._closed or self.connection._closed:
            self._check_open()
        if self._result is not None:
            self._drop_result()
        # One list or tuple holds the values; a dict goes on to be refused as named parameters.
        # No values at all go as None, which the native side takes without looking further.
        params: object = None
        if parameters:
            params = parameters
            if len(parameters) == 1 and isinstance(parameters[0], (list, tuple, dict)):
                params = parameters[0]
        try:
            self._result, self.rowcount = self._native.execute(operation, params, self.timeout)
        except Exception as error:
            raise _as_dbapi(error) from None
        return self

    def executemany(self, operation: str, seq_of_parameters: Iterable[_Params]) -> Cursor:
        """Runs `operation` once for each sequence of values. A one-row `INSERT ... VALUES
        (?, ...)` goes as multi-row statements; `rowcount` is the total of rows affected."""
        self._check_open()
        self._drop_result()
        self.rowcount = -1
        try:
            total = self._native.executemany(operation, seq_of_parameters, self.timeout)
        except Exception as error:
            raise _as_dbapi(error) from None
        self.rowcount = cast(int, total)
        return self

    def callproc(self, procname: str, parameters: _Params = ()) -> _Params:
        """Calls the procedure `SCHEMA.PROC` with one value per parameter (None for OUT ones).
        Returns the values with each OUT and INOUT one replaced by what the procedure set; its
        result sets are read with the fetch methods and `nextset()`."""
        self._check_open()
        self._drop_result()
        schema, proc = _split_procedure_name(procname)
        values = list(parameters)
        try:
            result, outs = self._native.callproc(schema, proc, values, self.timeout)
        except Exception as error:
            raise _as_dbapi(error) from None
        self._result = result
        self.rowcount = -1
        for position, value in outs:
            values[position] = value
        return tuple(values) if isinstance(parameters, tuple) else values

    def nextset(self) -> bool | None:
        """Moves to the next result set of a procedure call: True, or None when there is none
        (the rows left of the current set are dropped)."""
        self._check_open()
        if self._result is None:
            raise ProgrammingError("nextset: no hay ninguna sentencia ejecutada")
        self._description = None
        try:
            more = self._result.nextset()
        except Exception as error:
            raise _as_dbapi(error) from None
        return True if more else None

    def setinputsizes(self, sizes: Any) -> None:
        """Accepted and ignored: parameters are sized from their values."""

    def setoutputsize(self, size: int, column: int | None = None) -> None:
        """Accepted and ignored: every value is read whole."""

    # ---- Results ----

    @property
    def description(self) -> list[tuple[str, int, None, int, int, int, bool]] | None:
        """Seven items per result column: name, type code (equal to one of `STRING`, `BINARY`,
        `NUMBER`, `DATETIME`), display size (None), internal size, precision, scale and
        nullable; None when the statement gave no rows."""
        if self._description is None and self._result is not None:
            self._description = self._result.description
        return cast("list[tuple[str, int, None, int, int, int, bool]] | None", self._description)

    def _rows(self) -> Any:
        """The result to fetch from; the closed cursor's or connection's error, or the one of a
        fetch without a result."""
        self._check_open()
        result = self._result
        if result is None:
            raise ProgrammingError("no hay resultado: primero execute() o callproc()")
        return result

    def _nothing(self, rows: _T) -> _T:
        """`rows`, what a fetch found at the end; ProgrammingError when the statement gave no
        result set at all (looked at only here, so that reading rows costs nothing more)."""
        if self.description is None:
            raise ProgrammingError("la ultima sentencia no dio filas")
        return rows

    def fetchone(self) -> _Row | None:
        """The next row as a tuple, or None at the end."""
        result = self._result
        if result is None or self._closed or self.connection._closed:
            result = self._rows()
        try:
            row: _Row | None = result.fetchone()
        except Exception as error:
            raise _as_dbapi(error) from None
        return row if row is not None else self._nothing(None)

    def fetchmany(self, size: int | None = None) -> list[_Row]:
        """Up to `size` more rows (default `arraysize`); an empty list at the end."""
        result = self._rows()
        try:
            rows = result.fetchmany(self.arraysize if size is None else size)
        except Exception as error:
            raise _as_dbapi(error) from None
        return cast("list[_Row]", rows) if rows else self._nothing(cast("list[_Row]", rows))

    def fetchall(self) -> list[_Row]:
        """Every row left."""
        result = self._rows()
        try:
            rows = result.fetchall()
        except Exception as error:
            raise _as_dbapi(error) from None
        return cast("list[_Row]", rows) if rows else self._nothing(cast("list[_Row]", rows))

    def fetchval(self) -> Any:
        """The first value of the next row, or None when there is no row."""
        row = self.fetchone()
        return None if row is None else row[0]

    def __iter__(self) -> Iterator[_Row]:
        return self

    def __next__(self) -> _Row:
        row = self.fetchone()
        if row is None:
            raise StopIteration
        return row

    def close(self) -> None:
        """Frees the cursor's statement and rows; calling it again does nothing."""
        if self._closed:
            return
        self._closed = True
        result = self._result
        if result is None:
            return
        # _drop_result's work, inline: most cursors close right after their one statement.
        self._result = None
        self._description = None
        try:
            result.close()
        except Exception as error:  # pragma: no cover - freeing reports nothing of its own
            raise _as_dbapi(error) from None

    def __enter__(self) -> Cursor:
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()


# ---- connect ---------------------------------------------------------------------------------


def _credentials(connection_string: str | None, dsn: str | None, credentials: _kestrune.Credentials | None,
                 system: str | None, user: str | None, password: str | None, driver: str | None,
                 client_code: str | None, environment: str | None) -> _kestrune.Credentials:
    if credentials is not None:
        return credentials
    if connection_string is not None:
        return _kestrune.Credentials.from_connection_string(connection_string)
    if dsn is not None:
        return _kestrune.Credentials.from_dsn(dsn)
    if client_code is not None:
        return _kestrune.Credentials.from_env(client_code, environment)
    if system is None or user is None or password is None:
        raise InterfaceError("connect: faltan credenciales: system, user y password, un dsn, un connection "
                             "string, credentials o client_code")
    return _kestrune.Credentials(system=system, user=user, password=password, driver=driver)


def connect(connection_string: str | None = None, *, dsn: str | None = None,
            credentials: _kestrune.Credentials | None = None, system: str | None = None,
            user: str | None = None, password: str | None = None, driver: str | None = None,
            client_code: str | None = None, environment: str | None = None,
            options: _kestrune.EngineOptions | None = None, timeout: float | None = None,
            autocommit: bool = True, **option_values: Any) -> Connection:
    """Opens one database connection. Give an ODBC connection string (kept whole, as pyodbc
    takes it), `dsn=` (read as `Credentials.from_dsn`), `credentials=`, the keywords
    `system`, `user`, `password` and `driver`, or `client_code` (and `environment`) to read
    them from the environment. `options` or option keywords (`decimal_mode`,
    `strip_char_padding`, `login_timeout`, `batch_size`, `stream_batch_size`,
    `max_statement_units`) set how values are read and written; `timeout` is every
    statement's default time limit in seconds. `autocommit=False` raises
    `NotSupportedError`: every statement commits as it ends."""
    if not autocommit:
        raise NotSupportedError("kestrune.dbapi solo trabaja en autocommit: no hay transacciones")
    try:
        creds = _credentials(connection_string, dsn, credentials, system, user, password, driver,
                             client_code, environment)
        if option_values:
            if options is not None:
                raise InterfaceError("connect: options y opciones sueltas a la vez; usa una de las dos")
            options = _kestrune.EngineOptions(**option_values)
        native = getattr(_kestrune, "_dbapi_connect")(creds, options)
    except Exception as error:
        raise _as_dbapi(error) from None
    return Connection(native, timeout)
