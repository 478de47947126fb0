"""Programs that leave the interpreter with operations still in flight: the child
processes of the exit tests and of scripts/exit_soak.py. Each connects with the
connection string in KESTRUNE_SOAK_DSN."""
from __future__ import annotations

import subprocess
import sys
import textwrap

# Each makes 200 calls on a pool of 4; open_streams first leaves three streams reading
# (one cancelled, one with a step pending) on three of its connections.
PRELUDE = """
import asyncio, os, sys
import kestrune

CREDS = kestrune.Credentials.from_connection_string(os.environ["KESTRUNE_SOAK_DSN"])

async def connect():
    return await kestrune.Db2iEngine.connect(CREDS, kestrune.EngineOptions(pool_size=4))

def start_many(engine, n=200):
    return [engine.fetch_value("SELECT 1") for _ in range(n)]
"""

SCENARIOS: dict[str, tuple[str, int]] = {
    "unawaited": ("""
        async def main():
            engine = await connect()
            start_many(engine)

        asyncio.run(main())
        """, 0),
    "open_loop": ("""
        loop = asyncio.new_event_loop()

        async def main():
            engine = await connect()
            pending = start_many(engine)
            await asyncio.gather(*pending[:3])

        loop.run_until_complete(main())
        """, 0),
    "sys_exit": ("""
        async def leave():
            sys.exit(3)

        async def main():
            engine = await connect()
            start_many(engine)
            await asyncio.create_task(leave())

        asyncio.run(main())
        """, 3),
    "blocking_threads": ("""
        import threading, time
        engine = kestrune.BlockingEngine.connect(CREDS, kestrune.EngineOptions(pool_size=4))

        def work():
            while True:
                engine.fetch_value("SELECT 1")

        for _ in range(6):
            threading.Thread(target=work, daemon=True).start()
        time.sleep(0.05)
        """, 0),
    # Daemon threads converting results (the lock let go and taken again in
    # paces, Python code run by the collector) when the interpreter goes away.
    "blocking_threads_converting": ("""
        import random, threading, time
        engine = kestrune.BlockingEngine.connect(CREDS, kestrune.EngineOptions(pool_size=4))
        ROWS = ("WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 200000) "
                "SELECT n, CAST(n AS VARCHAR(20)) AS t FROM c")

        def work(read):
            while True:
                try:
                    read()
                except kestrune.KestruneError:
                    pass  # a call refused as the interpreter goes: the next one comes at once

        for read in [lambda: engine.fetch_all(ROWS), lambda: engine.fetch_arrow(ROWS),
                     lambda: list(engine.stream_arrow(ROWS, batch_rows=5000))]:
            threading.Thread(target=work, args=(read,), daemon=True).start()
        time.sleep(random.uniform(0.05, 0.6))
        """, 0),
    "blocking_open_stream": ("""
        engine = kestrune.BlockingEngine.connect(CREDS, kestrune.EngineOptions(pool_size=4))
        stream = engine.stream("SELECT 1", batch_size=1)
        sync = engine.table_sync()
        """, 0),
    "open_streams": ("""
        COUNT = "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 100000) SELECT n FROM c"

        async def main():
            engine = await connect()
            streams = [await engine.stream(COUNT, batch_size=50) for _ in range(3)]
            await streams[0].__anext__()
            streams[1].cancel()
            streams[2].__anext__()
            start_many(engine)

        asyncio.run(main())
        """, 0),
}


def child_source(scenario: str) -> str:
    body, _ = SCENARIOS[scenario]
    return PRELUDE + textwrap.dedent(body)


def run_child(scenario: str, env: dict[str, str], timeout: float = 120.0) -> tuple[int | None, str]:
    """(exit status, stderr tail) of one scenario's program, as run_program."""
    return run_program(child_source(scenario), env, timeout)


def run_program(source: str, env: dict[str, str], timeout: float = 120.0) -> tuple[int | None, str]:
    """(exit status, stderr tail); a negative status is the signal that ended the child,
    None a child that did not end within `timeout`."""
    try:
        done = subprocess.run([sys.executable, "-c", source], env=env, capture_output=True,
                              text=True, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        stderr = e.stderr or b""
        return None, (stderr.decode(errors="replace") if isinstance(stderr, bytes) else stderr)[-2000:]
    return done.returncode, done.stderr[-2000:]
