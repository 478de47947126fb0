"""What OpenTelemetry costs a call: instructions per `fetch_value("SELECT 1")` on a Db2iEngine
(callgrind, counted as bench/call_instructions.py counts them), with no listener, with one
listener that appends each record to a list, instrumented by kestrune.otel (spans and
metrics), and with its spans alone (metrics to the API's no-op meter); beside the same for
asyncpg's `fetchval("SELECT 1")` without and with opentelemetry-instrumentation-asyncpg
(which makes spans only), in the same run, on one throwaway PostgreSQL cluster. Spans go to
the SDK through a span processor whose exporter drops them; metrics are aggregated by the
SDK for a reader that is never read. Wall-clock medians per call (no valgrind) are printed
beside; they move with the machine's load.

    .venv/bin/python bench/bench_otel.py [--calls N] [--rounds R] [WORKLOAD ...]

Needs the `bench` extra: pip install asyncpg opentelemetry-sdk opentelemetry-instrumentation-asyncpg
"""
from __future__ import annotations

import argparse
import asyncio
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from call_instructions import WARM_UP, per_call  # noqa: E402

WORKLOADS = {  # name: (driver, instrumentation)
    "kestrune": ("kestrune", None),
    "kestrune_listener": ("kestrune", "listener"),
    "kestrune_otel": ("kestrune", "otel"),
    "kestrune_otel_spans": ("kestrune", "otel spans"),  # metrics to the API's no-op meter
    "asyncpg": ("asyncpg", None),
    "asyncpg_otel": ("asyncpg", "otel"),
}
# The ratios printed: each instrumented workload against its driver's bare one.
BASES = {"kestrune_listener": "kestrune", "kestrune_otel": "kestrune", "kestrune_otel_spans": "kestrune",
         "asyncpg_otel": "asyncpg"}


def sdk_providers():
    """An SDK tracer provider whose spans are made, ended and handed to an exporter that drops
    them (synchronously: no export thread), and a meter provider that aggregates for a reader
    that is never read."""
    from opentelemetry.sdk.metrics import MeterProvider
    from opentelemetry.sdk.metrics.export import InMemoryMetricReader
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor, SpanExporter, SpanExportResult

    class Dropping(SpanExporter):
        def export(self, spans):
            return SpanExportResult.SUCCESS

    tracer_provider = TracerProvider()
    tracer_provider.add_span_processor(SimpleSpanProcessor(Dropping()))
    return tracer_provider, MeterProvider(metric_readers=[InMemoryMetricReader()])


def asyncpg_dsn(conn_str: str) -> str:
    """The psqlODBC connection string's server, port, database and login as an asyncpg DSN."""
    keys = dict(part.split("=", 1) for part in conn_str.split(";") if "=" in part)
    return f"postgresql://{keys['UID']}:{keys['PWD']}@{keys['SERVER']}:{keys['PORT']}/{keys['DATABASE']}"


async def open_target(name: str, conn_str: str):
    """The workload's one call, as an async function, and what closes its connection."""
    driver, instrumentation = WORKLOADS[name]
    if driver == "kestrune":
        import kestrune

        engine = await kestrune.Db2iEngine.connect(kestrune.Credentials.from_connection_string(conn_str),
                                                   kestrune.EngineOptions(pool_size=1))
        if instrumentation == "listener":
            records: list = []
            engine.add_call_listener(records.append)
        elif instrumentation in ("otel", "otel spans"):
            import kestrune.otel
            from opentelemetry.metrics import NoOpMeterProvider

            tracer_provider, meter_provider = sdk_providers()
            if instrumentation == "otel spans":
                meter_provider = NoOpMeterProvider()
            kestrune.otel.instrument(engine, tracer_provider=tracer_provider, meter_provider=meter_provider)
        return (lambda: engine.fetch_value("SELECT 1")), engine.close
    import asyncpg

    if instrumentation == "otel":
        from opentelemetry.instrumentation.asyncpg import AsyncPGInstrumentor

        tracer_provider, _ = sdk_providers()
        AsyncPGInstrumentor().instrument(tracer_provider=tracer_provider)
    connection = await asyncpg.connect(asyncpg_dsn(conn_str))
    return (lambda: connection.fetchval("SELECT 1")), connection.close


def run_workload(name: str, conn_str: str, calls: int, rounds: int = 0) -> None:
    """The child: WARM_UP calls, then `calls` more; with `rounds`, that many timed rounds of
    `calls` calls instead, and the median seconds per call printed."""
    async def main():
        one, close = await open_target(name, conn_str)
        for count in (WARM_UP, calls):
            for _ in range(count):
                assert await one() == 1
        seconds = []
        for _ in range(rounds):
            began = time.perf_counter()
            for _ in range(calls):
                await one()
            seconds.append((time.perf_counter() - began) / calls)
        if rounds:
            print(statistics.median(seconds))
        result = close()
        if asyncio.iscoroutine(result):
            await result

    asyncio.run(main())


def wall_clock(workload: str, conn_str: str, calls: int, rounds: int) -> float:
    done = subprocess.run([sys.executable, __file__, "--child", workload, "--conn", conn_str, "--calls", str(calls),
                           "--rounds", str(rounds)], capture_output=True, text=True, check=True)
    return float(done.stdout.split()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("workloads", nargs="*", default=list(WORKLOADS))
    parser.add_argument("--calls", type=int, default=500)
    parser.add_argument("--rounds", type=int, help="wall-clock rounds of --calls calls (default 7)")
    parser.add_argument("--child")
    parser.add_argument("--conn")
    args = parser.parse_args()
    if args.child:
        run_workload(args.child, args.conn, args.calls, args.rounds or 0)
        return

    from bench_support import load_average, pg_connection_string

    rounds = args.rounds or 7

    with pg_connection_string() as (conn_str, _pg):
        print(f"per call: callgrind instructions (({args.calls * 2} calls - {args.calls} calls) / {args.calls}); "
              f"wall-clock median of {rounds} rounds of {args.calls} calls ({load_average()})")
        figures: dict[str, float] = {}
        for workload in args.workloads:
            count = per_call(None, workload, conn_str, args.calls, script=__file__)
            seconds = wall_clock(workload, conn_str, args.calls, rounds)
            line = f"  {workload:<18} {'failed' if count is None else f'{count:>10,.0f}'} instructions"
            line += f"   {seconds * 1e6:7.1f} us"
            if count is not None:
                figures[workload] = count
                base = BASES.get(workload)
                if base in figures:
                    line += f"   {count / figures[base]:.3f} x {base} (+{count - figures[base]:,.0f})"
            print(line)


if __name__ == "__main__":
    main()
