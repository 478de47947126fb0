"""The child process of the interrupt tests: one blocking call that takes a while, which
the parent interrupts with SIGINT.

    python interrupted_call.py <standin|postgres> <call> <raise|ignore>

It connects with the connection string in KESTRUNE_INTERRUPT_DSN, prepares the call (its
tables, and on the stand-in the delay rule that makes it slow), and with `ignore` sets a
SIGINT handler that does nothing. It then prints "calling", makes the call, and prints
how it ended: "interrupted <exception class>" or "completed". Afterwards it checks what
the call left behind: on the stand-in no statement handle stays open; on both back ends
the next call (on a pool of one connection, two for a transfer) is answered. It ends by
printing a JSON line with the rows the call wrote, where it writes."""
from __future__ import annotations

import json
import os
import signal
import sys
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import pyarrow as pa  # noqa: E402

import _kestrune as k  # noqa: E402
import kestrune.adbc  # noqa: E402
from engine_support import wait_until_sync  # noqa: E402

ROWS = 100
BATCH = 10
# Tables of their own: the back ends keep their data from run to run.
TAG = uuid.uuid4().hex[:8].upper()
SIGROWS, SIGDEST, SIGSRC, SIGADBC = (f"{name}_{TAG}" for name in ("ROWS", "DEST", "SRC", "ADBC"))


class Slow:
    """How a back end makes a call take `seconds`."""

    def __init__(self, backend: str, seconds: float):
        self.standin = backend == "standin"
        self.seconds = seconds
        self.ms = int(seconds * 1000)
        if self.standin:
            from rig.testdrv import TestDriver
            self.drv = TestDriver()

    def rule(self, directive: str) -> None:
        self.drv.script(directive)


def credentials(extra: str = "") -> k.Credentials:
    return k.Credentials.from_connection_string(os.environ["KESTRUNE_INTERRUPT_DSN"] + extra)


def blocking_engine(pool_size: int = 1, extra: str = "") -> k.BlockingEngine:
    return k.BlockingEngine.connect(credentials(extra), k.EngineOptions(pool_size=pool_size, batch_size=BATCH))


def count(engine, table: str) -> int:
    return engine.fetch_value(f"SELECT COUNT(*) FROM {table}")


# Each prepares its call and returns (the call, the engine to check afterwards, a function
# giving the rows written or None).

def fetch_all(slow: Slow):
    engine = blocking_engine()
    if slow.standin:
        slow.rule(f"delay ms={slow.ms} match=NAPSIG times=always")
        sql = "SELECT 1 AS NAPSIG"
    else:
        sql = f"SELECT 1 AS nap FROM pg_sleep({slow.seconds})"
    return lambda: engine.fetch_all(sql), engine, None


def executebatch(slow: Slow):
    engine = blocking_engine()
    engine.execute(f"CREATE TABLE {SIGROWS} (V INTEGER)")
    if slow.standin:
        # Two statements of BATCH rows pass at once; each later one takes its time.
        pause = slow.ms // (ROWS // BATCH - 2)
        slow.rule(f"delay ms={pause} on=SQLExecute match={SIGROWS} skip=2 times=always")
        sql = f"INSERT INTO {SIGROWS} (V) VALUES (?)"
    else:
        nap = slow.seconds / ROWS
        sql = f"INSERT INTO {SIGROWS} (V) VALUES ((SELECT CAST(? AS INTEGER) FROM pg_sleep({nap})))"
    rows = [(n,) for n in range(ROWS)]
    return lambda: engine.executebatch(sql, rows), engine, lambda: count(engine, SIGROWS)


def stream_next(slow: Slow):
    if slow.standin:
        engine = blocking_engine()
        slow.rule(f"delay ms={slow.ms} on=SQLFetch match=NAPSTREAM")
        sql = "SELECT 1 AS NAPSTREAM"
    else:
        # A cursor on the server: its second row is computed, slowly, by the second fetch.
        engine = blocking_engine(extra="UseDeclareFetch=1;Fetch=1;")
        sql = (f"SELECT g FROM generate_series(1, 2) AS g, "
               f"pg_sleep(CASE WHEN g = 2 THEN {slow.seconds} ELSE 0 END) AS z")
    stream = engine.stream(sql, batch_size=1)
    return lambda: list(stream), engine, None


