"""kestrune.otel: the spans and metrics of an instrumented engine, read back through the SDK's
in-memory span exporter and metric reader, on both engines, on the stand-in and PostgreSQL;
and `import kestrune` without OpenTelemetry."""
from __future__ import annotations

import asyncio
import contextlib
import subprocess
import sys
import textwrap
import time
import types

import pytest
from opentelemetry.sdk.metrics import MeterProvider
from opentelemetry.sdk.metrics.export import InMemoryMetricReader
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from opentelemetry.trace import SpanKind, StatusCode

import _kestrune as k
import kestrune.otel
from engine_support import call, engine_of, open_engine_of_kind, table_name, wait_until

pytestmark = [pytest.mark.timeout(120), pytest.mark.usefixtures("standin_handles_after_module")]

KINDS = ["Db2iEngine", "BlockingEngine"]
VALUE = "topsecret"  # a parameter value: in no span or metric
SLACK_NS = 1000  # a call's times come as float seconds, a few hundred ns coarser than time_ns()
SERVER = {"standin": "TESTSYS", "postgres": "127.0.0.1"}  # what the two back ends' credentials name


@pytest.fixture
def otel():
    """An SDK tracer provider that keeps its spans in memory and a meter provider read on demand."""
    spans = InMemorySpanExporter()
    tracer_provider = TracerProvider()
    tracer_provider.add_span_processor(SimpleSpanProcessor(spans))
    reader = InMemoryMetricReader()
    return types.SimpleNamespace(spans=spans, reader=reader, tracer_provider=tracer_provider,
                                 meter_provider=MeterProvider(metric_readers=[reader]))


@contextlib.asynccontextmanager
async def instrumented(kind, backend, otel, include_query_text=True, pool_size=1, **options):
    async with open_engine_of_kind(backend, kind == "BlockingEngine", pool_size=pool_size, **options) as engine:
        kestrune.otel.instrument(engine, tracer_provider=otel.tracer_provider, meter_provider=otel.meter_provider,
                                 include_query_text=include_query_text)
        try:
            yield engine
        finally:
            kestrune.otel.uninstrument(engine)


def points(otel, name: str) -> list:
    """The data points of metric `name` as the reader collects them now."""
    data = otel.reader.get_metrics_data()
    return [point for resource in data.resource_metrics for scope in resource.scope_metrics
            for metric in scope.metrics if metric.name == name for point in metric.data.data_points]


def by_attributes(otel, name: str) -> dict:
    """Metric `name`'s values (counts for a histogram) by their attributes, sorted into tuples."""
    return {tuple(sorted(p.attributes.items())): getattr(p, "count", getattr(p, "value", None))
            for p in points(otel, name)}


# ---- Spans ----------------------------------------------------------------------------------------


@pytest.mark.asyncio
@pytest.mark.parametrize("kind", KINDS)
async def test_each_call_is_one_client_span_after_the_conventions(kind, backend, otel):
    table = table_name("otel_span")
    statements = [  # method, statement, parameters, the span's name, rows returned (None: not reported)
        ("execute", f"CREATE TABLE {table} (A VARCHAR(20))", None, "CREATE", None),
        ("execute", f"INSERT INTO {table} VALUES (?), (?)", [VALUE, "other"], "INSERT", None),
        ("fetch_all", f"  -- the rows\n /* all */ select a from {table} where a <> ?", ["none"], "SELECT", 2),
        ("fetch_value", f"SELECT COUNT(*) FROM {table} WHERE A = ?", [VALUE], "SELECT", 1),
    ]
    async with instrumented(kind, backend, otel) as engine:
        before = time.time_ns()
        for method, sql, params, _, _ in statements:
            await call(engine, lambda e: getattr(e, method)(sql, params))
        after = time.time_ns()
    spans = otel.spans.get_finished_spans()
    assert [s.name for s in spans] == [name for _, _, _, name, _ in statements]
    for span, (_, sql, _, name, rows) in zip(spans, statements):
        expected = {"db.system.name": "ibm.db2", "db.operation.name": name, "db.query.text": sql,
                    "server.address": SERVER[backend.name]}
        if rows is not None:
            expected["db.response.returned_rows"] = rows
        assert dict(span.attributes) == expected
        assert span.kind is SpanKind.CLIENT and span.parent is None
        assert span.status.status_code is StatusCode.UNSET
        assert before - SLACK_NS <= span.start_time < span.end_time <= after + SLACK_NS
    assert not any(VALUE in str(s.attributes) for s in spans)


