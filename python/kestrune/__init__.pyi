# Type information for kestrune, whose classes and functions are those of the
# compiled module _kestrune (their runtime names are "kestrune.<name>").
# The test command checks it against the built module with mypy's stubtest,
# so the two cannot drift.
import asyncio
from collections.abc import Awaitable, Callable, Coroutine, Iterable, Sequence
from types import TracebackType
from typing import Any, Final, Literal, Protocol, Self, TypeAlias, TypeVar, final, overload

# The package's version.
__version__: Final[str]
"""The installed package's version, a text of dot-separated numbers."""
__all__ = [
    "__version__",
    "KestruneError",
    "ConfigurationError",
    "ConnectError",
    "PoolTimeout",
    "InterfaceError",
    "QueryError",
    "SqlSyntaxError",
    "IntegrityError",
    "DataError",
    "OperationTimeout",
    "ParameterError",
    "ProcValidationError",
    "BulkFailure",
    "MergeFailure",
    "CatalogError",
    "FeatureUnavailable",
    "Credentials",
    "EngineOptions",
    "load_dotenv",
    "Db2iEngine",
    "BatchStream",
    "BlockingEngine",
    "BlockingBatchStream",
    "BlockingProcStream",
    "BulkReport",
    "TaskFailure",
    "ParallelReport",
    "plan_concurrency",
    "ProcResult",
    "ProcStream",
    "TableSync",
    "MergeReport",
    "ArrowTable",
    "ArrowBatch",
    "ArrowBatchStream",
    "BlockingArrowStream",
    "ArrowPartition",
    "PendingCall",
    "CallTimeout",
    "PoolStats",
    "CallRecord",
]

# A row: column name to value, in column order.
_Row: TypeAlias = dict[str, Any]
# The values for the `?` markers, in order (any iterable but a dict).
_Params: TypeAlias = Iterable[Any] | None
# What speaks the Arrow PyCapsule stream interface (pyarrow, pandas, polars, DuckDB, ...).
class _ArrowStreamExportable(Protocol):
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object: ...

# The rows of a bulk insert: each an iterable of values, one per `?`; or Arrow
# columns (anything with `__arrow_c_stream__`).
_Rows: TypeAlias = Iterable[Iterable[Any]] | _ArrowStreamExportable
# The `progress` argument of the long calls: called with the rows done so far and the total
# (None when it is not known).
_Progress: TypeAlias = Callable[[int, int | None], object]
# The records of a merge: dicts of column name to value; or Arrow columns.
_Records: TypeAlias = Iterable[dict[str, Any]] | _ArrowStreamExportable
# The exception type a context manager's exit receives, or None.
_ExcType: TypeAlias = type[BaseException] | None

# ---- Exceptions -------------------------------------------------------------------

class KestruneError(Exception):
    """The base class of every exception kestrune raises. Catch it to handle any failure of the
    package.
    """
class ConfigurationError(KestruneError):
    """Bad configuration: missing credential variables, an incomplete DSN, an unknown
    `EngineOptions` keyword or a tuning variable that is not a number.
    """
class ConnectError(KestruneError):
    """A connection could not be opened (wrong password, unknown system, missing driver), or the
    engine is closed.
    """
class PoolTimeout(ConnectError):
    """No pooled connection became free within `EngineOptions.checkout_timeout` (30 seconds by
    default)."""
class InterfaceError(KestruneError):
    """A method used where it cannot work: a blocking call on a thread that runs an event loop,
    `transfer` on a `TableSync` without a source, or an object used in a process forked after it
    was opened.
    """
class QueryError(KestruneError):
    """The driver refused a statement. The text holds the SQLSTATE in brackets; the subclasses name
    the common SQLSTATE classes.
    """
    sql: str | None
    """The SQL text of the call that raised it, as given but with passwords masked and without
    parameter values (also on `CallTimeout`); None when no call raised it.
    """
class SqlSyntaxError(QueryError):
    """A statement failed with a SQLSTATE of class 42: bad syntax, an unknown table or column, or
    missing authority.
    """
class IntegrityError(QueryError):
    """A statement failed with a SQLSTATE of class 23: a duplicate key, a NULL in a NOT NULL column
    or another constraint.
    """
class DataError(QueryError):
    """A value was out of range or malformed (SQLSTATE class 22), or a returned value could not be
    converted.
    """
class OperationTimeout(QueryError):
    """The driver reported a timeout (SQLSTATE HYT00 or HYT01)."""
class CallTimeout(OperationTimeout, TimeoutError):
    """A call's `timeout` ran out: its running statements were cancelled with SQLCancel. It is
    also Python's `TimeoutError`, and its text names the method and the limit.
    """
class ParameterError(KestruneError):
    """Bad statement parameters or rows: `params` given as a dict, a row of the wrong width, a bulk
    statement that is not `INSERT ... VALUES (?, ...)`, or an unknown procedure.
    """
class ProcValidationError(ParameterError):
    """Positional procedure arguments that do not fit their parameters' declared types; the text
    names all of them.
    """
class BulkFailure(KestruneError):
    """The class of a bulk write that failed as a whole; no operation raises it. A failed chunk of
    `executebatch`, `batch_execute` or `parallel_execute` raises its own error (an
    `IntegrityError`, say) or is a `TaskFailure` in the report: catch or read those.
    """
class MergeFailure(KestruneError):
    """The class of a table synchronisation that failed as a whole; no operation raises it. A
    failed `merge` or `transfer` raises the error of the statement that failed, a `QueryError`
    or one of its subclasses: catch that.
    """
class CatalogError(KestruneError):
    """The class of a failed catalog look-up; no operation raises it. A procedure the catalog
    does not list is a `ParameterError`, and a catalog query the driver refuses a `QueryError`.
    """
class FeatureUnavailable(KestruneError):
    """The class of a feature a build lacks; no operation raises it, since every feature is
    built in. The ADBC driver answers `NOT_IMPLEMENTED` for what it does not offer.
    """

# ---- Configuration ----------------------------------------------------------------

