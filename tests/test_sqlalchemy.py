"""The SQLAlchemy dialects on the stand-in: URLs and where the password never shows, the SQL
they compile, Core round trips of every type, the ORM with identity keys on both dialects,
AsyncSession under asyncio and uvloop with a cancelled request, reflection of a table made
by hand, autocommit-only behaviour, lost connections, server-side cursors, time limits,
pandas and Alembic."""
from __future__ import annotations

import asyncio
import datetime
import logging
import time
from decimal import Decimal
from importlib.metadata import entry_points

import pytest
import sqlalchemy as sa
from sqlalchemy import orm
from sqlalchemy.engine import URL
from sqlalchemy.ext.asyncio import AsyncSession, create_async_engine

from kestrune.sqlalchemy import base as db2i_base
from kestrune.sqlalchemy.blocking import Db2iDialect_kestrune, connect_args
from engine_support import table_name, wait_until_sync
from rig.testdrv import DB2_DRIVER_NAME, DEFAULT_PASSWORD, DEFAULT_SYSTEM, DEFAULT_USER

pytestmark = [pytest.mark.timeout(120)]


def standin_url(password: str = DEFAULT_PASSWORD, drivername: str = "db2i+kestrune", **query: str) -> URL:
    return URL.create(drivername, username=DEFAULT_USER, password=password, host=DEFAULT_SYSTEM,
                      query={"driver": DB2_DRIVER_NAME, **query})


@pytest.fixture
def engine(drv):
    made = sa.create_engine(standin_url())
    yield made
    made.dispose()


@pytest.fixture
def orm_tables(engine):
    """The ORM's tables, made for the test and dropped after it."""
    Base.metadata.create_all(engine)
    yield
    Base.metadata.drop_all(engine)


def qmark() -> Db2iDialect_kestrune:
    return Db2iDialect_kestrune(paramstyle="qmark")


# ---- URLs --------------------------------------------------------------------------------------


@pytest.mark.parametrize("url, expected", [
    ("db2i+kestrune://U:p%40ss@SYS/?driver=D",
     {"system": "SYS", "user": "U", "password": "p@ss", "driver": "D"}),
    ("db2i+kestrune://U:p@SYS?timeout=2.5&decimal_mode=float&strip_char_padding=false&batch_size=50",
     {"system": "SYS", "user": "U", "password": "p", "driver": None, "timeout": 2.5, "decimal_mode": "float",
      "strip_char_padding": False, "batch_size": 50}),
    ("db2i+kestrune:///?odbc_connect=DRIVER%3D%7BX%7D%3BSYSTEM%3DS%3BUID%3DU%3BPWD%3Dp",
     {"connection_string": "DRIVER={X};SYSTEM=S;UID=U;PWD=p"}),
    ("db2i+kestrune://U:p%7Dq@/?dsn=DRIVER%3DX%3BSYSTEM%3DS",
     {"dsn": "DRIVER=X;SYSTEM=S;UID=U;PWD={p}}q}"}),
    ("db2i+kestrune:///?client_code=acme&environment=prod", {"client_code": "acme", "environment": "prod"}),
], ids=["user-password-system", "options", "odbc_connect", "dsn", "environment"])
def test_url_gives_the_library_connect_arguments(url, expected):
    assert Db2iDialect_kestrune().create_connect_args(sa.make_url(url)) == ([], expected)


def test_an_unknown_url_key_is_refused():
    with pytest.raises(sa.exc.ArgumentError, match="colour"):
        connect_args(sa.make_url("db2i+kestrune://U:p@SYS/?colour=red"), {})


def test_a_url_without_credentials_fails_at_connect_naming_what_is_missing(drv):
    made = sa.create_engine("db2i+kestrune://")
    with pytest.raises(sa.exc.InterfaceError, match="faltan credenciales"):
        made.connect()


def test_both_dialects_are_registered_entry_points():
    names = {ep.name: ep.value for ep in entry_points(group="sqlalchemy.dialects")}
    assert names["db2i.kestrune"] == "kestrune.sqlalchemy.blocking:Db2iDialect_kestrune"
    assert names["db2i.kestrune_async"] == "kestrune.sqlalchemy.asyncio:Db2iDialect_kestrune_async"


def test_creator_is_used_as_given(drv):
    from kestrune import dbapi
    from engine_support import standin_credentials

    made = sa.create_engine("db2i+kestrune://", creator=lambda: dbapi.connect(
        credentials=standin_credentials(driver=DB2_DRIVER_NAME)))
    with made.connect() as conn:
        assert conn.execute(sa.select(sa.literal(7))).scalar() == 7
    made.dispose()


