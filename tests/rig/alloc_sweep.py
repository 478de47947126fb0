"""Every Python allocation of a workload failed once: the child program of tests/test_alloc_sweep.py.

A workload runs against the stand-in driver with CPython's test hook failing exactly one
allocation (`_testcapi.set_nomemory(n, n + 1)`), once for every allocation point n of the
run. Each case runs in a process of its own, forked from this one, which has imported the
modules and never started anything of the system: a failed allocation leaves nothing behind
for the next case, and a case that crashes or hangs fails alone. The engines: Db2iEngine on
a loop that watches kestrune's completions (its completion port), Db2iEngine on a loop that
cannot (every completion through call_soon_threadsafe), and BlockingEngine.

First the allocations of the workload are counted (the hook set far ahead, then a probe of
known cost runs until it meets the failure), three times, since the threads of the system
and the loop do not always meet in the same order; then every n up to the largest count and
a few beyond is tried. In each case:

- the workload ends with the clean run's result, or with MemoryError; nothing else (a
  kestrune error, a panic, a SystemError) is right;
- on the event loop, every awaitable kestrune returned ends. When the run can no longer
  go on, the case looks at what its task waits on: a future of kestrune's still pending is
  a fault. asyncio's own losses are counted apart and are no fault: a future that is done
  while its task never woke (asyncio's call_soon of the wake-up failed after the future was
  done), and a callback that kestrune handed to call_soon_threadsafe and asyncio reported
  it could not call (its Handle allocates to make the call);
- the engine answers a query afterwards.

Run as `python alloc_sweep.py <async|async_no_reader|blocking> <workload>` with ODBCSYSINI
pointing at the stand-in's registration: prints one JSON object (allocations counted, cases
run, failures that fired, asyncio's losses, problems found) on stdout, and a line on stderr
before each case.
"""
from __future__ import annotations

import asyncio
import inspect
import json
import os
import select
import selectors
import signal
import sys
import tempfile
import time
import traceback
import types
import warnings
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

# pyarrow loads numpy, whose OpenBLAS would start a thread per processor in this process
# and in none of the forked cases: they never do linear algebra.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import _testcapi  # noqa: E402
import pyarrow as pa  # noqa: E402

import _kestrune as k  # noqa: E402
from rig.testdrv import DB2_DRIVER_NAME, DEFAULT_PASSWORD, DEFAULT_USER, TestDriver  # noqa: E402

# The one thread besides this one is jemalloc's, which pyarrow starts and which takes its
# own locks around a fork: the cases are forked from a process that runs nothing else.
warnings.filterwarnings("ignore", message=r".*multi-threaded, use of fork\(\)", category=DeprecationWarning)

SYSTEM = "TESTSYS"
ROWS = 6
BATCH = 2  # a stream's batches: three of two rows, then its end
COUNT_RUNS = 3
BEYOND = 12  # points tried past the largest count
MAX_POINTS = 1500  # beyond this many points a workload is sampled (none comes near)
# A run idle this long with its task waiting on a pending future of kestrune's has hung; a
# case that has not reported after CASE_LIMIT has hung where it could not see it (a
# blocking call).
STALL = 3.0
CASE_LIMIT = 30.0

READ_SQL = "SELECT ID, NAME FROM SW.READS ORDER BY ID"


def credentials() -> k.Credentials:
    return k.Credentials(system=SYSTEM, user=DEFAULT_USER, password=DEFAULT_PASSWORD, driver=DB2_DRIVER_NAME)


# ---- The failure and the probe ---------------------------------------------------------

# Made beforehand: counting must not allocate its numbers. A case only needs to reach past
# the few allocations it may be armed beyond its run; counting reaches far.
TICKS = list(range(200_000))
CASE_TICKS = TICKS[:1000]


def arm(n: int) -> None:
    """The (n + 1)-th allocation from now fails, and no other."""
    _testcapi.set_nomemory(n, n + 1)


def disarm() -> None:
    _testcapi.remove_mem_hooks()


def probe(ticks: list[int]) -> int | None:
    """Allocates a block at a time (a fixed number of allocations per tick) until one fails:
    the ticks it made, or None when none failed."""
    try:
        for tick in ticks:
            try:
                bytearray(8)
            except MemoryError:
                return tick
    except MemoryError:  # the iterator's own allocation
        return 0
    return None


# ---- The engines ----------------------------------------------------------------------


@dataclass
class Run:
    """What one armed run gave."""

    result: Any = None
    error: BaseException | None = None
    # When the run stopped waking up: "kestrune" (its task waits on a future of kestrune's that
    # nothing will complete), or what asyncio lost ("wake-up", "callback"; see Watch).
    hang: str | None = None
    probe: int | None = None  # the probe's ticks after the run (None: the failure fired in the run)