@final
class Credentials:
    """What an engine needs to log in to a Db2 for i system: the system's host name, a user, a
    password and optionally the ODBC driver's name. The password cannot be read back and `repr`
    hides it. Build them with the keyword arguments, or with `from_env`, `from_dsn` or
    `from_connection_string`.
    """
    def __new__(cls, *, system: str, user: str, password: str, driver: str | None = None) -> Self: ...
    @staticmethod
    def from_env(client_code: str, environment: str | None = None) -> Credentials:
        """Reads the credentials from the variables `DB_SYSTEM_<CLIENT>_<ENV>`, `DB_USER_...`,
        `DB_PASSWORD_...` and optionally `DB_DRIVER_...`. `<ENV>` is `environment`, else the
        `APP_ENV` variable, else "dev"; both parts are upper-cased. Raises `ConfigurationError`
        naming every missing variable.
        """
    @staticmethod
    def from_dsn(dsn: str) -> Credentials:
        """Reads the credentials from an ODBC text such as
        `"DRIVER=...;SYSTEM=...;UID=...;PWD=..."`. Other keywords are dropped; use
        `from_connection_string` to keep them. Raises `ConfigurationError` when `SYSTEM`, `UID`
        or `PWD` is missing.
        """
    @staticmethod
    def from_connection_string(dsn: str) -> Credentials:
        """Keeps a complete ODBC connection string exactly as given, for keywords kestrune does not
        model (a port, a CCSID, driver options). `system`, `user` and `driver` are then None.
        Raises `ConfigurationError` for a blank text.
        """
    @property
    def system(self) -> str | None:
        """The system's host name or address; None for credentials from `from_connection_string`."""
    @property
    def user(self) -> str | None:
        """The user name; None for credentials from `from_connection_string`."""
    @property
    def driver(self) -> str | None:
        """The ODBC driver's name as given; None when it is detected at connection time (or for
        `from_connection_string`).
        """
    def _connection_string(self) -> str: ...

@final
class EngineOptions:
    """An engine's settings: pool size, time limits, batch and worker counts for writes, read-ahead
    for streams and how values are converted. Each is a keyword argument and a read-write
    attribute; an unknown keyword raises `ConfigurationError`. The engine keeps a copy, so
    changing the object later does not change an engine.
    """
    def __new__(
        cls,
        *,
        pool_size: int = 4,
        login_timeout: int = 0,
        query_timeout: int = 0,
        batch_size: int = 1000,
        max_workers: int = 4,
        min_rows_per_worker: int = 500,
        merge_chunk_size: int = 7000,
        merge_max_workers: int = 3,
        stream_batch_size: int = 5000,
        prefetch_batches: int = 2,
        max_statement_units: int = 16000,
        decimal_mode: str = "decimal",
        strip_char_padding: bool = True,
        cancel_statements: bool = False,
        checkout_timeout: float = 30.0,
        call_timeout: float | None = None,
    ) -> Self: ...
    @staticmethod
    def from_env() -> EngineOptions:
        """The defaults, overridden by the variables `BATCH_SIZE`, `MAX_WORKERS`,
        `MIN_ROWS_PER_WORKER`, `MERGE_CHUNK_SIZE`, `MERGE_MAX_WORKERS`,
        `KESTRUNE_MAX_STATEMENT_UNITS`, `KESTRUNE_POOL_SIZE`, `KESTRUNE_CHECKOUT_TIMEOUT` and
        `KESTRUNE_CALL_TIMEOUT`. Raises `ConfigurationError` naming a variable that is not a whole
        non-negative number (or, for the two `_TIMEOUT` variables, a number of seconds as
        `checkout_timeout` takes).
        """
    pool_size: int
    """The most connections the engine has open or opening at once (0 counts as 1)."""
    login_timeout: int
    """Seconds the driver may take to open a connection; 0 leaves the driver's own default."""
    query_timeout: int
    """Seconds a stream waits for each batch before it fails; 0 means no limit. It sets no statement
    timeout on the driver.
    """
    batch_size: int
    """The most rows in one statement of `executebatch`, `batch_execute` and `parallel_execute`."""
    max_workers: int
    """Connections `batch_execute` and `parallel_execute` use when the call gives no `max_workers`."""
    min_rows_per_worker: int
    """Kept for `plan_concurrency`; no method reads it."""
    merge_chunk_size: int
    """The most rows in one statement of `TableSync.merge` and `transfer`, and the rows `transfer`
    reads at a time.
    """
    merge_max_workers: int
    """Connections `TableSync.merge` and `transfer` use when the call gives no `max_workers`."""
    stream_batch_size: int
    """Rows per batch of a stream when the call gives no `batch_size`."""
    prefetch_batches: int
    """Batches a stream reads ahead of the consumer."""
    max_statement_units: int
    """The longest statement the bulk methods and `TableSync` generate, in UTF-16 code units; 0
    means no cap.
    """
    decimal_mode: str
    """How rows give DECIMAL and NUMERIC values: "decimal" (`decimal.Decimal`), "float" or "str"."""
    strip_char_padding: bool
    """Whether trailing blanks are removed from character values."""
    cancel_statements: bool
    """Whether cancelling the task that awaits a `Db2iEngine` call sends SQLCancel to the
    statements it runs (False: the statement runs on and its result is dropped).
    """
    checkout_timeout: float
    """Seconds a call waits for a free connection of the pool before `PoolTimeout`: above 0 and
    at most 1e9 (an int or a float; anything else raises `TypeError`, a value out of range
    `ParameterError`).
    """
    call_timeout: float | None
    """The `timeout=` of every statement-running call of the engine that gives none of its own
    (None: no limit); a call's own `timeout=` overrides it. Above 0 and at most 1e9, or None.
    """

def load_dotenv(path: str | None = None) -> bool:
    """Sets the variables of a `.env` file in the process environment, so that the `from_env`
    methods can read them; a variable already set keeps its value. Without `path` it looks for
    `.env` in the current folder, then in each parent. Returns True when a file was found and
    read to its end. kestrune never reads one unless you call this.
    """
def plan_concurrency(total_rows: int, min_rows_per_worker: int, max_workers: int) -> int:
    """A worker count for a write of `total_rows` rows: `max(1, min(ceil(total_rows /
    min_rows_per_worker), max_workers))`. Use it to pass `max_workers` to the bulk methods.
    """

