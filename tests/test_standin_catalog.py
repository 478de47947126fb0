"""The stand-in's Db2 for i catalog views (QSYS2.SYSSCHEMAS, SYSTABLES, SYSVIEWS, SYSCOLUMNS,
SYSCST, SYSKEYCST, SYSREFCST, SYSINDEXES, SYSKEYS, SYSSEQUENCES), identity columns, FINAL
TABLE, COMMENT ON and indexes of a library's table, checked against what Db2 for i
documents: the views' column names and codes, identity values numbered from 1 by 1, and the
inserted rows read back in the order of the VALUES."""
from __future__ import annotations

import pytest

from engine_support import table_name
from kestrune import dbapi

pytestmark = [pytest.mark.timeout(60)]


@pytest.fixture
def cur(standin):
    with dbapi.connect(credentials=standin.credentials()) as conn:
        yield conn.cursor()


@pytest.fixture
def lib(cur):
    """A library of its own, with a parent table, a child table, a view and two indexes. Its
    name sorts after the user's schema: tests that read the first schema of a catalog listing
    as the user's share the worker's stand-in."""
    name = table_name("XCATLIB").upper()
    for ddl in [
        f"CREATE TABLE {name}.OWNER (ID BIGINT GENERATED ALWAYS AS IDENTITY (START WITH 1 INCREMENT BY 1),"
        " NAME VARCHAR(30) NOT NULL DEFAULT 'x', PRIMARY KEY (ID), UNIQUE (NAME))",
        f"CREATE TABLE {name}.ITEM (ID INTEGER NOT NULL PRIMARY KEY, OWNER_ID BIGINT, AMOUNT DECIMAL(10, 2),"
        ' "Mixed" NVARCHAR(10), G VARGRAPHIC(8), D DATE, T TIME, TS TIMESTAMP, B BOOLEAN, BL BLOB(1M),'
        " R REAL, DB DOUBLE, VB VARBINARY(16), DF DECFLOAT(16),"
        f" CONSTRAINT FK_ITEM_OWNER FOREIGN KEY (OWNER_ID) REFERENCES {name}.OWNER (ID) ON DELETE CASCADE)",
        f"CREATE INDEX {name}.IX_ITEM ON {name}.ITEM (AMOUNT DESC, D)",
        f"CREATE UNIQUE INDEX UX_ITEM ON {name}.ITEM (TS)",
        f"CREATE VIEW {name}.BIG AS SELECT ID FROM ITEM WHERE AMOUNT > 100",
    ]:
        cur.execute(ddl)
    return name


def columns_of(cur, view: str) -> list[str]:
    cur.execute(f"SELECT * FROM QSYS2.{view} FETCH FIRST 1 ROWS ONLY")
    return [d[0] for d in cur.description]


@pytest.mark.parametrize("view, documented", [
    ("SYSSCHEMAS", {"SCHEMA_NAME", "SCHEMA_OWNER", "SYSTEM_SCHEMA_NAME"}),
    ("SYSTABLES", {"TABLE_NAME", "TABLE_OWNER", "TABLE_TYPE", "COLUMN_COUNT", "LONG_COMMENT", "TABLE_SCHEMA",
                   "SYSTEM_TABLE_NAME", "SYSTEM_TABLE_SCHEMA", "TABLE_TEXT", "FILE_TYPE"}),
    ("SYSVIEWS", {"TABLE_NAME", "VIEW_DEFINITION", "TABLE_SCHEMA", "IS_UPDATABLE", "SYSTEM_VIEW_NAME"}),
    ("SYSCOLUMNS", {"COLUMN_NAME", "TABLE_NAME", "TABLE_SCHEMA", "ORDINAL_POSITION", "DATA_TYPE", "LENGTH",
                    "NUMERIC_SCALE", "NUMERIC_PRECISION", "CCSID", "IS_NULLABLE", "HAS_DEFAULT", "COLUMN_DEFAULT",
                    "LONG_COMMENT", "IS_IDENTITY", "IDENTITY_GENERATION", "IDENTITY_START", "IDENTITY_INCREMENT",
                    "IDENTITY_MINIMUM", "IDENTITY_MAXIMUM", "IDENTITY_CYCLE", "IDENTITY_CACHE"}),
    ("SYSCST", {"CONSTRAINT_SCHEMA", "CONSTRAINT_NAME", "CONSTRAINT_TYPE", "TABLE_SCHEMA", "TABLE_NAME"}),
    ("SYSKEYCST", {"CONSTRAINT_SCHEMA", "CONSTRAINT_NAME", "COLUMN_NAME", "ORDINAL_POSITION", "COLUMN_POSITION"}),
    ("SYSREFCST", {"CONSTRAINT_SCHEMA", "CONSTRAINT_NAME", "UNIQUE_CONSTRAINT_SCHEMA", "UNIQUE_CONSTRAINT_NAME",
                   "UPDATE_RULE", "DELETE_RULE"}),
    ("SYSINDEXES", {"INDEX_NAME", "INDEX_SCHEMA", "TABLE_NAME", "TABLE_SCHEMA", "IS_UNIQUE", "COLUMN_COUNT"}),
    ("SYSKEYS", {"INDEX_SCHEMA", "INDEX_NAME", "COLUMN_NAME", "COLUMN_POSITION", "ORDINAL_POSITION", "ORDERING"}),
    ("SYSSEQUENCES", {"SEQUENCE_SCHEMA", "SEQUENCE_NAME", "DATA_TYPE", "MINIMUM_VALUE", "MAXIMUM_VALUE",
                      "INCREMENT", "CYCLE_OPTION", "CACHE"}),
])
def test_catalog_views_have_db2_for_i_column_names(cur, lib, view, documented):
    assert documented <= set(columns_of(cur, view))


