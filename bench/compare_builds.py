"""Before and after: compares an earlier build of kestrune with the build installed in
this environment (or another one), each in processes of its own (one module per
process), and prints each contender's figures side by side with the ratio after / before.

An earlier build, installed into a folder of its own:

    git worktree add /tmp/kestrune-before <commit>
    .venv/bin/pip install --no-deps --no-build-isolation --target /tmp/before-site /tmp/kestrune-before

then either of:

    .venv/bin/python bench/compare_builds.py /tmp/before-site [--after SITE] [--runs N] bench_gather.py [its arguments]
    .venv/bin/python bench/compare_builds.py /tmp/before-site [--after SITE] [--rounds N] calls [queries] [calls]

With a benchmark script, the script runs alternately against each build: each run
interleaves its own contenders, the runs alternate before, after, before, after, ..., so
that both builds see the same machine, and figures are pooled over the runs (best and
median of every round).

With `calls`, the cost of a call: on one PostgreSQL cluster, one long-lived process per
build runs, round by round and taking turns (before, after, then after, before, ...),
`queries` (2,000) gathered fetch_value calls at pool_size 4 and 8 (queries per second and
processor time per query, all threads of the build's process) and `calls` (5,000)
sequential fetch_value calls at pool_size 1 (time and processor time per call), and the
context switches of each (a thread that sleeps and wakes more shows there); 5 rounds
by default. A build whose fetch_value takes a keyword `timeout` also runs the sequential
calls with timeout=30, and its cost against the same build's calls without it is printed.
--after SITE runs the "after" side from SITE instead of this environment's build.
"""
from __future__ import annotations

import asyncio
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
GATHER_QUERY = "SELECT CAST(? AS INTEGER)"  # as bench_gather.py: prepared and executed
SEQUENTIAL_QUERY = "SELECT 1"  # as bench_one_value.py
GATHER_POOLS = (4, 8)
WITH_TIMEOUT = "sequential, timeout=30"


def child_env(site: str | None, **extra: str) -> dict[str, str]:
    env = dict(os.environ, **extra)
    if site:
        env["PYTHONPATH"] = site + os.pathsep + env.get("PYTHONPATH", "")
    return env


def run(script: str, script_args: list[str], site: str | None, record: str) -> None:
    subprocess.run([sys.executable, str(HERE / script), *script_args],
                   env=child_env(site, KESTRUNE_BENCH_RECORD=record), check=True, stdout=subprocess.DEVNULL)


def load(path: str) -> dict[tuple[str, str], dict]:
    pooled: dict[tuple[str, str], dict] = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            entry = json.loads(line)
            for name, values in entry["values"].items():
                slot = pooled.setdefault((entry["title"], name), {"unit": entry["unit"], "values": [],
                                                                  "higher": entry["higher_is_better"]})
                slot["values"].extend(values)
    return pooled


def print_ratios(old: dict[tuple[str, str], dict], new: dict[tuple[str, str], dict], paired: bool = False) -> None:
    """With `paired`, the values of both builds are round by round, and each round's ratio
    is taken too: a load that moves between rounds moves both sides of it alike."""
    title = None
    for key, figures in new.items():
        if key not in old:
            continue
        if key[0] != title:
            title = key[0]
            print(f"-- {title}")
        best = max if figures["higher"] else min
        a, b = old[key]["values"], figures["values"]
        unit = figures["unit"]
        print(f"  {key[1]:<28} before best {best(a):>11,.2f} median {statistics.median(a):>11,.2f}   "
              f"after best {best(b):>11,.2f} median {statistics.median(b):>11,.2f} {unit}   "
              f"ratio best {best(b) / best(a):.2f}, median {statistics.median(b) / statistics.median(a):.2f}")
        if paired and len(a) == len(b):
            ratios = [y / x for x, y in zip(a, b) if x]
            better = sum((r > 1) == figures["higher"] for r in ratios if r != 1)
            print(f"  {'':<28} each round's ratio: median {statistics.median(ratios):.3f}, "
                  f"after better in {better} of {len(ratios)} rounds")


