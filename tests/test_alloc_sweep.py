"""The allocation sweep: each workload of rig/alloc_sweep.py on both engines (Db2iEngine on
a loop that watches kestrune's completions, and on one that cannot), with every Python
allocation of its run failed once, each case in a process of its own. Every awaitable
kestrune returns ends, with the clean run's result or with MemoryError, and the engine still
answers. It guards against a future whose completion failed left pending (its caller waits
for ever), a class made on first use that turns the failure into a panic, a runtime
thread's first entry into Python that ends the process, and a MemoryError reported as a
parameter error. Each engine and workload is a child process (see rig/sweep_children.py)."""
from __future__ import annotations

import pytest

from rig import alloc_sweep
from rig.sweep_children import assert_sweep_clean, sweep_fixture

ENGINES = list(alloc_sweep.FACES)
sweeps = sweep_fixture(alloc_sweep, ENGINES)


@pytest.mark.parametrize("workload", list(alloc_sweep.WORKLOADS))
@pytest.mark.parametrize("engine", ENGINES)
def test_every_allocation_failed_once(sweeps, engine, workload):
    assert_sweep_clean(sweeps, engine, workload, "allocation ")
