"""A process that forks after using the system, as multiprocessing, gunicorn and celery do:
the child opens engines of its own and they work, asynchronous and blocking, whatever was
running at the fork; everything it inherited refuses every call with InterfaceError and is
never closed or freed for the parent, neither by close() nor at the child's exit; the parent
goes on as if nothing happened. Each case forks with os.fork() inside the test and waits for
the child with a time limit, so a hang fails the test instead of the run."""
from __future__ import annotations

import asyncio
import gc
import os
import pickle
import select
import signal
import threading
import time
import traceback
import warnings

import pytest

import _kestrune as k
from engine_support import table_name, wait_until_sync
from rig.exit_scenarios import run_program
from rig.testdrv import connection_string as standin_connection_string

pytestmark = pytest.mark.timeout(180)

CHILD_SECONDS = 30
ROWS = [{"N": n} for n in range(5)]


def fork_and_run(body, timeout: float = CHILD_SECONDS):
    """Runs `body()` in a child made with os.fork() and returns what it returned. The child's
    exception fails the test with the child's traceback; a child still running after
    `timeout` seconds is killed and fails it. The child leaves with os._exit, past the exit
    handlers of the test run."""
    read_end, write_end = os.pipe()
    with warnings.catch_warnings():
        # Python warns at every fork of a process with threads: that is the case under test.
        warnings.simplefilter("ignore", DeprecationWarning)
        pid = os.fork()
    if pid == 0:
        os.close(read_end)
        # A hang inside C code never reaches a Python handler: the default action ends the child.
        signal.signal(signal.SIGALRM, signal.SIG_DFL)
        signal.alarm(int(timeout) + 5)
        try:
            try:
                outcome = pickle.dumps(("value", body()))
            except BaseException:  # everything is the parent's to report
                outcome = pickle.dumps(("error", traceback.format_exc()))
            with os.fdopen(write_end, "wb") as pipe:
                pipe.write(outcome)
        finally:
            os._exit(0)
    os.close(write_end)
    chunks = []
    deadline = time.monotonic() + timeout
    try:
        while True:
            ready, _, _ = select.select([read_end], [], [], max(deadline - time.monotonic(), 0))
            if not ready:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                pytest.fail(f"the child did not end within {timeout} s", pytrace=False)
            chunk = os.read(read_end, 1 << 16)
            if not chunk:
                break
            chunks.append(chunk)
    finally:
        os.close(read_end)
    _, status = os.waitpid(pid, 0)
    if not chunks:
        pytest.fail(f"the child ended without an answer (status {os.waitstatus_to_exitcode(status)})",
                    pytrace=False)
    kind, value = pickle.loads(b"".join(chunks))
    if kind == "error":
        pytest.fail("in the child:\n" + value, pytrace=False)
    return value


def refused(call, class_name: str, parent: int) -> None:
    """`call()` raises the inherited object's InterfaceError, naming both processes."""
    with pytest.raises(k.InterfaceError) as raised:
        call()
    assert str(raised.value) == (
        f"uso invalido de la interfaz: {class_name}: se abrio en otro proceso (pid {parent}); "
        f"despues de un fork hay que abrirlo de nuevo en este (pid {os.getpid()})")


def rows_of(batches) -> list[dict]:
    return [{name.upper(): value for name, value in row.items()} for batch in batches for row in batch]


async def arrow_batches(stream) -> list:
    return [batch async for batch in stream]


async def read_all(stream) -> list[dict]:
    return rows_of([batch async for batch in stream])