# The callbacks kestrune hands to call_soon_threadsafe, which never raise: a MemoryError that
# asyncio reports for one came from its own Handle, before it could call it. complete(future,
# ok, value) completes a future; sink(ok, value) hands a stream's batch to its feed, which
# resolves the awaitable of its __anext__.
KESTRUNE_CALLBACKS = {"complete", "sink"}


class Stalled(Exception):
    """The loop has nothing left to do while the watched task still waits."""

    def __init__(self, whose: str):
        super().__init__(whose)
        self.whose = whose


class Watch:
    """An armed run's task, and the callbacks of kestrune's that asyncio could not call."""

    def __init__(self, task: asyncio.Task):
        self.task = task
        self.dropped: list[tuple[str, Any]] = []  # (name, its first argument)

    def exception_handler(self, loop: asyncio.AbstractEventLoop, context: dict) -> None:
        handle = context.get("handle")
        callback = getattr(handle, "_callback", None)
        if (isinstance(context.get("exception"), MemoryError) and isinstance(callback, types.BuiltinFunctionType)
                and callback.__name__ in KESTRUNE_CALLBACKS):
            self.dropped.append((callback.__name__, handle._args[0]))
        loop.default_exception_handler(context)

    def stalled(self) -> Stalled | None:
        """Why the run cannot go on, the loop having nothing to do: asyncio lost the task's
        wake-up (it waits on a future that is done, or on nothing), or the callback that was
        to complete the future it waits on (a complete() of that future, or the sink of a
        stream whose __anext__ it awaits); None while only kestrune can end the wait."""
        waiting = self.task._fut_waiter  # the future the task sleeps on (asyncio's own field)
        if waiting is None or waiting.done():
            return Stalled("wake-up")
        # Looked through only once something was dropped, the failure spent: until then
        # nothing here may allocate.
        if self.dropped and any(name == "sink" or first is waiting for name, first in self.dropped):
            return Stalled("callback")
        return None


class WatchedSelector(selectors.DefaultSelector):
    """The loop's selector, which stops a run that can no longer go on. The loop asks it to
    wait without a limit only when nothing is ready and no timer runs; a wait that asyncio
    cannot end (see Watch.stalled) stops at once, one that only kestrune can end after STALL.
    Nothing here allocates on the loop's usual path, so the count of a run is the same
    watched or not."""

    watch: Watch | None = None

    def select(self, timeout=None):
        watch = self.watch
        if watch is None or timeout is not None:
            return selectors.DefaultSelector.select(self, timeout)
        if stalled := watch.stalled():
            raise stalled
        ready = selectors.DefaultSelector.select(self, STALL)
        if not ready:
            raise watch.stalled() or Stalled("kestrune")
        return ready


class NoReaderLoop(asyncio.SelectorEventLoop):
    """A loop that cannot watch a descriptor, as a proactor loop: every completion reaches
    it through call_soon_threadsafe."""

    def add_reader(self, fd, callback, *args):
        raise NotImplementedError


class AsyncFace:
    """Db2iEngine on one event loop. The failure is armed inside the task, so that the
    allocations of starting it are not counted."""

    def __init__(self, make_loop: Callable[[selectors.BaseSelector], asyncio.AbstractEventLoop]):
        self.selector = WatchedSelector()
        self.loop = make_loop(self.selector)

    def run(self, make: Callable[[], Any]) -> Any:
        async def go():
            return await settle(make())
        return self.loop.run_until_complete(go())

    def armed(self, n: int, make: Callable[[], Any], ticks: list[int] = CASE_TICKS) -> Run:
        run = Run()

        async def go():
            arm(n)
            try:
                run.result = await settle(make())
            except BaseException as e:  # judged by the caller
                run.error = e
            run.probe = probe(ticks)
            disarm()

        watch = Watch(self.loop.create_task(go()))
        self.selector.watch = watch
        self.loop.set_exception_handler(watch.exception_handler)
        try:
            while not watch.task.done():
                try:
                    self.loop.run_until_complete(watch.task)
                except Stalled as stalled:
                    if not watch.task.done():
                        run.hang = stalled.whose
                    break
                except MemoryError:
                    pass  # raised by the loop's own steps: the failure is spent, the run goes on
        finally:
            self.selector.watch = None
            self.loop.set_exception_handler(None)
            disarm()
        return run

    def connect(self):
        return self.run(lambda: k.Db2iEngine.connect(credentials()))

    @staticmethod
    async def read_stream(open_stream) -> list:
        """Every batch of a stream, then its end, each `__anext__` awaited on its own."""
        stream = await open_stream
        async with stream:
            batches = []
            while True:
                try:
                    batches.append(await stream.__anext__())
                except StopAsyncIteration:
                    return batches

    def stream(self, engine) -> Any:
        return self.read_stream(engine.stream(READ_SQL, batch_size=BATCH))

    def stream_arrow(self, engine) -> Any:
        return self.read_stream(engine.stream_arrow(READ_SQL, batch_rows=BATCH))


