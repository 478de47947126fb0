"""Partitions read by a distributed engine: a dask DataFrame built with from_map over
arrow_partitions, computed on a distributed.LocalCluster of two worker processes. Each
worker makes its own BlockingEngine from the DB_* variables of its environment (the
partitions carry no credentials) and reads the partitions it is given; the frame holds
the rows fetch_all reads, on the stand-in driver and on PostgreSQL. The workers see the
session's private ODBC configuration and the stand-in's data through the environment
they inherit."""
from __future__ import annotations

import decimal
import os
import pickle

import pytest

import _kestrune as k
from engine_support import Postgres, StandIn, table_name
from rig import pg as rig_pg
from rig.pg import find_bin_dir

pa = pytest.importorskip("pyarrow")
pd = pytest.importorskip("pandas")
dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")

TESTS = os.path.dirname(os.path.abspath(__file__))


def read_partition(part, client_code: str):
    """On a worker: the partition's rows as pandas, through an engine of the worker's own."""
    engine = k.BlockingEngine.from_env(client_code, "test")
    try:
        table = pa.table(part.read(engine))
    finally:
        engine.close()
    return table.to_pandas(types_mapper=pd.ArrowDtype).assign(worker_pid=os.getpid())


@pytest.fixture(scope="module")
def cluster(testdrv, request):
    """Two worker processes, started with the credentials of both back ends in their
    environment (client codes STANDIN and PG) and this folder on their import path."""
    with pytest.MonkeyPatch.context() as env:
        standin = StandIn(testdrv).credentials()
        env.setenv("DB_SYSTEM_STANDIN_TEST", standin.system)
        env.setenv("DB_USER_STANDIN_TEST", standin.user)
        env.setenv("DB_PASSWORD_STANDIN_TEST", "TESTPWD")
        if find_bin_dir() is not None:
            pg = request.getfixturevalue("pg")
            for key, value in pg.env().items():
                env.setenv(key, value)
            env.setenv("DB_SYSTEM_PG_TEST", "127.0.0.1")
            env.setenv("DB_USER_PG_TEST", rig_pg.USER)
            env.setenv("DB_PASSWORD_PG_TEST", rig_pg.PASSWORD)
            env.setenv("DB_DRIVER_PG_TEST", rig_pg.PG_DRIVER_NAME)
        env.setenv("PYTHONPATH", os.pathsep.join(filter(None, [TESTS, os.environ.get("PYTHONPATH")])))
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                      dashboard_address=None, silence_logs=50) as local, \
                distributed.Client(local) as client:
            yield client


def plain(value):
    """A pandas value as fetch_all gives it: NA as None."""
    return None if value is pd.NA else value


@pytest.mark.parametrize("client_code", ["standin", "pg"])
def test_a_dask_frame_over_partitions_holds_what_fetch_all_reads(cluster, request, client_code):
    backend = StandIn(request.getfixturevalue("drv")) if client_code == "standin" else Postgres(
        request.getfixturevalue("pg"))
    engine = k.BlockingEngine.connect(backend.credentials())
    try:
        table = table_name("dask")
        amount = "numeric(9, 2)" if client_code == "pg" else "DECIMAL(9, 2)"
        engine.execute(f"CREATE TABLE {table} (id INTEGER, k INTEGER, v {amount}, d DATE, note VARCHAR(20))")
        keys = [None if i % 11 == 0 else (i * 37) % 101 for i in range(120)]
        rows = [[i, key, decimal.Decimal(i) / 4, f"2024-03-{1 + i % 28:02d}", f"n{i}"] for i, key in enumerate(keys)]
        engine.executebatch(f"INSERT INTO {table} (id, k, v, d, note) VALUES (?, ?, ?, ?, ?)", rows)
        sql = f"SELECT id, k, v, d, note FROM {table} WHERE id >= ?"
        parts = engine.arrow_partitions(sql, [3], partition_on="k", partitions=4)
        meta = engine.fetch_arrow(f"SELECT * FROM ({sql}) AS M WHERE 1 = 0", [3]).schema.empty_table().to_pandas(
            types_mapper=pd.ArrowDtype)
        expected = engine.fetch_all(sql, [3])
    finally:
        engine.close()
    assert all(b"TESTPWD" not in pickle.dumps(p) and b"password" not in pickle.dumps(p) for p in parts)

    frame = dd.from_map(read_partition, parts, client_code=client_code,
                        meta=meta.assign(worker_pid=0), enforce_metadata=False)
    assert frame.npartitions == len(parts) == 5
    got = frame.compute()
    worker_pids = set(cluster.run(os.getpid).values())
    assert len(worker_pids) == 2 and set(got["worker_pid"]) <= worker_pids
    assert os.getpid() not in set(got["worker_pid"])
    got = got.drop(columns="worker_pid")

    id_column = list(expected[0])[0]
    assert list(got.columns) == list(expected[0])
    records = [{name: plain(value) for name, value in row.items()} for row in got.to_dict("records")]
    assert sorted(records, key=lambda r: r[id_column]) == sorted(expected, key=lambda r: r[id_column])
    assert [got[name].dtype for name in got.columns] == [meta[name].dtype for name in meta.columns]