# ---- Reports ----------------------------------------------------------------------

@final
class BulkReport:
    """What `executebatch` wrote."""
    @property
    def rows_affected(self) -> int:
        """Rows written, as the driver counted them; -1 when a statement gave no count."""
    @property
    def batches(self) -> int:
        """Statements run."""

@final
class TaskFailure:
    """One failed batch of `batch_execute` or task of `parallel_execute`."""
    @property
    def index(self) -> int:
        """For `batch_execute`, the position in `rows` of the failed batch's first row; for
        `parallel_execute`, the task's position in `tasks`.
        """
    @property
    def error(self) -> str:
        """The error's text, as its exception would show it."""

@final
class ParallelReport:
    """What `batch_execute` or `parallel_execute` wrote, and what failed."""
    @property
    def rows_affected(self) -> int:
        """Rows written by the batches or tasks that succeeded; -1 when a statement gave no count."""
    @property
    def failures(self) -> list[TaskFailure]:
        """One `TaskFailure` per failed batch or task; empty when all succeeded."""

@final
class MergeReport:
    """What `TableSync.merge` or `transfer` wrote."""
    @property
    def rows_affected(self) -> int:
        """Rows written, as the driver counted them; -1 when a statement gave no count."""
    @property
    def batches(self) -> int:
        """Statements run."""
    @property
    def used_merge(self) -> bool:
        """True when the rows went out as `MERGE` statements; False when the table has no key and
        plain `INSERT`s were used.
        """
    @property
    def warning(self) -> str | None:
        """None, or a note (in Spanish) that plain `INSERT`s were used because the table has no key,
        or that there were no records.
        """

@final
class ProcResult:
    """What `call_proc` and `call_proc_args` return: the procedure's result sets and OUT values."""
    @property
    def result_sets(self) -> list[list[_Row]]:
        """One list of rows (dicts) per result set the procedure returned, in order."""
    @property
    def out_params(self) -> dict[str, Any]:
        """The OUT and INOUT parameters' values, by parameter name."""

@final
class PoolStats:
    """An engine's pool as `pool_stats()` read it: its state at that moment and its counts since
    the engine was made. Each value is read on its own, so a sum may be off by a call in flight.
    """
    @property
    def max_size(self) -> int:
        """The most connections the pool has open or opening: `max(pool_size, 1)`."""
    @property
    def size(self) -> int:
        """Connections open that belong to the pool: `idle` plus `in_use`."""
    @property
    def idle(self) -> int:
        """Open connections no call holds."""
    @property
    def in_use(self) -> int:
        """Connections a call holds (or that are being checked just before a call gets them)."""
    @property
    def opening(self) -> int:
        """Connections being opened for the pool."""
    @property
    def waiting(self) -> int:
        """Calls waiting for a free connection."""
    @property
    def checkouts(self) -> int:
        """Requests for a connection, however they ended."""
    @property
    def checkouts_waited(self) -> int:
        """Requests that found no free connection and waited."""
    @property
    def wait_total(self) -> float:
        """Seconds those requests waited, all together."""
    @property
    def wait_longest(self) -> float:
        """Seconds of the longest single wait."""
    @property
    def checkout_timeouts(self) -> int:
        """Requests that ended in `PoolTimeout` (see `EngineOptions.checkout_timeout`)."""
    @property
    def opened(self) -> int:
        """Connections opened for the pool."""
    @property
    def open_failures(self) -> int:
        """Openings that failed."""
    @property
    def closed(self) -> int:
        """Connections of the pool closed, for any reason: the sum of the `closed_*` counts."""
    @property
    def closed_dead(self) -> int:
        """Closed because the driver reported them dead before they were handed out."""
    @property
    def closed_tainted(self) -> int:
        """Closed when given back holding a statement the driver would not free."""
    @property
    def closed_cancelled(self) -> int:
        """Closed after their statement was cancelled (a cancelled stream or call)."""
    @property
    def closed_after_limit(self) -> int:
        """Taken out of the pool because a time limit could not stop their statement; they close
        when their call lets them go.
        """
    @property
    def closed_with_pool(self) -> int:
        """Closed by `close()`, or given back to a closed pool."""
    @property
    def closed_expired(self) -> int:
        """Closed by `expire_connections()`: idle at once, the others when given back."""

@final
class CallRecord:
    """What a call listener (`add_call_listener`) gets once a statement-running call has ended:
    the method, the statement, its times, rows and outcome. Read-only.
    """
    @property
    def method(self) -> str:
        """The engine method's name, e.g. `"fetch_all"`."""
    @property
    def sql(self) -> str | None:
        """The SQL text as given, with its `?` markers and never the parameter values, passwords
        masked as in errors; for `call_proc` the CALL the library runs; None for a call without
        text of its own.
        """
    @property
    def start(self) -> float:
        """When the call began, in `time.time()` seconds."""
    @property
    def duration(self) -> float:
        """Seconds from the call's start to its end."""
    @property
    def connection_wait(self) -> float:
        """Seconds the call waited for connections of the pool."""
    @property
    def rows(self) -> int | None:
        """Rows returned or affected, where known."""
    @property
    def outcome(self) -> Literal["ok", "error", "timeout", "cancelled"]:
        """How the call ended: `"timeout"` is its `CallTimeout`, `"cancelled"` a cancelled task (or
        Ctrl-C in a blocking call).
        """
    @property
    def error(self) -> type[BaseException] | None:
        """The class of the exception the call raised, or None."""
    @property
    def sqlstate(self) -> str | None:
        """The SQLSTATE of the error, where it has one."""
    @property
    def connection_id(self) -> int | None:
        """An id of the connection the call used, the same for the connection's life in the pool;
        None when it used none.
        """

# A call listener: called with each call's record.
_CallListener: TypeAlias = Callable[[CallRecord], object]

# ---- The asynchronous engine ------------------------------------------------------

_T = TypeVar("_T")

