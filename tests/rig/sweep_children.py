"""The child processes of a sweep: one per engine and workload, each running a sweep program
of rig/ and printing its report as JSON. A crash or a hang then fails that child's test and
not the run. Run alone, every child starts at once (as many at a time as there are
processors) and each test waits for its own; under pytest-xdist the tests are spread over
worker processes already, and each starts its own child when it runs."""
from __future__ import annotations

import json
import os
import subprocess
import sys
from concurrent.futures import Future, ThreadPoolExecutor
from pathlib import Path
from types import ModuleType
from typing import Any, Iterable, Iterator

import pytest


def sweep_child(program: Path, engine: str, workload: str, env: dict[str, str],
                timeout: float) -> tuple[int | None, str, str]:
    """(exit status, stdout, stderr) of one sweep; None for a child that hung."""
    try:
        done = subprocess.run([sys.executable, str(program), engine, workload], env=env, capture_output=True,
                              text=True, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        err = e.stderr.decode(errors="replace") if isinstance(e.stderr, bytes) else (e.stderr or "")
        return None, "", err
    return done.returncode, done.stdout, done.stderr


class Sweeps:
    """The children of one sweep program, each started once."""

    def __init__(self, program: Path, env: dict[str, str], pool: ThreadPoolExecutor, timeout: float,
                 eager: Iterable[tuple[str, str]] = ()):
        self.program = program
        self.env = env
        self.pool = pool
        self.timeout = timeout
        self.futures: dict[tuple[str, str], Future] = {}
        for engine, workload in eager:
            self.start(engine, workload)

    def start(self, engine: str, workload: str) -> Future:
        if (engine, workload) not in self.futures:
            self.futures[(engine, workload)] = self.pool.submit(sweep_child, self.program, engine, workload,
                                                                self.env, self.timeout)
        return self.futures[(engine, workload)]

    def result(self, engine: str, workload: str) -> tuple[int | None, str, str]:
        return self.start(engine, workload).result()

    def cancel(self) -> None:
        for future in self.futures.values():
            future.cancel()


def last_case(err: str) -> str:
    """The last case a child announced on stderr before it stopped."""
    return next((line for line in reversed(err.splitlines()) if line.startswith("CASE ")), "before any case")


# A hung child fails its workload (within pytest's own limit); a sweep takes seconds.
SWEEP_TIMEOUT = 100.0


def sweep_fixture(program: ModuleType, engines: Iterable[str]) -> Any:
    """A test module's `sweeps` fixture: the children of the sweep `program` (a module of rig/
    with its WORKLOADS), one per engine and workload. The children share nothing: each has
    its own stand-in data."""

    @pytest.fixture(scope="module")
    def sweeps(odbc_config, testdrv) -> Iterator[Sweeps]:
        env = dict(os.environ, KESTRUNE_TESTDRV_LIB=str(testdrv.path))
        eager = [] if "PYTEST_XDIST_WORKER" in os.environ else [
            (engine, workload) for workload in program.WORKLOADS for engine in engines]
        with ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
            started = Sweeps(Path(program.__file__), env, pool, SWEEP_TIMEOUT, eager)
            try:
                yield started
            finally:
                started.cancel()

    return sweeps


def assert_sweep_clean(sweeps: Sweeps, engine: str, workload: str, case_prefix: str = "") -> None:
    """The child ended on its own, its fault fired at least once, and no case went wrong
    (each named `case_prefix` and its case in the failure)."""
    status, out, err = sweeps.result(engine, workload)
    assert status is not None, f"the sweep hung; last case started: {last_case(err)}"
    assert status == 0, f"the sweep ended with status {status} in {last_case(err)}:\n{err[-3000:]}"
    report = json.loads(out)
    assert report["fired"] > 0
    problems = [f"{case_prefix}{p['case']}: {p['problem']}" for p in report["problems"]]
    assert not problems, f"{len(problems)} of {report['cases']} cases went wrong:\n" + "\n".join(problems)
