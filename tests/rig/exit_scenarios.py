"""Programs that leave the interpreter with operations still in flight: the child
processes of the exit tests and of scripts/exit_soak.py. Each connects with the
connection string in KESTRUNE_SOAK_DSN."""
from __future__ import annotations

import subprocess
import sys
import textwrap

# Each makes 200 calls on a pool of 4.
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
    "blocking_open_stream": ("""
        engine = kestrune.BlockingEngine.connect(CREDS, kestrune.EngineOptions(pool_size=4))
        stream = engine.stream("SELECT 1", batch_size=1)
        sync = engine.table_sync()
        """, 0),
}


def child_source(scenario: str) -> str:
    body, _ = SCENARIOS[scenario]
    return PRELUDE + textwrap.dedent(body)


def run_child(scenario: str, env: dict[str, str], timeout: float = 120.0) -> tuple[int | None, str]:
    """(exit status, stderr tail); a negative status is the signal that ended the child,
    None a child that did not end within `timeout`."""
    try:
        done = subprocess.run([sys.executable, "-c", child_source(scenario)], env=env, capture_output=True,
                              text=True, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        stderr = e.stderr or b""
        return None, (stderr.decode(errors="replace") if isinstance(stderr, bytes) else stderr)[-2000:]
    return done.returncode, done.stderr[-2000:]
