"""kestrune's ADBC driver through the ADBC driver manager, as pandas and polars use it:
the DB-API connection kestrune.adbc.connect gives, reads (pandas.read_sql,
polars.read_database, the cursor with parameters, empty results, every type of the Arrow
reader), bulk
ingest (to_sql and write_database with every if_exists mode, a failed chunk, a table
name in mixed case), the catalog those calls read, and failures, on the stand-in and on
PostgreSQL through psqlODBC."""
from __future__ import annotations

import datetime
import decimal
import math
import time
import warnings

import pandas as pd
import polars as pl
import pyarrow as pa
import pytest

import kestrune
import kestrune.adbc
from adbc_driver_manager import AdbcStatement, dbapi
from engine_support import table_name
from rig import pg as rig_pg
from rig.testdrv import DEFAULT_PASSWORD


@pytest.fixture
def connect(request):
    """Opens DB-API connections on the test's back end (`backend`, or `standin` or
    `postgres` alone) and closes them at the end."""
    names = request.fixturenames
    fixture = "backend" if "backend" in names else "standin" if "standin" in names else "postgres"
    backend = request.getfixturevalue(fixture)
    opened = []

    def open_(credentials=None, options=None, **driver_options):
        conn = kestrune.adbc.connect(credentials or backend.credentials(), options,
                                     driver_options=driver_options or None)
        opened.append(conn)
        return conn

    yield open_
    for conn in opened:
        conn.close()


@pytest.fixture
def conn(connect):
    return connect()


def fold(backend, name: str) -> str:
    """How the back end reports an unquoted name."""
    return backend.fold(name)


def test_connect_hands_back_the_driver_managers_own_connection_with_autocommit_on(connect):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        conn = connect()
    assert type(conn) is dbapi.Connection  # polars reads Arrow only from a module named adbc_*
    assert [str(w.message) for w in caught] == []
    assert conn.adbc_connection.get_option("adbc.connection.autocommit") == "true"
    info = conn.adbc_get_info()
    assert info["driver_name"] == "kestrune ADBC driver"
    assert info["driver_version"] == kestrune.__version__
    assert info["driver_adbc_version"] == 1_001_000
    conn.commit()  # autocommit: nothing to end, nothing raised
    conn.rollback()


def test_connect_takes_a_connection_string_and_the_engine_options(backend, connect):
    raw = backend.credentials()._connection_string()
    conn = connect(raw, kestrune.EngineOptions(pool_size=1, batch_size=7, strip_char_padding=False,
                                               checkout_timeout=2.5))
    assert conn.adbc_database.get_option("kestrune.checkout_timeout") == "2.5"
    assert conn.adbc_database.get_option("kestrune.batch_size") == "7"
    with conn.cursor() as cur:
        cur.execute("SELECT 1 AS ONE FROM SYSIBM.SYSDUMMY1" if backend.name == "standin" else "SELECT 1 AS one")
        assert cur.fetchall() == [(1,)]
    with pytest.raises(TypeError, match="Credentials o un connection string"):
        kestrune.adbc.connect(42)


@pytest.mark.parametrize("wrong", ["Wr0ng;Pa{ss}"])
def test_a_failed_login_is_refused_at_connect_without_showing_the_password(backend, wrong):
    with pytest.raises(dbapi.Error) as raised:
        kestrune.adbc.connect(backend.credentials(password=wrong))
    assert "Wr0ng" not in str(raised.value)
    assert raised.value.sqlstate == backend.bad_login_state


def test_read_sql_with_parameters_and_an_empty_result(backend, conn):
    table = table_name("ADBC_READ")
    with conn.cursor() as cur:
        cur.execute(f"CREATE TABLE {table} (ID INTEGER, NAME VARCHAR(20))")
        cur.executemany(f"INSERT INTO {table} VALUES (?, ?)", [(1, "uno"), (2, "dos"), (3, None)])
        assert cur.rowcount == 3
    # pandas' ADBC path takes no parameters: the cursor's own frame does.
    with conn.cursor() as cur:
        cur.execute(f"SELECT ID, NAME FROM {table} WHERE ID >= ? ORDER BY ID", [2])
        frame = cur.fetch_df()
    id_, name = fold(backend, "ID"), fold(backend, "NAME")
    assert frame[id_].tolist() == [2, 3]
    assert frame[name].tolist()[0] == "dos" and pd.isna(frame[name].tolist()[1])
    empty = pd.read_sql(f"SELECT ID, NAME FROM {table} WHERE ID > 99", conn)
    assert list(empty.columns) == [id_, name] and len(empty) == 0
    polars_frame = pl.read_database(f"SELECT ID FROM {table} WHERE ID < ? ORDER BY ID", conn,
                                    execute_options={"parameters": [3]})
    assert polars_frame[id_].to_list() == [1, 2]


