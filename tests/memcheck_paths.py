"""The blocking and the asynchronous paths once each against the stand-in driver:
statements, bulk writing and a stream, on BlockingEngine and on Db2iEngine (each with a
call listener), and the
statements of kestrune.dbapi. The test
command runs it under valgrind's memcheck (see scripts/test.sh), where every
allocation of the module and the stand-in goes through the checked allocator; run
alone, it checks its results and prints one line.

Kept small: under memcheck each statement costs some thousand times its plain time."""
from __future__ import annotations

import asyncio
import ctypes
import datetime as dt
import os
import pickle
import sys
import tempfile
from decimal import Decimal
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from rig import odbcinst  # noqa: E402
from rig.testdrv import DB2_DRIVER_NAME, DEFAULT_PASSWORD, DEFAULT_SYSTEM, DEFAULT_USER  # noqa: E402

ROWS = [(i, f"customer {i}", Decimal(f"{i}.25"), dt.date(2024, 3, 1 + i % 28), None if i % 3 else "OPEN")
        for i in range(1, 41)]
CREATE = ("CREATE TABLE MEMLIB.{} (ID INTEGER NOT NULL PRIMARY KEY, CUSTOMER VARCHAR(30) NOT NULL, "
          "AMOUNT DECIMAL(9, 2), PLACED DATE, STATUS CHAR(8))")
INSERT = "INSERT INTO MEMLIB.{} (ID, CUSTOMER, AMOUNT, PLACED, STATUS) VALUES (?, ?, ?, ?, ?)"


class _CArray(ctypes.Structure):
    pass


_CArray._fields_ = [("length", ctypes.c_int64), ("null_count", ctypes.c_int64), ("offset", ctypes.c_int64),
                    ("n_buffers", ctypes.c_int64), ("n_children", ctypes.c_int64),
                    ("buffers", ctypes.c_void_p), ("children", ctypes.c_void_p), ("dictionary", ctypes.c_void_p),
                    ("release", ctypes.CFUNCTYPE(None, ctypes.POINTER(_CArray))),
                    ("private_data", ctypes.c_void_p)]


class _CStream(ctypes.Structure):
    pass


_CStream._fields_ = [("get_schema", ctypes.c_void_p),
                     ("get_next", ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(_CStream), ctypes.POINTER(_CArray))),
                     ("get_last_error", ctypes.c_void_p),
                     ("release", ctypes.CFUNCTYPE(None, ctypes.POINTER(_CStream))),
                     ("private_data", ctypes.c_void_p)]


def read_c_stream(capsule) -> list[int]:
    """The row counts of an Arrow C stream's batches, read through its own get_next (no
    pyarrow here); the capsule's end releases the stream."""
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype, get_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    stream = _CStream.from_address(get_pointer(capsule, b"arrow_array_stream"))
    sizes = []
    while True:
        array = _CArray()
        if stream.get_next(ctypes.byref(stream), ctypes.byref(array)) != 0:
            raise AssertionError("get_next failed")
        if not array.release:
            return sizes
        sizes.append(array.length)
        array.release(ctypes.byref(array))


def check(what: str, got, want) -> None:
    if got != want:
        raise AssertionError(f"{what}: got {got!r}, want {want!r}")


