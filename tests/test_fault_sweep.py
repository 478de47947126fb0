"""The fault sweep: each workload of rig/fault_sweep.py on both engines, with every ODBC call
it makes failed once in four ways (an error, a communication link failure, an error without
a diagnostic record, a success with a warning). Each workload's sweep is a child process, so
that a crash fails its case and not the run; the children run side by side from the first
test on (see Sweeps), and each test reads its own child's report."""
from __future__ import annotations

import json
import os
import subprocess
import sys
from concurrent.futures import Future, ThreadPoolExecutor
from pathlib import Path

import pytest

from rig import fault_sweep

ENGINES = ("async", "blocking")
CHILD = Path(fault_sweep.__file__)
TIMEOUT = 100.0  # a hung case fails its workload (within pytest's own limit); a sweep takes seconds


def sweep_child(engine: str, workload: str, env: dict[str, str]) -> tuple[int | None, str, str]:
    """(exit status, stdout, stderr) of one sweep; None for a child that hung."""
    try:
        done = subprocess.run([sys.executable, str(CHILD), engine, workload], env=env, capture_output=True,
                              text=True, timeout=TIMEOUT)
    except subprocess.TimeoutExpired as e:
        err = e.stderr.decode(errors="replace") if isinstance(e.stderr, bytes) else (e.stderr or "")
        return None, "", err
    return done.returncode, done.stdout, done.stderr


class Sweeps:
    """The sweeps' children, each started once. Run alone, every sweep starts at once (as many
    at a time as there are processors) and each test waits for its own; under pytest-xdist
    the tests are spread over worker processes already, and each starts its own child when
    it runs."""

    def __init__(self, env: dict[str, str], pool: ThreadPoolExecutor, eager: bool):
        self.env = env
        self.pool = pool
        self.futures: dict[tuple[str, str], Future] = {}
        if eager:
            for workload in fault_sweep.WORKLOADS:
                for engine in ENGINES:
                    self.start(engine, workload)

    def start(self, engine: str, workload: str) -> Future:
        if (engine, workload) not in self.futures:
            self.futures[(engine, workload)] = self.pool.submit(sweep_child, engine, workload, self.env)
        return self.futures[(engine, workload)]

    def result(self, engine: str, workload: str) -> tuple[int | None, str, str]:
        return self.start(engine, workload).result()


@pytest.fixture(scope="module")
def sweeps(odbc_config, testdrv):
    """The children share nothing: each has its own stand-in data."""
    env = dict(os.environ, KESTRUNE_TESTDRV_LIB=str(testdrv.path))
    with ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
        started = Sweeps(env, pool, eager="PYTEST_XDIST_WORKER" not in os.environ)
        yield started
        for future in started.futures.values():
            future.cancel()


@pytest.mark.parametrize("workload", list(fault_sweep.WORKLOADS))
@pytest.mark.parametrize("engine", ENGINES)
def test_every_call_failed_once(sweeps, engine, workload):
    status, out, err = sweeps.result(engine, workload)
    last_case = next((line for line in reversed(err.splitlines()) if line.startswith("CASE ")), "before any case")
    assert status is not None, f"the sweep hung; last case started: {last_case}"
    assert status == 0, f"the sweep ended with status {status} in {last_case}:\n{err[-3000:]}"
    report = json.loads(out)
    assert report["fired"] > 0
    problems = [f"{p['case']}: {p['problem']}" for p in report["problems"]]
    assert not problems, f"{len(problems)} of {report['cases']} cases went wrong:\n" + "\n".join(problems)


# A connection the driver will not disconnect stays connected in the stand-in until the
# process ends, so the case runs in a child of its own.
REFUSED_DISCONNECT = """
import asyncio, json, logging, sys
sys.path.insert(0, {tests!r})
import _kestrune as k
from rig.testdrv import DB2_DRIVER_NAME, TestDriver

records = []

class Keep(logging.Handler):
    def emit(self, record):
        records.append([record.name, record.levelname, record.getMessage()])

logging.getLogger().addHandler(Keep())
drv = TestDriver()
drv.reset()

async def main():
    creds = k.Credentials(system="TESTSYS", user="TESTUSER", password="TESTPWD", driver=DB2_DRIVER_NAME)
    engine = await k.Db2iEngine.connect(creds)
    assert await engine.fetch_value("SELECT 1") == 1
    if {where!r} == "checkout":
        drv.script(f"dead conn={{drv.last_connection_id()}}")
    drv.script('fail on=SQLDisconnect times=2 state=08S01 message="link down"')
    if {where!r} == "checkout":
        assert await engine.fetch_value("SELECT 2") == 2  # on a new connection
    engine.close()
    print(json.dumps({{"records": records, "connected": drv.open_handles("connected")}}))

asyncio.run(main())
"""


@pytest.mark.parametrize("where", ["close", "checkout"])
def test_a_connection_the_driver_will_not_disconnect_is_logged_once_and_left_connected(testdrv, tmp_path, where):
    """A disconnect refused twice: the connection stays connected in the driver (a
    connected handle is never freed) and one warning says so, with its SQLSTATE, through
    the logger "kestrune": from close() on the caller's thread, and from a runtime thread
    when a checkout drops an idle connection the driver reports dead."""
    env = dict(os.environ, KESTRUNE_TESTDRV_LIB=str(testdrv.path), KDRV_DATA_DIR=str(tmp_path))
    source = REFUSED_DISCONNECT.format(tests=str(CHILD.parents[1]), where=where)
    done = subprocess.run([sys.executable, "-c", source], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report["records"] == [["kestrune", "WARNING", "close: la conexion ODBC no se pudo desconectar y queda "
                                  "abierta: error de consulta [08S01]: link down"]]
    assert report["connected"] == 1