async def settle(value: Any) -> Any:
    while inspect.isawaitable(value):
        value = await value
    return value


class BlockingFace:
    """BlockingEngine, on this thread."""

    def run(self, make: Callable[[], Any]) -> Any:
        return make()

    def armed(self, n: int, make: Callable[[], Any], ticks: list[int] = CASE_TICKS) -> Run:
        run = Run()
        arm(n)
        try:
            run.result = make()
        except BaseException as e:  # judged by the caller
            run.error = e
        run.probe = probe(ticks)
        disarm()
        return run

    def connect(self):
        return k.BlockingEngine.connect(credentials())

    def stream(self, engine) -> list:
        return list(engine.stream(READ_SQL, batch_size=BATCH))

    def stream_arrow(self, engine) -> list:
        return list(engine.stream_arrow(READ_SQL, batch_rows=BATCH))


FACES: dict[str, Callable[[], Any]] = {
    "async": lambda: AsyncFace(asyncio.SelectorEventLoop),
    "async_no_reader": lambda: AsyncFace(NoReaderLoop),
    "blocking": BlockingFace,
}


# ---- Workloads -------------------------------------------------------------------------


def arrow_rows(value: Any) -> Any:
    """An Arrow result (a table, or a stream's batches) as plain rows."""
    if isinstance(value, list):
        return [pa.record_batch(batch).to_pylist() for batch in value]
    return pa.table(value).to_pylist()


# pyarrow readies itself at its first use, which takes a good part of a second: done once
# here, not in every case.
arrow_rows([pa.record_batch({"ID": [1]})])
arrow_rows(pa.table({"ID": [1]}))


# The Arrow write paths' sources: the merge writes what is there already, and the inserts
# go to a table without a key, so every case writes what the clean run did.
UPSERTS = pa.table({"ID": pa.array(range(ROWS), pa.int32()), "NAME": [f"n{i}" for i in range(ROWS)]})


def merge_arrow(engine) -> Any:
    sync = engine.table_sync()
    merge = sync.merge if isinstance(engine, k.Db2iEngine) else sync.merge_sync
    return merge("SW", "READS", UPSERTS)


WORKLOADS: dict[str, tuple[Callable[[Any, Any], Any], Callable[[Any], Any]]] = {
    # name: (the run, given the face and the engine; the result as plain data)
    "fetch_all": (lambda f, e: e.fetch_all(READ_SQL), lambda v: v),
    "fetch_arrow": (lambda f, e: e.fetch_arrow(READ_SQL), arrow_rows),
    "execute": (lambda f, e: e.execute("UPDATE SW.READS SET NAME = ? WHERE ID = ?", ["n3", 3]), lambda v: v),
    "stream": (lambda f, e: f.stream(e), lambda v: v),
    "stream_arrow": (lambda f, e: f.stream_arrow(e), arrow_rows),
    "executebatch_arrow": (lambda f, e: e.executebatch("INSERT INTO SW.WRITES (ID, NAME) VALUES (?, ?)", UPSERTS),
                           lambda v: [v.rows_affected, v.batches]),
    "merge_arrow": (lambda f, e: merge_arrow(e), lambda v: [v.rows_affected, v.batches, v.used_merge]),
    "fetch_arrow_partitions": (
        lambda f, e: e.fetch_arrow("SELECT ID, NAME FROM SW.READS", partition_on="ID", partitions=2),
        lambda v: sorted(arrow_rows(v), key=lambda row: row["ID"])),
}


def setup() -> None:
    engine = k.BlockingEngine.connect(credentials())
    try:
        engine.execute("CREATE TABLE SW.READS (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(20))")
        engine.execute("CREATE TABLE SW.WRITES (ID INTEGER, NAME VARCHAR(20))")
        engine.executebatch("INSERT INTO SW.READS (ID, NAME) VALUES (?, ?)", [(i, f"n{i}") for i in range(ROWS)])
    finally:
        engine.close()


# ---- One process per case --------------------------------------------------------------