def blocking_paths(k, creds) -> None:
    engine = k.BlockingEngine.connect(creds, k.EngineOptions(pool_size=2))
    records = []  # every call's record
    engine.add_call_listener(records.append)
    try:
        engine.execute(CREATE.format("B"))
        check("blocking execute", engine.execute(INSERT.format("B"), ROWS[0]), 1)
        report = engine.executebatch(INSERT.format("B"), ROWS[1:], max_workers=2)
        check("blocking executebatch", report.rows_affected, len(ROWS) - 1)
        rows = engine.fetch_all("SELECT * FROM MEMLIB.B WHERE ID > ? ORDER BY ID", [30])
        check("blocking fetch_all", [r["ID"] for r in rows], list(range(31, 41)))
        check("blocking fetch_value", engine.fetch_value("SELECT SUM(AMOUNT) FROM MEMLIB.B"), Decimal("830.00"))
        batches = list(engine.stream("SELECT ID, CUSTOMER FROM MEMLIB.B ORDER BY ID", batch_size=16))
        check("blocking stream", [len(b) for b in batches], [16, 16, 8])
        # 120 rows: past the first 64, read with block fetch (and the next rowset fetched ahead)
        wide = "SELECT X.ID, Y.CUSTOMER, X.AMOUNT FROM MEMLIB.B X, MEMLIB.B Y WHERE Y.ID <= 3 ORDER BY X.ID, Y.ID"
        rows = engine.fetch_all(wide)
        check("blocking fetch_all, block fetch", [(r["ID"], r["CUSTOMER"]) for r in rows[-2:]],
              [(40, "customer 2"), (40, "customer 3")])
        batches = list(engine.stream(wide, batch_size=50))
        check("blocking stream, block fetch", [len(b) for b in batches], [50, 50, 20])
        # Arrow: exported and released through the capsules alone (no pyarrow here)
        table = engine.fetch_arrow("SELECT * FROM MEMLIB.B ORDER BY ID")
        check("blocking fetch_arrow", (table.num_rows, table.columns[0]), (40, "ID"))
        capsules = [table.__arrow_c_stream__(), table.__arrow_c_schema__()]
        check("blocking fetch_arrow capsules", len(capsules), 2)
        arrow_batches = list(engine.stream_arrow("SELECT ID, CUSTOMER FROM MEMLIB.B ORDER BY ID", batch_rows=16))
        check("blocking stream_arrow", [b.num_rows for b in arrow_batches], [16, 16, 8])
        check("stream_arrow capsules", len([b.__arrow_c_array__() for b in arrow_batches]), 3)
        # a stream handed over as a C stream, read through its function pointers, and one
        # released after its first batch
        handed = engine.stream_arrow("SELECT ID, CUSTOMER FROM MEMLIB.B ORDER BY ID", batch_rows=16)
        check("stream_arrow schema capsule", type(handed.__arrow_c_schema__()).__name__, "PyCapsule")
        check("stream_arrow C stream", read_c_stream(handed.__arrow_c_stream__()), [16, 16, 8])
        early = engine.stream_arrow("SELECT ID, CUSTOMER FROM MEMLIB.B ORDER BY ID", batch_rows=16)
        next(early)
        capsule = early.__arrow_c_stream__()
        del capsule  # the capsule's end releases the C stream, which closes the stream
        # a partitioned read: more ranges than connections, read by two workers at once;
        # its partitions pickled and read one by one
        ranged = engine.fetch_arrow("SELECT ID, CUSTOMER FROM MEMLIB.B", partition_on="ID", partitions=5)
        check("blocking partitioned fetch_arrow", ranged.num_rows, 40)
        parts = [pickle.loads(pickle.dumps(p)) for p in engine.arrow_partitions(
            "SELECT ID FROM MEMLIB.B WHERE ID > ?", [10], partition_on="ID", partitions=3)]
        check("blocking partitions read", [p.read(engine).num_rows for p in parts], [10, 10, 10, 0])
        try:
            engine.execute(INSERT.format("B"), ROWS[0])
        except k.IntegrityError:
            pass
        else:
            raise AssertionError("blocking execute: a duplicate key was accepted")
        check("blocking call records", [(r.method, r.outcome) for r in records[:2] + records[-1:]],
              [("execute", "ok"), ("execute", "ok"), ("execute", "error")])
    finally:
        engine.close()