@final
class PendingCall(asyncio.Future[_T], Coroutine[Any, Any, _T]):
    """What every `Db2iEngine` method returns: an `asyncio.Future` that is also a coroutine, so
    `await`, `asyncio.create_task`, `TaskGroup.create_task`, `gather` and `wait_for` all take
    it. The call starts when the method is called; `cancel()` cancels it. `asyncio.wait` takes
    tasks only: pass it `asyncio.create_task(call)`.
    """
    def send(self, value: None, /) -> Any:
        """Part of the coroutine protocol, for `await` and asyncio's tasks; code does not call it."""
    def throw(
        self, typ: type[BaseException] | BaseException, val: object = None, tb: TracebackType | None = None, /
    ) -> Any:
        """Part of the coroutine protocol, for asyncio's tasks; a `CancelledError` cancels the
        call."""
    def close(self) -> None:
        """Cancels the call unless it has finished."""
    def cancel(self, msg: Any | None = None) -> bool:
        """Cancels the future and the call, which stops at its next wait; False when the
        future was already done."""

@final
class Db2iEngine:
    """The asyncio engine: a pool of ODBC connections to Db2 for i whose methods return
    `PendingCall`s, futures that tasks take too. Every method that runs statements takes
    `timeout=` (seconds), which cancels them and raises `CallTimeout`. Make one with
    `await Db2iEngine.connect(...)` or `from_env`; close it with `async with` or `close()`.
    """
    @staticmethod
    def connect(credentials: Credentials, options: EngineOptions | None = None) -> PendingCall[Db2iEngine]:
        """Makes an engine for `credentials` with `options` (None: the defaults). No connection is
        opened until the first statement, so a wrong password shows there as `ConnectError`.
        """
    @staticmethod
    def from_env(
        client_code: str, environment: str | None = None, options: EngineOptions | None = None
    ) -> PendingCall[Db2iEngine]:
        """Reads the credentials as `Credentials.from_env` does and makes the engine as `connect`
        does. Raises `ConfigurationError` when a variable is missing.
        """
    def close(self) -> None:
        """Closes the pool; calling it again does nothing. Later calls raise `ConnectError`."""
    def __aenter__(self) -> PendingCall[Self]: ...
    def __aexit__(
        self,
        _exc_type: _ExcType = None,
        _exc_value: BaseException | None = None,
        _traceback: TracebackType | None = None,
    ) -> PendingCall[Literal[False]]: ...
    def execute(self, sql: str, params: _Params = None, *, timeout: float | None = None) -> PendingCall[int]:
        """Runs `sql` with `params`, the values of its `?` markers in order. Returns the rows
        affected as the driver counts them (-1 when it gives no count). Raises `QueryError` (or
        the subclass of its SQLSTATE), `ParameterError` or `ConnectError`.
        """
    def fetch_all(self, sql: str, params: _Params = None, *, timeout: float | None = None) -> PendingCall[list[_Row]]:
        """Runs `sql` with `params` and returns every row as a dict of column name to value."""
    def fetch_one(self, sql: str, params: _Params = None, *, timeout: float | None = None) -> PendingCall[_Row | None]:
        """Runs `sql` with `params` and returns the first row as a dict, or None when there is none."""
    def fetch_value(self, sql: str, params: _Params = None, *, timeout: float | None = None) -> PendingCall[Any]:
        """Runs `sql` with `params` and returns the first column of the first row, or None when
        there is none.
        """
    def fetch_column(self, sql: str, params: _Params = None, *, timeout: float | None = None) -> PendingCall[list[Any]]:
        """Runs `sql` with `params` and returns the values of the first column as a list."""
    def stream_batches(
        self,
        sql: str,
        params: _Params = None,
        batch_size: int | None = None,
        *,
        timeout: float | None = None,
    ) -> PendingCall[BatchStream]:
        """The same as `stream`, under another name."""
    def stream(
        self,
        sql: str,
        params: _Params = None,
        batch_size: int | None = None,
        *,
        timeout: float | None = None,
    ) -> PendingCall[BatchStream]:
        """Opens a `BatchStream` that yields the result of `sql` in lists of `batch_size` rows
        (default `EngineOptions.stream_batch_size`), so memory stays bounded whatever the
        result's size. Use it with `async with` and `async for`.
        """
    def fetch_arrow(
        self,
        sql: str,
        params: _Params = None,
        *,
        decimals: _Decimals = "exact",
        partition_on: str | None = None,
        partitions: int | None = None,
        timeout: float | None = None,
        progress: _Progress | None = None,
    ) -> PendingCall[ArrowTable]:
        """Reads the whole result as an `ArrowTable` that pyarrow, polars, pandas and DuckDB take
        without a copy. `decimals` chooses the Arrow type of DECIMAL columns. With `partition_on`
        (an integer, DATE or TIMESTAMP column) and `partitions`, ranges of that column are read
        at once over the pool.
        `progress(done, total)`, if given, is told the rows read so far and the total (None
        when unknown) on the caller's thread (the loop's for `Db2iEngine`), at most every 0.2 s
        and last with the total; an exception it raises stops the call as its time limit does.
        """
    def arrow_partitions(
        self,
        sql: str,
        params: _Params = None,
        *,
        partition_on: str,
        partitions: int,
        decimals: _Decimals = "exact",
        timeout: float | None = None,
    ) -> PendingCall[list[ArrowPartition]]:
        """Splits the read of `sql` into ranges of `partition_on`, reading only the column's bounds.
        Each `ArrowPartition` can be pickled and read later, by any engine, in any process.
        """
    def stream_arrow(
        self,
        sql: str,
        params: _Params = None,
        batch_rows: int | None = None,
        *,
        decimals: _Decimals = "exact",
        timeout: float | None = None,
        progress: _Progress | None = None,
    ) -> PendingCall[ArrowBatchStream]:
        """Opens an `ArrowBatchStream` that yields the result in Arrow batches of `batch_rows` rows,
        for results larger than memory. `progress(rows, None)` is told the rows delivered so far, on
        the loop's thread, at most a few times a second, and `progress(rows, rows)` at the end of the
        data; an exception it raises cancels the stream and is raised by the next `__anext__`.
        """
    def executebatch(
        self,
        sql: str,
        rows: _Rows,
        *,
        max_workers: int | None = None,
        timeout: float | None = None,
        progress: _Progress | None = None,
    ) -> PendingCall[BulkReport]:
        """Inserts `rows` (tuples of values or Arrow columns) with `sql`, an `INSERT ... VALUES (?,
        ...)`, as multi-row statements of `batch_size` rows. Returns a `BulkReport`; the first
        failing statement raises its error, and what was written before it stays.
        `progress(done, total)`, if given, is told the rows written so far and the total (None
        when unknown) on the caller's thread (the loop's for `Db2iEngine`), at most every 0.2 s
        and last with the total; an exception it raises stops the call as its time limit does.
        """
    def batch_execute(
        self,
        sql: str,
        rows: _Rows,
        *,
        max_workers: int | None = None,
        fail_fast: bool = False,
        timeout: float | None = None,
        progress: _Progress | None = None,
    ) -> PendingCall[ParallelReport]:
        """Inserts `rows` like `executebatch`, split over `max_workers` connections. Returns a
        `ParallelReport`: a failed batch is listed in `failures` unless `fail_fast` is set, which
        raises the first error instead.
        `progress(done, total)`, if given, is told the rows written so far and the total (None
        when unknown) on the caller's thread (the loop's for `Db2iEngine`), at most every 0.2 s
        and last with the total; an exception it raises stops the call as its time limit does.
        """
    def parallel_execute(
        self,
        tasks: Iterable[tuple[str, _Rows]],
        *,
        max_workers: int | None = None,
        fail_fast: bool = False,
        timeout: float | None = None,
    ) -> PendingCall[ParallelReport]:
        """Runs several `(sql, rows)` writes, up to `max_workers` at once, each like `executebatch`.
        Returns a `ParallelReport` listing the failed tasks, or raises the first error with
        `fail_fast`.
        """
    def call_proc(
        self,
        schema: str,
        proc: str,
        params: dict[str, Any] | None = None,
        *,
        timeout: float | None = None,
    ) -> PendingCall[ProcResult]:
        """Calls the stored procedure `schema.proc` with arguments by name (a dict; missing ones are
        NULL) and reads all its result sets. Returns a `ProcResult` with the result sets and OUT
        values.
        """
    def call_proc_args(
        self,
        schema: str,
        proc: str,
        params: list[Any] | tuple[Any, ...] | None = None,
        *,
        timeout: float | None = None,
    ) -> PendingCall[ProcResult]:
        """Calls `schema.proc` with arguments by position, in the catalog's order (None for OUT
        parameters). Each value is checked against its parameter first; `ProcValidationError`
        names every one that does not fit.
        """
    def call_proc_stream(
        self,
        schema: str,
        proc: str,
        params: dict[str, Any] | None = None,
        batch_size: int | None = None,
        *,
        timeout: float | None = None,
    ) -> PendingCall[ProcStream]:
        """Calls `schema.proc` with arguments by name and opens a `ProcStream` of `(set_index,
        rows)` batches, for result sets too large to hold at once. The OUT values are in
        `out_params` once the stream is exhausted.
        """
    def call_proc_args_stream(
        self,
        schema: str,
        proc: str,
        params: list[Any] | tuple[Any, ...] | None = None,
        batch_size: int | None = None,
        *,
        timeout: float | None = None,
    ) -> PendingCall[ProcStream]:
        """The same as `call_proc_stream`, with arguments by position as `call_proc_args` takes
        them.
        """
    def table_sync(self, source: Db2iEngine | None = None) -> TableSync:
        """A `TableSync` that writes into this engine's tables (upserts with `merge`) and, given
        `source`, copies from that engine with `transfer`.
        """
    def pool_stats(self) -> PoolStats:
        """The pool's state now and its counts since the engine was made. It waits for no call
        and costs about a microsecond, so a health check can read it on every request.
        """
    def expire_connections(self) -> None:
        """Closes the pool's idle connections now; those in use (or being opened) close when they
        come back instead of going idle, so every later call gets a new connection. For after a
        server switch (a failover).
        """
    def _server_address(self) -> str | None:
        """The system the engine's connection string names (its SYSTEM, else SERVER, else
        HOSTNAME keyword), or None; what `kestrune.otel` reports as `server.address`.
        """
    def add_call_listener(self, listener: _CallListener) -> None:
        """Calls `listener` with a `CallRecord` after each statement-running call has ended, on the
        event loop's thread and inside the context the call was made in (so the caller's
        OpenTelemetry span is current there). A listener that raises is logged on the `kestrune`
        logger and changes nothing of the call.
        """
    def remove_call_listener(self, listener: _CallListener) -> None:
        """Removes `listener` (the first equal one); `ValueError` when it was not added."""

