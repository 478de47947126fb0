"""The allocation sweep: each workload of rig/alloc_sweep.py on both engines (Db2iEngine on
a loop that watches kestrune's completions, and on one that cannot), with every Python
allocation of its run failed once, each case in a process of its own. Every awaitable
kestrune returns ends, with the clean run's result or with MemoryError, and the engine still
answers. It guards against a future whose completion failed left pending (its caller waits
for ever), a class made on first use that turns the failure into a panic, a runtime
thread's first entry into Python that ends the process, and a MemoryError reported as a
parameter error. Each engine and workload is a child process (see rig/sweep_children.py)."""
from __future__ import annotations

import json
import os
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from rig import alloc_sweep
from rig.sweep_children import Sweeps, last_case

ENGINES = list(alloc_sweep.FACES)
CHILD = Path(alloc_sweep.__file__)
TIMEOUT = 100.0  # a hung child fails its workload (within pytest's own limit); a sweep takes seconds


@pytest.fixture(scope="module")
def sweeps(odbc_config, testdrv):
    """The children share nothing: each has its own stand-in data."""
    env = dict(os.environ, KESTRUNE_TESTDRV_LIB=str(testdrv.path))
    eager = [] if "PYTEST_XDIST_WORKER" in os.environ else [
        (engine, workload) for workload in alloc_sweep.WORKLOADS for engine in ENGINES]
    with ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
        started = Sweeps(CHILD, env, pool, TIMEOUT, eager)
        yield started
        started.cancel()


@pytest.mark.parametrize("workload", list(alloc_sweep.WORKLOADS))
@pytest.mark.parametrize("engine", ENGINES)
def test_every_allocation_failed_once(sweeps, engine, workload):
    status, out, err = sweeps.result(engine, workload)
    assert status is not None, f"the sweep hung; last case started: {last_case(err)}"
    assert status == 0, f"the sweep ended with status {status} in {last_case(err)}:\n{err[-3000:]}"
    report = json.loads(out)
    assert report["fired"] > 0
    problems = [f"allocation {p['case']}: {p['problem']}" for p in report["problems"]]
    assert not problems, f"{len(problems)} of {report['cases']} cases went wrong:\n" + "\n".join(problems)