def test_password_never_in_repr_logs_or_errors(drv, caplog):
    """A password of URL-special characters: hidden by repr, absent from every log record of
    an engine with echo on, and from the error of a failed login and of a failed statement."""
    password = "s3cr#t/p@ss:w0rd"
    drv.set_login(DEFAULT_USER, password)
    url = standin_url(password)
    assert password not in repr(url) and "***" in repr(url)
    caplog.set_level(logging.DEBUG)
    made = sa.create_engine(url, echo="debug")
    assert password not in repr(made)
    with made.connect() as conn:
        with pytest.raises(sa.exc.ProgrammingError) as failed:
            conn.exec_driver_sql("SELECT * FROM NO_SUCH_TABLE")
    made.dispose()
    wrong = sa.create_engine(standin_url(password + "x"))
    with pytest.raises(sa.exc.DBAPIError) as refused:
        wrong.connect()
    wrong.dispose()
    texts = [str(failed.value), repr(failed.value), str(refused.value), repr(refused.value)]
    texts += [record.getMessage() for record in caplog.records]
    assert caplog.records
    for text in texts:
        assert password not in text and (password + "x") not in text


# ---- The SQL compiled ---------------------------------------------------------------------------

_metadata = sa.MetaData()
_things = sa.Table("things", _metadata, sa.Column("id", sa.Integer, primary_key=True),
                   sa.Column("name", sa.String(20)), sa.Column("order", sa.Integer),
                   sa.Column("MixedCase", sa.Integer), schema="lib")
_seq = sa.Sequence("counter", schema="lib")


@pytest.mark.parametrize("statement, expected", [
    (sa.select(_things.c.id).limit(5).offset(3),
     'SELECT lib.things."ID" \nFROM lib.things\n OFFSET 3 ROWS\n FETCH FIRST 5 ROWS ONLY'),
    (sa.select(_things.c.id).limit(sa.bindparam("n")), 'FETCH FIRST ? ROWS ONLY'),
    (sa.select(sa.literal(1)), "SELECT CAST(? AS INTEGER) AS anon_1 FROM SYSIBM.SYSDUMMY1"),
    (sa.select(_things.c.name + "x"), "lib.things.name || CAST(? AS VARCHAR(20))"),
    (sa.select(_things.c.id).where(_things.c.name + "x" == "yx"), "WHERE (lib.things.name || ?) = ?"),
    (sa.select(sa.literal("a") + sa.literal("b")),
     "SELECT CAST(? AS VARCHAR(32000)) || CAST(? AS VARCHAR(32000)) AS anon_1 FROM SYSIBM.SYSDUMMY1"),
    (sa.select(_seq.next_value()), "SELECT NEXT VALUE FOR lib.counter AS next_value_1 FROM SYSIBM.SYSDUMMY1"),
    (sa.select(_things.c.order, _things.c.MixedCase), 'lib.things."ORDER", lib.things."MixedCase"'),
    (_things.insert().values(name="n").returning(_things.c.id),
     'SELECT "ID" FROM FINAL TABLE (INSERT INTO lib.things (name) VALUES (?)) ORDER BY INPUT SEQUENCE'),
    (sa.select(sa.func.now()), "CURRENT TIMESTAMP"),
    (sa.select(_things.c.id).where(_things.c.id % 2 == 1), 'MOD(lib.things."ID", ?) = ?'),
    (sa.select(_things.c.name.in_(["a", "b"])), "lib.things.name IN (?, ?)"),
    (sa.select(sa.true()), "SELECT TRUE AS anon_1 FROM SYSIBM.SYSDUMMY1"),
], ids=["limit-offset", "bound-limit", "typed-marker", "concat", "concat-where", "concat-markers", "next-value", "reserved-and-mixed",
        "final-table", "now", "mod", "in", "boolean"])
def test_compiled_sql(statement, expected):
    compiled = str(statement.compile(dialect=qmark(), compile_kwargs={"render_postcompile": True}))
    assert expected in compiled, compiled


