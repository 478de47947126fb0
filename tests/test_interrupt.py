"""Ctrl-C during a blocking call: SIGINT sent to a child process in the middle of a blocking
fetch_all, executebatch, a stream's __next__ (rows or Arrow) and transfer_sync raises KeyboardInterrupt
within a second, the call's statement is gone from the server, and the next call on the
same pool is answered; a SIGINT handler that does not raise leaves the call running to
its end. The same during an ADBC ingest ends it with the cancelled status; there, Cancel
from another thread does too, and Cancel with nothing running answers OK."""
from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pyarrow as pa
import pytest

import kestrune.adbc
from adbc_driver_manager import dbapi
from engine_support import table_name, wait_until_sync
from rig.testdrv import connection_string as standin_connection_string

pytestmark = pytest.mark.timeout(120)

CHILD = Path(__file__).resolve().parent / "rig" / "interrupted_call.py"
ROWS = 100  # what the child's executebatch and ingest would write
BLOCKING_CALLS = ["fetch_all", "executebatch", "stream_next", "arrow_stream_next", "transfer_sync"]


def active_statements(backend) -> int:
    """Statements running on the server, besides the one asking (PostgreSQL only)."""
    return int(backend.pg.psql("SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend' "
                               "AND state = 'active' AND pid <> pg_backend_pid()").strip())


def interrupt_child(backend, call: str, handler: str) -> tuple[str, float, dict]:
    """Starts the child, sends it SIGINT once its call has begun, and returns how the call
    ended, how long after the signal, and the child's closing report."""
    dsn = standin_connection_string() if backend.name == "standin" else backend.pg.connection_string()
    child = subprocess.Popen([sys.executable, str(CHILD), backend.name, call, handler], text=True,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=dict(os.environ, KESTRUNE_INTERRUPT_DSN=dsn))
    try:
        assert child.stdout.readline() == "calling\n", child.communicate()[1]
        time.sleep(0.5)  # the call's statement is running by now
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        ended = child.stdout.readline().strip()
        elapsed = time.monotonic() - sent
        if backend.name == "postgres":
            wait_until_sync(lambda: active_statements(backend) == 0, "the call's statement to end")
        # Read through the same buffered stream as the lines above (communicate would skip
        # what that buffer holds already).
        out = child.stdout.read()
        err = child.stderr.read()
        child.wait(60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    return ended, elapsed, json.loads(out.splitlines()[-1])


@pytest.mark.parametrize("call", BLOCKING_CALLS)
def test_ctrl_c_stops_a_blocking_call(backend, call, request):
    if backend.name == "postgres" and call in ("stream_next", "arrow_stream_next"):
        # The call is given up at once and the next one is answered, but psqlODBC sends no
        # cancel for a cursor's FETCH (only for a statement it is executing): the server
        # runs the FETCH to its end.
        request.applymarker(pytest.mark.xfail(reason="psqlODBC ignores SQLCancel during a FETCH", strict=True))
    ended, elapsed, report = interrupt_child(backend, call, "raise")
    assert ended == "interrupted KeyboardInterrupt"
    assert elapsed < 1.0
    if report["rows"] is not None:
        # what was written before stays written; the rest is never sent
        assert report["rows"] < ROWS
        if backend.name == "standin" and call == "executebatch":
            assert report["rows"] == 20


@pytest.mark.parametrize("call", BLOCKING_CALLS)
def test_a_handler_that_does_not_raise_leaves_the_call_running(backend, call):
    ended, elapsed, report = interrupt_child(backend, call, "ignore")
    assert ended == "completed"
    assert elapsed > 0.5  # it ran on past the signal, to its end
    if report["rows"] is not None:
        assert report["rows"] == (ROWS if call == "executebatch" else 2)


def test_ctrl_c_cancels_an_adbc_ingest(backend):
    """The driver manager answers SIGINT with AdbcStatementCancel and raises the call's
    cancelled status as OperationalError."""
    ended, elapsed, report = interrupt_child(backend, "adbc_ingest", "raise")
    assert ended == "interrupted OperationalError"
    assert elapsed < 1.0
    assert report["rows"] < ROWS
    if backend.name == "standin":
        assert report["rows"] == 20


def test_cancel_from_another_thread_stops_an_adbc_ingest(standin):
    # One statement at a time: the two before the delayed one have ended when it starts.
    conn = kestrune.adbc.connect(standin.credentials(), kestrune.EngineOptions(max_workers=1))
    try:
        cur = conn.cursor()
        cur.adbc_cancel()  # nothing runs: nothing to do, and no error
        table = table_name("CANCELLED_INGEST")
        rule = standin.drv.script(f"delay ms=30000 on=SQLExecute match={table} skip=2 times=always")
        cur.adbc_statement.set_options(**{"kestrune.batch_size": "10"})
        data = pa.table({"V": pa.array(range(ROWS), pa.int64())})
        outcome = {}

        def ingest():
            try:
                outcome["rows"] = cur.adbc_ingest(table, data)
            except dbapi.Error as e:
                outcome["error"] = e

        worker = threading.Thread(target=ingest)
        worker.start()
        wait_until_sync(lambda: standin.drv.rule_fired(rule) > 0, "a delayed statement of the ingest")
        cancelled_at = time.monotonic()
        cur.adbc_cancel()
        worker.join(10)
        assert time.monotonic() - cancelled_at < 1.0
        assert isinstance(outcome.get("error"), dbapi.OperationalError), outcome
        assert "se cancelo" in str(outcome["error"])
        standin.drv.reset()
        cur.close()
        with conn.cursor() as asking:
            asking.execute(f"SELECT COUNT(*) FROM {table}")
            assert asking.fetchone()[0] == 20
        assert standin.open_statements() == 0
    finally:
        conn.close()
