"""OpenTelemetry traces and metrics for a kestrune engine, built on its call listeners and its
pool state, after OpenTelemetry's database semantic conventions.

    import kestrune.otel
    kestrune.otel.instrument(engine)

Each statement-running call of the engine becomes one client span, a child of the span
current where the call was made (on a Db2iEngine too: its listeners run in the context
of the call's task). The calls' durations and connection waits go to histograms; the
pool's connections by state, its waiting calls and its checkout timeouts are read from
`pool_stats()` whenever the metrics are collected.

Needs the `opentelemetry-api` package (`pip install "kestrune[otel]"`); an SDK, set up by
the application, decides where spans and metrics go.
"""
from __future__ import annotations

import itertools
import re
import threading
from typing import Iterable, NamedTuple, Union

try:
    from opentelemetry import metrics, trace
    from opentelemetry.metrics import CallbackOptions, Observation
    from opentelemetry.trace import SpanKind, Status, StatusCode
except ImportError:
    raise ImportError('kestrune.otel needs OpenTelemetry: pip install "kestrune[otel]"') from None

import kestrune

__all__ = ["instrument", "uninstrument"]

_Engine = Union[kestrune.Db2iEngine, kestrune.BlockingEngine]

# The value the semantic conventions' registry gives Db2 (which covers Db2 for i).
SYSTEM_NAME = "ibm.db2"
SCOPE = "kestrune.otel"

# The buckets the conventions advise for db.client.operation.duration, in seconds; the
# connection wait, a time of the same kind, uses them too.
DURATION_BUCKETS = (0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1.0, 5.0, 10.0)

# The methods whose row count is rows returned (the others count rows written).
_READING_PREFIXES = ("fetch", "stream", "call_proc")

# Comments and blanks before a statement's first word; after CALL, the procedure's name.
_NAME_PART = r'(?:"(?:[^"]|"")*"|[^\s(."]+)'
_FIRST_WORD = re.compile(r"(?:\s+|--[^\n]*(?:\n|$)|/\*.*?\*/)*([A-Za-z]+)"
                         rf"(?:(?<=[Cc][Aa][Ll][Ll])\s+({_NAME_PART}(?:\.{_NAME_PART})*))?", re.DOTALL)


class _Operation(NamedTuple):
    """What a statement's text tells a span: db.operation.name, the span's name, and the
    procedure a CALL names (db.stored_procedure.name), its target."""

    name: str
    span_name: str
    procedure: str | None = None


# By statement text: a service runs the same few statements over and over.
_operations: dict[str, _Operation] = {}
_OPERATIONS_KEPT = 512


def _operation_of(sql: str | None, method: str) -> _Operation:
    """The statement's first word, upper-cased (SELECT, INSERT, CALL, ...), as the operation
    and the span's name ("CALL" and the procedure for a CALL); the method's name for a call
    without a statement of its own."""
    operation = _operations.get(sql) if sql else None
    if operation is not None:
        return operation
    found = _FIRST_WORD.match(sql) if sql else None
    if found is None:
        return _Operation(method, method)
    name, procedure = found.group(1).upper(), found.group(2)
    operation = _Operation(name, f"{name} {procedure}" if procedure else name, procedure)
    if len(_operations) >= _OPERATIONS_KEPT:
        _operations.clear()
    _operations[sql] = operation  # type: ignore[index]
    return operation


def _error_type(record: kestrune.CallRecord) -> str | None:
    """error.type: the exception class's qualified name, else the outcome ("cancelled", ...)."""
    if record.outcome == "ok":
        return None
    error = record.error
    if error is None:
        return record.outcome
    return f"{error.__module__}.{error.__qualname__}"


class _Meter:
    """The instruments of one meter provider, shared by every engine instrumented with it (a
    meter hands back its first instrument of a name, so a second set would not be observed)."""

    def __init__(self, provider: metrics.MeterProvider):
        meter = metrics.get_meter(SCOPE, kestrune.__version__, provider)
        self.engines: list[_Instrumentation] = []
        self.operation_duration = meter.create_histogram(
            "db.client.operation.duration", unit="s", description="Duration of database client operations.",
            explicit_bucket_boundaries_advisory=DURATION_BUCKETS)
        self.wait_time = meter.create_histogram(
            "db.client.connection.wait_time", unit="s",
            description="The time it took to obtain an open connection from the pool.",
            explicit_bucket_boundaries_advisory=DURATION_BUCKETS)
        meter.create_observable_up_down_counter(
            "db.client.connection.count", [self._connection_counts], unit="{connection}",
            description="The number of connections that are currently in state described by the state attribute.")
        meter.create_observable_up_down_counter(
            "db.client.connection.pending_requests", [self._pending_requests], unit="{request}",
            description="The number of current pending requests for an open connection.")
        meter.create_observable_counter(
            "db.client.connection.timeouts", [self._timeouts], unit="{timeout}",
            description="The number of connection timeouts that have occurred trying to obtain a connection "
                        "from the pool.")

    def _stats(self) -> Iterable[tuple[dict[str, str], kestrune.PoolStats]]:
        for engine in list(self.engines):
            yield engine.pool_attributes, engine.engine.pool_stats()

    def _connection_counts(self, _options: CallbackOptions) -> Iterable[Observation]:
        for pool, stats in self._stats():
            yield Observation(stats.idle, {**pool, "db.client.connection.state": "idle"})
            yield Observation(stats.in_use, {**pool, "db.client.connection.state": "used"})

    def _pending_requests(self, _options: CallbackOptions) -> Iterable[Observation]:
        return [Observation(stats.waiting, pool) for pool, stats in self._stats()]

    def _timeouts(self, _options: CallbackOptions) -> Iterable[Observation]:
        return [Observation(stats.checkout_timeouts, pool) for pool, stats in self._stats()]