class ParentHandles:
    """Handles of the parent's sessions the child must leave alone: on the stand-in the child
    reads its own copy of the driver (its call log names every handle it released), on
    PostgreSQL the parent sees whether its server sessions are still there."""

    def __init__(self, backend):
        self.backend = backend

    def child_start(self):
        if self.backend.name == "standin":
            drv = self.backend.drv
            drv.clear_log()
            return drv.open_handles("connected"), drv.open_handles("stmt")
        return None

    def child_end(self, at_start) -> None:
        """Every handle the child released is one it made; the parent's are all still open."""
        if self.backend.name != "standin":
            return
        drv = self.backend.drv
        log = drv.call_log()
        made = {e.args.get("out") for e in log if e.function == "SQLAllocHandle"}
        released = {e.handle for e in log if e.function in ("SQLDisconnect", "SQLFreeHandle", "SQLCancel")}
        assert released <= made, f"the child released handles of the parent: {sorted(released - made)}"
        # A stream read to its end gives its connection back a moment after its last batch.
        wait_until_sync(lambda: (drv.open_handles("connected"), drv.open_handles("stmt")) == at_start,
                        "the child's own handles released and the parent's all open")

    def sessions(self) -> set[int] | None:
        if self.backend.name == "standin":
            return None
        return {int(pid) for pid in self.backend.pg.psql(
            "SELECT pid FROM pg_stat_activity WHERE backend_type = 'client backend' "
            "AND pid <> pg_backend_pid()").split()}


class Parent:
    """The parent's side: an event loop of its own (not running while the test forks), an
    asynchronous and a blocking engine with two connections each (or `pool_size`), and a table of ROWS."""

    def __init__(self, backend, pool_size: int = 2):
        self.backend = backend
        self.pid = os.getpid()
        self.loop = asyncio.new_event_loop()
        self.engine = self.run(lambda: backend.connect(pool_size=pool_size))
        self.blocking = k.BlockingEngine.connect(backend.credentials(), k.EngineOptions(pool_size=pool_size))
        self.table = table_name("FORK")
        self.blocking.execute(f"CREATE TABLE {self.table} (N INTEGER)")
        self.blocking.executebatch(f"INSERT INTO {self.table} VALUES (?)", [[row["N"]] for row in ROWS])
        self.select = f"SELECT N FROM {self.table} ORDER BY N"
        self.answers()  # both engines have a connection open

    def run(self, call):
        """Awaits `call()` on the parent's loop; the call is made with the loop running."""
        async def inside():
            return await call()
        return self.loop.run_until_complete(inside())

    def start(self, call):
        """The future of an asynchronous call made on the parent's loop, left running."""
        async def make():
            return call()
        return self.loop.run_until_complete(make())

    def answers(self) -> None:
        assert self.run(lambda: self.engine.fetch_column(self.select)) == [row["N"] for row in ROWS]
        assert self.blocking.fetch_column(self.select) == [row["N"] for row in ROWS]

    def close(self) -> None:
        self.engine.close()
        self.blocking.close()
        self.loop.close()


# ---- What runs in the parent at the fork ----------------------------------------------------
# Each starts its work, returns what to check once the children have ended, and how many
# children to fork (several where the timing of the fork decides).


def nothing_running(parent):
    return (lambda: None), 1


def statements_running(parent):
    """A slow statement on each engine, inside the driver at the fork."""
    sql = parent.backend.slow_sql(1.0)
    future = parent.start(lambda: parent.engine.fetch_value(sql))
    answers = []
    thread = threading.Thread(target=lambda: answers.append(parent.blocking.fetch_value(sql)))
    thread.start()
    wait_until_sync(lambda: parent.backend.in_flight() >= 2, "both statements to run")

    def finish():
        assert parent.run(lambda: future) == 1
        thread.join(30)
        assert answers == [1]
    return finish, 1


def streams_open(parent):
    """An asynchronous and a blocking stream with their first batch read."""
    stream = parent.run(lambda: parent.engine.stream(parent.select, batch_size=2))
    first = rows_of([parent.run(stream.__anext__)])
    blocking_stream = parent.blocking.stream(parent.select, batch_size=2)
    blocking_first = rows_of([next(blocking_stream)])

    def finish():
        assert first + parent.run(lambda: read_all(stream)) == ROWS
        assert blocking_first + rows_of(blocking_stream) == ROWS
    return finish, 1