@final
class BatchStream:
    """An asynchronous iterator of batches (lists of row dicts) from `Db2iEngine.stream`. It reads
    up to `prefetch_batches` batches ahead; `async with`, `aclose()` or `cancel()` ends it.
    """
    def __aiter__(self) -> Self: ...
    # Each item is one batch: a list of rows.
    def __anext__(self) -> Awaitable[list[_Row]]: ...
    def cancel(self) -> None:
        """Asks the driver to cancel the running statement; the iteration then ends and the
        connection is closed instead of pooled. Safe to call while a batch is awaited.
        """
    def aclose(self) -> Awaitable[None]:
        """Stops the stream at once without interrupting the driver; the connection goes back to the
        pool.
        """
    def __aenter__(self) -> Awaitable[Self]: ...
    def __aexit__(
        self,
        _exc_type: _ExcType = None,
        _exc_value: BaseException | None = None,
        _traceback: TracebackType | None = None,
    ) -> Awaitable[None]: ...
    @property
    def columns(self) -> list[str]:
        """The result's column names, in order."""

@final
class ProcStream:
    """An asynchronous iterator of `(set_index, rows)` batches from `call_proc_stream` or
    `call_proc_args_stream`. Empty result sets are skipped; `out_params` holds the OUT values
    once it is exhausted.
    """
    def __aiter__(self) -> Self: ...
    # Each item is (set_index, rows): one batch of the result set numbered set_index.
    def __anext__(self) -> Awaitable[tuple[int, list[_Row]]]: ...
    def cancel(self) -> None:
        """Asks the driver to cancel the running call; the iteration then ends and the connection is
        closed instead of pooled.
        """
    def aclose(self) -> Awaitable[None]:
        """Stops the stream at once without interrupting the driver; the connection goes back to the
        pool.
        """
    def __aenter__(self) -> Awaitable[Self]: ...
    def __aexit__(
        self,
        _exc_type: _ExcType = None,
        _exc_value: BaseException | None = None,
        _traceback: TracebackType | None = None,
    ) -> Awaitable[None]: ...
    @property
    def columns(self) -> list[str]:
        """The column names of the current result set."""
    @property
    def set_index(self) -> int:
        """The 0-based number of the current result set."""
    @property
    def out_params(self) -> dict[str, Any]:
        """The OUT and INOUT values by name. Raises `InterfaceError` until the stream is exhausted."""

