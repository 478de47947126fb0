# Type information for kestrune, whose classes and functions are those of the
# compiled module _kestrune (their runtime names are "kestrune.<name>").
# The test command checks it against the built module with mypy's stubtest,
# so the two cannot drift.
import asyncio
from collections.abc import Awaitable, Coroutine, Iterable, Sequence
from types import TracebackType
from typing import Any, Final, Literal, Protocol, Self, TypeAlias, TypeVar, final, overload

# The package's version.
__version__: Final[str]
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
    "CallTimeout",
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
# The records of a merge: dicts of column name to value; or Arrow columns.
_Records: TypeAlias = Iterable[dict[str, Any]] | _ArrowStreamExportable
# The exception type a context manager's exit receives, or None.
_ExcType: TypeAlias = type[BaseException] | None

# ---- Exceptions -------------------------------------------------------------------

class KestruneError(Exception): ...
class ConfigurationError(KestruneError): ...
class ConnectError(KestruneError): ...
class PoolTimeout(ConnectError): ...
class InterfaceError(KestruneError): ...
class QueryError(KestruneError): ...
class SqlSyntaxError(QueryError): ...
class IntegrityError(QueryError): ...
class DataError(QueryError): ...
class OperationTimeout(QueryError): ...
class CallTimeout(OperationTimeout, TimeoutError): ...
class ParameterError(KestruneError): ...
class ProcValidationError(ParameterError): ...
class BulkFailure(KestruneError): ...
class MergeFailure(KestruneError): ...
class CatalogError(KestruneError): ...
class FeatureUnavailable(KestruneError): ...

# ---- Configuration ----------------------------------------------------------------

@final
class Credentials:
    def __new__(cls, *, system: str, user: str, password: str, driver: str | None = None) -> Self: ...
    @staticmethod
    def from_env(client_code: str, environment: str | None = None) -> Credentials: ...
    @staticmethod
    def from_dsn(dsn: str) -> Credentials: ...
    @staticmethod
    def from_connection_string(dsn: str) -> Credentials: ...
    @property
    def system(self) -> str | None: ...
    @property
    def user(self) -> str | None: ...
    @property
    def driver(self) -> str | None: ...
    def _connection_string(self) -> str: ...

@final
class EngineOptions:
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
    ) -> Self: ...
    @staticmethod
    def from_env() -> EngineOptions: ...
    pool_size: int
    login_timeout: int
    query_timeout: int
    batch_size: int
    max_workers: int
    min_rows_per_worker: int
    merge_chunk_size: int
    merge_max_workers: int
    stream_batch_size: int
    prefetch_batches: int
    max_statement_units: int
    decimal_mode: str
    strip_char_padding: bool
    cancel_statements: bool

def load_dotenv(path: str | None = None) -> bool: ...
def plan_concurrency(total_rows: int, min_rows_per_worker: int, max_workers: int) -> int: ...

# ---- Reports ----------------------------------------------------------------------

@final
class BulkReport:
    @property
    def rows_affected(self) -> int: ...
    @property
    def batches(self) -> int: ...

@final
class TaskFailure:
    @property
    def index(self) -> int: ...
    @property
    def error(self) -> str: ...

@final
class ParallelReport:
    @property
    def rows_affected(self) -> int: ...
    @property
    def failures(self) -> list[TaskFailure]: ...

@final
class MergeReport:
    @property
    def rows_affected(self) -> int: ...
    @property
    def batches(self) -> int: ...
    @property
    def used_merge(self) -> bool: ...
    @property
    def warning(self) -> str | None: ...

@final
class ProcResult:
    @property
    def result_sets(self) -> list[list[_Row]]: ...
    @property
    def out_params(self) -> dict[str, Any]: ...

# ---- The asynchronous engine ------------------------------------------------------

_T = TypeVar("_T")

@final
class PendingCall(asyncio.Future[_T], Coroutine[Any, Any, _T]):
    def send(self, value: None, /) -> Any: ...
    @overload
    def throw(
        self, typ: type[BaseException], val: BaseException | object = None, tb: TracebackType | None = None, /
    ) -> Any: ...
    @overload
    def throw(self, typ: BaseException, val: None = None, tb: TracebackType | None = None, /) -> Any: ...
    def close(self) -> None: ...