@pytest.mark.asyncio
@pytest.mark.parametrize("kind", KINDS)
async def test_each_call_is_the_child_of_the_span_current_where_it_was_made(kind, backend, otel):
    """Calls of two tasks, each under its own span, interleaved over a pool of two (a
    BlockingEngine's in threads that carry the task's context, as asyncio.to_thread does)."""
    tracer = otel.tracer_provider.get_tracer("test")
    async with instrumented(kind, backend, otel, pool_size=2) as engine:
        async def under(name):
            with tracer.start_as_current_span(name) as parent:
                await asyncio.gather(*(call(engine, lambda e, i=i: e.fetch_value(f"SELECT '{name}{i}' AS V"))
                                       for i in range(4)))
            return parent.get_span_context().span_id

        parents = dict(zip("ab", await asyncio.gather(under("a"), under("b"))))
    children = [s for s in otel.spans.get_finished_spans() if s.kind is SpanKind.CLIENT]
    assert len(children) == 8
    for child in children:
        task = child.attributes["db.query.text"].split("'")[1][0]
        assert child.parent.span_id == parents[task], child.attributes["db.query.text"]


@pytest.mark.asyncio
@pytest.mark.parametrize("sql,procedure", [
    ("CALL NOSUCHLIB.NOSUCH_PROC(?)", "NOSUCHLIB.NOSUCH_PROC"),
    (' /* why */ call "No Such"."Proc"(?)', '"No Such"."Proc"'),
])
async def test_a_call_statement_names_its_procedure(sql, procedure, backend, otel):
    """The procedure is the span's target, also when the call fails (it does not exist)."""
    async with instrumented("Db2iEngine", backend, otel) as engine:
        with pytest.raises(k.KestruneError):
            await engine.execute(sql, [VALUE])
    [span] = otel.spans.get_finished_spans()
    assert span.name == f"CALL {procedure}"
    assert span.attributes["db.operation.name"] == "CALL"
    assert span.attributes["db.stored_procedure.name"] == procedure


FAILURES = {
    # the failure: (statement or None for the slow one, options, the exception, error.type, SQLSTATE)
    "syntax": ("SELEC ? WHERE 'x' = 'x'", {}, k.SqlSyntaxError, "kestrune.SqlSyntaxError", "42601"),
    "timeout": (None, {"call_timeout": 0.3}, k.CallTimeout, "kestrune.CallTimeout", None),
}


@pytest.mark.asyncio
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("failure", FAILURES)
async def test_a_failed_call_is_an_error_span_and_counted_so(failure, kind, backend, otel):
    sql, options, raised, error_type, sqlstate = FAILURES[failure]
    sql = sql or backend.slow_sql(30)
    async with instrumented(kind, backend, otel, **options) as engine:
        with pytest.raises(raised):
            await call(engine, lambda e: e.fetch_value(sql, [VALUE]))
    [span] = otel.spans.get_finished_spans()
    assert span.status.status_code is StatusCode.ERROR
    assert span.attributes["error.type"] == error_type
    assert span.attributes.get("db.response.status_code") == sqlstate
    assert "db.response.returned_rows" not in span.attributes
    [(attributes, count)] = by_attributes(otel, "db.client.operation.duration").items()
    assert count == 1 and ("error.type", error_type) in attributes


@pytest.mark.asyncio
@pytest.mark.parametrize("kind", KINDS)
async def test_the_query_text_can_be_left_out(kind, standin, otel):
    async with instrumented(kind, standin, otel, include_query_text=False) as engine:
        await call(engine, lambda e: e.fetch_value("SELECT ? AS V", [VALUE]))
    [span] = otel.spans.get_finished_spans()
    assert span.name == "SELECT" and "db.query.text" not in span.attributes
    assert VALUE not in str(span.attributes)