@final
class TableSync:
    """Writes into the tables of an engine: upserts by `MERGE` (or plain `INSERT` when the table has
    no key) and copies from another engine. Get one from the engine's `table_sync()`.
    """
    def merge(
        self,
        schema: str,
        table: str,
        records: _Records,
        primary_key: Sequence[str] | None = None,
        *,
        max_workers: int | None = None,
        timeout: float | None = None,
        progress: _Progress | None = None,
    ) -> PendingCall[MergeReport]:
        """Upserts `records` (dicts or Arrow columns) into `schema.table`: matched rows are updated,
        the others inserted. Without `primary_key` the key is read from the catalog; `[]` means
        no key, and then rows are only inserted. Returns a `MergeReport`.
        `progress(done, total)`, if given, is told the rows written so far and the total (None
        when unknown) on the caller's thread (the loop's for `Db2iEngine`), at most every 0.2 s
        and last with the total; an exception it raises stops the call as its time limit does.
        """
    def transfer(
        self,
        source_schema: str,
        source_table: str,
        dest_schema: str,
        dest_table: str,
        *,
        select_sql: str | None = None,
        primary_key: Sequence[str] | None = None,
        timeout: float | None = None,
        progress: _Progress | None = None,
    ) -> PendingCall[MergeReport]:
        """Copies `source_schema.source_table` (or what `select_sql` returns) from the source engine
        into `dest_schema.dest_table` of this one, reading and writing in batches. Returns a
        `MergeReport`; raises `InterfaceError` when the `TableSync` has no source.
        `progress(done, total)`, if given, is told the rows written so far and the total (None
        when unknown) on the caller's thread (the loop's for `Db2iEngine`), at most every 0.2 s
        and last with the total; an exception it raises stops the call as its time limit does.
        """
    def merge_sync(
        self,
        schema: str,
        table: str,
        records: _Records,
        primary_key: Sequence[str] | None = None,
        *,
        max_workers: int | None = None,
        timeout: float | None = None,
        progress: _Progress | None = None,
    ) -> MergeReport:
        """The blocking form of `merge`, for a `TableSync` made by `BlockingEngine.table_sync`."""
    def transfer_sync(
        self,
        source_schema: str,
        source_table: str,
        dest_schema: str,
        dest_table: str,
        *,
        select_sql: str | None = None,
        primary_key: Sequence[str] | None = None,
        timeout: float | None = None,
        progress: _Progress | None = None,
    ) -> MergeReport:
        """The blocking form of `transfer`, for a `TableSync` made by `BlockingEngine.table_sync`."""

# ---- The blocking engine ----------------------------------------------------------