@pytest.mark.parametrize("element, expected", [
    (sa.schema.CreateTable(sa.Table("t", sa.MetaData(), sa.Column("id", sa.BigInteger, primary_key=True),
                                    sa.Column("n", sa.Numeric(10, 2), nullable=False, comment="c"))),
     'CREATE TABLE t (\n\t"ID" BIGINT GENERATED BY DEFAULT AS IDENTITY NOT NULL, \n\tn DECIMAL(10, 2) NOT NULL, '
     '\n\tPRIMARY KEY ("ID")\n)'),
    (sa.schema.CreateTable(sa.Table("t", sa.MetaData(), sa.Column(
        "k", sa.Integer, sa.Identity(always=True, start=10, increment=5), primary_key=True))),
     'k INTEGER GENERATED ALWAYS AS IDENTITY (INCREMENT BY 5 START WITH 10) NOT NULL'),
    (sa.schema.CreateSequence(sa.Sequence("s", start=3)), "CREATE SEQUENCE s AS BIGINT START WITH 3"),
    (sa.schema.SetTableComment(sa.Table("t", sa.MetaData(), comment="it's")), "COMMENT ON TABLE t IS 'it''s'"),
    (sa.schema.CreateIndex(sa.Index("ix", _things.c.name)), "CREATE INDEX lib.ix ON lib.things (name)"),
], ids=["identity-key", "identity-options", "sequence", "comment", "index-in-table-schema"])
def test_compiled_ddl(element, expected):
    compiled = str(element.compile(dialect=Db2iDialect_kestrune()))
    assert expected in compiled, compiled


@pytest.mark.parametrize("type_, expected", [
    (sa.SmallInteger(), "SMALLINT"), (sa.Integer(), "INTEGER"), (sa.BigInteger(), "BIGINT"),
    (sa.Numeric(12, 3), "DECIMAL(12, 3)"), (sa.NUMERIC(5, 1), "NUMERIC(5, 1)"), (sa.Float(), "DOUBLE"),
    (sa.REAL(), "REAL"), (sa.Double(), "DOUBLE"), (db2i_base.DECFLOAT(16), "DECFLOAT(16)"),
    (sa.String(10), "VARCHAR(10)"), (sa.CHAR(3), "CHAR(3)"), (sa.Text(), "CLOB"), (sa.NVARCHAR(5), "NVARCHAR(5)"),
    (db2i_base.GRAPHIC(4), "GRAPHIC(4)"), (db2i_base.VARGRAPHIC(4), "VARGRAPHIC(4)"),
    (db2i_base.DBCLOB(), "DBCLOB"), (sa.LargeBinary(), "BLOB"), (sa.BINARY(4), "BINARY(4)"),
    (sa.VARBINARY(8), "VARBINARY(8)"), (sa.Date(), "DATE"), (sa.Time(), "TIME"), (sa.DateTime(), "TIMESTAMP"),
    (sa.Boolean(), "BOOLEAN"),
])
def test_generic_types_render_as_db2_column_types(type_, expected):
    assert Db2iDialect_kestrune().type_compiler_instance.process(type_) == expected


def test_a_varchar_without_length_is_refused():
    with pytest.raises(sa.exc.CompileError, match="longitud"):
        Db2iDialect_kestrune().type_compiler_instance.process(sa.String())


# ---- Core round trips ----------------------------------------------------------------------------

_ROUND_TRIPS = [
    (sa.SmallInteger(), -32768),
    (sa.Integer(), 2_147_483_647),
    (sa.BigInteger(), -9_223_372_036_854_775_808),
    (sa.Numeric(12, 3), Decimal("123456789.125")),
    (sa.NUMERIC(5, 1), Decimal("-1234.5")),
    (sa.REAL(), 1.5),
    (sa.Double(), 1.0e300),
    (sa.String(20), "héllo wörld"),
    (sa.CHAR(5), "ab"),
    (sa.Text(), "x" * 40000),
    (sa.NVARCHAR(10), "日本語"),
    (db2i_base.GRAPHIC(3), "日本"),
    (db2i_base.VARGRAPHIC(10), "ñandú"),
    (db2i_base.DBCLOB(), "ü" * 5000),
    (sa.LargeBinary(), bytes(range(256)) * 100),
    (sa.BINARY(4), b"\x00\x01\x02\x03"),
    (sa.VARBINARY(8), b"\xff\x00"),
    (sa.Date(), datetime.date(2024, 2, 29)),
    (sa.Time(), datetime.time(23, 59, 58)),
    (sa.DateTime(), datetime.datetime(2024, 3, 7, 9, 5, 0, 1500)),
    (sa.Boolean(), True),
    (sa.Boolean(), False),
    (sa.Integer(), None),
]


@pytest.mark.parametrize("type_, value", _ROUND_TRIPS, ids=lambda v: type(v).__name__ if isinstance(v, sa.types.TypeEngine) else None)
def test_core_round_trip(engine, type_, value):
    table = sa.Table(table_name("round_trip"), sa.MetaData(), sa.Column("id", sa.Integer, primary_key=True),
                     sa.Column("v", type_))
    table.create(engine)
    with engine.connect() as conn:
        conn.execute(table.insert(), {"id": 1, "v": value})
        got = conn.execute(sa.select(table.c.v).where(table.c.id == 1)).scalar_one()
        found = conn.execute(sa.select(table.c.id).where(table.c.v == sa.bindparam("v", value, type_))).all() \
            if value is not None and not isinstance(type_, (sa.Text, sa.LargeBinary, db2i_base.DBCLOB)) else None
    assert got == value and type(got) is type(value)
    if found is not None:
        assert found == [(1,)]


