# Type information for kestrune, whose classes and functions are those of the
# compiled module _kestrune (their runtime names are "kestrune.<name>").
# The test command checks it against the built module with mypy's stubtest,
# so the two cannot drift.
from collections.abc import Awaitable, Iterable, Sequence
from types import TracebackType
from typing import Any, Final, Literal, Self, TypeAlias, final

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
]

# A row: column name to value, in column order.
_Row: TypeAlias = dict[str, Any]
# The values for the `?` markers, in order (any iterable but a dict).
_Params: TypeAlias = Iterable[Any] | None
# The rows of a bulk insert: each an iterable of values, one per `?`.
_Rows: TypeAlias = Iterable[Iterable[Any]]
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

@final
class Db2iEngine:
    @staticmethod
    def connect(credentials: Credentials, options: EngineOptions | None = None) -> Awaitable[Db2iEngine]: ...
    @staticmethod
    def from_env(
        client_code: str, environment: str | None = None, options: EngineOptions | None = None
    ) -> Awaitable[Db2iEngine]: ...
    def close(self) -> None: ...
    def __aenter__(self) -> Awaitable[Self]: ...
    def __aexit__(
        self,
        _exc_type: _ExcType = None,
        _exc_value: BaseException | None = None,
        _traceback: TracebackType | None = None,
    ) -> Awaitable[Literal[False]]: ...
    def execute(self, sql: str, params: _Params = None) -> Awaitable[int]: ...
    def fetch_all(self, sql: str, params: _Params = None) -> Awaitable[list[_Row]]: ...
    def fetch_one(self, sql: str, params: _Params = None) -> Awaitable[_Row | None]: ...
    def fetch_value(self, sql: str, params: _Params = None) -> Awaitable[Any]: ...
    def fetch_column(self, sql: str, params: _Params = None) -> Awaitable[list[Any]]: ...
    def stream_batches(
        self, sql: str, params: _Params = None, batch_size: int | None = None
    ) -> Awaitable[BatchStream]: ...
    def stream(self, sql: str, params: _Params = None, batch_size: int | None = None) -> Awaitable[BatchStream]: ...
    def executebatch(self, sql: str, rows: _Rows, *, max_workers: int | None = None) -> Awaitable[BulkReport]: ...
    def batch_execute(
        self, sql: str, rows: _Rows, *, max_workers: int | None = None, fail_fast: bool = False
    ) -> Awaitable[ParallelReport]: ...
    def parallel_execute(
        self, tasks: Iterable[tuple[str, _Rows]], *, max_workers: int | None = None, fail_fast: bool = False
    ) -> Awaitable[ParallelReport]: ...
    def call_proc(self, schema: str, proc: str, params: dict[str, Any] | None = None) -> Awaitable[ProcResult]: ...
    def call_proc_args(
        self, schema: str, proc: str, params: list[Any] | tuple[Any, ...] | None = None
    ) -> Awaitable[ProcResult]: ...
    def call_proc_stream(
        self, schema: str, proc: str, params: dict[str, Any] | None = None, batch_size: int | None = None
    ) -> Awaitable[ProcStream]: ...
    def call_proc_args_stream(
        self,
        schema: str,
        proc: str,
        params: list[Any] | tuple[Any, ...] | None = None,
        batch_size: int | None = None,
    ) -> Awaitable[ProcStream]: ...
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
        records: Iterable[dict[str, Any]],
        primary_key: Sequence[str] | None = None,
        *,
        max_workers: int | None = None,
    ) -> Awaitable[MergeReport]: ...
    def transfer(
        self,
        source_schema: str,
        source_table: str,
        dest_schema: str,
        dest_table: str,
        *,
        select_sql: str | None = None,
        primary_key: Sequence[str] | None = None,
    ) -> Awaitable[MergeReport]: ...
    # The blocking forms work only on a TableSync made by BlockingEngine.table_sync.
    def merge_sync(
        self,
        schema: str,
        table: str,
        records: Iterable[dict[str, Any]],
        primary_key: Sequence[str] | None = None,
        *,
        max_workers: int | None = None,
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
    def execute(self, sql: str, params: _Params = None) -> int: ...
    def fetch_all(self, sql: str, params: _Params = None) -> list[_Row]: ...
    def fetch_one(self, sql: str, params: _Params = None) -> _Row | None: ...
    def fetch_value(self, sql: str, params: _Params = None) -> Any: ...
    def fetch_column(self, sql: str, params: _Params = None) -> list[Any]: ...
    def stream(self, sql: str, params: _Params = None, batch_size: int | None = None) -> BlockingBatchStream: ...
    def executebatch(self, sql: str, rows: _Rows, *, max_workers: int | None = None) -> BulkReport: ...
    def batch_execute(
        self, sql: str, rows: _Rows, *, max_workers: int | None = None, fail_fast: bool = False
    ) -> ParallelReport: ...
    def parallel_execute(
        self, tasks: Iterable[tuple[str, _Rows]], *, max_workers: int | None = None, fail_fast: bool = False
    ) -> ParallelReport: ...
    def call_proc(self, schema: str, proc: str, params: dict[str, Any] | None = None) -> ProcResult: ...
    def call_proc_args(
        self, schema: str, proc: str, params: list[Any] | tuple[Any, ...] | None = None
    ) -> ProcResult: ...
    def call_proc_stream(
        self, schema: str, proc: str, params: dict[str, Any] | None = None, batch_size: int | None = None
    ) -> BlockingProcStream: ...
    def call_proc_args_stream(
        self,
        schema: str,
        proc: str,
        params: list[Any] | tuple[Any, ...] | None = None,
        batch_size: int | None = None,
    ) -> BlockingProcStream: ...
    def table_sync(self, source: BlockingEngine | None = None) -> TableSync: ...

@final
class BlockingBatchStream:
    def __iter__(self) -> Self: ...
    def __next__(self) -> list[_Row]: ...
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