def compare_scripts(site: str, after_site: str | None, runs: int, script: str, script_args: list[str]) -> None:
    with tempfile.TemporaryDirectory() as tmp:
        before, after = os.path.join(tmp, "before.jsonl"), os.path.join(tmp, "after.jsonl")
        for i in range(runs):
            print(f"run {i + 1} of {runs}: before, then after", flush=True)
            run(script, script_args, site, before)
            run(script, script_args, after_site, after)
        old, new = load(before), load(after)
    print(f"== {script} {' '.join(script_args)}: {runs} runs of each build, alternating; after / before")
    print_ratios(old, new)


# ---- calls: one process per build, asked for one round at a time ----------------------

def worker(conn_str: str, queries: int, calls: int) -> None:
    """One build's side: connects its engines, answers each line naming a contender on
    stdin with that contender's seconds and processor seconds on stdout."""
    sys.path.insert(0, str(HERE))
    from bench_support import connect_engine, usage_now

    import _kestrune as k

    loop = asyncio.new_event_loop()
    engines = {size: connect_engine(loop, conn_str, pool_size=size) for size in (1, *GATHER_POOLS)}
    sequential = engines[1]

    async def gathered(engine):
        values = await asyncio.gather(*(engine.fetch_value(GATHER_QUERY, [1]) for _ in range(queries)))
        if values.count(1) != queries:
            raise SystemExit("fetch_value: wrong values")

    async def one_after_another(**keywords):
        for _ in range(calls):
            if await sequential.fetch_value(SEQUENTIAL_QUERY, **keywords) != 1:
                raise SystemExit("fetch_value: wrong value")

    async def takes_timeout() -> bool:
        try:
            await sequential.fetch_value(SEQUENTIAL_QUERY, timeout=30)
        except TypeError as e:
            if "timeout" not in str(e):
                raise
            return False
        return True

    contenders = {f"gathered, pool_size {size}": (lambda e=engines[size]: gathered(e)) for size in GATHER_POOLS}
    contenders["sequential"] = one_after_another
    if loop.run_until_complete(takes_timeout()):
        contenders[WITH_TIMEOUT] = lambda: one_after_another(timeout=30)
    for make in contenders.values():  # warm up: every pool opens its connections
        loop.run_until_complete(make())
    print(json.dumps({"module": k.__file__, "contenders": list(contenders)}), flush=True)
    for line in sys.stdin:
        make = contenders[line.strip()]
        cpu0, switches0 = usage_now()
        start = time.perf_counter()
        loop.run_until_complete(make())
        seconds = time.perf_counter() - start
        cpu1, switches1 = usage_now()
        print(json.dumps({"seconds": seconds, "cpu": cpu1 - cpu0, "switches": switches1 - switches0}), flush=True)
    for engine in engines.values():
        engine.close()
    loop.close()


