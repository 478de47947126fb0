"""Before and after: runs one benchmark script alternately against an earlier build of
kestrune and against the build installed in this environment, in separate processes
(one module per process), and prints each contender's figures side by side with the
ratio after / before.

An earlier build, installed into a folder of its own:

    git worktree add /tmp/kestrune-before <commit>
    .venv/bin/pip install --no-deps --no-build-isolation --target /tmp/before-site /tmp/kestrune-before

then:

    .venv/bin/python bench/compare_builds.py /tmp/before-site [--runs N] bench_gather.py [its arguments]

Each run of the script interleaves its own contenders; the runs alternate before, after,
before, after, ..., so that both builds see the same machine. Figures are pooled over the
runs (best and median of every round).
"""
from __future__ import annotations

import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent


def run(script: str, script_args: list[str], site: str | None, record: str) -> None:
    env = dict(os.environ, KESTRUNE_BENCH_RECORD=record)
    if site:
        env["PYTHONPATH"] = site + os.pathsep + env.get("PYTHONPATH", "")
    subprocess.run([sys.executable, str(HERE / script), *script_args], env=env, check=True,
                   stdout=subprocess.DEVNULL)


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


def main() -> None:
    argv = sys.argv[1:]
    if len(argv) < 2:
        raise SystemExit(__doc__)
    site = argv.pop(0)
    runs = 3
    if argv[0] == "--runs":
        runs = int(argv[1])
        argv = argv[2:]
    script, script_args = argv[0], argv[1:]
    with tempfile.TemporaryDirectory() as tmp:
        before, after = os.path.join(tmp, "before.jsonl"), os.path.join(tmp, "after.jsonl")
        for i in range(runs):
            print(f"run {i + 1} of {runs}: before, then after", flush=True)
            run(script, script_args, site, before)
            run(script, script_args, None, after)
        old, new = load(before), load(after)
    print(f"== {script} {' '.join(script_args)}: {runs} runs of each build, alternating; after / before")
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


if __name__ == "__main__":
    main()