def arrow_stream_next(slow: Slow):
    """The Arrow stream's next batch, which its producer reads ahead on a thread of its own."""
    if slow.standin:
        engine = blocking_engine()
        slow.rule(f"delay ms={slow.ms} on=SQLFetch match=NAPARROW")
        sql = "SELECT 1 AS NAPARROW"
    else:
        engine = blocking_engine(extra="UseDeclareFetch=1;Fetch=1;")
        sql = (f"SELECT g FROM generate_series(1, 2) AS g, "
               f"pg_sleep(CASE WHEN g = 2 THEN {slow.seconds} ELSE 0 END) AS z")
    stream = engine.stream_arrow(sql, batch_rows=1)
    return lambda: list(stream), engine, None


def transfer_sync(slow: Slow):
    engine = blocking_engine(pool_size=2)
    schema = "SIGLIB" if slow.standin else "public"
    dest = SIGDEST if slow.standin else SIGDEST.lower()
    engine.execute(f"CREATE TABLE {schema}.{dest} (ID INTEGER, V VARCHAR(10))")
    if slow.standin:
        engine.execute(f"CREATE TABLE {schema}.{SIGSRC} (ID INTEGER, V VARCHAR(10))")
        engine.execute(f"INSERT INTO {schema}.{SIGSRC} VALUES (1, 'a'), (2, 'b')")
        slow.rule(f"delay ms={slow.ms} match={SIGDEST} times=always")
        select = f"SELECT ID, V FROM {schema}.{SIGSRC}"
    else:
        select = f"SELECT g AS id, 'x' AS v FROM generate_series(1, 2) AS g, pg_sleep({slow.seconds}) AS z"
    sync = engine.table_sync(source=engine)
    return (lambda: sync.transfer_sync("ANY", "ANY", schema, dest, select_sql=select, primary_key=[]),
            engine, lambda: count(engine, f"{schema}.{dest}"))


def adbc_ingest(slow: Slow):
    """Through the ADBC driver manager, which stops the call with AdbcStatementCancel."""
    conn = kestrune.adbc.connect(credentials())
    cur = conn.cursor()
    if slow.standin:
        table, mode = SIGADBC, "create"
        slow.rule(f"delay ms={slow.ms} on=SQLExecute match={SIGADBC} skip=2 times=always")
    else:
        # Each row takes its time in a trigger.
        table, mode = SIGADBC.lower(), "append"
        cur.execute(f"CREATE TABLE {table} (V BIGINT)")
        cur.execute(f"CREATE FUNCTION nap_{table}() RETURNS trigger AS $$ BEGIN "
                    f"PERFORM pg_sleep({slow.seconds / ROWS}); RETURN NEW; END $$ LANGUAGE plpgsql")
        cur.execute(f"CREATE TRIGGER nap BEFORE INSERT ON {table} FOR EACH ROW EXECUTE FUNCTION nap_{table}()")
    cur.adbc_statement.set_options(**{"kestrune.batch_size": str(BATCH)})
    data = pa.table({"V" if slow.standin else "v": pa.array(range(ROWS), pa.int64())})

    class Checked:
        """What the checks ask of an engine, each through a cursor of its own."""

        @staticmethod
        def fetch_value(sql, timeout=None):
            with conn.cursor() as asking:
                asking.execute(sql)
                return asking.fetchone()[0]

    return (lambda: cur.adbc_ingest(table, data, mode=mode), Checked,
            lambda: Checked.fetch_value(f"SELECT COUNT(*) FROM {table}"))


CALLS = {f.__name__: f for f in (fetch_all, executebatch, stream_next, arrow_stream_next, transfer_sync,
                                  adbc_ingest)}


def main(backend: str, call_name: str, handler: str) -> None:
    slow = Slow(backend, 30.0 if handler == "raise" else 1.5)
    call, engine, rows_written = CALLS[call_name](slow)
    if handler == "ignore":
        signal.signal(signal.SIGINT, lambda *_: None)
    print("calling", flush=True)
    try:
        call()
        print("completed", flush=True)
    except BaseException as e:  # noqa: BLE001 - the parent checks which
        print(f"interrupted {type(e).__name__}", flush=True)
        print(e, file=sys.stderr)
    if slow.standin:
        slow.drv.reset()  # the checks run without delays
        wait_until_sync(lambda: slow.drv.open_handles("stmt") == 0, "the call's statements to end")
    assert engine.fetch_value("SELECT 1", timeout=10) == 1
    if slow.standin:
        assert slow.drv.open_handles("stmt") == 0
    print(json.dumps({"rows": rows_written() if rows_written else None}), flush=True)


if __name__ == "__main__":
    main(*sys.argv[1:4])