@final
class BlockingEngine:
    """The blocking engine: the methods of `Db2iEngine` for code without an event loop, returning
    their results directly, `timeout=` included. Waits release the GIL, and one engine may be used
    by several threads. Close it with `close()`.
    """
    @staticmethod
    def connect(credentials: Credentials, options: EngineOptions | None = None) -> BlockingEngine:
        """Makes an engine for `credentials` with `options` (None: the defaults). No connection is
        opened until the first statement.
        """
    @staticmethod
    def from_env(
        client_code: str, environment: str | None = None, options: EngineOptions | None = None
    ) -> BlockingEngine:
        """Reads the credentials as `Credentials.from_env` does and makes the engine as `connect`
        does. Raises `ConfigurationError` when a variable is missing.
        """
    def close(self) -> None:
        """Closes the pool; calling it again does nothing."""
    def execute(self, sql: str, params: _Params = None, *, timeout: float | None = None) -> int:
        """Runs `sql` with `params`, the values of its `?` markers in order, and returns the rows
        affected (-1 when the driver gives no count). Raises `InterfaceError` when called on a
        thread that runs an asyncio event loop.
        """
    def fetch_all(self, sql: str, params: _Params = None, *, timeout: float | None = None) -> list[_Row]:
        """Runs `sql` with `params` and returns every row as a dict of column name to value."""
    def fetch_one(self, sql: str, params: _Params = None, *, timeout: float | None = None) -> _Row | None:
        """Runs `sql` with `params` and returns the first row as a dict, or None when there is none."""
    def fetch_value(self, sql: str, params: _Params = None, *, timeout: float | None = None) -> Any:
        """Runs `sql` with `params` and returns the first column of the first row, or None when
        there is none.
        """
    def fetch_column(self, sql: str, params: _Params = None, *, timeout: float | None = None) -> list[Any]:
        """Runs `sql` with `params` and returns the values of the first column as a list."""
    def stream(
        self,
        sql: str,
        params: _Params = None,
        batch_size: int | None = None,
        *,
        timeout: float | None = None,
    ) -> BlockingBatchStream:
        """Returns a `BlockingBatchStream` that yields the result in lists of `batch_size` rows, for
        `for batch in ...`, with memory bounded to a few batches.
        """
    def fetch_arrow(
        self,
        sql: str,
        params: _Params = None,
        *,
        decimals: _Decimals = "exact",
        partition_on: str | None = None,
        partitions: int | None = None,
        timeout: float | None = None,
        progress: _Progress | None = None,
    ) -> ArrowTable:
        """Reads the whole result as an `ArrowTable`, optionally in ranges of `partition_on` read at
        once over the pool. The same as `Db2iEngine.fetch_arrow`, without an event loop.
        `progress(done, total)`, if given, is told the rows read so far and the total (None
        when unknown) on the caller's thread (the loop's for `Db2iEngine`), at most every 0.2 s
        and last with the total; an exception it raises stops the call as its time limit does.
        """
    def arrow_partitions(
        self,
        sql: str,
        params: _Params = None,
        *,
        partition_on: str,
        partitions: int,
        decimals: _Decimals = "exact",
        timeout: float | None = None,
    ) -> list[ArrowPartition]:
        """Splits the read of `sql` into picklable `ArrowPartition` ranges of `partition_on`,
        reading only the column's bounds.
        """
    def stream_arrow(
        self,
        sql: str,
        params: _Params = None,
        batch_rows: int | None = None,
        *,
        decimals: _Decimals = "exact",
        timeout: float | None = None,
        progress: _Progress | None = None,
    ) -> BlockingArrowStream:
        """Returns a `BlockingArrowStream` of Arrow batches of `batch_rows` rows, for results larger
        than memory. `progress(rows, None)` is told the rows delivered so far, on the iterating
        thread, at most a few times a second, and `progress(rows, rows)` at the end of the data; an
        exception it raises cancels the stream and is raised by the next `__next__`.
        """
    def executebatch(
        self,
        sql: str,
        rows: _Rows,
        *,
        max_workers: int | None = None,
        timeout: float | None = None,
        progress: _Progress | None = None,
    ) -> BulkReport:
        """Inserts `rows` (tuples of values or Arrow columns) with `sql`, an `INSERT ... VALUES (?,
        ...)`, as multi-row statements. Returns a `BulkReport`.
        `progress(done, total)`, if given, is told the rows written so far and the total (None
        when unknown) on the caller's thread (the loop's for `Db2iEngine`), at most every 0.2 s
        and last with the total; an exception it raises stops the call as its time limit does.
        """
    def batch_execute(
        self,
        sql: str,
        rows: _Rows,
        *,
        max_workers: int | None = None,
        fail_fast: bool = False,
        timeout: float | None = None,
        progress: _Progress | None = None,
    ) -> ParallelReport:
        """Inserts `rows` like `executebatch`, split over `max_workers` connections. Returns a
        `ParallelReport`; with `fail_fast` the first error is raised instead.
        `progress(done, total)`, if given, is told the rows written so far and the total (None
        when unknown) on the caller's thread (the loop's for `Db2iEngine`), at most every 0.2 s
        and last with the total; an exception it raises stops the call as its time limit does.
        """
    def parallel_execute(
        self,
        tasks: Iterable[tuple[str, _Rows]],
        *,
        max_workers: int | None = None,
        fail_fast: bool = False,
        timeout: float | None = None,
    ) -> ParallelReport:
        """Runs several `(sql, rows)` writes, up to `max_workers` at once. Returns a
        `ParallelReport` listing the failed tasks.
        """
    def call_proc(
        self,
        schema: str,
        proc: str,
        params: dict[str, Any] | None = None,
        *,
        timeout: float | None = None,
    ) -> ProcResult:
        """Calls `schema.proc` with arguments by name and returns a `ProcResult` with its result
        sets and OUT values.
        """
    def call_proc_args(
        self,
        schema: str,
        proc: str,
        params: list[Any] | tuple[Any, ...] | None = None,
        *,
        timeout: float | None = None,
    ) -> ProcResult:
        """Calls `schema.proc` with arguments by position, checking each against its parameter first
        (`ProcValidationError`). Returns a `ProcResult`.
        """
    def call_proc_stream(
        self,
        schema: str,
        proc: str,
        params: dict[str, Any] | None = None,
        batch_size: int | None = None,
        *,
        timeout: float | None = None,
    ) -> BlockingProcStream:
        """Calls `schema.proc` with arguments by name and returns a `BlockingProcStream` of
        `(set_index, rows)` batches.
        """
    def call_proc_args_stream(
        self,
        schema: str,
        proc: str,
        params: list[Any] | tuple[Any, ...] | None = None,
        batch_size: int | None = None,
        *,
        timeout: float | None = None,
    ) -> BlockingProcStream:
        """The same as `call_proc_stream`, with arguments by position."""
    def table_sync(self, source: BlockingEngine | None = None) -> TableSync:
        """A `TableSync` for this engine's tables; use its `merge_sync` and `transfer_sync`."""
    def pool_stats(self) -> PoolStats:
        """The pool's state now and its counts since the engine was made (see `Db2iEngine`)."""
    def expire_connections(self) -> None:
        """Closes the idle connections now and those in use when they come back (see `Db2iEngine`)."""
    def _server_address(self) -> str | None:
        """The system the engine's connection string names (its SYSTEM, else SERVER, else
        HOSTNAME keyword), or None; what `kestrune.otel` reports as `server.address`.
        """
    def add_call_listener(self, listener: _CallListener) -> None:
        """Calls `listener` with a `CallRecord` after each statement-running call has ended, on the
        calling thread (see `Db2iEngine`).
        """
    def remove_call_listener(self, listener: _CallListener) -> None:
        """Removes `listener` (the first equal one); `ValueError` when it was not added."""

@final
class BlockingBatchStream:
    """An iterator of batches (lists of row dicts) from `BlockingEngine.stream`, holding one batch
    at a time in memory. `close()` or `with` ends it early.
    """
    def __iter__(self) -> Self: ...
    def __next__(self) -> list[_Row]: ...
    def close(self) -> None:
        """Ends the stream without reading the rest; the connection goes back to the pool."""
    def __enter__(self) -> Self: ...
    def __exit__(
        self,
        _exc_type: _ExcType = None,
        _exc_value: BaseException | None = None,
        _traceback: TracebackType | None = None,
    ) -> None: ...
    @property
    def columns(self) -> list[str]:
        """The result's column names, in order."""