def test_every_type_of_the_arrow_reader_arrives_as_fetch_arrow_gives_it(standin, conn):
    table = table_name("ADBC_TYPES")
    create = (f"CREATE TABLE {table} (S SMALLINT, I INTEGER, B BIGINT, R REAL, D DOUBLE, "
              "N DECIMAL(11, 3), DT DATE, TM TIME, TS TIMESTAMP, C CHAR(4), V VARCHAR(9), "
              "X VARBINARY(4), F BOOLEAN, L CLOB(1K))")
    rows = [(1, 2, 3, 1.5, 2.25, "12345678.125", "2024-03-07", "09:05:00", "2024-03-07 09:05:00.001500",
             "ab", "héllo", b"\x00\x01", True, "long text"),
            (None,) * 14]
    with conn.cursor() as cur:
        cur.execute(create)
    engine = kestrune.BlockingEngine.connect(standin.credentials())
    try:
        engine.executebatch(f"INSERT INTO {table} VALUES ({', '.join('?' * 14)})", rows)
        expected = pa.table(engine.fetch_arrow(f"SELECT * FROM {table} ORDER BY I DESC"))
    finally:
        engine.close()
    with conn.cursor() as cur:
        cur.execute(f"SELECT * FROM {table} ORDER BY I DESC")
        got = cur.fetch_arrow_table()
    assert got.schema.equals(expected.schema)
    assert got.equals(expected)
    assert got.column("N")[0].as_py() == decimal.Decimal("12345678.125")
    assert got.column("TS")[0].as_py() == datetime.datetime(2024, 3, 7, 9, 5, 0, 1500)


@pytest.mark.parametrize("decimals, expected_type, expected", [
    ("fit", pa.string(), "123456789012345678901234567890123456789012345.12345"),
    ("float64", pa.float64(), pytest.approx(1.2345678901234568e44)),
    ("utf8", pa.string(), "123456789012345678901234567890123456789012345.12345"),
    ("exact", pa.decimal256(50, 5), decimal.Decimal("123456789012345678901234567890123456789012345.12345")),
])
def test_the_decimals_choice_reads_a_wide_decimal_as_fetch_arrow_does(standin, connect, decimals,
                                                                      expected_type, expected):
    table = table_name("ADBC_WIDE")
    value = "123456789012345678901234567890123456789012345.12345"
    conn = connect(**{"kestrune.decimals": decimals})
    with conn.cursor() as cur:
        cur.execute(f"CREATE TABLE {table} (ID INTEGER, N DECIMAL(50, 5), M DECIMAL(9, 2))")
        cur.execute(f"INSERT INTO {table} VALUES (1, {value}, 12.5)")
        cur.execute(f"SELECT N, M FROM {table}")
        got = cur.fetch_arrow_table()
        assert cur.adbc_statement.get_option("kestrune.decimals") == decimals
    assert got.schema.field("N").type == expected_type
    assert got.column("N")[0].as_py() == expected
    if decimals == "fit":  # what polars reads whole: the narrow column stays a decimal
        assert got.schema.field("M").type == pa.decimal128(9, 2)
        frame = pl.read_database(f"SELECT N, M FROM {table}", conn)
        assert frame["N"].to_list() == [value]
        assert frame["M"].to_list() == [decimal.Decimal("12.50")]


def test_the_read_choices_are_statement_options_over_the_databases(standin, connect):
    table = table_name("ADBC_CHOICE")
    conn = connect(**{"kestrune.batch_rows": "2"})
    with conn.cursor() as cur:
        cur.execute(f"CREATE TABLE {table} (N DECIMAL(5, 1))")
        cur.execute(f"INSERT INTO {table} VALUES (1.5)")
        cur.execute(f"SELECT N FROM {table}")
        assert cur.fetch_arrow_table().schema.field("N").type == pa.decimal128(5, 1)
        cur.adbc_statement.set_options(**{"kestrune.decimals": "float64", "kestrune.batch_rows": "3"})
        cur.execute(f"SELECT N FROM {table}")
        assert cur.fetch_arrow_table().schema.field("N").type == pa.float64()
        assert cur.adbc_statement.get_option("kestrune.batch_rows") == "3"
        for key, bad, message in [("kestrune.decimals", "wide", "decimals debe ser 'exact'"),
                                  ("kestrune.batch_rows", "0", "batch_rows invalido")]:
            with pytest.raises(dbapi.ProgrammingError, match=message):
                cur.adbc_statement.set_options(**{key: bad})
    with pytest.raises(dbapi.ProgrammingError, match="decimals debe ser"):
        connect(**{"kestrune.decimals": "wide"})