@final
class Db2iEngine:
    @staticmethod
    def connect(credentials: Credentials, options: EngineOptions | None = None) -> PendingCall[Db2iEngine]: ...
    @staticmethod
    def from_env(
        client_code: str, environment: str | None = None, options: EngineOptions | None = None
    ) -> PendingCall[Db2iEngine]: ...
    def close(self) -> None: ...
    def __aenter__(self) -> PendingCall[Self]: ...
    def __aexit__(
        self,
        _exc_type: _ExcType = None,
        _exc_value: BaseException | None = None,
        _traceback: TracebackType | None = None,
    ) -> PendingCall[Literal[False]]: ...
    def execute(self, sql: str, params: _Params = None, *, timeout: float | None = None) -> PendingCall[int]: ...
    def fetch_all(self, sql: str, params: _Params = None, *, timeout: float | None = None) -> PendingCall[list[_Row]]: ...
    def fetch_one(self, sql: str, params: _Params = None, *, timeout: float | None = None) -> PendingCall[_Row | None]: ...
    def fetch_value(self, sql: str, params: _Params = None, *, timeout: float | None = None) -> PendingCall[Any]: ...
    def fetch_column(self, sql: str, params: _Params = None, *, timeout: float | None = None) -> PendingCall[list[Any]]: ...
    def stream_batches(
        self, sql: str, params: _Params = None, batch_size: int | None = None, *, timeout: float | None = None
    ) -> PendingCall[BatchStream]: ...
    def stream(
        self, sql: str, params: _Params = None, batch_size: int | None = None, *, timeout: float | None = None
    ) -> PendingCall[BatchStream]: ...
    def fetch_arrow(
        self,
        sql: str,
        params: _Params = None,
        *,
        decimals: _Decimals = "exact",
        partition_on: str | None = None,
        partitions: int | None = None,
        timeout: float | None = None,
    ) -> PendingCall[ArrowTable]: ...
    def arrow_partitions(
        self, sql: str, params: _Params = None, *, partition_on: str, partitions: int, decimals: _Decimals = "exact"
    ) -> PendingCall[list[ArrowPartition]]: ...
    def stream_arrow(
        self,
        sql: str,
        params: _Params = None,
        batch_rows: int | None = None,
        *,
        decimals: _Decimals = "exact",
        timeout: float | None = None,
    ) -> PendingCall[ArrowBatchStream]: ...
    def executebatch(
        self, sql: str, rows: _Rows, *, max_workers: int | None = None, timeout: float | None = None
    ) -> PendingCall[BulkReport]: ...
    def batch_execute(
        self,
        sql: str,
        rows: _Rows,
        *,
        max_workers: int | None = None,
        fail_fast: bool = False,
        timeout: float | None = None,
    ) -> PendingCall[ParallelReport]: ...
    def parallel_execute(
        self,
        tasks: Iterable[tuple[str, _Rows]],
        *,
        max_workers: int | None = None,
        fail_fast: bool = False,
        timeout: float | None = None,
    ) -> PendingCall[ParallelReport]: ...
    def call_proc(
        self, schema: str, proc: str, params: dict[str, Any] | None = None, *, timeout: float | None = None
    ) -> PendingCall[ProcResult]: ...
    def call_proc_args(
        self,
        schema: str,
        proc: str,
        params: list[Any] | tuple[Any, ...] | None = None,
        *,
        timeout: float | None = None,
    ) -> PendingCall[ProcResult]: ...
    def call_proc_stream(
        self,
        schema: str,
        proc: str,
        params: dict[str, Any] | None = None,
        batch_size: int | None = None,
        *,
        timeout: float | None = None,
    ) -> PendingCall[ProcStream]: ...
    def call_proc_args_stream(
        self,
        schema: str,
        proc: str,
        params: list[Any] | tuple[Any, ...] | None = None,
        batch_size: int | None = None,
        *,
        timeout: float | None = None,
    ) -> PendingCall[ProcStream]: ...
    def table_sync(self, source: Db2iEngine | None = None) -> TableSync: ...

@final
class BatchStream:
    def __aiter__(self) -> Self: ...
    # Each item is one batch: a list of rows.
    def __anext__(self) -> Awaitable[list[_Row]]: ...
    def cancel(self) -> None: ...
    def aclose(self) -> Awaitable[None]: ...
    def __aenter__(self) -> Awaitable[Self]: ...
    def __aexit__(
        self,
        _exc_type: _ExcType = None,
        _exc_value: BaseException | None = None,
        _traceback: TracebackType | None = None,
    ) -> Awaitable[None]: ...
    @property
    def columns(self) -> list[str]: ...