def test_the_first_rows_of_many_go_in_one_multi_row_statement(engine, drv):
    table = sa.Table(table_name("many"), sa.MetaData(), sa.Column("id", sa.Integer, primary_key=True),
                     sa.Column("v", sa.String(10)))
    table.create(engine)
    drv.clear_log()
    with engine.connect() as conn:
        conn.execute(table.insert(), [{"id": k, "v": str(k)} for k in range(500)])
        assert conn.execute(sa.select(sa.func.count()).select_from(table)).scalar() == 500
    executions = [e for e in drv.call_log() if e.function in ("SQLExecDirectW", "SQLExecute")]
    assert len(executions) < 10


# ---- ORM -------------------------------------------------------------------------------------------


class Base(orm.DeclarativeBase):
    pass


class Parent(Base):
    __tablename__ = "parent"
    id: orm.Mapped[int] = orm.mapped_column(primary_key=True)
    name: orm.Mapped[str] = orm.mapped_column(sa.String(30))
    children: orm.Mapped[list[Child]] = orm.relationship(back_populates="parent", cascade="all, delete-orphan")


class Child(Base):
    __tablename__ = "child"
    id: orm.Mapped[int] = orm.mapped_column(sa.BigInteger, primary_key=True)
    parent_id: orm.Mapped[int] = orm.mapped_column(sa.ForeignKey("parent.id"))
    label: orm.Mapped[str | None] = orm.mapped_column(sa.String(30))
    parent: orm.Mapped[Parent] = orm.relationship(back_populates="children")


def test_orm_identity_keys_update_delete_and_relationships(engine, orm_tables):
    with orm.Session(engine) as session:
        first = Parent(name="first", children=[Child(label="a"), Child(label="b")])
        second = Parent(name="second", children=[Child(label=str(k)) for k in range(50)])
        session.add_all([first, second])
        session.commit()
        assert (first.id, second.id) == (1, 2)
        assert sorted(c.id for c in first.children + second.children) == list(range(1, 53))
    with orm.Session(engine) as session:
        loaded = session.scalars(sa.select(Parent).options(orm.selectinload(Parent.children))
                                 .order_by(Parent.id)).all()
        assert [len(p.children) for p in loaded] == [2, 50]
        loaded[0].name = "renamed"
        session.delete(loaded[1])
        session.commit()
    with orm.Session(engine) as session:
        assert session.scalars(sa.select(Parent.name)).all() == ["renamed"]
        assert session.get(Parent, 1).children[1].label == "b"  # a lazy load
        assert session.scalar(sa.select(sa.func.count()).select_from(Child)) == 2


# ---- Autocommit, lost connections, streams, time limits ---------------------------------------


def test_a_failed_unit_of_work_leaves_what_ran_written(engine):
    """Every statement commits as it ends: a block's rollback does nothing and raises nothing,
    and the rows written before the failure stay."""
    table = sa.Table(table_name("units"), sa.MetaData(), sa.Column("id", sa.Integer, primary_key=True))
    table.create(engine)
    with pytest.raises(sa.exc.IntegrityError):
        with engine.begin() as conn:
            conn.execute(table.insert(), {"id": 1})
            conn.execute(table.insert(), {"id": 1})
    with orm.Session(engine) as session:
        session.execute(table.insert(), {"id": 2})
        session.rollback()
    with engine.connect() as conn:
        assert conn.execute(sa.select(table.c.id).order_by(table.c.id)).scalars().all() == [1, 2]
        assert conn.get_isolation_level() == "AUTOCOMMIT"
    with pytest.raises(sa.exc.ArgumentError, match="AUTOCOMMIT"):
        engine.connect().execution_options(isolation_level="SERIALIZABLE")