def test_a_count_goes_through_the_integer_entries_and_a_wrong_kind_is_refused(standin, conn):
    """The driver manager sends a Python int through SetOptionInt and a float through
    SetOptionDouble; the refusals carry the driver's mark."""
    table = table_name("ADBC_TYPED")
    with conn.cursor() as cur:
        cur.execute(f"CREATE TABLE {table} (ID INTEGER)")
        cur.executemany(f"INSERT INTO {table} VALUES (?)", [(i,) for i in range(5)])
        statement = cur.adbc_statement
        statement.set_options(**{"kestrune.batch_rows": 2})
        assert statement.get_option_int("kestrune.batch_rows") == 2
        assert statement.get_option("kestrune.batch_rows") == "2"
        cur.execute(f"SELECT ID FROM {table} ORDER BY ID")
        assert [len(batch) for batch in cur.fetch_record_batch()] == [2, 2, 1]
        for key, value, status, message in [
                ("kestrune.decimals", 2, "INVALID_ARGUMENT", "no toma un valor de tipo entero (toma texto)"),
                ("kestrune.batch_rows", 2.5, "INVALID_ARGUMENT", "no toma un valor de tipo double"),
                ("kestrune.batch_rows", 0, "INVALID_ARGUMENT", 'kestrune.batch_rows invalido: "0"'),
                ("kestrune.no_such", 1, "NOT_IMPLEMENTED", "opcion de sentencia desconocida")]:
            with pytest.raises(dbapi.Error) as refused:
                statement.set_options(**{key: value})
            assert refused.value.status_code.name == status
            assert "[kestrune] " in str(refused.value) and message in str(refused.value)
        with pytest.raises(dbapi.Error) as unread:
            statement.get_option_int("kestrune.no_such")
        assert unread.value.status_code.name == "NOT_FOUND"


@pytest.mark.parametrize("batch_rows, sizes", [("2", [2, 2, 1]), ("5", [5]), (None, [5])])
def test_batch_rows_sets_the_rows_of_each_result_batch(standin, connect, batch_rows, sizes):
    table = table_name("ADBC_BATCH")
    conn = connect(**({"kestrune.batch_rows": batch_rows} if batch_rows else {}))
    with conn.cursor() as cur:
        cur.execute(f"CREATE TABLE {table} (ID INTEGER)")
        cur.executemany(f"INSERT INTO {table} VALUES (?)", [(i,) for i in range(5)])
        cur.execute(f"SELECT ID FROM {table} ORDER BY ID")
        assert [len(batch) for batch in cur.fetch_record_batch()] == sizes
    # polars' batches are the result's own.
    frames = pl.read_database(f"SELECT ID FROM {table} ORDER BY ID", conn, iter_batches=True, batch_size=2)
    assert [len(frame) for frame in frames] == sizes


@pytest.mark.parametrize("strip, expected", [
    (None, ("ab", "abc   ", "   ", " lead  ")),
    (True, ("ab", "abc   ", "   ", " lead  ")),
    (False, ("ab  ", "abc   ", "   ", " lead  ")),
])
def test_varchar_values_come_back_as_stored_and_char_padding_goes_unless_kept(standin, connect, strip,
                                                                              expected):
    table = table_name("ADBC_BLANKS")
    options = None if strip is None else kestrune.EngineOptions(strip_char_padding=strip)
    conn = connect(None, options)
    with conn.cursor() as cur:
        cur.execute(f"CREATE TABLE {table} (C CHAR(4), V VARCHAR(9), B VARCHAR(9), L CLOB(1K))")
        cur.execute(f"INSERT INTO {table} VALUES ('ab', 'abc   ', '   ', ' lead  ')")
        cur.execute(f"SELECT C, V, B, L FROM {table}")
        assert cur.fetchall() == [expected]
    assert pl.read_database(f"SELECT V FROM {table}", conn)["V"].to_list() == ["abc   "]


SPECIAL_DOUBLES = [float("inf"), float("-inf"), float("nan"), -0.0, 0.0, 1e308, None]


def same_doubles(got: list, expected: list) -> bool:
    """Equal bit for bit as doubles go: NaN is NaN, -0.0 keeps its sign."""
    return len(got) == len(expected) and all(
        (g is None and e is None) or (g is not None and e is not None and
                                      (math.isnan(g) and math.isnan(e) or
                                       (g == e and math.copysign(1, g) == math.copysign(1, e))))
        for g, e in zip(got, expected))


