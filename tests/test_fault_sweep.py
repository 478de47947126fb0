"""The fault sweep: each workload of rig/fault_sweep.py on both engines, with every ODBC call
it makes failed once in four ways (an error, a communication link failure, an error without
a diagnostic record, a success with a warning). Each workload's sweep is a child process, so
that a crash fails its case and not the run; the children run side by side from the first
test on (see rig/sweep_children.py), and each test reads its own child's report."""
from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from rig import fault_sweep
from rig.sweep_children import assert_sweep_clean, sweep_fixture

ENGINES = ("async", "blocking")
CHILD = Path(fault_sweep.__file__)
sweeps = sweep_fixture(fault_sweep, ENGINES)


@pytest.mark.parametrize("workload", list(fault_sweep.WORKLOADS))
@pytest.mark.parametrize("engine", ENGINES)
def test_every_call_failed_once(sweeps, engine, workload):
    assert_sweep_clean(sweeps, engine, workload)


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