def test_a_lost_connection_is_invalidated_and_pre_ping_replaces_it(drv):
    made = sa.create_engine(standin_url(), pool_pre_ping=True, pool_size=1)
    with made.connect() as conn:
        conn.execute(sa.select(sa.literal(1))).scalar()
    [connection] = {e.handle for e in drv.call_log() if e.function == "SQLDriverConnectW"}
    drv.script(f"dead conn={connection.removeprefix('C')}")
    with made.connect() as conn:  # the ping finds it dead: a new connection
        assert conn.execute(sa.select(sa.literal(2))).scalar() == 2
    plain = sa.create_engine(standin_url(), pool_size=1)
    with plain.connect() as conn:
        conn.execute(sa.select(sa.literal(1))).scalar()
        connections = {e.handle for e in drv.call_log() if e.function == "SQLDriverConnectW"}
        [latest] = connections - {connection} - {h for h in connections if h != max(connections)}
        drv.script(f"dead conn={latest.removeprefix('C')}")
        with pytest.raises(sa.exc.OperationalError) as lost:
            conn.execute(sa.select(sa.literal(3))).scalar()
        assert lost.value.connection_invalidated
    with plain.connect() as conn:
        assert conn.execute(sa.select(sa.literal(4))).scalar() == 4
    made.dispose()
    plain.dispose()


def test_stream_results_reads_in_batches(engine):
    table = sa.Table(table_name("streamed"), sa.MetaData(), sa.Column("id", sa.Integer, primary_key=True))
    table.create(engine)
    with engine.connect() as conn:
        conn.execute(table.insert(), [{"id": k} for k in range(1000)])
        result = conn.execution_options(stream_results=True, max_row_buffer=100).execute(
            sa.select(table.c.id).order_by(table.c.id))
        sizes = [len(part) for part in result.partitions(250)]
        assert sizes == [250] * 4
    with orm.Session(engine) as session:
        ids = [row.id for row in session.execute(sa.select(table.c.id).execution_options(yield_per=64))]
        assert ids == list(range(1000))


def test_a_timeout_execution_option_ends_a_statement(engine, standin):
    slow = standin.slow_sql(5)
    with engine.connect() as conn:
        with pytest.raises(sa.exc.OperationalError):
            conn.execution_options(timeout=0.3).exec_driver_sql(slow)
        assert conn.execute(sa.select(sa.literal(1))).scalar() == 1


def test_a_default_timeout_from_the_url(drv, standin):
    made = sa.create_engine(standin_url(timeout="0.3"))
    with made.connect() as conn:
        with pytest.raises(sa.exc.OperationalError):
            conn.exec_driver_sql(standin.slow_sql(5))
    made.dispose()


# ---- Reflection ------------------------------------------------------------------------------------


def test_reflection_of_a_table_made_by_hand(engine):
    lib = table_name("xreflib").upper()
    schema = lib.lower()
    with engine.connect() as conn:
        for ddl in [
            f"CREATE TABLE {lib}.OWNER (ID BIGINT GENERATED ALWAYS AS IDENTITY (START WITH 10 INCREMENT BY 5),"
            " NAME VARCHAR(30) NOT NULL DEFAULT 'x', PRIMARY KEY (ID), UNIQUE (NAME))",
            f"CREATE TABLE {lib}.ITEM (ID INTEGER NOT NULL PRIMARY KEY, OWNER_ID BIGINT, AMOUNT DECIMAL(10, 2),"
            ' "MixedCase" NVARCHAR(10), D DATE, T TIME, TS TIMESTAMP, B BOOLEAN, BL BLOB(1M), R REAL, DB DOUBLE,'
            " G GRAPHIC(4), C CLOB(1M), VB VARBINARY(16),"
            f" CONSTRAINT FK_ITEM_OWNER FOREIGN KEY (OWNER_ID) REFERENCES {lib}.OWNER (ID) ON DELETE CASCADE)",
            f"CREATE INDEX {lib}.IX_ITEM ON {lib}.ITEM (AMOUNT DESC, D)",
            f"CREATE UNIQUE INDEX {lib}.UX_ITEM ON {lib}.ITEM (TS)",
            f"COMMENT ON TABLE {lib}.ITEM IS 'the items'",
            f"COMMENT ON COLUMN {lib}.ITEM.AMOUNT IS 'how much'",
            f"CREATE VIEW {lib}.BIG_ITEMS AS SELECT ID FROM ITEM WHERE AMOUNT > 100",
        ]:
            conn.exec_driver_sql(ddl)
    inspector = sa.inspect(engine)
    assert schema in inspector.get_schema_names()
    assert inspector.has_schema(schema)
    assert inspector.get_table_names(schema) == ["item", "owner"]
    assert inspector.get_view_names(schema) == ["big_items"]
    assert inspector.get_view_definition("big_items", schema) == "SELECT ID FROM ITEM WHERE AMOUNT > 100"
    assert inspector.has_table("item", schema) and not inspector.has_table("nothing", schema)
    assert inspector.has_index("item", "ix_item", schema)
    [key, name] = inspector.get_columns("owner", schema)
    assert key["name"] == "id" and isinstance(key["type"], sa.BigInteger) and key["nullable"] is False
    assert key["identity"] == {"always": True, "start": 10, "increment": 5, "minvalue": None, "maxvalue": None,
                               "cycle": False, "cache": None}
    assert name["default"] == "'x'" and name["type"].length == 30
    columns = {c["name"]: c for c in inspector.get_columns("item", schema)}
    expected_types = {"id": sa.INTEGER, "owner_id": sa.BIGINT, "amount": sa.DECIMAL, "MixedCase": sa.NVARCHAR,
                      "d": sa.DATE, "t": sa.TIME, "ts": sa.TIMESTAMP, "b": sa.BOOLEAN, "bl": sa.BLOB, "r": sa.REAL,
                      "db": db2i_base.DOUBLE, "g": db2i_base.GRAPHIC, "c": sa.CLOB, "vb": sa.VARBINARY}
    assert {n: type(c["type"]) for n, c in columns.items()} == expected_types
    assert (columns["amount"]["type"].precision, columns["amount"]["type"].scale) == (10, 2)
    assert columns["amount"]["comment"] == "how much"
    assert inspector.get_table_comment("item", schema) == {"text": "the items"}
    assert inspector.get_pk_constraint("item", schema)["constrained_columns"] == ["id"]
    assert inspector.get_unique_constraints("owner", schema)[0]["column_names"] == ["name"]
    assert inspector.get_foreign_keys("item", schema) == [{
        "name": "fk_item_owner", "constrained_columns": ["owner_id"], "referred_schema": schema,
        "referred_table": "owner", "referred_columns": ["id"], "options": {"ondelete": "CASCADE"}}]
    assert sorted((i["name"], i["column_names"], i["unique"]) for i in inspector.get_indexes("item", schema)) == [
        ("ix_item", ["amount", "d"], False), ("ux_item", ["ts"], True)]
    with pytest.raises(sa.exc.NoSuchTableError):
        inspector.get_columns("nothing", schema)


