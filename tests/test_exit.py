"""Leaving the interpreter while operations are still in flight: no run dies by a signal,
and the process ends with the exit code the program asked for. Each case starts a few
child processes (scripts/exit_soak.py runs the same programs many more times)."""
from __future__ import annotations

import os
from concurrent.futures import ThreadPoolExecutor

import pytest

from rig.exit_scenarios import SCENARIOS, run_child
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