def forked(body: Callable[[], dict], limit: float = CASE_LIMIT) -> dict:
    """body() in a forked child: its report, or what became of the child."""
    reading, writing = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(reading)
        try:
            report = body()
        except BaseException:
            report = {"broke": traceback.format_exc(limit=-4)}
        data = json.dumps(report).encode()
        while data:
            data = data[os.write(writing, data):]
        os._exit(0)
    os.close(writing)
    chunks = []
    deadline = time.monotonic() + limit
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([reading], [], [], left)[0]:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                return {"broke": f"no report after {limit:.0f} s"}
            chunk = os.read(reading, 65536)
            if not chunk:
                break
            chunks.append(chunk)
    finally:
        os.close(reading)
    _, status = os.waitpid(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0 or not chunks:
        return {"broke": f"exit status {os.waitstatus_to_exitcode(status)}"}
    return json.loads(b"".join(chunks))


def describe(error: BaseException) -> str:
    return f"{type(error).__name__}: {error}"


class Sweep:
    def __init__(self, engine: str, workload: str):
        self.engine = engine
        self.workload = workload
        self.run_workload, self.plain = WORKLOADS[workload]

    def open(self):
        """A new face and engine with one connection open and idle."""
        face = FACES[self.engine]()
        engine = face.connect()
        assert face.run(lambda: engine.fetch_value("SELECT 1")) == 1
        return face, engine

    def probe_after(self, far: int) -> dict:
        """In a fresh process, as a case: the probe's ticks after a run armed to fail `far`
        allocations ahead, and the run's result."""
        face, engine = self.open()
        run = face.armed(far, lambda: self.run_workload(face, engine), TICKS)
        engine.close()
        if run.error is not None or run.hang or run.probe is None:
            return {"broke": f"the clean run failed: {describe(run.error) if run.error else run.hang or 'no probe'}"}
        return {"ticks": run.probe, "result": self.plain(run.result)}

    def count(self) -> tuple[list[int], Any]:
        """The allocations of COUNT_RUNS runs (with the few of the probe's start), and the
        result. Every tick of the probe makes the same allocations: a run armed half as far
        tells how many."""
        far = len(TICKS)  # the probe then meets the failure well inside TICKS
        runs = [forked(lambda: self.probe_after(far)) for _ in range(COUNT_RUNS)]
        runs.append(forked(lambda: self.probe_after(far // 2)))
        broken = [r["broke"] for r in runs if "broke" in r]
        if broken:
            raise RuntimeError(f"counting {self.workload} on {self.engine}: {broken[0]}")
        *counted, half = runs
        per_tick = (far - far // 2) / (counted[0]["ticks"] - half["ticks"])
        results = [r["result"] for r in runs]
        if any(r != results[0] for r in results):
            raise RuntimeError(f"the clean runs of {self.workload} on {self.engine} differ")
        return [round(far - r["ticks"] * per_tick) for r in counted], results[0]

    def case(self, n: int, expected: Any) -> dict:
        face, engine = self.open()
        run = face.armed(n, lambda: self.run_workload(face, engine))
        report: dict[str, Any] = {"fired": run.hang is not None or run.probe is None, "hang": run.hang}
        if run.hang == "kestrune":
            report["problem"] = "an awaitable kestrune returned never ended"
        if run.hang:
            return report  # the stuck task may hold what the engine needs: nothing more to ask
        if run.error is not None:
            if not isinstance(run.error, MemoryError):
                report["problem"] = f"raised {describe(run.error)}"
        elif (got := self.plain(run.result)) != expected:
            report["problem"] = f"result {got!r} instead of {expected!r}"
        try:
            if face.run(lambda: engine.fetch_value("SELECT 1")) != 1:
                report.setdefault("problem", "the engine's next query gave a wrong value")
        except Exception as e:
            report.setdefault("problem", f"the engine's next query raised {describe(e)}")
        engine.close()
        return report

    def sweep(self) -> dict:
        counts, expected = self.count()
        points = list(range(max(counts) + BEYOND))
        if len(points) > MAX_POINTS:
            step = -(-len(points) // MAX_POINTS)
            points = points[::step]
        fired = 0
        problems: list[dict] = []
        asyncio_lost: dict[str, list[int]] = {"wake-up": [], "callback": []}
        for n in points:
            print(f"CASE {self.engine} {self.workload}: allocation {n}", file=sys.stderr, flush=True)
            report = forked(lambda: self.case(n, expected))
            fired += bool(report.get("fired"))
            if report.get("hang") in asyncio_lost:
                asyncio_lost[report["hang"]].append(n)
            problem = report.get("broke") or report.get("problem")
            if problem:
                problems.append({"case": n, "problem": problem})
        return {"engine": self.engine, "workload": self.workload, "allocations": counts, "cases": len(points),
                "fired": fired, "asyncio_lost": asyncio_lost, "problems": problems}


def main() -> int:
    engine, workload = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="kdrv-alloc-") as data:
        # The stand-in reads these when it loads and at every reset.
        os.environ["KDRV_DATA_DIR"] = data
        os.environ["KDRV_SYSTEMS"] = SYSTEM
        TestDriver().reset()
        made = forked(lambda: (setup(), {})[1])
        if "broke" in made:
            raise RuntimeError(f"setting up the tables: {made['broke']}")
        result = Sweep(engine, workload).sweep()
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