def checkout_waiting(parent):
    """A call waiting for the only connection of a pool, which a slow statement holds."""
    engine = parent.run(lambda: parent.backend.connect(pool_size=1))
    holder = parent.start(lambda: engine.fetch_value(parent.backend.slow_sql(1.0)))
    wait_until_sync(lambda: parent.backend.in_flight() >= 1, "the slow statement to run")
    waiter = parent.start(lambda: engine.fetch_value("SELECT 3"))
    time.sleep(0.2)  # the waiter's start reaches the pool's queue

    def finish():
        assert (parent.run(lambda: holder), parent.run(lambda: waiter)) == (1, 3)
        engine.close()
    return finish, 1


def busy(parent):
    """Threads making quick blocking calls in a loop and many asynchronous calls under way:
    a fork lands in the middle of driver calls. Without the fork waiting for them, most
    children hung on a lock of the driver manager taken at that moment."""
    stop = threading.Event()
    failures = []

    def loop_calls():
        try:
            while not stop.is_set():
                assert parent.blocking.fetch_value("SELECT 1") == 1
        except BaseException as e:  # reported by finish
            failures.append(e)
    threads = [threading.Thread(target=loop_calls) for _ in range(4)]
    for thread in threads:
        thread.start()
    gathered = parent.start(lambda: asyncio.gather(*(parent.engine.fetch_value("SELECT 1") for _ in range(200))))
    time.sleep(0.05)

    def finish():
        stop.set()
        for thread in threads:
            thread.join(30)
        assert failures == []
        assert parent.run(lambda: gathered) == [1] * 200
    return finish, 4


SCENARIOS = [nothing_running, statements_running, streams_open, checkout_waiting, busy]


def child_opens_its_own(parent, handles):
    """In the child: the inherited engines refuse and close in name only, while new engines
    of both kinds work, and nothing of the parent's is released."""
    at_start = handles.child_start()
    refused(lambda: parent.engine.fetch_value("SELECT 1"), "Db2iEngine", parent.pid)
    refused(lambda: parent.blocking.fetch_value("SELECT 1"), "BlockingEngine", parent.pid)

    async def asynchronous():
        engine = await parent.backend.connect()
        try:
            return await engine.fetch_value("SELECT 2"), await read_all(await engine.stream(parent.select, batch_size=2))
        finally:
            engine.close()
    assert asyncio.run(asynchronous()) == (2, ROWS)
    blocking = k.BlockingEngine.connect(parent.backend.credentials())
    assert (blocking.fetch_value("SELECT 3"), rows_of(blocking.stream(parent.select, batch_size=2))) == (3, ROWS)
    blocking.close()
    del blocking

    parent.engine.close()
    parent.blocking.close()
    gc.collect()
    handles.child_end(at_start)


@pytest.mark.parametrize("scenario", SCENARIOS, ids=[s.__name__ for s in SCENARIOS])
def test_a_child_opens_engines_of_its_own_and_the_parent_goes_on(backend, scenario):
    parent = Parent(backend)
    handles = ParentHandles(backend)
    try:
        finish, children = scenario(parent)
        sessions = handles.sessions()
        for _ in range(children):
            fork_and_run(lambda: child_opens_its_own(parent, handles))
        if sessions is not None:
            assert sessions <= handles.sessions(), "a session of the parent ended"
        finish()
        parent.answers()
    finally:
        parent.close()


# ---- Every kind of object a child may inherit --------------------------------------------------

PROC_BODY = "SELECT 1 AS A UNION ALL SELECT 2 UNION ALL SELECT 3; SET R = 'ok'"