@final
class ProcStream:
    def __aiter__(self) -> Self: ...
    # Each item is (set_index, rows): one batch of the result set numbered set_index.
    def __anext__(self) -> Awaitable[tuple[int, list[_Row]]]: ...
    def cancel(self) -> None: ...
    def aclose(self) -> Awaitable[None]: ...
    def __aenter__(self) -> Awaitable[Self]: ...
    def __aexit__(
        self,
        _exc_type: _ExcType = None,
        _exc_value: BaseException | None = None,
        _traceback: TracebackType | None = None,
    ) -> Awaitable[None]: ...
    @property
    def columns(self) -> list[str]: ...
    @property
    def set_index(self) -> int: ...
    # Raises InterfaceError until the stream is exhausted.
    @property
    def out_params(self) -> dict[str, Any]: ...

@final
class TableSync:
    def merge(
        self,
        schema: str,
        table: str,
        records: _Records,
        primary_key: Sequence[str] | None = None,
        *,
        max_workers: int | None = None,
        timeout: float | None = None,
    ) -> PendingCall[MergeReport]: ...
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
    ) -> PendingCall[MergeReport]: ...
    # The blocking forms work only on a TableSync made by BlockingEngine.table_sync.
    def merge_sync(
        self,
        schema: str,
        table: str,
        records: _Records,
        primary_key: Sequence[str] | None = None,
        *,
        max_workers: int | None = None,
        timeout: float | None = None,
    ) -> MergeReport: ...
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
    ) -> MergeReport: ...

# ---- The blocking engine ----------------------------------------------------------

@final
class BlockingEngine:
    @staticmethod
    def connect(credentials: Credentials, options: EngineOptions | None = None) -> BlockingEngine: ...
    @staticmethod
    def from_env(
        client_code: str, environment: str | None = None, options: EngineOptions | None = None
    ) -> BlockingEngine: ...
    def close(self) -> None: ...
    def execute(self, sql: str, params: _Params = None, *, timeout: float | None = None) -> int: ...
    def fetch_all(self, sql: str, params: _Params = None, *, timeout: float | None = None) -> list[_Row]: ...
    def fetch_one(self, sql: str, params: _Params = None, *, timeout: float | None = None) -> _Row | None: ...
    def fetch_value(self, sql: str, params: _Params = None, *, timeout: float | None = None) -> Any: ...
    def fetch_column(self, sql: str, params: _Params = None, *, timeout: float | None = None) -> list[Any]: ...
    def stream(
        self, sql: str, params: _Params = None, batch_size: int | None = None, *, timeout: float | None = None
    ) -> BlockingBatchStream: ...
    def fetch_arrow(
        self,
        sql: str,
        params: _Params = None,
        *,
        decimals: _Decimals = "exact",
        partition_on: str | None = None,
        partitions: int | None = None,
        timeout: float | None = None,
    ) -> ArrowTable: ...
    def arrow_partitions(
        self, sql: str, params: _Params = None, *, partition_on: str, partitions: int, decimals: _Decimals = "exact"
    ) -> list[ArrowPartition]: ...
    def stream_arrow(
        self,
        sql: str,
        params: _Params = None,
        batch_rows: int | None = None,
        *,
        decimals: _Decimals = "exact",
        timeout: float | None = None,
    ) -> BlockingArrowStream: ...
    def executebatch(
        self, sql: str, rows: _Rows, *, max_workers: int | None = None, timeout: float | None = None
    ) -> BulkReport: ...
    def batch_execute(
        self,
        sql: str,
        rows: _Rows,
        *,
        max_workers: int | None = None,
        fail_fast: bool = False,
        timeout: float | None = None,
    ) -> ParallelReport: ...
    def parallel_execute(
        self,
        tasks: Iterable[tuple[str, _Rows]],
        *,
        max_workers: int | None = None,
        fail_fast: bool = False,
        timeout: float | None = None,
    ) -> ParallelReport: ...
    def call_proc(
        self, schema: str, proc: str, params: dict[str, Any] | None = None, *, timeout: float | None = None
    ) -> ProcResult: ...
    def call_proc_args(
        self,
        schema: str,
        proc: str,
        params: list[Any] | tuple[Any, ...] | None = None,
        *,
        timeout: float | None = None,
    ) -> ProcResult: ...
    def call_proc_stream(
        self,
        schema: str,
        proc: str,
        params: dict[str, Any] | None = None,
        batch_size: int | None = None,
        *,
        timeout: float | None = None,
    ) -> BlockingProcStream: ...
    def call_proc_args_stream(
        self,
        schema: str,
        proc: str,
        params: list[Any] | tuple[Any, ...] | None = None,
        batch_size: int | None = None,
        *,
        timeout: float | None = None,
    ) -> BlockingProcStream: ...
    def table_sync(self, source: BlockingEngine | None = None) -> TableSync: ...

