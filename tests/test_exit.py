"""Leaving the interpreter while operations are still in flight: no run dies by a signal,
and the process ends with the exit code the program asked for. Each case starts a few
child processes (scripts/exit_soak.py runs the same programs many more times)."""
from __future__ import annotations

import os
from concurrent.futures import ThreadPoolExecutor

import pytest

from engine_support import SilentListener
from rig.exit_scenarios import SCENARIOS, run_child, run_program
from rig.testdrv import connection_string as standin_connection_string

RUNS = 10


@pytest.mark.parametrize("scenario", list(SCENARIOS))
def test_leaving_with_operations_in_flight_is_clean(backend, scenario):
    dsn = standin_connection_string() if backend.name == "standin" else backend.pg.connection_string()
    env = dict(os.environ, KESTRUNE_SOAK_DSN=dsn)
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda _: run_child(scenario, env), range(RUNS)))
    expected = SCENARIOS[scenario][1]
    wrong = [(status, err) for status, err in results if status != expected]
    assert not wrong, f"{len(wrong)} of {RUNS} runs ended otherwise than with {expected}: {wrong[:2]}"


# An operation whose login never gets an answer (login_timeout 0) is still inside the
# driver when the program leaves. call_proc's job waits for it in the middle of its Python
# work, with the interpreter lock let go; that wait must not hold the exit up.
STUCK_LOGIN = """
import asyncio, os
import kestrune

async def main():
    creds = kestrune.Credentials.from_connection_string(os.environ["KESTRUNE_SOAK_DSN"])
    engine = await kestrune.Db2iEngine.connect(creds)
    engine.{call}
    await asyncio.sleep(0.5)

asyncio.run(main())
"""


@pytest.mark.parametrize("call", ['fetch_value("SELECT 1")', 'call_proc("S", "P", {})'])
def test_leaving_while_a_login_never_ends_is_clean(pg, call):
    listener = SilentListener()
    try:
        env = dict(os.environ, KESTRUNE_SOAK_DSN=listener.connection_string())
        status, err = run_program(STUCK_LOGIN.format(call=call), env, timeout=60)
    finally:
        listener.close()
    assert status == 0, f"ended with {status}: {err}"


# A program's own atexit callback, registered after the import but before the first
# operation, still runs operations: the system's threads stop only after it.
LATE_ATEXIT = """
import asyncio, atexit, os
import kestrune

async def query():
    creds = kestrune.Credentials.from_connection_string(os.environ["KESTRUNE_SOAK_DSN"])
    async with await kestrune.Db2iEngine.connect(creds) as engine:
        assert await engine.fetch_value("SELECT 7") == 7

atexit.register(lambda: asyncio.run(query()))
asyncio.run(query())
"""


def test_operations_in_a_program_atexit_callback_still_run(standin):
    env = dict(os.environ, KESTRUNE_SOAK_DSN=standin_connection_string())
    status, err = run_program(LATE_ATEXIT, env, timeout=60)
    assert (status, err) == (0, "")


# A limited call gives up on a statement whose SQLCancel blocks in the driver: the cancel's
# thread is still inside the driver, and a job waits for its answer, when the program forks
# and when it leaves. The child makes cancel threads of its own: its own limited call ends in
# time. Neither process waits for the cancel beyond the exit's wait for the driver calls.
CANCEL_IN_FLIGHT = """
import ctypes, os, sys, time
import kestrune

drv = ctypes.CDLL(os.environ["KESTRUNE_TESTDRV_LIB"])
drv.kdrv_script(b"delay on=SQLCancel ms=3000 times=always")
drv.kdrv_script(b"delay ms=30000 match=HANG times=always")
creds = kestrune.Credentials.from_connection_string(os.environ["KESTRUNE_SOAK_DSN"])

def limited_call():
    engine = kestrune.BlockingEngine.connect(creds)
    started = time.monotonic()
    try:
        engine.fetch_value("SELECT 1 AS HANG", timeout=0.2)
    except kestrune.CallTimeout:
        return time.monotonic() - started < 2.5
    return False

assert limited_call()
pid = os.fork()
if pid == 0:
    os._exit(3 if limited_call() else 1)
_, status = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(status))
"""


def test_forking_and_leaving_while_a_cancel_blocks_in_the_driver_is_clean(standin):
    env = dict(os.environ, KESTRUNE_SOAK_DSN=standin_connection_string())
    status, err = run_program(CANCEL_IN_FLIGHT, env, timeout=60)
    assert status == 3, err