@pytest.mark.parametrize("writer", ["rows", "arrow", "ingest"])
def test_special_doubles_are_kept_by_every_write_and_read_path(backend, conn, writer):
    table = table_name("ADBC_DOUBLES")
    ids = list(range(len(SPECIAL_DOUBLES)))
    data = pa.table({"ID": pa.array(ids, pa.int64()), "D": pa.array(SPECIAL_DOUBLES, pa.float64())})
    engine = kestrune.BlockingEngine.connect(backend.credentials())
    try:
        if writer == "ingest":
            with conn.cursor() as cur:
                assert cur.adbc_ingest(table, data) == len(ids)
        else:
            engine.execute(f'CREATE TABLE "{table}" ("ID" BIGINT, "D" DOUBLE PRECISION)')
            insert = f'INSERT INTO "{table}" ("ID", "D") VALUES (?, ?)'
            engine.executebatch(insert, data if writer == "arrow" else list(zip(ids, SPECIAL_DOUBLES)))
        query = f'SELECT "ID", "D" FROM "{table}" ORDER BY "ID"'
        by_rows = [tuple(row.values())[1] for row in engine.fetch_all(query)]
        by_arrow = pa.table(engine.fetch_arrow(query)).column(1).to_pylist()
    finally:
        engine.close()
    with conn.cursor() as cur:
        cur.execute(query)
        by_adbc = cur.fetch_arrow_table().column(1).to_pylist()
    for got in (by_rows, by_arrow, by_adbc):
        assert same_doubles(got, SPECIAL_DOUBLES), got


def test_to_sql_in_every_if_exists_mode(backend, conn):
    table = table_name("adbc_sql")  # lower case: PostgreSQL's own folding finds it unquoted
    frame = pd.DataFrame({"id": [1, 2, 3], "name": ["a", None, "c"], "amount": [1.5, None, 3.25],
                          "day": pd.to_datetime(["2024-01-01", None, "2024-03-01"])})
    quoted = f'"{table}"'
    assert frame.to_sql(table, conn, index=False) == 3
    with pytest.raises(ValueError, match="already exists"):
        frame.to_sql(table, conn, index=False)
    assert frame.to_sql(table, conn, index=False, if_exists="append") == 3
    assert len(pd.read_sql(f"SELECT * FROM {quoted}", conn)) == 6
    assert frame.iloc[:2].to_sql(table, conn, index=False, if_exists="replace") == 2
    back = pd.read_sql(f'SELECT * FROM {quoted} ORDER BY "id"', conn)
    back.columns = [c.lower() for c in back.columns]  # the stand-in reports result names upper-cased
    assert back["id"].tolist() == [1, 2]
    assert back["name"].tolist()[0] == "a" and pd.isna(back["name"].tolist()[1])
    assert back["day"].tolist()[0] == pd.Timestamp("2024-01-01")
    if pd.__version__ >= "2.2":
        assert frame.to_sql(table, conn, index=False, if_exists="delete_rows") == 3
        assert len(pd.read_sql(f"SELECT * FROM {quoted}", conn)) == 3


def test_polars_write_database_in_every_mode(backend, conn):
    table = table_name("ADBC_PL")
    frame = pl.DataFrame({"X": [1, 2], "Y": ["p", "q"], "Z": [True, False]})
    assert frame.write_database(table, conn, engine="adbc") == 2
    assert frame.write_database(table, conn, engine="adbc", if_table_exists="append") == 2
    back = pl.read_database(f'SELECT * FROM "{table}" ORDER BY "X"', conn)
    assert back["X"].to_list() == [1, 1, 2, 2]
    if backend.name == "standin":  # psqlODBC hands booleans over as the characters 1 and 0
        assert back["Z"].to_list() == [True, True, False, False]
    assert frame.head(1).write_database(table, conn, engine="adbc", if_table_exists="replace") == 1
    assert pl.read_database(f'SELECT "Y" FROM "{table}"', conn)["Y"].to_list() == ["p"]
    # Appending to a table that is not there creates it (GetTableSchema answers NOT_FOUND).
    fresh = table_name("ADBC_PL_NEW")
    assert frame.write_database(fresh, conn, engine="adbc", if_table_exists="append") == 2