@final
class BlockingBatchStream:
    def __iter__(self) -> Self: ...
    def __next__(self) -> list[_Row]: ...
    def close(self) -> None: ...
    def __enter__(self) -> Self: ...
    def __exit__(
        self,
        _exc_type: _ExcType = None,
        _exc_value: BaseException | None = None,
        _traceback: TracebackType | None = None,
    ) -> None: ...
    @property
    def columns(self) -> list[str]: ...

@final
class BlockingProcStream:
    def __iter__(self) -> Self: ...
    def __next__(self) -> tuple[int, list[_Row]]: ...
    def close(self) -> None: ...
    @property
    def columns(self) -> list[str]: ...
    @property
    def set_index(self) -> int: ...
    # Raises InterfaceError until the stream is exhausted.
    @property
    def out_params(self) -> dict[str, Any]: ...

# ---- Results as Apache Arrow ---------------------------------------------------------
# Both speak the Arrow PyCapsule interface: pyarrow.table(x), polars.DataFrame(x),
# duckdb and pandas (through pyarrow) take them without a copy. Every `schema`
# is a pyarrow.Schema (typed Any: pyarrow is optional and ships no stubs).

# What DECIMAL and NUMERIC columns become in Arrow (the `decimals` argument).
_Decimals: TypeAlias = Literal["exact", "fit", "float64", "utf8"]

@final
class ArrowTable:
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object: ...
    def __arrow_c_schema__(self) -> object: ...
    def __len__(self) -> int: ...
    @property
    def num_rows(self) -> int: ...
    @property
    def columns(self) -> list[str]: ...
    @property
    def schema(self) -> Any: ...

# One range of a partitioned read: its values are None, str (dates and
# timestamps as text), int, float or bytes, as the module sends them.
_Bound: TypeAlias = str | int | None

@final
class ArrowPartition:
    def __new__(cls, descriptor: bytes) -> Self: ...
    @overload
    def read(self, engine: BlockingEngine) -> ArrowTable: ...
    @overload
    def read(self, engine: Db2iEngine) -> Awaitable[ArrowTable]: ...
    def __reduce__(self) -> tuple[type[ArrowPartition], tuple[bytes]]: ...
    @property
    def sql(self) -> str: ...
    @property
    def params(self) -> list[Any]: ...
    @property
    def partition_on(self) -> str | None: ...
    @property
    def low(self) -> _Bound: ...
    @property
    def high(self) -> _Bound: ...

@final
class ArrowBatch:
    def __arrow_c_array__(self, requested_schema: object | None = None) -> tuple[object, object]: ...
    def __arrow_c_schema__(self) -> object: ...
    @property
    def num_rows(self) -> int: ...
    @property
    def columns(self) -> list[str]: ...

@final
class ArrowBatchStream:
    def __aiter__(self) -> Self: ...
    def __anext__(self) -> Awaitable[ArrowBatch]: ...
    def cancel(self) -> None: ...
    def aclose(self) -> Awaitable[None]: ...
    def __aenter__(self) -> Awaitable[Self]: ...
    def __aexit__(
        self,
        _exc_type: _ExcType = None,
        _exc_value: BaseException | None = None,
        _traceback: TracebackType | None = None,
    ) -> Awaitable[None]: ...
    def __arrow_c_schema__(self) -> object: ...
    @property
    def columns(self) -> list[str]: ...
    @property
    def schema(self) -> Any: ...

@final
class BlockingArrowStream:
    def __iter__(self) -> Self: ...
    def __next__(self) -> ArrowBatch: ...
    def close(self) -> None: ...
    def cancel(self) -> None: ...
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
    def columns(self) -> list[str]: ...
    @property
    def schema(self) -> Any: ...