def test_tables_views_and_schemas(cur, lib):
    cur.execute("SELECT TABLE_NAME, TABLE_TYPE, COLUMN_COUNT FROM QSYS2.SYSTABLES WHERE TABLE_SCHEMA = ? "
                "ORDER BY TABLE_NAME", [lib])
    assert cur.fetchall() == [("BIG", "V", 1), ("ITEM", "T", 14), ("OWNER", "T", 2)]
    cur.execute("SELECT VIEW_DEFINITION FROM QSYS2.SYSVIEWS WHERE TABLE_SCHEMA = ? AND TABLE_NAME = 'BIG'", [lib])
    assert cur.fetchval() == "SELECT ID FROM ITEM WHERE AMOUNT > 100"
    cur.execute("SELECT SCHEMA_NAME FROM QSYS2.SYSSCHEMAS WHERE SCHEMA_NAME IN (?, 'TESTUSER') ORDER BY 1", [lib])
    assert cur.fetchall() == [("TESTUSER",), (lib,)]


def test_columns_in_db2_for_i_codes(cur, lib):
    cur.execute("SELECT COLUMN_NAME, DATA_TYPE, LENGTH, NUMERIC_SCALE, CCSID, IS_NULLABLE FROM QSYS2.SYSCOLUMNS "
                "WHERE TABLE_SCHEMA = ? AND TABLE_NAME = 'ITEM' ORDER BY ORDINAL_POSITION", [lib])
    assert cur.fetchall() == [
        ("ID", "INTEGER", 4, 0, None, "N"), ("OWNER_ID", "BIGINT", 8, 0, None, "Y"),
        ("AMOUNT", "DECIMAL", 10, 2, None, "Y"), ("Mixed", "VARG", 10, None, 1200, "Y"),
        ("G", "VARG", 8, None, 13488, "Y"), ("D", "DATE", 4, None, None, "Y"), ("T", "TIME", 3, None, None, "Y"),
        ("TS", "TIMESTMP", 10, None, None, "Y"), ("B", "BOOLEAN", 1, None, None, "Y"),
        ("BL", "BLOB", 1048576, None, None, "Y"), ("R", "FLOAT", 4, None, None, "Y"),
        ("DB", "FLOAT", 8, None, None, "Y"), ("VB", "VARBIN", 16, None, None, "Y"),
        ("DF", "DECFLOAT", 8, None, None, "Y"),
    ]


def test_identity_columns_number_rows_and_final_table_reads_them_back(cur, lib):
    """GENERATED ALWAYS AS IDENTITY: the catalog shows the column as Db2 does, the values are
    1, 2, 3... and SELECT ... FROM FINAL TABLE (INSERT ...) gives the inserted rows, keys
    included, in the order of the VALUES."""
    cur.execute("SELECT DATA_TYPE, HAS_DEFAULT, IS_IDENTITY, IDENTITY_GENERATION, IDENTITY_START, "
                "IDENTITY_INCREMENT, IS_NULLABLE FROM QSYS2.SYSCOLUMNS WHERE TABLE_SCHEMA = ? AND TABLE_NAME = "
                "'OWNER' ORDER BY ORDINAL_POSITION", [lib])
    assert cur.fetchall() == [("BIGINT", "I", "YES", "ALWAYS", 1, 1, "N"),
                              ("VARCHAR", "Y", "NO", None, None, None, "N")]
    cur.execute(f"SELECT ID, NAME FROM FINAL TABLE (INSERT INTO {lib}.OWNER (NAME) VALUES ('c'), ('a'), ('b')) "
                "ORDER BY INPUT SEQUENCE")
    assert cur.fetchall() == [(1, "c"), (2, "a"), (3, "b")]
    cur.execute(f"SELECT ID FROM FINAL TABLE (INSERT INTO {lib}.OWNER (NAME) VALUES (?))", ["d"])
    assert cur.fetchall() == [(4,)]
    cur.execute(f"SELECT ID FROM {lib}.OWNER ORDER BY ID")
    assert cur.fetchall() == [(1,), (2,), (3,), (4,)]