@pytest.mark.parametrize("column", [
    pytest.param(pa.nulls(3), id="all-null"),
    pytest.param(pa.array([5, None, 5]).dictionary_encode(), id="dictionary-int64"),
    pytest.param(pa.array([datetime.date(2024, 2, 29), None, datetime.date(1, 1, 1)]).dictionary_encode(),
                 id="dictionary-date32"),
    pytest.param(pa.array([decimal.Decimal("1.50"), None, decimal.Decimal("-2.25")],
                          pa.decimal128(5, 2)).dictionary_encode(), id="dictionary-decimal128"),
    pytest.param(pa.array(["a", None, "ñ"]).dictionary_encode(), id="dictionary-string"),
])
def test_ingest_and_executebatch_take_the_same_arrow_types(backend, conn, column):
    table = table_name("ADBC_AGREE")
    with conn.cursor() as cur:
        assert cur.adbc_ingest(table, pa.table({"ID": pa.array([0, 1, 2]), "V": column})) == 3
    engine = kestrune.BlockingEngine.connect(backend.credentials())
    try:
        engine.executebatch(f'INSERT INTO "{table}" ("ID", "V") VALUES (?, ?)',
                            pa.table({"ID": pa.array([10, 11, 12]), "V": column}))
        rows = engine.fetch_all(f'SELECT "ID", "V" FROM "{table}" ORDER BY "ID"')
    finally:
        engine.close()
    values = [tuple(row.values())[1] for row in rows]
    assert values[:3] == values[3:] == [None if v is None else v for v in column.to_pylist()]


def test_a_frame_with_a_column_of_nothing_but_none_is_written_by_to_sql(backend, conn):
    table = table_name("ADBC_NONE")
    frame = pd.DataFrame({"ID": [1, 2], "NOTE": [None, None]})
    assert frame.to_sql(table, conn, index=False) == 2
    assert frame.to_sql(table, conn, index=False, if_exists="append") == 2
    back = pd.read_sql(f'SELECT * FROM "{table}"', conn)
    assert len(back) == 4 and back.iloc[:, 1].isna().all()


def created_columns(standin, table: str) -> str:
    """The column list of the CREATE TABLE ingest sent for `table`."""
    for function in ("SQLExecDirectW", "SQLPrepareW"):
        for call in standin.drv.calls(function):
            sql = call.args.get("sql", "")
            if sql.startswith("CREATE TABLE") and f'"{table}"' in sql:
                return sql[sql.index("(") + 1:-1]
    raise AssertionError(f"no CREATE TABLE for {table}")


@pytest.mark.parametrize("columns, created", [
    pytest.param({"T": ["abc", None]}, '"T" VARCHAR(64)', id="short-text-gets-room"),
    pytest.param({"T": ["x" * 1000, "y"]}, '"T" VARCHAR(2000)', id="twice-the-longest"),
    pytest.param({"T": ["😀" * 300]}, '"T" VARCHAR(2400)', id="utf8-bytes-not-characters"),
    pytest.param({"T": ["x" * 20000]}, '"T" VARCHAR(32740)', id="at-most-a-varchars-limit"),
    pytest.param({"T": ["x" * 32000]}, '"T" VARCHAR(32740)', id="near-the-limit"),
    pytest.param({"T": ["x" * 40000]}, '"T" CLOB(1G)', id="past-a-varchar-a-clob"),
    pytest.param({"A": ["x" * 25000], "B": ["y" * 12000]}, '"A" CLOB(1G), "B" VARCHAR(24000)',
                 id="the-longest-leaves-the-row"),
    pytest.param({"A": ["x" * 20000], "B": ["y" * 12000]}, '"A" VARCHAR(20377), "B" VARCHAR(12377)',
                 id="both-fit-sharing-what-is-left"),
    pytest.param({"A": ["x" * 16000], "B": ["y" * 16000]}, '"A" VARCHAR(16377), "B" VARCHAR(16377)',
                 id="cut-back-to-the-row-never-below-the-longest"),
    pytest.param({"B": [b"\x00" * 10, None]}, '"B" VARBINARY(64)', id="bytes"),
    pytest.param({"N": pa.nulls(2)}, '"N" VARCHAR(64)', id="all-null"),
])
def test_ingest_sizes_text_and_binary_columns_from_the_data(standin, conn, columns, created):
    table = table_name("ADBC_SIZED")
    data = pa.table({"ID": pa.array(range(len(next(iter(columns.values())))), pa.int64()), **columns})
    standin.drv.clear_log()
    with conn.cursor() as cur:
        assert cur.adbc_ingest(table, data) == len(data)
        cur.execute(f'SELECT * FROM "{table}" ORDER BY ID')
        assert cur.fetch_arrow_table().to_pylist() == data.to_pylist()
    assert created_columns(standin, table) == '"ID" BIGINT, ' + created


def test_a_wide_text_frame_with_one_long_value_is_written_whole(standin, conn):
    table = table_name("ADBC_WIDE_TEXT")
    frame = pd.DataFrame({f"C{i}": ["short", None] for i in range(40)})
    frame.loc[1, "C7"] = "z" * 1000
    assert frame.to_sql(table, conn, index=False) == 2
    back = pd.read_sql(f'SELECT * FROM "{table}"', conn)
    assert back["C7"].tolist() == ["short", "z" * 1000]