def test_the_default_schema_is_the_current_schema(engine):
    with engine.connect() as conn:
        assert engine.dialect.default_schema_name == DEFAULT_USER.lower()
        here = table_name("here")
        conn.exec_driver_sql(f"CREATE TABLE {here} (X INTEGER)")
    assert here in sa.inspect(engine).get_table_names()


def test_a_table_reflected_whole(engine, orm_tables):
    reflected = sa.MetaData()
    child = sa.Table("child", reflected, autoload_with=engine)
    assert [c.name for c in child.columns] == ["id", "parent_id", "label"]
    assert [fk.target_fullname for fk in child.foreign_keys] == ["parent.id"]
    assert child.c.id.autoincrement is True and child.c.id.identity is not None


# ---- The asyncio dialect -------------------------------------------------------------------------


def run_on(loop_kind: str, coroutine_function):
    """Runs `coroutine_function()` on a new event loop of the kind named."""
    if loop_kind == "uvloop":
        uvloop = pytest.importorskip("uvloop")
        return uvloop.run(coroutine_function())
    return asyncio.run(coroutine_function())


def test_an_async_url_hides_its_password_and_takes_the_async_options():
    from kestrune.sqlalchemy.asyncio import Db2iDialect_kestrune_async

    url = sa.make_url("db2i+kestrune_async://U:s3cr3t@SYS/?cancel_statements=false&timeout=3")
    assert "s3cr3t" not in repr(url)
    assert Db2iDialect_kestrune_async().create_connect_args(url) == (
        [], {"system": "SYS", "user": "U", "password": "s3cr3t", "driver": None, "timeout": 3.0,
             "cancel_statements": False})


@pytest.mark.parametrize("loop_kind", ["asyncio", "uvloop"])
def test_async_session_identity_keys_update_delete_and_relationships(drv, loop_kind):
    async def scenario():
        engine = create_async_engine(standin_url(drivername="db2i+kestrune_async"))
        async with engine.begin() as conn:
            await conn.run_sync(Base.metadata.create_all)
        try:
            async with AsyncSession(engine, expire_on_commit=False) as session:
                first = Parent(name="first", children=[Child(label="a"), Child(label="b")])
                session.add_all([first, Parent(name="second", children=[Child(label=str(k)) for k in range(20)])])
                await session.commit()
                assert first.id == 1 and sorted(c.id for c in first.children) == [1, 2]
            async with AsyncSession(engine) as session:
                parents = (await session.scalars(sa.select(Parent).options(orm.selectinload(Parent.children))
                                                 .order_by(Parent.id))).all()
                assert [len(p.children) for p in parents] == [2, 20]
                parents[0].name = "renamed"
                await session.delete(parents[1])
                await session.commit()
            async with AsyncSession(engine) as session:
                assert (await session.get(Parent, 1)).name == "renamed"
                assert await session.scalar(sa.select(sa.func.count()).select_from(Child)) == 2
                streamed = await session.stream_scalars(sa.select(Child.label).order_by(Child.id)
                                                        .execution_options(yield_per=1))
                assert [label async for label in streamed] == ["a", "b"]
        finally:
            async with engine.begin() as conn:
                await conn.run_sync(Base.metadata.drop_all)
            await engine.dispose()

    run_on(loop_kind, scenario)