def test_keys_and_indexes(cur, lib):
    cur.execute("SELECT CONSTRAINT_TYPE, COUNT(*) FROM QSYS2.SYSCST WHERE TABLE_SCHEMA = ? "
                "GROUP BY CONSTRAINT_TYPE ORDER BY 1", [lib])
    assert cur.fetchall() == [("FOREIGN KEY", 1), ("PRIMARY KEY", 2), ("UNIQUE", 1)]
    cur.execute("SELECT R.CONSTRAINT_NAME, R.UNIQUE_CONSTRAINT_NAME, R.UPDATE_RULE, R.DELETE_RULE, K.COLUMN_NAME "
                "FROM QSYS2.SYSREFCST R JOIN QSYS2.SYSKEYCST K ON K.CONSTRAINT_SCHEMA = R.CONSTRAINT_SCHEMA "
                "AND K.CONSTRAINT_NAME = R.CONSTRAINT_NAME WHERE R.CONSTRAINT_SCHEMA = ?", [lib])
    assert cur.fetchall() == [("FK_ITEM_OWNER", "PK_OWNER", "NO ACTION", "CASCADE", "OWNER_ID")]
    cur.execute("SELECT I.INDEX_NAME, I.IS_UNIQUE, K.COLUMN_NAME, K.ORDINAL_POSITION, K.COLUMN_POSITION, K.ORDERING "
                "FROM QSYS2.SYSINDEXES I JOIN QSYS2.SYSKEYS K ON K.INDEX_SCHEMA = I.INDEX_SCHEMA "
                "AND K.INDEX_NAME = I.INDEX_NAME WHERE I.TABLE_SCHEMA = ? ORDER BY 1, 4", [lib])
    assert cur.fetchall() == [("IX_ITEM", "D", "AMOUNT", 1, 3, "D"), ("IX_ITEM", "D", "D", 2, 6, "A"),
                              ("UX_ITEM", "U", "TS", 1, 8, "A")]


def test_comment_on_tables_and_columns(cur, lib):
    cur.execute(f"COMMENT ON TABLE {lib}.ITEM IS 'the items'")
    cur.execute(f"COMMENT ON COLUMN {lib}.ITEM.AMOUNT IS 'it''s much'")
    cur.execute("SELECT LONG_COMMENT FROM QSYS2.SYSTABLES WHERE TABLE_SCHEMA = ? AND TABLE_NAME = 'ITEM'", [lib])
    assert cur.fetchval() == "the items"
    cur.execute("SELECT LONG_COMMENT FROM QSYS2.SYSCOLUMNS WHERE TABLE_SCHEMA = ? AND TABLE_NAME = 'ITEM' "
                "AND COLUMN_NAME = 'AMOUNT'", [lib])
    assert cur.fetchval() == "it's much"
    cur.execute(f"COMMENT ON TABLE {lib}.ITEM IS ''")
    cur.execute("SELECT LONG_COMMENT FROM QSYS2.SYSTABLES WHERE TABLE_SCHEMA = ? AND TABLE_NAME = 'ITEM'", [lib])
    assert cur.fetchval() is None
    with pytest.raises(dbapi.ProgrammingError, match="42704"):
        cur.execute(f"COMMENT ON TABLE {lib}.NOTHING IS 'x'")


def test_named_keys_keep_their_names(cur, lib):
    cur.execute(f"CREATE TABLE {lib}.NAMED (A INTEGER NOT NULL, B INTEGER, CONSTRAINT NAMED_PK PRIMARY KEY (A),"
                " CONSTRAINT \"b_unique\" UNIQUE (B))")
    cur.execute("SELECT CONSTRAINT_NAME, CONSTRAINT_TYPE FROM QSYS2.SYSCST WHERE TABLE_SCHEMA = ? "
                "AND TABLE_NAME = 'NAMED' ORDER BY 2", [lib])
    assert cur.fetchall() == [("NAMED_PK", "PRIMARY KEY"), ("b_unique", "UNIQUE")]


@pytest.mark.parametrize("statement", [
    "UPDATE {lib}.ITEM SET AMOUNT = 1 RETURNING ID",
    "DELETE FROM {lib}.ITEM RETURNING ID",
    "INSERT INTO {lib}.ITEM (ID) VALUES (1) RETURNING ID",
])
def test_returning_is_refused_as_db2_for_i_refuses_it(cur, lib, statement):
    with pytest.raises(dbapi.ProgrammingError, match="42601"):
        cur.execute(statement.format(lib=lib))