def test_ingest_column_types_give_the_created_columns_by_name(standin, connect):
    table = table_name("ADBC_TYPED")
    conn = connect(**{"kestrune.ingest_column_types": "NOTE=VARCHAR(5000); AMOUNT = DECIMAL(12, 2)"})
    data = pa.table({"ID": [1], "NOTE": ["n"], "AMOUNT": [1.5]})
    standin.drv.clear_log()
    with conn.cursor() as cur:
        assert cur.adbc_ingest(table, data) == 1
        assert created_columns(standin, table) == '"ID" BIGINT, "NOTE" VARCHAR(5000), "AMOUNT" DECIMAL(12, 2)'
        cur.adbc_statement.set_options(**{"kestrune.ingest_column_types": "MISSING=INTEGER"})
        with pytest.raises(dbapi.ProgrammingError, match='nombra una columna que el origen no tiene: "MISSING"'):
            cur.adbc_ingest(table_name("ADBC_TYPED2"), data)
        with pytest.raises(dbapi.ProgrammingError, match="entradas NOMBRE=TIPO"):
            cur.adbc_statement.set_options(**{"kestrune.ingest_column_types": "NOTE"})


def test_a_failed_ingest_chunk_fails_the_call_with_its_sqlstate(standin, conn):
    table = table_name("ADBC_BAD")
    with conn.cursor() as cur:
        cur.execute(f"CREATE TABLE {table} (ID INTEGER, CODE VARCHAR(3))")
    frame = pd.DataFrame({"ID": [1, 2], "CODE": ["ok", "much too long"]})
    with pytest.raises(pd.errors.DatabaseError) as raised:
        frame.to_sql(table, conn, index=False, if_exists="append")
    cause = raised.value.__cause__
    assert isinstance(cause, dbapi.DataError), repr(cause)
    assert cause.sqlstate == "22001"
    assert cause.vendor_code == -404


def test_a_table_name_in_mixed_case_is_created_as_given(postgres, conn):
    table = table_name("AdbcMixed")
    pd.DataFrame({"V": [1]}).to_sql(table, conn, index=False)
    assert pd.read_sql(f'SELECT * FROM "{table}"', conn)["V"].tolist() == [1]
    # Unquoted, the name folds (to lower case here, to upper case on Db2): another table.
    with pytest.raises(pd.errors.DatabaseError, match="does not exist"):
        pd.read_sql(f"SELECT * FROM {table}", conn)


def test_get_objects_at_every_depth_with_its_filters(standin, conn):
    table = table_name("ADBC_OBJ")
    with conn.cursor() as cur:
        cur.execute(f"CREATE TABLE {table} (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(5))")
    catalogs = conn.adbc_get_objects(depth="catalogs").read_all().to_pylist()
    assert catalogs == [{"catalog_name": "TESTSYS", "catalog_db_schemas": None}]
    schemas = conn.adbc_get_objects(depth="db_schemas", db_schema_filter="TEST%").read_all().to_pylist()
    assert schemas[0]["catalog_db_schemas"] == [{"db_schema_name": "TESTUSER", "db_schema_tables": None}]
    # Other tests' libraries (a procedure's, say) may sort before the user's own.
    def user_schema(objects):
        [user] = [s for s in objects[0]["catalog_db_schemas"] if s["db_schema_name"] == "TESTUSER"]
        return user

    tables = conn.adbc_get_objects(depth="tables", table_name_filter=table).read_all().to_pylist()
    assert user_schema(tables)["db_schema_tables"] == [
        {"table_name": table, "table_type": "TABLE", "table_columns": None, "table_constraints": None}]
    views_only = conn.adbc_get_objects(depth="tables", table_name_filter=table,
                                       table_types_filter=["VIEW"]).read_all().to_pylist()
    assert user_schema(views_only)["db_schema_tables"] == []
    everything = conn.adbc_get_objects(depth="all", table_name_filter=table,
                                       column_name_filter="N%").read_all().to_pylist()
    found = user_schema(everything)["db_schema_tables"][0]
    assert [c["column_name"] for c in found["table_columns"]] == ["NAME"]
    assert found["table_columns"][0]["ordinal_position"] == 2
    assert found["table_columns"][0]["xdbc_type_name"] == "VARCHAR"
    assert found["table_constraints"] == [{"constraint_name": f"PK_{table}", "constraint_type": "PRIMARY KEY",
                                           "constraint_column_names": ["ID"], "constraint_column_usage": None}]
    assert conn.adbc_get_table_schema(table) == pa.schema([("ID", pa.int32()), ("NAME", pa.string())])
    with pytest.raises(dbapi.Error) as missing:
        conn.adbc_get_table_schema(table + "_MISSING")
    assert missing.value.status_code.name == "NOT_FOUND"
    assert "TABLE" in conn.adbc_get_table_types()


