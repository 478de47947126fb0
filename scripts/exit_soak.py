"""Leaves the interpreter with operations still in flight, many times over, and reports
every run that died by a signal or ended with another exit code than the one asked for.

Three ways of leaving, each on the stand-in driver and on PostgreSQL (psqlODBC on a
throwaway loopback cluster):

- unawaited: asyncio.run(main()) where main makes 200 fetch_value calls on a pool of 4
  and awaits none of them (exit code 0);
- open_loop: a loop that runs a few of them to the end and is never closed (exit code 0);
- sys_exit: sys.exit(3) inside a task while 200 calls are in flight (exit code 3).

Usage: .venv/bin/python scripts/exit_soak.py [--runs N] [--jobs J] [--backend standin|postgres]
       [--scenario NAME]... [--sanitized build/asan-py]. Exit status 1 when any run went wrong.
"""
from __future__ import annotations

import argparse
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
from collections import Counter
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests"))

from rig import odbcinst  # noqa: E402
from rig.exit_scenarios import SCENARIOS, run_child  # noqa: E402
from rig.pg import PgCluster  # noqa: E402
from rig.testdrv import connection_string as standin_connection_string  # noqa: E402


def describe(status: int | None) -> str:
    if status is None:
        return "hang"
    if status < 0:
        try:
            return signal.Signals(-status).name
        except ValueError:
            return f"signal {-status}"
    return f"exit {status}"


def backend_env(base: dict[str, str], backend: str, pg: PgCluster | None, data_dir: str) -> dict[str, str]:
    env = dict(base)
    if backend == "standin":
        env["KESTRUNE_SOAK_DSN"] = standin_connection_string()
        env["KDRV_DATA_DIR"] = data_dir
    else:
        assert pg is not None
        env["KESTRUNE_SOAK_DSN"] = pg.connection_string()
    return env


def sanitized_env(build: Path) -> dict[str, str]:
    """What a child needs to load the module and the stand-in of a sanitizer build (as
    scripts/asan-python.sh builds it): the sanitizer runtimes preloaded, leak reports off."""
    runtimes = [subprocess.run(["gcc", f"-print-file-name={lib}"], capture_output=True, text=True,
                               check=True).stdout.strip() for lib in ("libasan.so", "libubsan.so")]
    return {"LD_PRELOAD": " ".join(runtimes), "PYTHONPATH": f"{build}:{REPO / 'python'}",
            "ASAN_OPTIONS": "detect_leaks=0:verify_asan_link_order=0",
            "UBSAN_OPTIONS": "halt_on_error=1:print_stacktrace=1"}


def soak(backends: list[str], scenarios: list[str], runs: int, jobs: int, sanitized: Path | None) -> int:
    failures = 0
    with tempfile.TemporaryDirectory(prefix="kestrune-soak-") as tmp:
        testdrv = sanitized / "tests" / "driver" / "libkestrune_testdrv.so" if sanitized else None
        odbcinst.write_config(Path(tmp) / "odbc", testdrv=testdrv)
        base = dict(os.environ, ODBCSYSINI=str(Path(tmp) / "odbc"), ODBCINI=str(Path(tmp) / "odbc" / "odbc.ini"))
        if sanitized:
            base.update(sanitized_env(sanitized))
        pg = PgCluster().start() if "postgres" in backends else None
        try:
            for backend in backends:
                env = backend_env(base, backend, pg, tmp)
                for scenario in scenarios:
                    expected = SCENARIOS[scenario][1]
                    with ThreadPoolExecutor(jobs) as pool:
                        results = list(pool.map(lambda _: run_child(scenario, env), range(runs)))
                    outcomes = Counter(describe(status) for status, _ in results)
                    wrong = [(s, err) for s, err in results if s != expected]
                    failures += len(wrong)
                    summary = ", ".join(f"{what}: {n}" for what, n in sorted(outcomes.items()))
                    print(f"{backend:9} {scenario:10} runs {runs:4}  wrong {len(wrong):4}  ({summary})", flush=True)
                    for status, err in wrong[:2]:
                        print(f"    {describe(status)}; stderr tail:\n" + textwrap.indent(err.strip(), "      "))
        finally:
            if pg is not None:
                pg.stop()
    return failures


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--jobs", type=int, default=4, help="children run at the same time")
    parser.add_argument("--backend", action="append", choices=["standin", "postgres"])
    parser.add_argument("--scenario", action="append", choices=list(SCENARIOS))
    parser.add_argument("--sanitized", type=Path, metavar="BUILD_DIR",
                        help="run the children on a sanitizer build, e.g. build/asan-py")
    args = parser.parse_args()
    failures = soak(args.backend or ["standin", "postgres"], args.scenario or list(SCENARIOS), args.runs, args.jobs,
                    args.sanitized.resolve() if args.sanitized else None)
    print("all runs clean" if failures == 0 else f"{failures} runs went wrong")
    return 0 if failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