class _Instrumentation:
    """One instrumented engine: its listener, which turns each call's record into a span and
    two histogram values."""

    def __init__(self, engine: _Engine, tracer: trace.Tracer, meter: _Meter, server: str | None,
                 include_query_text: bool):
        self.engine = engine
        self.tracer = tracer
        self.meter = meter
        self.include_query_text = include_query_text
        self.pool_attributes = {"db.client.connection.pool.name": _pool_name(server)}
        self.base_attributes = {"db.system.name": SYSTEM_NAME}
        if server is not None:
            self.base_attributes["server.address"] = server

    def __call__(self, record: kestrune.CallRecord) -> None:
        sql = record.sql
        operation = _operation_of(sql, record.method)
        measured: dict[str, str | int] = {**self.base_attributes, "db.operation.name": operation.name}
        error_type = _error_type(record)
        if error_type is not None:
            measured["error.type"] = error_type
            if record.sqlstate is not None:
                measured["db.response.status_code"] = record.sqlstate
        self.meter.operation_duration.record(record.duration, measured)
        self.meter.wait_time.record(record.connection_wait, self.pool_attributes)
        # A dict of its own: a meter may keep the one it was given as a data point's.
        attributes = measured.copy()
        if sql is not None and self.include_query_text:
            attributes["db.query.text"] = sql
        if operation.procedure is not None:
            attributes["db.stored_procedure.name"] = operation.procedure
        if record.rows is not None and record.method.startswith(_READING_PREFIXES):
            attributes["db.response.returned_rows"] = record.rows
        start = int(record.start * 1e9)
        span = self.tracer.start_span(operation.span_name, kind=SpanKind.CLIENT, attributes=attributes,
                                      start_time=start)
        if error_type is not None:
            span.set_status(Status(StatusCode.ERROR, error_type))
        span.end(end_time=start + int(record.duration * 1e9))


_lock = threading.Lock()
_instrumented: dict[int, _Instrumentation] = {}  # by id(engine); the entry holds the engine
_meters: dict[int, tuple[metrics.MeterProvider, _Meter]] = {}  # by id(meter provider), which the entry holds


def _meter_of(provider: metrics.MeterProvider | None) -> _Meter:
    provider = provider if provider is not None else metrics.get_meter_provider()
    entry = _meters.get(id(provider))
    if entry is None:
        entry = _meters[id(provider)] = (provider, _Meter(provider))
    return entry[1]


def _pool_name(server: str | None) -> str:
    """db.client.connection.pool.name: the server's name, with "#2", "#3", ... for a further
    engine on the same server, so that each instrumented engine's pool is told apart."""
    base = server or "kestrune"
    taken = {i.pool_attributes["db.client.connection.pool.name"] for i in _instrumented.values()}
    return next(name for name in itertools.chain([base], (f"{base}#{n}" for n in itertools.count(2)))
                if name not in taken)


def instrument(engine: _Engine, *, tracer_provider: trace.TracerProvider | None = None,
               meter_provider: metrics.MeterProvider | None = None,
               include_query_text: bool = True) -> None:
    """Makes a span of every statement-running call of `engine` (a `Db2iEngine` or
    `BlockingEngine`) and records its metrics, with the given providers (None: the global
    ones). `include_query_text=False` leaves the statement's text (`db.query.text`) out of the
    spans; parameter values are never in them. An engine already instrumented is left as it
    is. The engine is kept until `uninstrument`.
    """
    with _lock:
        if id(engine) in _instrumented:
            return
        tracer = trace.get_tracer(SCOPE, kestrune.__version__, tracer_provider)
        meter = _meter_of(meter_provider)
        instrumentation = _Instrumentation(engine, tracer, meter, engine._server_address(), include_query_text)
        engine.add_call_listener(instrumentation)
        _instrumented[id(engine)] = instrumentation
        meter.engines.append(instrumentation)


def uninstrument(engine: _Engine) -> None:
    """Ends `instrument`: no more spans or metrics for `engine`, which is let go. Does nothing
    for an engine not instrumented."""
    with _lock:
        instrumentation = _instrumented.pop(id(engine), None)
        if instrumentation is None:
            return
        instrumentation.meter.engines.remove(instrumentation)
        engine.remove_call_listener(instrumentation)