@pytest.mark.parametrize("loop_kind", ["asyncio", "uvloop"])
def test_a_cancelled_async_request_ends_its_statement(drv, standin, loop_kind):
    """The task awaiting a statement is cancelled: the statement is cancelled on the server
    (the library's cancel_statements, on by default for this dialect), the task ends at once,
    and the engine serves the next request."""
    slow = standin.slow_sql(30)

    async def scenario():
        engine = create_async_engine(standin_url(drivername="db2i+kestrune_async"))
        async with AsyncSession(engine) as session:
            assert await session.scalar(sa.select(sa.literal(1))) == 1

        async def request():
            async with AsyncSession(engine) as session:
                await session.execute(sa.text(slow))

        task = asyncio.create_task(request())
        await asyncio.sleep(0.3)
        started = time.monotonic()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert time.monotonic() - started < 10
        wait_until_sync(lambda: drv.calls("SQLCancel"), "the statement to be cancelled", timeout=10)
        async with AsyncSession(engine) as session:
            assert await session.scalar(sa.select(sa.literal(2))) == 2
        await engine.dispose()

    run_on(loop_kind, scenario)


def test_an_async_session_per_request_sends_only_its_statements(drv):
    """A request's session takes a pooled connection and gives it back: neither a ping, nor a
    rollback, nor a query of the session's settings goes to the server, only the request's
    own statement, and its result closes without a statement left open."""
    async def scenario():
        engine = create_async_engine(standin_url(drivername="db2i+kestrune_async"), pool_size=1)
        async with engine.begin() as conn:
            await conn.run_sync(Base.metadata.create_all)
        try:
            async with AsyncSession(engine) as session:
                session.add(Parent(name="first"))
                await session.commit()
            drv.clear_log()
            for _ in range(3):
                async with AsyncSession(engine) as session:
                    assert (await session.get(Parent, 1)).name == "first"
            calls = [e.function for e in drv.call_log()]
            assert calls.count("SQLExecDirectW") + calls.count("SQLExecute") == 3
            assert not {"SQLEndTran", "SQLDriverConnectW", "SQLSetConnectAttrW"} & set(calls)
            assert calls.count("SQLAllocHandle") == calls.count("SQLFreeHandle")
        finally:
            async with engine.begin() as conn:
                await conn.run_sync(Base.metadata.drop_all)
            await engine.dispose()

    asyncio.run(scenario())


@pytest.mark.parametrize("type_, value", _ROUND_TRIPS[::3], ids=lambda v: type(v).__name__ if isinstance(v, sa.types.TypeEngine) else None)
def test_async_core_round_trip(drv, type_, value):
    table = sa.Table(table_name("async_round_trip"), sa.MetaData(), sa.Column("id", sa.Integer, primary_key=True),
                     sa.Column("v", type_))

    async def scenario():
        engine = create_async_engine(standin_url(drivername="db2i+kestrune_async"))
        async with engine.connect() as conn:
            await conn.run_sync(table.metadata.create_all)
            await conn.execute(table.insert(), {"id": 1, "v": value})
            got = (await conn.execute(sa.select(table.c.v))).scalar_one()
        await engine.dispose()
        return got

    got = asyncio.run(scenario())
    assert got == value and type(got) is type(value)


def test_an_async_time_limit_ends_the_statement_and_keeps_the_connection(drv, standin):
    async def scenario():
        engine = create_async_engine(standin_url(drivername="db2i+kestrune_async"))
        async with engine.connect() as conn:
            with pytest.raises(sa.exc.OperationalError) as limited:
                await (await conn.execution_options(timeout=0.3)).exec_driver_sql(standin.slow_sql(5))
            assert not limited.value.connection_invalidated
            assert (await conn.execute(sa.select(sa.literal(1)))).scalar() == 1
        await engine.dispose()

    asyncio.run(scenario())


# ---- pandas and Alembic ----------------------------------------------------------------------------