class Build:
    def __init__(self, label: str, site: str | None, conn_str: str, queries: int, calls: int):
        self.label = label
        self.process = subprocess.Popen(
            [sys.executable, str(Path(__file__).resolve()), "--worker", conn_str, str(queries), str(calls)],
            env=child_env(site), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        hello = json.loads(self.process.stdout.readline())
        self.contenders: list[str] = hello["contenders"]
        print(f"{label}: {hello['module']}", flush=True)

    def measure(self, contender: str) -> dict[str, float]:
        self.process.stdin.write(contender + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def close(self) -> None:
        self.process.stdin.close()
        self.process.wait()


def compare_calls(site: str, after_site: str | None, rounds: int, queries: int, calls: int) -> None:
    sys.path.insert(0, str(HERE))
    from bench_support import load_average, pg_connection_string

    with pg_connection_string() as (conn_str, _pg):
        builds = [Build("before", site, conn_str, queries, calls), Build("after", after_site, conn_str, queries, calls)]
        names = list(dict.fromkeys(builds[0].contenders + builds[1].contenders))
        print(f"{rounds} rounds, the builds taking turns ({load_average()})", flush=True)
        measured = {b.label: {name: [] for name in b.contenders} for b in builds}
        for i in range(rounds):
            for name in names:
                for build in builds if i % 2 == 0 else builds[::-1]:
                    if name in build.contenders:
                        measured[build.label][name].append(build.measure(name))
            print(f"round {i + 1} of {rounds} ({load_average()})", flush=True)
        for build in builds:
            build.close()
        load = load_average()

    def figures(label: str) -> dict[tuple[str, str], dict]:
        """Title by title: (title, contender) -> unit, whether higher is better, values."""
        out: dict[tuple[str, str], dict] = {}
        runs = measured[label]
        gathered = [name for name in runs if name.startswith("gathered")]
        sequential = [name for name in runs if not name.startswith("gathered")]
        for title, names, unit, higher, value in (
                (f"{queries} gathered fetch_value", gathered, "queries/s", True, lambda r: queries / r["seconds"]),
                ("processor time per gathered query, all threads", gathered, "us", False,
                 lambda r: r["cpu"] / queries * 1e6),
                (f"{calls} sequential fetch_value, pool_size 1", sequential, "us/call", False,
                 lambda r: r["seconds"] / calls * 1e6),
                ("processor time per sequential call, all threads", sequential, "us", False,
                 lambda r: r["cpu"] / calls * 1e6),
                ("context switches per gathered query", gathered, "", False, lambda r: r["switches"] / queries),
                ("context switches per sequential call", sequential, "", False, lambda r: r["switches"] / calls)):
            for name in names:
                out[(title, name)] = {"unit": unit, "higher": higher, "values": [value(r) for r in runs[name]]}
        return out

    old, new = figures("before"), figures("after")
    print(f"== calls: {rounds} interleaved rounds of each build; after / before ({load})")
    print_ratios(old, new, paired=True)
    for label, side in (("before", old), ("after", new)):
        for title in [key[0] for key in side if key[1] == WITH_TIMEOUT]:
            with_limit, without = side[(title, WITH_TIMEOUT)]["values"], side[(title, "sequential")]["values"]
            print(f"  {label}, {title}: timeout=30 / without: best {min(with_limit) / min(without):.2f}, "
                  f"median {statistics.median(with_limit) / statistics.median(without):.2f}")
    if (WITH_TIMEOUT in measured["after"]) and (WITH_TIMEOUT not in measured["before"]):
        for title in [key[0] for key in new if key[1] == WITH_TIMEOUT]:
            a, b = old[(title, "sequential")]["values"], new[(title, WITH_TIMEOUT)]["values"]
            print(f"  {title}: after with timeout=30 / before without: best {min(b) / min(a):.2f}, "
                  f"median {statistics.median(b) / statistics.median(a):.2f}")


def main() -> None:
    argv = sys.argv[1:]
    if argv[:1] == ["--worker"]:
        worker(argv[1], int(argv[2]), int(argv[3]))
        return
    if len(argv) < 2:
        raise SystemExit(__doc__)
    site = argv.pop(0)
    after_site = None
    runs = 3
    rounds = 5
    while argv and argv[0] in ("--after", "--runs", "--rounds"):
        option, value = argv[0], argv[1]
        argv = argv[2:]
        if option == "--after":
            after_site = value
        elif option == "--runs":
            runs = int(value)
        else:
            rounds = int(value)
    if not argv:
        raise SystemExit(__doc__)
    if argv[0] == "calls":
        queries = int(argv[1]) if len(argv) > 1 else 2_000
        calls = int(argv[2]) if len(argv) > 2 else 5_000
        compare_calls(site, after_site, rounds, queries, calls)
    else:
        compare_scripts(site, after_site, runs, argv[0], argv[1:])


if __name__ == "__main__":
    main()