async def async_paths(k, creds) -> None:
    async with await k.Db2iEngine.connect(creds, k.EngineOptions(pool_size=2)) as engine:
        records = []  # every call's record
        engine.add_call_listener(records.append)
        await engine.execute(CREATE.format("A"))
        inserted = await asyncio.gather(*[engine.execute(INSERT.format("A"), r) for r in ROWS[:4]])
        check("async execute", inserted, [1, 1, 1, 1])
        report = await engine.executebatch(INSERT.format("A"), ROWS[4:], max_workers=2)
        check("async executebatch", report.rows_affected, len(ROWS) - 4)
        one = await engine.fetch_one("SELECT ID, AMOUNT, PLACED FROM MEMLIB.A WHERE ID = ?", [7])
        check("async fetch_one", one, {"ID": 7, "AMOUNT": Decimal("7.25"), "PLACED": dt.date(2024, 3, 8)})
        column = await engine.fetch_column("SELECT ID FROM MEMLIB.A WHERE STATUS = 'OPEN' ORDER BY ID")
        check("async fetch_column", column, list(range(3, 41, 3)))
        seen = []
        async for batch in await engine.stream("SELECT * FROM MEMLIB.A ORDER BY ID", batch_size=16):
            seen.extend(row["ID"] for row in batch)
        check("async stream", seen, list(range(1, 41)))
        arrow_rows = [b.num_rows async for b in await engine.stream_arrow("SELECT * FROM MEMLIB.A", batch_rows=16)]
        check("async stream_arrow", arrow_rows, [16, 16, 8])
        check("async fetch_arrow", (await engine.fetch_arrow("SELECT * FROM MEMLIB.A")).num_rows, 40)
        ranged = await engine.fetch_arrow("SELECT * FROM MEMLIB.A", partition_on="PLACED", partitions=4)
        check("async partitioned fetch_arrow", ranged.num_rows, 40)
        try:
            await engine.fetch_all("SELEC oops")
        except k.SqlSyntaxError:
            pass
        else:
            raise AssertionError("async fetch_all: bad SQL was accepted")
        check("async call records", [(r.method, r.outcome, r.sqlstate) for r in records[-1:]],
              [("fetch_all", "error", "42601")])


def dbapi_paths(creds) -> None:
    """kestrune.dbapi: executemany, a result read in parts past the first block, the next
    result of the same statement after a block read, a procedure call, a failure, close."""
    from kestrune import dbapi

    with dbapi.connect(credentials=creds, stream_batch_size=70) as conn:
        cur = conn.cursor()
        cur.execute(CREATE.format("DBAPI"))
        cur.executemany(INSERT.format("DBAPI"), ROWS + [(100 + i, "x", None, None, None) for i in range(100)])
        assert cur.rowcount == 140, cur.rowcount
        cur.execute("SELECT ID, CUSTOMER, AMOUNT, PLACED FROM MEMLIB.DBAPI ORDER BY ID; SELECT 'dos' AS B")
        first = [cur.fetchone(), *cur.fetchmany(80), *cur.fetchall()]
        assert [row[0] for row in first[:40]] == [row[0] for row in ROWS] and len(first) == 140
        assert cur.nextset() and cur.fetchall() == [("dos",)] and cur.nextset() is None
        cur.execute("CREATE PROCEDURE MEMLIB.TWICE (IN A INTEGER, OUT B INTEGER) BEGIN SELECT :A AS V; SET B = A * 2 END")
        assert cur.callproc("MEMLIB.TWICE", [21, None]) == [21, 42] and cur.fetchall() == [(21,)]
        try:
            cur.execute(INSERT.format("DBAPI"), ROWS[0])
        except dbapi.IntegrityError:
            pass
        else:
            raise AssertionError("dbapi: a duplicate key was accepted")
        open_result = conn.cursor().execute("SELECT ID FROM MEMLIB.DBAPI")
        assert open_result.fetchone() is not None  # left open: close() frees it


def main() -> None:
    if not os.environ.get("KESTRUNE_TESTDRV_LIB"):
        sys.exit("set KESTRUNE_TESTDRV_LIB to the stand-in driver library")
    with tempfile.TemporaryDirectory(prefix="kestrune-memcheck-") as tmp:
        odbcinst.write_config(Path(tmp) / "odbc", [DB2_DRIVER_NAME])
        odbcinst.activate(Path(tmp) / "odbc")
        os.environ["KDRV_DATA_DIR"] = str(Path(tmp) / "data")
        os.environ["KDRV_SYSTEMS"] = DEFAULT_SYSTEM
        os.environ["KDRV_USERS"] = f"{DEFAULT_USER}:{DEFAULT_PASSWORD}"
        import kestrune as k

        creds = k.Credentials(system=DEFAULT_SYSTEM, user=DEFAULT_USER, password=DEFAULT_PASSWORD)
        blocking_paths(k, creds)
        asyncio.run(async_paths(k, creds))
        dbapi_paths(creds)
    print("blocking and asynchronous paths ran: statements, bulk, streams, DB-API")


if __name__ == "__main__":
    main()