def test_get_objects_reports_each_foreign_key_with_the_columns_it_refers_to(backend, conn):
    schema = table_name("ADBC_FK")
    with conn.cursor() as cur:
        cur.execute(f"CREATE SCHEMA {schema}")
        cur.execute(f"CREATE TABLE {schema}.PARENT (A INTEGER NOT NULL, B INTEGER NOT NULL, PRIMARY KEY (A, B))")
        cur.execute(f"CREATE TABLE {schema}.CHILD (ID INTEGER NOT NULL PRIMARY KEY, PB INTEGER, PA INTEGER, "
                    f"CONSTRAINT TO_PARENT FOREIGN KEY (PA, PB) REFERENCES {schema}.PARENT (A, B))")
    f = backend.fold
    found = conn.adbc_get_objects(depth="all", db_schema_filter=f(schema),
                                  table_name_filter=f("CHILD")).read_all().to_pylist()
    [catalog] = [c for c in found if c["catalog_db_schemas"]]
    [table] = catalog["catalog_db_schemas"][0]["db_schema_tables"]
    [foreign] = [c for c in table["table_constraints"] if c["constraint_type"] == "FOREIGN KEY"]
    assert foreign == {
        "constraint_name": f("TO_PARENT"), "constraint_type": "FOREIGN KEY",
        "constraint_column_names": [f("PA"), f("PB")],
        "constraint_column_usage": [
            {"fk_catalog": catalog["catalog_name"], "fk_db_schema": f(schema), "fk_table": f("PARENT"),
             "fk_column_name": f(column)} for column in ("A", "B")]}
    parent = conn.adbc_get_objects(depth="all", db_schema_filter=f(schema),
                                   table_name_filter=f("PARENT")).read_all().to_pylist()
    [constraint] = [t for c in parent for s in c["catalog_db_schemas"] for t in s["db_schema_tables"]][0][
        "table_constraints"]
    assert constraint["constraint_type"] == "PRIMARY KEY"  # a key referred to is no key of its own


def test_get_table_schema_without_a_schema_reads_the_table_a_statement_would(backend, conn):
    other = table_name("AAA_OTHER")  # a schema listed before the connection's own
    name = table_name("ADBC_SAME")
    with conn.cursor() as cur:
        cur.execute(f"CREATE SCHEMA {other}")
        cur.execute(f"CREATE TABLE {other}.{name} (WRONG INTEGER)")
        cur.execute(f"CREATE TABLE {other}.{name}_ONLY (WRONG INTEGER)")
        cur.execute(f"CREATE TABLE {name} (RIGHT_ONE VARCHAR(3))")
    f = backend.fold
    assert conn.adbc_get_table_schema(f(name)).names == [f("RIGHT_ONE")]
    assert conn.adbc_get_table_schema(f(name), db_schema_filter=f(other)).names == [f("WRONG")]
    with pytest.raises(dbapi.Error) as missing:  # a statement would not find it unqualified
        conn.adbc_get_table_schema(f(name + "_ONLY"))
    assert missing.value.status_code.name == "NOT_FOUND"


def test_a_result_read_after_its_statement_was_released_fails_cleanly(standin, conn):
    # Below the DB-API layer, which closes its own reader first: the driver's stream itself.
    stmt = AdbcStatement(conn.adbc_connection)
    stmt.set_sql_query("SELECT 1 AS ONE FROM SYSIBM.SYSDUMMY1")
    handle, _ = stmt.execute_query()
    reader = pa.RecordBatchReader._import_from_c(handle.address)
    stmt.close()
    with pytest.raises(pa.ArrowInvalid, match="la sentencia ya se libero"):
        reader.read_all()


def test_a_prepared_query_tells_its_result_and_markers_without_running(postgres, conn):
    table = table_name("adbc_prep")
    with conn.cursor() as cur:
        cur.execute(f"CREATE TABLE {table} (id INTEGER, name VARCHAR(10))")
        assert cur.adbc_execute_schema(f"SELECT id, name FROM {table}") == pa.schema(
            [("id", pa.int32()), ("name", pa.string())])
        params = cur.adbc_prepare(f"SELECT name FROM {table} WHERE id = ? AND name <> ?")
        assert params is not None and len(params) == 2
        assert params.names == ["", ""]



def read_partitions(conn, descriptors):
    tables = []
    for descriptor in descriptors:
        with conn.cursor() as cur:
            cur.adbc_read_partition(descriptor)
            tables.append(cur.fetch_arrow_table())
    return tables