@final
class BlockingProcStream:
    """An iterator of `(set_index, rows)` batches from `BlockingEngine.call_proc_stream`. Empty
    result sets are skipped; `out_params` holds the OUT values once it is exhausted.
    """
    def __iter__(self) -> Self: ...
    def __next__(self) -> tuple[int, list[_Row]]: ...
    def close(self) -> None:
        """Ends the stream without reading the rest; `out_params` then stays unavailable."""
    @property
    def columns(self) -> list[str]:
        """The column names of the current result set."""
    @property
    def set_index(self) -> int:
        """The 0-based number of the current result set."""
    @property
    def out_params(self) -> dict[str, Any]:
        """The OUT and INOUT values by name. Raises `InterfaceError` until the stream is exhausted."""

# ---- Results as Apache Arrow ---------------------------------------------------------
# Both speak the Arrow PyCapsule interface: pyarrow.table(x), polars.DataFrame(x),
# duckdb and pandas (through pyarrow) take them without a copy. Every `schema`
# is a pyarrow.Schema (typed Any: pyarrow is optional and ships no stubs).

# What DECIMAL and NUMERIC columns become in Arrow (the `decimals` argument).
_Decimals: TypeAlias = Literal["exact", "fit", "float64", "utf8"]

@final
class ArrowTable:
    """A whole result as Arrow columns, from `fetch_arrow`. Pass it to `pyarrow.table`,
    `polars.DataFrame` or DuckDB; they take it without a copy.
    """
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object: ...
    def __arrow_c_schema__(self) -> object: ...
    def __len__(self) -> int: ...
    @property
    def num_rows(self) -> int:
        """The number of rows."""
    @property
    def columns(self) -> list[str]:
        """The column names, in order."""
    @property
    def schema(self) -> Any:
        """The Arrow schema, as a `pyarrow.Schema` (needs pyarrow)."""

# A bound of a partitioned read's range: an int for an integer column, the text of
# the date or timestamp for a DATE or TIMESTAMP column, None for the range of NULLs.
_Bound: TypeAlias = str | int | None

@final
class ArrowPartition:
    """One range of a partitioned read from `arrow_partitions`: the query, its parameters and the
    range's bounds, without credentials. It pickles, so a distributed engine such as Dask can
    send it to its workers. `ArrowPartition(descriptor)` rebuilds one from its bytes.
    """
    def __new__(cls, descriptor: bytes) -> Self: ...
    @overload
    def read(self, engine: BlockingEngine, *, timeout: float | None = None) -> ArrowTable: ...
    @overload
    def read(self, engine: Db2iEngine, *, timeout: float | None = None) -> Awaitable[ArrowTable]:
        """Reads this range with `engine` and returns an `ArrowTable`; with a `Db2iEngine` the call
        returns an awaitable. `timeout=` bounds the read as it bounds `fetch_arrow`.
        """
    def __reduce__(self) -> tuple[type[ArrowPartition], tuple[bytes]]: ...
    @property
    def sql(self) -> str:
        """The statement this range runs."""
    @property
    def params(self) -> list[Any]:
        """The query's own parameters, as they are sent (dates and timestamps as text)."""
    @property
    def partition_on(self) -> str | None:
        """The column the read is split on; None for a partition of every row."""
    @property
    def low(self) -> _Bound:
        """The range's lower bound (included): an int, or the text of a date or timestamp; None for
        the range of NULLs.
        """
    @property
    def high(self) -> _Bound:
        """The range's upper bound (excluded, except in the last range); None for the range of
        NULLs.
        """

@final
class ArrowBatch:
    """One Arrow record batch from an Arrow stream. `pyarrow.record_batch(batch)` takes it without a
    copy.
    """
    def __arrow_c_array__(self, requested_schema: object | None = None) -> tuple[object, object]: ...
    def __arrow_c_schema__(self) -> object: ...
    @property
    def num_rows(self) -> int:
        """The number of rows."""
    @property
    def columns(self) -> list[str]:
        """The column names, in order."""

@final
class ArrowBatchStream:
    """An asynchronous iterator of `ArrowBatch` from `Db2iEngine.stream_arrow`, reading up to
    `prefetch_batches` batches ahead. `async with`, `aclose()` or `cancel()` ends it.
    """
    def __aiter__(self) -> Self: ...
    def __anext__(self) -> Awaitable[ArrowBatch]: ...
    def cancel(self) -> None:
        """Asks the driver to cancel the running statement; the iteration then ends and the
        connection is closed instead of pooled.
        """
    def aclose(self) -> Awaitable[None]:
        """Stops the stream at once; the connection goes back to the pool."""
    def __aenter__(self) -> Awaitable[Self]: ...
    def __aexit__(
        self,
        _exc_type: _ExcType = None,
        _exc_value: BaseException | None = None,
        _traceback: TracebackType | None = None,
    ) -> Awaitable[None]: ...
    def __arrow_c_schema__(self) -> object: ...
    @property
    def columns(self) -> list[str]:
        """The column names, in order."""
    @property
    def schema(self) -> Any:
        """The Arrow schema, known as soon as the stream is open (a `pyarrow.Schema`)."""

@final
class BlockingArrowStream:
    """An iterator of `ArrowBatch` from `BlockingEngine.stream_arrow`. It is also an Arrow stream,
    so `pyarrow.RecordBatchReader.from_stream(stream)` or a Parquet writer can take it whole.
    """
    def __iter__(self) -> Self: ...
    def __next__(self) -> ArrowBatch: ...
    def close(self) -> None:
        """Ends the stream without reading the rest; the connection goes back to the pool."""
    def cancel(self) -> None:
        """Asks the driver to cancel the running statement; the iteration then ends and the
        connection is closed instead of pooled.
        """
    def __enter__(self) -> Self: ...
    def __exit__(
        self,
        _exc_type: _ExcType = None,
        _exc_value: BaseException | None = None,
        _traceback: TracebackType | None = None,
    ) -> None: ...
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object: ...
    def __arrow_c_schema__(self) -> object: ...
    @property
    def columns(self) -> list[str]:
        """The column names, in order."""
    @property
    def schema(self) -> Any:
        """The Arrow schema, known as soon as the stream is open (a `pyarrow.Schema`)."""