def test_everything_inherited_refuses_and_releases_nothing(standin):
    parent = Parent(standin, pool_size=3)  # each engine keeps three streams open
    handles = ParentHandles(standin)
    proc = table_name("FORKP").upper()
    parent.blocking.execute(f"CREATE PROCEDURE PLIB.{proc} (OUT R VARCHAR(5)) BEGIN {PROC_BODY} END")
    stream = parent.run(lambda: parent.engine.stream(parent.select, batch_size=2))
    proc_stream = parent.run(lambda: parent.engine.call_proc_stream("PLIB", proc, {}, 1))
    blocking_stream = parent.blocking.stream(parent.select, batch_size=2)
    blocking_proc_stream = parent.blocking.call_proc_stream("PLIB", proc, {}, 1)
    arrow_stream = parent.run(lambda: parent.engine.stream_arrow(parent.select, batch_rows=2))
    blocking_arrow_stream = parent.blocking.stream_arrow(parent.select, batch_rows=2)
    sync, blocking_sync = parent.engine.table_sync(), parent.blocking.table_sync()
    pid = parent.pid

    # (object's class, the call); every member goes through the same refusal, so each class
    # has its kinds of member: methods, iteration, attributes, an engine passed as an argument.
    refusals = [
        ("Db2iEngine", lambda: parent.engine.execute("SELECT 1")),
        ("Db2iEngine", lambda: parent.engine.stream(parent.select)),
        ("Db2iEngine", lambda: parent.engine.call_proc("PLIB", proc)),
        ("Db2iEngine", lambda: parent.engine.executebatch(f"INSERT INTO {parent.table} VALUES (?)", [[9]])),
        ("Db2iEngine", lambda: parent.engine.table_sync()),
        ("Db2iEngine", lambda: parent.engine.__aenter__()),
        ("BlockingEngine", lambda: parent.blocking.fetch_all("SELECT 1")),
        ("BlockingEngine", lambda: parent.blocking.stream(parent.select)),
        ("BlockingEngine", lambda: parent.blocking.call_proc_stream("PLIB", proc)),
        ("BlockingEngine", lambda: parent.blocking.table_sync()),
        ("BatchStream", lambda: stream.__anext__()),
        ("BatchStream", lambda: stream.columns),
        ("BatchStream", lambda: stream.__aiter__()),
        ("ProcStream", lambda: proc_stream.__anext__()),
        ("ProcStream", lambda: proc_stream.out_params),
        ("BlockingBatchStream", lambda: next(blocking_stream)),
        ("BlockingBatchStream", lambda: blocking_stream.columns),
        ("BlockingProcStream", lambda: next(blocking_proc_stream)),
        ("BlockingProcStream", lambda: blocking_proc_stream.set_index),
        ("Db2iEngine", lambda: parent.engine.fetch_arrow(parent.select)),
        ("BlockingEngine", lambda: parent.blocking.stream_arrow(parent.select)),
        ("ArrowBatchStream", lambda: arrow_stream.__anext__()),
        ("ArrowBatchStream", lambda: arrow_stream.columns),
        ("BlockingArrowStream", lambda: next(blocking_arrow_stream)),
        ("TableSync", lambda: sync.merge("LIB", "T", [{"N": 1}])),
        ("TableSync", lambda: blocking_sync.merge_sync("LIB", "T", [{"N": 1}])),
        ("TableSync", lambda: blocking_sync.transfer_sync("A", "B", "C", "D")),
    ]

    def child():
        at_start = handles.child_start()
        for class_name, call in refusals:
            refused(call, class_name, pid)

        async def members_that_let_go():
            # A new engine of the child refuses an inherited one as its source.
            engine = await standin.connect()
            refused(lambda: engine.table_sync(parent.engine), "Db2iEngine", pid)
            engine.close()
            # Closing and cancelling are done in name only and never raise.
            assert await parent.engine.__aexit__(None, None, None) is False
            assert await stream.aclose() is None
            assert proc_stream.cancel() is None
            assert (arrow_stream.cancel(), await arrow_stream.aclose()) == (None, None)
        asyncio.run(members_that_let_go())
        blocking = k.BlockingEngine.connect(standin.credentials())
        refused(lambda: blocking.table_sync(parent.blocking), "BlockingEngine", pid)
        blocking.close()
        assert (stream.cancel(), blocking_proc_stream.close(), parent.engine.close(), parent.blocking.close()) == (
            None, None, None, None)
        # Freed: leaked, neither released nor joined.
        del refusals[:]
        gc.collect()
        handles.child_end(at_start)

    try:
        fork_and_run(child)
        # The parent's objects all go on where they were.
        assert parent.run(lambda: read_all(stream)) == ROWS
        assert rows_of(blocking_stream) == ROWS
        assert parent.run(lambda: collect_sets(proc_stream)) == [(0, [{"A": 1}]), (0, [{"A": 2}]), (0, [{"A": 3}])]
        assert list(blocking_proc_stream) == [(0, [{"A": 1}]), (0, [{"A": 2}]), (0, [{"A": 3}])]
        arrow_rows = parent.run(lambda: arrow_batches(arrow_stream)) + list(blocking_arrow_stream)
        assert sum(batch.num_rows for batch in arrow_rows) == 2 * len(ROWS)
        assert (proc_stream.out_params, blocking_proc_stream.out_params) == ({"R": "ok"}, {"R": "ok"})
        target = table_name("FORKM").upper()
        parent.blocking.execute(f"CREATE TABLE LIB.{target} (N INTEGER PRIMARY KEY)")
        assert blocking_sync.merge_sync("LIB", target, [{"N": 1}]).rows_affected == 1
        parent.answers()
    finally:
        parent.close()