def test_pandas_to_sql_and_read_sql_with_an_engine_in_chunks(engine):
    pd = pytest.importorskip("pandas")
    name = table_name("frame")
    frame = pd.DataFrame({"id": range(250), "name": [f"n{k}" for k in range(250)],
                          "amount": [k * 1.5 for k in range(250)]})
    assert frame.to_sql(name, engine, index=False, chunksize=100,
                        dtype={"name": sa.String(10)}) == 250
    whole = pd.read_sql(sa.text(f"SELECT * FROM {name} ORDER BY ID"), engine)
    assert list(whole.columns) == ["id", "name", "amount"]
    assert whole.equals(frame)
    chunks = list(pd.read_sql(sa.select(sa.table(name, sa.column("id"))).order_by(sa.column("id")), engine,
                              chunksize=100))
    assert [len(chunk) for chunk in chunks] == [100, 100, 50]
    assert pd.read_sql_table(name, engine)["name"].tolist() == frame["name"].tolist()


def test_alembic_operations_and_an_autogenerate_without_false_differences(engine):
    pytest.importorskip("alembic")
    from alembic.autogenerate import compare_metadata
    from alembic.migration import MigrationContext
    from alembic.operations import Operations

    name = table_name("migrated")
    with engine.connect() as conn:
        ops = Operations(MigrationContext.configure(conn))
        ops.create_table(name, sa.Column("id", sa.Integer, primary_key=True),
                         sa.Column("name", sa.String(30), nullable=False),
                         sa.Column("amount", sa.Numeric(10, 2)), comment="made by a migration")
        ops.add_column(name, sa.Column("created", sa.DateTime))
        ops.add_column(name, sa.Column("gone", sa.Integer))
        ops.create_index(f"ix_{name}_name", name, ["name"])
        ops.drop_column(name, "gone")
        ops.create_table(f"{name}_tmp", sa.Column("x", sa.Integer))
        ops.drop_table(f"{name}_tmp")
        ops.bulk_insert(sa.table(name, sa.column("name"), sa.column("amount")),
                        [{"name": "a", "amount": 1}, {"name": "b", "amount": 2}])
        assert conn.execute(sa.text(f"SELECT COUNT(*) FROM {name}")).scalar() == 2
        assert ops.impl.transactional_ddl is False

    inspector = sa.inspect(engine)
    assert [c["name"] for c in inspector.get_columns(name)] == ["id", "name", "amount", "created"]
    assert inspector.has_index(name, f"ix_{name}_name")
    assert inspector.get_table_comment(name) == {"text": "made by a migration"}

    expected = sa.MetaData()
    sa.Table(name, expected, sa.Column("id", sa.Integer, primary_key=True),
             sa.Column("name", sa.String(30), nullable=False), sa.Column("amount", sa.Numeric(10, 2)),
             sa.Column("created", sa.DateTime), sa.Index(f"ix_{name}_name", "name"), comment="made by a migration")
    with engine.connect() as conn:
        context = MigrationContext.configure(conn, opts={
            "compare_type": True, "compare_server_default": True,
            "include_name": lambda n, type_, parent: type_ != "table" or n == name})
        assert compare_metadata(context, expected) == []
        sa.Table(name, expected, sa.Column("extra", sa.Integer), extend_existing=True)
        assert [diff[0] for diff in compare_metadata(context, expected)] == ["add_column"]
        ops = Operations(context)
        ops.drop_index(f"ix_{name}_name", table_name=name)
        ops.drop_table(name)
    assert not sa.inspect(engine).has_table(name)


@pytest.mark.parametrize("refused, column_type", [(False, "BOOLEAN"), (True, "SMALLINT")],
                         ids=["7.5-and-later", "before-7.5"])
def test_booleans_where_the_server_has_them(drv, refused, column_type):
    """A server that refuses the BOOLEAN type (before IBM i 7.5) gets SMALLINT columns of 0
    and 1, and the values still come back as bools."""
    if refused:
        drv.script('fail match="CAST(NULL AS BOOLEAN)" state=42704 native=-204 '
                   'message="SQL0204 - BOOLEAN in *LIBL type *SQLUDT not found." times=always')
    made = sa.create_engine(standin_url())
    table = sa.Table(table_name("flags"), sa.MetaData(), sa.Column("id", sa.Integer, primary_key=True),
                     sa.Column("flag", sa.Boolean))
    with made.connect() as conn:
        assert made.dialect.supports_native_boolean is not refused
        assert str(sa.schema.CreateTable(table).compile(conn)).count(column_type) == 1
        table.create(conn)
        conn.execute(table.insert(), [{"id": 1, "flag": True}, {"id": 2, "flag": False}])
        assert conn.execute(sa.select(table.c.flag).order_by(table.c.id)).scalars().all() == [True, False]
        assert conn.execute(sa.select(table.c.id).where(table.c.flag)).scalars().all() == [1]
    made.dispose()
    assert not Db2iDialect_kestrune(native_boolean=False).supports_native_boolean