@pytest.mark.asyncio
@pytest.mark.parametrize("kind", KINDS)
async def test_instrumenting_twice_makes_one_span_and_uninstrument_ends_them(kind, standin, otel):
    async with engine_of(kind, standin) as engine:
        for _ in range(2):
            kestrune.otel.instrument(engine, tracer_provider=otel.tracer_provider,
                                     meter_provider=otel.meter_provider)
        await call(engine, lambda e: e.fetch_value("SELECT 1 AS N"))
        assert len(otel.spans.get_finished_spans()) == 1
        for _ in range(2):
            kestrune.otel.uninstrument(engine)
        await call(engine, lambda e: e.fetch_value("SELECT 1 AS N"))
        assert len(otel.spans.get_finished_spans()) == 1
        assert by_attributes(otel, "db.client.connection.count") == {}  # the pool is no longer observed


# ---- Metrics --------------------------------------------------------------------------------------


@pytest.mark.asyncio
@pytest.mark.parametrize("kind", KINDS)
async def test_the_metrics_count_the_calls_and_mirror_the_pool(kind, backend, otel):
    """Durations and connection waits counted per call; connections by state, waiting calls
    and checkout timeouts as pool_stats() has them, while a call holds the one connection
    and after a second call gave up waiting for it."""
    calls = 3
    pool = (("db.client.connection.pool.name", SERVER[backend.name]),)
    async with instrumented(kind, backend, otel, checkout_timeout=0.3) as engine:
        for _ in range(calls):
            await call(engine, lambda e: e.fetch_value("SELECT 1 AS N"))
        slow = asyncio.ensure_future(call(engine, lambda e: e.fetch_value(backend.slow_sql(1.5))))
        await wait_until(lambda: engine.pool_stats().in_use == 1, "the slow call holds the connection")
        assert by_attributes(otel, "db.client.connection.count") == {
            (*pool, ("db.client.connection.state", "idle")): 0, (*pool, ("db.client.connection.state", "used")): 1}
        with pytest.raises(k.PoolTimeout):
            await call(engine, lambda e: e.fetch_value("SELECT 1 AS N"))
        await slow
        stats = engine.pool_stats()
        assert by_attributes(otel, "db.client.connection.count") == {
            (*pool, ("db.client.connection.state", "idle")): stats.idle,
            (*pool, ("db.client.connection.state", "used")): stats.in_use}
        assert by_attributes(otel, "db.client.connection.pending_requests") == {pool: 0}
        assert by_attributes(otel, "db.client.connection.timeouts") == {pool: stats.checkout_timeouts} == {pool: 1}
    durations = by_attributes(otel, "db.client.operation.duration")
    ok = (("db.operation.name", "SELECT"), ("db.system.name", "ibm.db2"), ("server.address", SERVER[backend.name]))
    assert durations[ok] == calls + 1
    assert sum(durations.values()) == calls + 2  # and the one that timed out waiting, as an error
    [wait] = points(otel, "db.client.connection.wait_time")
    assert wait.count == calls + 2 and wait.max >= 0.3 - 0.05  # the timed out wait is there


@pytest.mark.asyncio
async def test_engines_on_one_meter_provider_are_each_observed_under_their_own_pool_name(standin, otel):
    async with contextlib.AsyncExitStack() as stack:
        for _ in range(2):
            await stack.enter_async_context(instrumented("Db2iEngine", standin, otel))
        names = {dict(attributes)["db.client.connection.pool.name"]: value
                 for attributes, value in by_attributes(otel, "db.client.connection.pending_requests").items()}
    assert names == {"TESTSYS": 0, "TESTSYS#2": 0}


# ---- Without OpenTelemetry ----------------------------------------------------------------------

# Makes every import of opentelemetry fail, as where the package is not installed.
BLOCKER = textwrap.dedent("""
    import sys
    class NoOpenTelemetry:
        def find_spec(self, name, path=None, target=None):
            if name.split(".")[0] == "opentelemetry":
                raise ModuleNotFoundError(f"No module named {name!r}", name=name)
    sys.meta_path.insert(0, NoOpenTelemetry())
""")


@pytest.mark.parametrize("blocked", [False, True], ids=["installed", "not installed"])
def test_import_kestrune_never_imports_opentelemetry(blocked):
    program = (BLOCKER if blocked else "") + textwrap.dedent("""
        import sys
        import kestrune, kestrune.dbapi
        assert not [m for m in sys.modules if m.startswith("opentelemetry")], "opentelemetry imported"
        try:
            import kestrune.otel
        except ImportError as error:
            print(error)
        else:
            print("imported")
    """)
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    expected = 'kestrune.otel needs OpenTelemetry: pip install "kestrune[otel]"' if blocked else "imported"
    assert done.stdout == expected + "\n"