async def collect_sets(stream) -> list:
    return [pair async for pair in stream]


# ---- A child that leaves through the interpreter's exit ---------------------------------------

# The parent opens engines, streams and a TableSync and forks. The child closes some of them
# and leaves the others to the interpreter's exit, which frees them; it must end at once and
# cleanly. The parent then reads on: on PostgreSQL a disconnect from the child would have ended
# its sessions on the server ("server closed the connection unexpectedly"). Each side runs its
# own event loops: asyncio's loops are not to be shared with a child (closing one there
# unregisters its descriptors from the epoll set both processes share).
EXIT_PROGRAM = """
import asyncio, os, sys, warnings
import kestrune

warnings.simplefilter("ignore", DeprecationWarning)
CREDS = kestrune.Credentials.from_connection_string(os.environ["KESTRUNE_SOAK_DSN"])
COUNT = "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 10) SELECT n FROM c"

async def open_async():
    engine = await kestrune.Db2iEngine.connect(CREDS, kestrune.EngineOptions(pool_size=2))
    stream = await engine.stream(COUNT, batch_size=2)
    await stream.__anext__()
    return engine, stream

engine, stream = asyncio.run(open_async())
blocking = kestrune.BlockingEngine.connect(CREDS, kestrune.EngineOptions(pool_size=2))
blocking_stream = blocking.stream(COUNT, batch_size=2)
next(blocking_stream)
sync = blocking.table_sync()

pid = os.fork()
if pid == 0:
    engine.close()
    stream.cancel()
    sys.exit(0)

_, status = os.waitpid(pid, 0)
assert os.waitstatus_to_exitcode(status) == 0, status

async def read_on():
    rest = [row async for batch in stream for row in batch]
    return len(rest), await asyncio.gather(*(engine.fetch_value("SELECT 5") for _ in range(4)))

assert asyncio.run(read_on()) == (8, [5] * 4)
assert sum(len(batch) for batch in blocking_stream) == 8
assert [blocking.fetch_value("SELECT 6") for _ in range(3)] == [6] * 3
"""


def test_a_child_leaving_through_the_interpreters_exit_leaves_the_parent_working(backend):
    dsn = standin_connection_string() if backend.name == "standin" else backend.pg.connection_string()
    status, err = run_program(EXIT_PROGRAM, dict(os.environ, KESTRUNE_SOAK_DSN=dsn), timeout=60)
    assert (status, err) == (0, "")
