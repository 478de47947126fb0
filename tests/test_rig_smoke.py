"""Smoke tests of the rig: the same checks through the driver manager against the
stand-in driver and against PostgreSQL, plus what only the stand-in can be told to do."""
from __future__ import annotations

from dataclasses import dataclass

import pytest

from rig.odbc_client import Connection, OdbcError, installed_drivers
from rig.testdrv import connection_string


@dataclass
class Backend:
    name: str
    conn_str: str
    bad_password_conn_str: str
    bad_password_state: str
    binary_type: str


@pytest.fixture(params=["standin", "postgres"])
def backend(request):
    if request.param == "standin":
        request.getfixturevalue("drv")
        return Backend("standin", connection_string(), connection_string(password="wrong"), "28000", "VARBINARY(10)")
    pg = request.getfixturevalue("pg")
    # psqlODBC reports every failed login as 08001, the server's reason in the message
    return Backend("postgres", pg.connection_string(), pg.connection_string(password="wrong"), "08001", "BYTEA")


_table_number = 0


def fresh_table(prefix: str) -> str:
    global _table_number
    _table_number += 1
    return f"{prefix}_{_table_number}"


def test_connect_and_select(backend):
    with Connection(backend.conn_str) as c:
        [result] = c.execute("SELECT 1 AS one")
        assert result.rows == [("1",)]
        assert result.columns[0][0].lower() == "one"


def test_wrong_password_is_refused_with_an_sqlstate(backend):
    with pytest.raises(OdbcError) as e:
        Connection(backend.bad_password_conn_str)
    assert e.value.sqlstate == backend.bad_password_state
    assert "wrong" not in e.value.message


def test_parameters_of_each_bound_type_round_trip(backend):
    table = fresh_table("rig_params")
    with Connection(backend.conn_str) as c:
        c.execute(f"CREATE TABLE {table} (id BIGINT, txt VARCHAR(40), dbl DOUBLE PRECISION, "
                  f"bin {backend.binary_type}, nul VARCHAR(5))")
        [ins] = c.execute(f"INSERT INTO {table} VALUES (?, ?, ?, ?, ?)",
                          (2**53 + 1, "añb€😀", 0.1, b"\x00\xffA", None))
        assert ins.row_count == 1
        [result] = c.execute(f"SELECT id, txt, dbl, bin, nul FROM {table}")
        assert result.rows == [("9007199254740993", "añb€😀", "0.1", b"\x00\xffA", None)]


def test_long_text_arrives_whole_through_pieces(backend):
    value = "".join(chr(0x41 + i % 26) for i in range(20000)) + "€"
    with Connection(backend.conn_str) as c:
        [result] = c.execute("SELECT ? AS v", (value,))
        assert result.rows == [(value,)]


def test_several_results_of_one_text(backend):
    with Connection(backend.conn_str) as c:
        results = c.execute("SELECT 1 AS a; SELECT 'x' AS b, 2 AS c")
        assert [r.rows for r in results] == [[("1",)], [("x", "2")]]


def test_system_form_connection_string_reaches_postgres(pg_env):
    with Connection(pg_env.system_form_connection_string()) as c:
        [result] = c.execute("SELECT current_database()")
        assert result.rows == [("postgres",)]


def test_standin_scripted_fault_log_and_handles(drv):
    stmt0, conn0 = drv.open_handles("stmt"), drv.open_handles("connected")
    rule = drv.script('fail match=RIG_FAULT state=57033 native=-913 message="Row in use."')
    with Connection(connection_string()) as c:
        with pytest.raises(OdbcError) as e:
            c.execute("SELECT 'RIG_FAULT'")
        assert (e.value.sqlstate, e.value.native, e.value.message) == ("57033", -913, "Row in use.")
        assert c.execute("SELECT 'RIG_FAULT'")[0].rows == [("RIG_FAULT",)]
        assert drv.open_handles("connected") == conn0 + 1
    assert drv.rule_fired(rule) == 1
    assert (drv.open_handles("stmt"), drv.open_handles("connected")) == (stmt0, conn0)
    [connect] = drv.calls("SQLDriverConnectW")
    assert connect.args["in"] == connection_string() and connect.rc == 0
    execs = drv.calls("SQLExecDirectW")
    assert [(e.rc, e.args["sql"]) for e in execs] == [(-1, "SELECT 'RIG_FAULT'"), (0, "SELECT 'RIG_FAULT'")]


def test_standin_dead_connection(drv):
    with Connection(connection_string()) as c:
        assert c.is_dead() == 0
        drv.script(f"dead conn={drv.last_connection_id()}")
        assert c.is_dead() == 1


@pytest.mark.parametrize("registered", [
    ("iSeries Access ODBC Driver",),
    ("Client Access ODBC Driver (32-bit)", "PostgreSQL Unicode"),
    (),
])
def test_registered_driver_names_are_what_the_driver_manager_lists(drv, odbc_drivers, registered):
    odbc_drivers(*registered)
    assert installed_drivers() == list(registered)
    for name in registered:
        if name != "PostgreSQL Unicode":
            Connection(connection_string(driver=name)).close()