def test_a_view_of_a_library_names_its_tables_and_reads_for_update_and_read_only(cur, lib):
    cur.execute(f"INSERT INTO {lib}.ITEM (ID, AMOUNT) VALUES (1, 500), (2, 5)")
    cur.execute(f"CREATE VIEW {lib}.QUALIFIED AS SELECT ID FROM {lib}.ITEM WHERE AMOUNT > 100")
    cur.execute(f"SELECT ID FROM {lib}.QUALIFIED FOR READ ONLY")
    assert cur.fetchall() == [(1,)]
    cur.execute(f"SELECT ID FROM {lib}.ITEM ORDER BY ID FOR UPDATE")
    assert cur.fetchall() == [(1,), (2,)]
    cur.execute("SELECT COUNT(*) FROM QSYS2.SYSVIEWS WHERE TABLE_SCHEMA = ?", [lib])
    assert cur.fetchval() == 2


def test_unqualified_tables_are_in_the_user_schema(cur):
    name = table_name("HERE").upper()
    cur.execute(f"CREATE TABLE {name} (X INTEGER)")
    cur.execute("SELECT TABLE_SCHEMA FROM QSYS2.SYSTABLES WHERE TABLE_NAME = ?", [name])
    assert cur.fetchall() == [("TESTUSER",)]


def test_sequences_as_db2_for_i_numbers_them(cur, lib):
    """CREATE SEQUENCE with Db2's defaults and options, NEXT VALUE FOR in any expression, the
    bound without CYCLE (23522), CYCLE back to the minimum, SYSSEQUENCES, DROP SEQUENCE."""
    cur.execute(f"CREATE SEQUENCE {lib}.ORDERS AS BIGINT START WITH 10 INCREMENT BY 5")
    cur.execute(f"CREATE SEQUENCE {lib}.SMALL AS SMALLINT START WITH 1 MAXVALUE 2 NO CYCLE")
    cur.execute(f"CREATE SEQUENCE {lib}.ROUND START WITH 1 MAXVALUE 2 CYCLE")
    cur.execute(f"SELECT NEXT VALUE FOR {lib}.ORDERS FROM SYSIBM.SYSDUMMY1")
    assert cur.fetchval() == 10
    cur.execute(f"INSERT INTO {lib}.ITEM (ID) VALUES (NEXT VALUE FOR {lib}.ORDERS)")
    cur.execute(f"SELECT ID FROM {lib}.ITEM")
    assert cur.fetchall() == [(15,)]
    cur.execute(f"SELECT NEXT VALUE FOR {lib}.SMALL, NEXT VALUE FOR {lib}.ROUND FROM SYSIBM.SYSDUMMY1")
    cur.execute(f"SELECT NEXT VALUE FOR {lib}.SMALL, NEXT VALUE FOR {lib}.ROUND FROM SYSIBM.SYSDUMMY1")
    assert cur.fetchall() == [(2, 2)]
    cur.execute(f"SELECT NEXT VALUE FOR {lib}.ROUND FROM SYSIBM.SYSDUMMY1")
    assert cur.fetchval() == 1
    with pytest.raises(dbapi.DatabaseError, match="23522"):
        cur.execute(f"SELECT NEXT VALUE FOR {lib}.SMALL FROM SYSIBM.SYSDUMMY1")
    with pytest.raises(dbapi.ProgrammingError, match="42710"):
        cur.execute(f"CREATE SEQUENCE {lib}.ORDERS")
    cur.execute("SELECT SEQUENCE_NAME, DATA_TYPE, START, INCREMENT, MINIMUM_VALUE, MAXIMUM_VALUE, CYCLE_OPTION "
                "FROM QSYS2.SYSSEQUENCES WHERE SEQUENCE_SCHEMA = ? ORDER BY 1", [lib])
    assert cur.fetchall() == [("ORDERS", "BIGINT", 10, 5, 1, 9223372036854775807, "NO"),
                              ("ROUND", "INTEGER", 1, 1, 1, 2, "YES"), ("SMALL", "SMALLINT", 1, 1, 1, 2, "NO")]
    cur.execute(f"DROP SEQUENCE {lib}.ORDERS RESTRICT")
    with pytest.raises(dbapi.ProgrammingError, match="42704"):
        cur.execute(f"SELECT NEXT VALUE FOR {lib}.ORDERS FROM SYSIBM.SYSDUMMY1")
    with pytest.raises(dbapi.ProgrammingError, match="42704"):
        cur.execute(f"DROP SEQUENCE {lib}.ORDERS")