def test_partitions_are_read_on_another_connection_and_hold_every_row_once(backend, connect):
    table = table_name("ADBC_PARTS")
    writer, reader = connect(), connect()
    with writer.cursor() as cur:
        cur.execute(f"CREATE TABLE {table} (ID INTEGER, NAME VARCHAR(9))")
        cur.executemany(f"INSERT INTO {table} VALUES (?, ?)",
                        [(i, f"n{i}") for i in range(1, 11)] + [(None, "nulo")])
    id_, name = fold(backend, "ID"), fold(backend, "NAME")
    query = f"SELECT ID, NAME FROM {table} WHERE ID IS NULL OR ID > ?"
    with writer.cursor() as cur:
        cur.adbc_statement.set_options(**{"kestrune.partition_on": "id", "kestrune.partitions": "3"})
        descriptors, schema = cur.adbc_execute_partitions(query, [2])
    assert len(descriptors) == 4  # three ranges of values, then the NULLs
    assert schema == pa.schema([(id_, pa.int32()), (name, pa.string())])
    parts = read_partitions(reader, descriptors)
    assert [p.num_rows for p in parts] == [2, 3, 3, 1]  # IDs 3-4, 5-7, 8-10, NULL
    assert all(p.schema == schema for p in parts)
    together = pa.concat_tables(parts)
    assert sorted(together[name].to_pylist()) == sorted([f"n{i}" for i in range(3, 11)] + ["nulo"])
    # A descriptor is the engine's own partition, without credentials.
    first = kestrune.ArrowPartition(descriptors[0])
    assert (first.partition_on, first.params) == (id_, [2])
    secret = (DEFAULT_PASSWORD if backend.name == "standin" else rig_pg.PASSWORD).encode()
    assert all(secret not in d for d in descriptors)

    # Without a partition column, one partition: the query as it is, ORDER BY and all.
    with writer.cursor() as cur:
        descriptors, schema = cur.adbc_execute_partitions(f"SELECT ID FROM {table} WHERE ID < 4 ORDER BY ID DESC")
    assert len(descriptors) == 1
    whole = kestrune.ArrowPartition(descriptors[0])
    assert whole.partition_on is None and repr(whole) == "ArrowPartition(todas las filas)"
    assert read_partitions(reader, descriptors)[0][id_].to_pylist() == [3, 2, 1]


@pytest.mark.parametrize("options, query, message", [
    ({"kestrune.partition_on": "NOPE", "kestrune.partitions": "2"}, "SELECT ID FROM {t}",
     "no es una columna del resultado"),
    ({"kestrune.partition_on": "NAME"}, "SELECT ID, NAME FROM {t}", "no se puede partir"),
    ({"kestrune.partition_on": "ID"}, "SELECT ID FROM {t} ORDER BY ID", "ORDER BY"),
])
def test_a_partitioned_execution_that_cannot_be_split_is_refused(standin, conn, options, query, message):
    table = table_name("ADBC_NOSPLIT")
    with conn.cursor() as cur:
        cur.execute(f"CREATE TABLE {table} (ID INTEGER, NAME VARCHAR(9))")
        cur.adbc_statement.set_options(**options)
        with pytest.raises(dbapi.ProgrammingError, match=message):
            cur.adbc_execute_partitions(query.format(t=table))


def test_bad_partition_options_and_descriptors_are_refused(standin, conn):
    with conn.cursor() as cur:
        for bad in ["0", "-1", "x", "65537"]:
            with pytest.raises(dbapi.ProgrammingError, match="kestrune.partitions invalido"):
                cur.adbc_statement.set_options(**{"kestrune.partitions": bad})
        for descriptor in [b"", b"KSTRNPRT", b"not a descriptor at all"]:
            with pytest.raises(dbapi.ProgrammingError, match="descriptor no valido"):
                cur.adbc_read_partition(descriptor)


def test_call_timeout_bounds_an_execution(backend, connect):
    """The database's call_timeout ends a statement that runs too long with TIMEOUT, and the
    connection answers the next statement."""
    conn = connect(None, kestrune.EngineOptions(pool_size=1, call_timeout=0.5))
    assert conn.adbc_database.get_option("kestrune.call_timeout") == "0.5"
    with conn.cursor() as cur:
        started = time.monotonic()
        with pytest.raises(dbapi.OperationalError) as raised:
            cur.execute(backend.slow_sql(30))
        assert time.monotonic() - started < 5
        assert raised.value.status_code.name == "TIMEOUT"
        cur.execute("SELECT 1 AS ONE FROM SYSIBM.SYSDUMMY1" if backend.name == "standin" else "SELECT 1 AS one")
        assert cur.fetchall() == [(1,)]
