"""The Db2 for i dialect shared by the blocking and the asyncio drivers: its SQL, its types,
its behaviour in autocommit and its reflection from the QSYS2 catalog views."""
from __future__ import annotations

import re
from typing import Any, cast

from sqlalchemy import exc, schema as sa_schema, sql, types as sqltypes, util
from sqlalchemy.engine import default, reflection
from sqlalchemy.sql import compiler
from sqlalchemy.sql.compiler import InsertmanyvaluesSentinelOpts

# ---- Types ------------------------------------------------------------------------------------


class DOUBLE(sqltypes.Double[float]):
    __visit_name__ = "DOUBLE"


class DECFLOAT(sqltypes.Numeric[Any]):
    """Db2's decimal floating point, of 16 or 34 digits."""

    __visit_name__ = "DECFLOAT"

    def __init__(self, precision: int | None = None, asdecimal: bool = True) -> None:
        super().__init__(precision=precision, asdecimal=asdecimal)  # type: ignore[call-overload]


class GRAPHIC(sqltypes.NCHAR):
    __visit_name__ = "GRAPHIC"


class VARGRAPHIC(sqltypes.NVARCHAR):
    __visit_name__ = "VARGRAPHIC"


class DBCLOB(sqltypes.UnicodeText):
    __visit_name__ = "DBCLOB"


class _Db2Time(sqltypes.Time):
    """TIME has no fraction on Db2 for i: a value's microseconds are dropped when it is sent,
    so that it compares equal to what the column keeps."""

    def bind_processor(self, dialect: Any) -> Any:
        def process(value: Any) -> Any:
            return value.replace(microsecond=0) if value is not None and value.microsecond else value

        return process


# The names of SYSCOLUMNS.DATA_TYPE (and of type names in DDL) and their types.
ischema_names: dict[str, Any] = {
    "SMALLINT": sqltypes.SMALLINT,
    "INTEGER": sqltypes.INTEGER,
    "INT": sqltypes.INTEGER,
    "BIGINT": sqltypes.BIGINT,
    "DECIMAL": sqltypes.DECIMAL,
    "NUMERIC": sqltypes.NUMERIC,
    "REAL": sqltypes.REAL,
    "DOUBLE": DOUBLE,
    "FLOAT": DOUBLE,
    "DECFLOAT": DECFLOAT,
    "CHAR": sqltypes.CHAR,
    "VARCHAR": sqltypes.VARCHAR,
    "CLOB": sqltypes.CLOB,
    "GRAPHIC": GRAPHIC,
    "VARG": VARGRAPHIC,
    "VARGRAPHIC": VARGRAPHIC,
    "NCHAR": GRAPHIC,
    "NVARCHAR": VARGRAPHIC,
    "DBCLOB": DBCLOB,
    "BINARY": sqltypes.BINARY,
    "VARBIN": sqltypes.VARBINARY,
    "VARBINARY": sqltypes.VARBINARY,
    "BLOB": sqltypes.BLOB,
    "DATE": sqltypes.DATE,
    "TIME": sqltypes.TIME,
    "TIMESTMP": sqltypes.TIMESTAMP,
    "TIMESTAMP": sqltypes.TIMESTAMP,
    "BOOLEAN": sqltypes.BOOLEAN,
}

colspecs: dict[Any, Any] = {sqltypes.Time: _Db2Time}

# Words Db2 for i reserves: a name spelled as one of them is quoted.
RESERVED_WORDS = {
    word.lower() for word in """
    ABSOLUTE ACCORDING ACTION ACTIVATE ADD ALIAS ALL ALLOCATE ALLOW ALTER AND ANY APPEND APPLNAME ARRAY
    ARRAY_AGG ARRAY_TRIM AS ASC ASENSITIVE ASSOCIATE ATOMIC ATTACH ATTRIBUTES AUTHORIZATION AUTONOMOUS
    BEFORE BEGIN BETWEEN BIND BSON BUFFERPOOL BY CACHE CALL CALLED CARDINALITY CASE CAST CHECK CL CLOSE
    CLUSTER COLLECT COLLECTION COLUMN COMMENT COMMIT COMPACT COMPARISONS COMPRESS CONCAT CONCURRENT
    CONDITION CONNECT CONNECT_BY_ROOT CONNECTION CONSTANT CONSTRAINT CONTAINS CONTENT CONTINUE COPY
    COUNT COUNT_BIG CREATE CREATEIN CROSS CUBE CUME_DIST CURRENT CURRENT_DATE CURRENT_PATH
    CURRENT_SCHEMA CURRENT_SERVER CURRENT_TIME CURRENT_TIMESTAMP CURRENT_TIMEZONE CURRENT_USER CURSOR
    CYCLE DATA DATABASE DATAPARTITIONNAME DATAPARTITIONNUM DATE DAY DAYS DBINFO DBPARTITIONNAME
    DBPARTITIONNUM DEALLOCATE DECLARE DEFAULT DEFAULTS DEFER DEFINE DEFINITION DELETE DENSE_RANK
    DENSERANK DESC DESCRIBE DESCRIPTOR DETACH DETERMINISTIC DIAGNOSTICS DISABLE DISALLOW DISCONNECT
    DISTINCT DO DOCUMENT DOUBLE DROP DYNAMIC EACH ELSE ELSEIF EMPTY ENABLE ENCRYPTION END ENDING
    ENFORCED ERROR ESCAPE EVERY EXCEPT EXCEPTION EXCLUSIVE EXECUTE EXISTS EXIT EXTEND EXTERNAL EXTRACT
    FENCED FETCH FIELDPROC FILE FINAL FIRST_VALUE FOR FOREIGN FREEPAGE FROM FULL FUNCTION GBPCACHE
    GENERAL GENERATED GET GLOBAL GO GOTO GRANT GROUP HANDLER HASH HASHED_VALUE HAVING HINT HOLD HOUR
    HOURS ID IDENTITY IF IGNORE IMMEDIATE IMPLICITLY IN INCLUDE INCLUDING INCLUSIVE INCREMENT INDEX
    INDEXBP INDICATOR INF INFINITY INHERIT INLINE INNER INOUT INSENSITIVE INSERT INTEGRITY INTERPRET
    INTERSECT INTO IS ISOLATION ITERATE JAVA JOIN JSON JSON_ARRAY JSON_ARRAYAGG JSON_EXISTS JSON_OBJECT
    JSON_OBJECTAGG JSON_QUERY JSON_TABLE JSON_VALUE KEEP KEY KEYS LABEL LAG LANGUAGE LAST_VALUE LATERAL
    LEAD LEAVE LEFT LEVEL2 LIKE LIMIT LINKTYPE LISTAGG LOCAL LOCALDATE LOCALTIME LOCALTIMESTAMP LOCATION
    LOCATOR LOCK LOCKSIZE LOG LOGGED LONG LOOP MAINTAINED MATCHED MATERIALIZED MAXVALUE MERGE
    MICROSECOND MICROSECONDS MINPCTUSED MINUTE MINUTES MINVALUE MIRROR MIXED MODE MODIFIES MONTH MONTHS
    NAMESPACE NAN NATIONAL NCHAR NCLOB NESTED NEW NEW_TABLE NEXTVAL NO NOCACHE NOCYCLE NODENAME
    NODENUMBER NOMAXVALUE NOMINVALUE NONE NOORDER NORMALIZED NOT NTH_VALUE NTILE NULL NULLS NUMPARTS
    OBID OF OFF OFFSET OLD OLD_TABLE OMIT ON OPEN OPTIMIZE OPTION OR ORDER ORDINALITY ORGANIZE OUT OUTER
    OVER OVERLAY OVERRIDING PACKAGE PADDED PAGE PAGESIZE PARAMETER PART PARTITION PARTITIONED
    PARTITIONING PARTITIONS PASSING PASSWORD PATH PCTFREE PERCENT_RANK PERIOD PERMISSION PIECESIZE PLAN
    POSITION PREPARE PREVVAL PRIMARY PRIOR PRIQTY PRIVILEGES PROCEDURE PROGRAM PROGRAMID QUERY RANGE
    RANK RATIO_TO_REPORT RCDFMT READ READS RECOVERY REFERENCES REFERENCING REFRESH REGEXP_LIKE RELEASE
    RENAME REPEAT RESET RESIGNAL RESTART RESULT RESULT_SET_LOCATOR RETURN RETURNING RETURNS REVOKE RID
    RIGHT ROLLBACK ROLLUP ROUTINE ROW ROW_NUMBER ROWNUMBER ROWS RRN RUN SAVEPOINT SBCS SCALAR SCHEMA
    SCRATCHPAD SCROLL SEARCH SECOND SECONDS SECQTY SECURED SELECT SENSITIVE SEQUENCE SESSION
    SESSION_USER SET SIGNAL SIMPLE SKIP SNAN SOME SOURCE SPECIFIC SQL SQLID STACKED START STARTING
    STATEMENT STATIC STOGROUP SUBSTRING SUMMARY SYNONYM SYSTEM_TIME SYSTEM_USER TABLE TABLESPACE
    TABLESPACES TAG THEN THREADSAFE TO TRANSACTION TRANSFER TRIGGER TRIM TRUNCATE TYPE UNDO UNION
    UNIQUE UNIT UNKNOWN UNNEST UNTIL UPDATE URI USAGE USE USER USERID USING VALUE VALUES VARIABLE
    VARIANT VCAT VERSION VIEW VOLATILE WAIT WHEN WHENEVER WHERE WHILE WITH WITHIN WITHOUT WRAPPED
    WRAPPER WRITE WRKSTNNAME XMLAGG XMLATTRIBUTES XMLCAST XMLCOMMENT XMLCONCAT XMLDOCUMENT XMLELEMENT
    XMLFOREST XMLGROUP XMLNAMESPACES XMLPARSE XMLPI XMLROW XMLSERIALIZE XMLTABLE XMLTEXT XMLVALIDATE
    XSLTRANSFORM XSROBJECT YEAR YEARS YES
    """.split()
}

# The longest VARCHAR a marker of unknown length is cast to.
_LONGEST_VARCHAR = 32000


class Db2iIdentifierPreparer(compiler.IdentifierPreparer):
    reserved_words = RESERVED_WORDS
    illegal_initial_characters = {str(digit) for digit in range(10)} | {"_", "$"}

    def __init__(self, dialect: Any) -> None:
        super().__init__(dialect, initial_quote='"', escape_quote='"')

    def quote(self, ident: str) -> str:
        # A name SQLAlchemy writes in lower case stands for the name Db2 folds to upper case:
        # when it must be quoted only because it is a reserved word, it is quoted as Db2 keeps
        # it ("ORDER"), so that the quoted and the unquoted spellings name one column.
        if (getattr(ident, "quote", None) is None and ident.lower() == ident and ident in self.reserved_words
                and self.legal_characters.match(ident)):
            return self.quote_identifier(ident.upper())
        return super().quote(ident)


class Db2iCompiler(compiler.SQLCompiler):
    """SELECT, INSERT, UPDATE and DELETE in Db2 for i's words."""

    # The RETURNING columns of the INSERT being compiled, which visit_insert selects.
    _final_table_columns: str | None = None

    def default_from(self) -> str:
        return " FROM SYSIBM.SYSDUMMY1"

    def visit_sysdate_func(self, fn: Any, **kw: Any) -> str:
        return "CURRENT TIMESTAMP"

    def visit_now_func(self, fn: Any, **kw: Any) -> str:
        return "CURRENT TIMESTAMP"

    def visit_current_schema_func(self, fn: Any, **kw: Any) -> str:
        return "CURRENT SCHEMA"

    def visit_char_length_func(self, fn: Any, **kw: Any) -> str:
        return "CHARACTER_LENGTH(%s, CODEUNITS32)" % self.process(fn.clauses, **kw)

    def visit_true(self, expr: Any, **kw: Any) -> str:
        return "TRUE" if self.dialect.supports_native_boolean else "1"

    def visit_false(self, expr: Any, **kw: Any) -> str:
        return "FALSE" if self.dialect.supports_native_boolean else "0"

    def visit_mod_binary(self, binary: Any, operator: Any, **kw: Any) -> str:
        return "MOD(%s, %s)" % (self.process(binary.left, **kw), self.process(binary.right, **kw))

    def visit_sequence(self, sequence: Any, **kw: Any) -> str:
        return "NEXT VALUE FOR " + self.preparer.format_sequence(sequence)

    def visit_truediv_binary(self, binary: Any, operator: Any, **kw: Any) -> str:
        # Integer by integer is an integer on Db2; a true division of integers divides by a
        # DOUBLE (a DECIMAL of no stated size would be DECIMAL(5, 0) and cut the divisor).
        if binary.right.type._type_affinity not in (sqltypes.Numeric, sqltypes.Float):
            return "%s / CAST(%s AS DOUBLE)" % (self.process(binary.left, **kw), self.process(binary.right, **kw))
        return super().visit_truediv_binary(binary, operator, **kw)

    def visit_empty_set_expr(self, element_types: Any, **kw: Any) -> str:
        return "SELECT 1 FROM SYSIBM.SYSDUMMY1 WHERE 1 != 1"

    def visit_regexp_match_op_binary(self, binary: Any, operator: Any, **kw: Any) -> str:
        return "REGEXP_LIKE(%s, %s)" % (self.process(binary.left, **kw), self.process(binary.right, **kw))

    def visit_not_regexp_match_op_binary(self, binary: Any, operator: Any, **kw: Any) -> str:
        return "NOT " + self.visit_regexp_match_op_binary(binary, operator, **kw)

    def limit_clause(self, select: Any, **kw: Any) -> str:
        # Db2's row limits are OFFSET n ROWS and FETCH FIRST n ROWS ONLY; a plain number is
        # written into the statement when it runs (Db2 takes a marker there only on recent
        # levels), anything else is bound.
        return self.fetch_clause(select, fetch_clause=select._limit_clause,
                                 use_literal_execute_for_simple_int=True, **kw)

    def for_update_clause(self, select: Any, **kw: Any) -> str:
        return " FOR UPDATE" if select._for_update_arg.read is False else " FOR READ ONLY"

    def visit_bindparam(  # type: ignore[override]
            self, bindparam: Any, within_columns_clause: bool = False, **kw: Any) -> str:
        text = super().visit_bindparam(bindparam, within_columns_clause=within_columns_clause, **kw)
        # A marker among the selected values has no type Db2 can infer: it is cast to its own.
        if (within_columns_clause and not kw.get("literal_binds") and not kw.get("literal_execute")
                and not text.startswith("__[POSTCOMPILE") and not bindparam.expanding):
            return "CAST(%s AS %s)" % (text, self._marker_type(bindparam.type))
        return text

    def _marker_type(self, type_: Any) -> str:
        impl = type_.dialect_impl(self.dialect)
        if isinstance(impl, sqltypes.NullType):
            return "VARCHAR(%d)" % _LONGEST_VARCHAR
        if isinstance(impl, sqltypes.String) and not isinstance(impl, sqltypes.Text) and not impl.length:
            return "VARCHAR(%d)" % _LONGEST_VARCHAR
        if isinstance(impl, sqltypes.Numeric) and not isinstance(impl, sqltypes.Float) and impl.precision is None:
            return "DECIMAL(31, 10)" if impl.asdecimal else "DOUBLE"
        return self.dialect.type_compiler_instance.process(impl)

    # ---- INSERT with the new rows read back --------------------------------------------------

    def returning_clause(self, stmt: Any, returning_cols: Any, *, populate_result_map: bool, **kw: Any) -> str:
        if not self.isinsert:  # UPDATE or DELETE: the server refuses RETURNING, as it should
            return super().returning_clause(stmt, returning_cols, populate_result_map=populate_result_map, **kw)
        # Db2 for i has no RETURNING: the columns are selected from the rows the INSERT made,
        # SELECT ... FROM FINAL TABLE (INSERT ...), which visit_insert wraps around it.
        # The columns unqualified: the rows of FINAL TABLE are named by the columns alone.
        kw["include_table"] = False
        columns = super().returning_clause(stmt, returning_cols, populate_result_map=populate_result_map, **kw)
        self._final_table_columns = columns[len("RETURNING "):]
        return ""

    def visit_insert(self, insert_stmt: Any, **kw: Any) -> str:  # type: ignore[override]
        self._final_table_columns = None
        text = super().visit_insert(insert_stmt, **kw)
        if self._final_table_columns is None:
            return text
        columns = self._final_table_columns
        self._final_table_columns = None
        return "SELECT %s FROM FINAL TABLE (%s) ORDER BY INPUT SEQUENCE" % (columns, text.rstrip())

    def update_from_clause(self, update_stmt: Any, from_table: Any, extra_froms: Any, from_hints: Any,
                           **kw: Any) -> str:
        raise exc.CompileError("Db2 for i no admite UPDATE..FROM")


class Db2iDDLCompiler(compiler.DDLCompiler):
    """CREATE and ALTER in Db2 for i's words: identity columns, sequences, comments."""

    def get_column_specification(self, column: Any, **kw: Any) -> str:
        column_text = self.preparer.format_column(column) + " " + self.dialect.type_compiler_instance.process(
            column.type, type_expression=column)
        if column.identity is not None:
            column_text += " " + self.process(column.identity)
        elif (column.table is not None and column is column.table._autoincrement_column
              and column.server_default is None
              and (column.default is None or (isinstance(column.default, sa_schema.Sequence)
                                              and column.default.optional))):
            column_text += " GENERATED BY DEFAULT AS IDENTITY"
        else:
            default_text = self.get_column_default_string(column)
            if default_text is not None:
                column_text += " DEFAULT " + default_text
        if not column.nullable or column.primary_key or column.identity is not None:
            column_text += " NOT NULL"
        return column_text

    def visit_identity_column(self, identity: Any, **kw: Any) -> str:
        text = "GENERATED %s AS IDENTITY" % ("ALWAYS" if identity.always else "BY DEFAULT")
        options = self.get_identity_options(identity)
        return text + (" (%s)" % options if options else "")

    def visit_create_sequence(self, create: Any, prefix: Any = None, **kw: Any) -> str:
        text = super().visit_create_sequence(create, prefix=prefix, **kw)
        if create.element.data_type is None:
            # A sequence without a type is an INTEGER one on Db2; the ORM's keys want BIGINT.
            text = text.replace("CREATE SEQUENCE " + self.preparer.format_sequence(create.element),
                                "CREATE SEQUENCE " + self.preparer.format_sequence(create.element)
                                + " AS BIGINT", 1)
        return text

    def visit_drop_sequence(self, drop: Any, **kw: Any) -> str:
        return "DROP SEQUENCE " + self.preparer.format_sequence(drop.element) + " RESTRICT"

    def visit_drop_table_comment(self, drop: Any, **kw: Any) -> str:
        return "COMMENT ON TABLE %s IS ''" % self.preparer.format_table(drop.element)

    def visit_drop_column_comment(self, drop: Any, **kw: Any) -> str:
        return "COMMENT ON COLUMN %s IS ''" % self.preparer.format_column(drop.element, use_table=True)

    def visit_drop_constraint_comment(self, drop: Any, **kw: Any) -> str:
        raise exc.CompileError("Db2 for i no guarda comentarios de restricciones")

    def visit_set_constraint_comment(self, create: Any, **kw: Any) -> str:
        raise exc.CompileError("Db2 for i no guarda comentarios de restricciones")

    def visit_create_index(  # type: ignore[override]
            self, create: Any, include_schema: bool = True, **kw: Any) -> str:
        # An unqualified index goes to the current schema on Db2, not to its table's.
        return super().visit_create_index(create, include_schema=True, **kw)

    def visit_drop_index(self, drop: Any, **kw: Any) -> str:
        return "DROP INDEX " + self._prepared_index_name(drop.element, include_schema=True)

    def define_constraint_cascades(self, constraint: Any) -> str:
        text = ""
        if constraint.ondelete is not None:
            text += " ON DELETE %s" % self.preparer.validate_sql_phrase(constraint.ondelete, _CASCADE_RULES)
        if constraint.onupdate is not None:
            text += " ON UPDATE %s" % self.preparer.validate_sql_phrase(constraint.onupdate, _UPDATE_RULES)
        return text


_CASCADE_RULES = re.compile(r"^(?:RESTRICT|CASCADE|SET NULL|NO ACTION|SET DEFAULT)$", re.I)
_UPDATE_RULES = re.compile(r"^(?:RESTRICT|NO ACTION)$", re.I)


class Db2iTypeCompiler(compiler.GenericTypeCompiler):
    """Generic types as Db2 for i's column types."""

    def _with_length(self, name: str, type_: Any) -> str:
        if type_.length:
            return "%s(%d)" % (name, type_.length)
        if name in ("VARCHAR", "VARGRAPHIC", "NVARCHAR", "VARBINARY"):
            raise exc.CompileError("%s en Db2 for i necesita una longitud" % name)
        return name

    def visit_VARCHAR(self, type_: Any, **kw: Any) -> str:
        return self._with_length("VARCHAR", type_)

    def visit_CHAR(self, type_: Any, **kw: Any) -> str:
        return self._with_length("CHAR", type_)

    def visit_NVARCHAR(self, type_: Any, **kw: Any) -> str:
        return self._with_length("NVARCHAR", type_)

    def visit_NCHAR(self, type_: Any, **kw: Any) -> str:
        return self._with_length("NCHAR", type_)

    def visit_GRAPHIC(self, type_: Any, **kw: Any) -> str:
        return self._with_length("GRAPHIC", type_)

    def visit_VARGRAPHIC(self, type_: Any, **kw: Any) -> str:
        return self._with_length("VARGRAPHIC", type_)

    def visit_BINARY(self, type_: Any, **kw: Any) -> str:
        return self._with_length("BINARY", type_)

    def visit_VARBINARY(self, type_: Any, **kw: Any) -> str:
        return self._with_length("VARBINARY", type_)

    def visit_CLOB(self, type_: Any, **kw: Any) -> str:
        return self._with_length("CLOB", type_)

    def visit_DBCLOB(self, type_: Any, **kw: Any) -> str:
        return self._with_length("DBCLOB", type_)

    def visit_BLOB(self, type_: Any, **kw: Any) -> str:
        return self._with_length("BLOB", type_)

    def visit_text(self, type_: Any, **kw: Any) -> str:
        return self.visit_CLOB(type_, **kw)

    def visit_unicode_text(self, type_: Any, **kw: Any) -> str:
        return self.visit_DBCLOB(type_, **kw)

    def visit_large_binary(self, type_: Any, **kw: Any) -> str:
        return self.visit_BLOB(type_, **kw)

    def visit_numeric(self, type_: Any, **kw: Any) -> str:
        return self.visit_DECIMAL(type_, **kw)

    def visit_DOUBLE(self, type_: Any, **kw: Any) -> str:
        return "DOUBLE"

    def visit_double(self, type_: Any, **kw: Any) -> str:
        return "DOUBLE"

    def visit_DOUBLE_PRECISION(self, type_: Any, **kw: Any) -> str:
        return "DOUBLE"

    def visit_FLOAT(self, type_: Any, **kw: Any) -> str:
        return "DOUBLE" if type_.precision is None or type_.precision > 24 else "REAL"

    def visit_float(self, type_: Any, **kw: Any) -> str:
        return self.visit_FLOAT(type_, **kw)

    def visit_DECFLOAT(self, type_: Any, **kw: Any) -> str:
        return "DECFLOAT(%d)" % type_.precision if type_.precision else "DECFLOAT"

    def visit_DATETIME(self, type_: Any, **kw: Any) -> str:
        return "TIMESTAMP"

    def visit_datetime(self, type_: Any, **kw: Any) -> str:
        return "TIMESTAMP"

    def visit_BOOLEAN(self, type_: Any, **kw: Any) -> str:
        return "BOOLEAN" if self.dialect.supports_native_boolean else "SMALLINT"

    def visit_uuid(self, type_: Any, **kw: Any) -> str:
        return "CHAR(32)"

    def visit_TINYINT(self, type_: Any, **kw: Any) -> str:
        return "SMALLINT"


class Db2iExecutionContext(default.DefaultExecutionContext):
    def fire_sequence(self, seq: Any, type_: Any) -> Any:
        return self._execute_scalar(
            "SELECT NEXT VALUE FOR " + self.identifier_preparer.format_sequence(seq)
            + " FROM SYSIBM.SYSDUMMY1", type_)


class KestruneExecutionContext(Db2iExecutionContext):
    """What the library's two dialects share around a statement: a server-side cursor read
    in blocks of max_row_buffer rows, and the statement's timeout option on its cursor."""

    def _new_server_side_cursor(self) -> Any:
        raise NotImplementedError

    def create_server_side_cursor(self) -> Any:
        cursor = self._new_server_side_cursor()
        cursor.arraysize = self.execution_options.get("max_row_buffer", 1000)
        return cursor

    def pre_exec(self) -> None:
        timeout = self.execution_options.get("timeout")
        if timeout is not None and self.cursor is not None:
            cast(Any, self.cursor).timeout = timeout


def _upper(value: Any) -> Any:
    return value.upper() if isinstance(value, str) else value


class Db2iDialect(default.DefaultDialect):
    """Db2 for i, in autocommit: the only isolation level the library runs its statements in."""

    name = "db2i"
    max_identifier_length = 128
    max_index_name_length = 128
    supports_statement_cache = True
    supports_alter = True
    supports_sequences = True
    sequences_optional = True
    supports_identity_columns = True
    postfetch_lastrowid = False
    supports_default_values = True
    supports_default_metavalue = True
    default_metavalue_token = "DEFAULT"
    supports_empty_insert = False
    supports_multivalues_insert = True
    supports_native_decimal = True
    supports_native_boolean = True
    supports_comments = True
    inline_comments = False
    supports_is_distinct_from = True
    requires_name_normalize = True
    div_is_floordiv = True
    tuple_in_values = True
    # RETURNING for INSERT as SELECT ... FROM FINAL TABLE (INSERT ...), whose rows come in the
    # order of the VALUES (ORDER BY INPUT SEQUENCE): the ORM's keys, one row or many at once.
    insert_returning = True
    update_returning = False
    delete_returning = False
    insert_executemany_returning = True
    insert_executemany_returning_sort_by_parameter_order = True
    use_insertmanyvalues = True
    insertmanyvalues_implicit_sentinel: Any = InsertmanyvaluesSentinelOpts.ANY_AUTOINCREMENT
    insertmanyvalues_max_parameters = 32000
    supports_server_side_cursors = True
    server_side_cursors = False
    cte_follows_insert = False

    statement_compiler = Db2iCompiler
    ddl_compiler = Db2iDDLCompiler
    type_compiler_cls = Db2iTypeCompiler
    preparer = Db2iIdentifierPreparer  # type: ignore[assignment]
    execution_ctx_cls = Db2iExecutionContext
    ischema_names = ischema_names
    colspecs = colspecs

    construct_arguments = [(sa_schema.Index, {"unique_where_not_null": False})]

    def do_ping(self, dbapi_connection: Any) -> bool:
        cursor = dbapi_connection.cursor()
        try:
            cursor.execute("SELECT 1 FROM SYSIBM.SYSDUMMY1")
            cursor.fetchall()
        finally:
            cursor.close()
        return True

    # ---- Names ------------------------------------------------------------------------------------

    def normalize_name(self, name: str | None) -> Any:
        # A name Db2 keeps in upper case is SQLAlchemy's case-insensitive lower-case name, a
        # reserved word too (the preparer quotes it back in upper case).
        if name is None:
            return None
        if name.upper() == name and not self._delimited_always(name.lower()):
            return name.lower()
        if name.lower() == name:
            return sql.quoted_name(name, quote=True)
        return name

    def denormalize_name(self, name: str | None) -> Any:
        if name is None:
            return None
        if name.lower() == name and not self._delimited_always(name):
            return name.upper()
        return name

    def _delimited_always(self, name: str) -> bool:
        """Whether a name is written delimited whatever its case: characters or a first one
        that an ordinary name cannot have."""
        preparer = self.identifier_preparer
        return bool(name) and (name[0] in preparer.illegal_initial_characters
                               or preparer._requires_quotes_illegal_chars(name))

    # ---- The session: autocommit only ---------------------------------------------------------

    def get_isolation_level_values(self, dbapi_connection: Any) -> Any:
        return ["AUTOCOMMIT"]

    def get_isolation_level(self, dbapi_connection: Any) -> Any:
        return "AUTOCOMMIT"

    def set_isolation_level(self, dbapi_connection: Any, level: str) -> None:
        if level != "AUTOCOMMIT":
            raise exc.ArgumentError("Db2 for i con kestrune solo trabaja en AUTOCOMMIT, no en %s" % level)

    def get_default_isolation_level(self, dbapi_conn: Any) -> Any:
        return "AUTOCOMMIT"

    def do_begin(self, dbapi_connection: Any) -> None:
        pass

    def do_commit(self, dbapi_connection: Any) -> None:
        pass  # every statement was committed as it ended

    def do_rollback(self, dbapi_connection: Any) -> None:
        pass  # nothing can be undone in autocommit; the end of a block must not fail for it

    def do_savepoint(self, connection: Any, name: str) -> None:
        raise exc.NotSupportedError("SAVEPOINT", None, Exception("Db2 for i con kestrune trabaja en autocommit"))

    def _get_default_schema_name(self, connection: Any) -> str:
        return self.normalize_name(connection.exec_driver_sql(
            "SELECT CURRENT SCHEMA FROM SYSIBM.SYSDUMMY1").scalar().rstrip())

    def _get_server_version_info(self, connection: Any) -> tuple[int, ...] | None:
        return None

    def __init__(self, native_boolean: bool | None = None, **kw: Any) -> None:
        super().__init__(**kw)
        self._native_boolean_given = native_boolean
        if native_boolean is not None:
            self.supports_native_boolean = native_boolean

    def initialize(self, connection: Any) -> None:
        super().initialize(connection)
        if self._native_boolean_given is None:
            self.supports_native_boolean = self._server_has_boolean(connection)

    _BOOLEAN_PROBE = "SELECT CAST(NULL AS BOOLEAN) FROM SYSIBM.SYSDUMMY1"

    def _server_has_boolean(self, connection: Any) -> bool:
        """BOOLEAN came with IBM i 7.5: an older server refuses the type (SQL0204), and
        Booleans are then SMALLINT columns of 0 and 1."""
        cursor = connection.connection.dbapi_connection.cursor()
        try:
            cursor.execute(self._BOOLEAN_PROBE)
            cursor.fetchall()
            return True
        except self.loaded_dbapi.Error:
            return False
        finally:
            cursor.close()

    def _check_max_identifier_length(self, connection: Any) -> None:
        return None

    # ---- Errors ---------------------------------------------------------------------------------

    _DISCONNECT_STATES = ("08S01", "08003", "08001", "08004", "08007", "HYT01")

    def is_disconnect(self, e: Any, connection: Any, cursor: Any) -> bool:
        if not isinstance(e, self.loaded_dbapi.Error):
            return False
        text = str(e)
        if any("[%s]" % state in text for state in self._DISCONNECT_STATES):
            return True
        return "esta cerrad" in text or "is closed" in text

    # ---- Reflection -------------------------------------------------------------------------------

    def _schema(self, connection: Any, schema: str | None) -> str:
        return self.denormalize_name(schema) if schema else self.denormalize_name(self.default_schema_name)

    def _rows(self, connection: Any, sql_text: str, **params: Any) -> list[Any]:
        return list(connection.execute(sql.text(sql_text), params))

    @reflection.cache
    def get_schema_names(self, connection: Any, **kw: Any) -> list[str]:
        rows = self._rows(connection, "SELECT SCHEMA_NAME FROM QSYS2.SYSSCHEMAS ORDER BY SCHEMA_NAME")
        return [self.normalize_name(row[0].rstrip()) for row in rows]

    def _table_names(self, connection: Any, schema: str | None, types: tuple[str, ...]) -> list[str]:
        markers = ", ".join(":t%d" % k for k in range(len(types)))
        rows = self._rows(connection, "SELECT TABLE_NAME FROM QSYS2.SYSTABLES WHERE TABLE_SCHEMA = :s "
                          "AND TABLE_TYPE IN (%s) ORDER BY TABLE_NAME" % markers,
                          s=self._schema(connection, schema), **{"t%d" % k: t for k, t in enumerate(types)})
        return [self.normalize_name(row[0]) for row in rows]

    @reflection.cache
    def get_table_names(self, connection: Any, schema: str | None = None, **kw: Any) -> list[str]:
        return self._table_names(connection, schema, ("T", "P"))

    @reflection.cache
    def get_view_names(self, connection: Any, schema: str | None = None, **kw: Any) -> list[str]:
        return self._table_names(connection, schema, ("V", "L"))

    @reflection.cache
    def get_sequence_names(self, connection: Any, schema: str | None = None, **kw: Any) -> list[str]:
        rows = self._rows(connection, "SELECT SEQUENCE_NAME FROM QSYS2.SYSSEQUENCES WHERE SEQUENCE_SCHEMA = :s "
                          "ORDER BY SEQUENCE_NAME", s=self._schema(connection, schema))
        return [self.normalize_name(row[0]) for row in rows]

    def get_temp_table_names(self, connection: Any, schema: str | None = None, **kw: Any) -> list[str]:
        return []

    def get_temp_view_names(self, connection: Any, schema: str | None = None, **kw: Any) -> list[str]:
        return []

    @reflection.cache
    def has_table(self, connection: Any, table_name: str, schema: str | None = None, **kw: Any) -> bool:
        self._ensure_has_table_connection(connection)
        return bool(self._rows(connection, "SELECT 1 FROM QSYS2.SYSTABLES WHERE TABLE_SCHEMA = :s "
                               "AND TABLE_NAME = :t", s=self._schema(connection, schema),
                               t=self.denormalize_name(table_name)))

    @reflection.cache
    def has_sequence(self, connection: Any, sequence_name: str, schema: str | None = None, **kw: Any) -> bool:
        return bool(self._rows(connection, "SELECT 1 FROM QSYS2.SYSSEQUENCES WHERE SEQUENCE_SCHEMA = :s "
                               "AND SEQUENCE_NAME = :n", s=self._schema(connection, schema),
                               n=self.denormalize_name(sequence_name)))

    @reflection.cache
    def has_index(self, connection: Any, table_name: str, index_name: str, schema: str | None = None,
                  **kw: Any) -> bool:
        return bool(self._rows(connection, "SELECT 1 FROM QSYS2.SYSINDEXES WHERE TABLE_SCHEMA = :s "
                               "AND TABLE_NAME = :t AND INDEX_NAME = :i", s=self._schema(connection, schema),
                               t=self.denormalize_name(table_name), i=self.denormalize_name(index_name)))

    @reflection.cache
    def has_schema(self, connection: Any, schema_name: str, **kw: Any) -> bool:
        return bool(self._rows(connection, "SELECT 1 FROM QSYS2.SYSSCHEMAS WHERE SCHEMA_NAME = :s",
                               s=self.denormalize_name(schema_name)))

    def _table_row(self, connection: Any, table_name: str, schema: str | None) -> Any:
        rows = self._rows(connection, "SELECT TABLE_TYPE, LONG_COMMENT FROM QSYS2.SYSTABLES "
                          "WHERE TABLE_SCHEMA = :s AND TABLE_NAME = :t", s=self._schema(connection, schema),
                          t=self.denormalize_name(table_name))
        if not rows:
            raise exc.NoSuchTableError(f"{schema}.{table_name}" if schema else table_name)
        return rows[0]

    @reflection.cache
    def get_view_definition(self, connection: Any, view_name: str, schema: str | None = None, **kw: Any) -> str:
        rows = self._rows(connection, "SELECT VIEW_DEFINITION FROM QSYS2.SYSVIEWS WHERE TABLE_SCHEMA = :s "
                          "AND TABLE_NAME = :t", s=self._schema(connection, schema),
                          t=self.denormalize_name(view_name))
        if not rows:
            raise exc.NoSuchTableError(view_name)
        return rows[0][0]

    @reflection.cache
    def get_columns(self, connection: Any, table_name: str, schema: str | None = None, **kw: Any) -> list[Any]:
        self._table_row(connection, table_name, schema)
        rows = self._rows(
            connection,
            "SELECT COLUMN_NAME, DATA_TYPE, LENGTH, NUMERIC_SCALE, IS_NULLABLE, HAS_DEFAULT, COLUMN_DEFAULT, "
            "LONG_COMMENT, CCSID, IS_IDENTITY, IDENTITY_GENERATION, IDENTITY_START, IDENTITY_INCREMENT, "
            "IDENTITY_MINIMUM, IDENTITY_MAXIMUM, IDENTITY_CYCLE, IDENTITY_CACHE "
            "FROM QSYS2.SYSCOLUMNS WHERE TABLE_SCHEMA = :s AND TABLE_NAME = :t ORDER BY ORDINAL_POSITION",
            s=self._schema(connection, schema), t=self.denormalize_name(table_name))
        return [self._column(row) for row in rows]

    def _column(self, row: Any) -> dict[str, Any]:
        (name, data_type, length, scale, nullable, has_default, default_text, comment, ccsid,
         is_identity, generation, start, increment, minimum, maximum, cycle, cache) = row
        column: dict[str, Any] = {
            "name": self.normalize_name(name),
            "type": self._column_type(data_type.rstrip(), length, scale, ccsid),
            "nullable": nullable == "Y",
            "default": default_text if has_default == "Y" and default_text is not None else None,
            "autoincrement": is_identity == "YES",
            "comment": comment or None,
        }
        if is_identity == "YES":
            column["identity"] = {
                "always": (generation or "").strip() == "ALWAYS",
                "start": int(start) if start is not None else None,
                "increment": int(increment) if increment is not None else None,
                "minvalue": int(minimum) if minimum is not None else None,
                "maxvalue": int(maximum) if maximum is not None else None,
                "cycle": cycle == "YES",
                "cache": int(cache) if cache else None,
            }
        return column

    def _column_type(self, data_type: str, length: Any, scale: Any, ccsid: Any) -> Any:
        if data_type in ("CHAR", "VARCHAR") and ccsid == 65535:  # FOR BIT DATA: bytes
            return sqltypes.BINARY(length) if data_type == "CHAR" else sqltypes.VARBINARY(length)
        if data_type == "FLOAT":
            return sqltypes.REAL() if length == 4 else DOUBLE()
        if data_type in ("GRAPHIC", "VARG") and ccsid == 1200:
            return sqltypes.NCHAR(length) if data_type == "GRAPHIC" else sqltypes.NVARCHAR(length)
        type_class = self.ischema_names.get(data_type)
        if type_class is None:
            util.warn("Tipo %r de la columna no reconocido" % data_type)
            return sqltypes.NULLTYPE
        if type_class in (sqltypes.DECIMAL, sqltypes.NUMERIC):
            return type_class(precision=length, scale=scale)
        if type_class is DECFLOAT:
            return DECFLOAT(precision=34 if length and length > 8 else 16)
        if issubclass(type_class, (sqltypes.String, sqltypes._Binary)) and length:
            return type_class(length=length)
        return type_class()

    @reflection.cache
    def get_table_comment(self, connection: Any, table_name: str, schema: str | None = None, **kw: Any) -> Any:
        return {"text": self._table_row(connection, table_name, schema)[1] or None}

    def _constraints(self, connection: Any, table_name: str, schema: str | None, kind: str) -> list[Any]:
        return self._rows(
            connection,
            "SELECT C.CONSTRAINT_SCHEMA, C.CONSTRAINT_NAME, K.COLUMN_NAME FROM QSYS2.SYSCST C "
            "JOIN QSYS2.SYSKEYCST K ON K.CONSTRAINT_SCHEMA = C.CONSTRAINT_SCHEMA "
            "AND K.CONSTRAINT_NAME = C.CONSTRAINT_NAME "
            "WHERE C.TABLE_SCHEMA = :s AND C.TABLE_NAME = :t AND C.CONSTRAINT_TYPE = :k "
            "ORDER BY C.CONSTRAINT_NAME, K.ORDINAL_POSITION",
            s=self._schema(connection, schema), t=self.denormalize_name(table_name), k=kind)

    @reflection.cache
    def get_pk_constraint(self, connection: Any, table_name: str, schema: str | None = None, **kw: Any) -> Any:
        self._table_row(connection, table_name, schema)
        rows = self._constraints(connection, table_name, schema, "PRIMARY KEY")
        return {"constrained_columns": [self.normalize_name(r[2]) for r in rows],
                "name": self.normalize_name(rows[0][1]) if rows else None}

    @reflection.cache
    def get_unique_constraints(self, connection: Any, table_name: str, schema: str | None = None,
                               **kw: Any) -> list[Any]:
        self._table_row(connection, table_name, schema)
        found: dict[str, list[str]] = {}
        for _, name, column in self._constraints(connection, table_name, schema, "UNIQUE"):
            found.setdefault(name, []).append(self.normalize_name(column))
        return [{"name": self.normalize_name(name), "column_names": columns} for name, columns in found.items()]

    @reflection.cache
    def get_foreign_keys(self, connection: Any, table_name: str, schema: str | None = None,
                         **kw: Any) -> list[Any]:
        self._table_row(connection, table_name, schema)
        rows = self._rows(
            connection,
            "SELECT C.CONSTRAINT_NAME, K.COLUMN_NAME, P.TABLE_SCHEMA, P.TABLE_NAME, PK.COLUMN_NAME AS REFERRED, "
            "R.UPDATE_RULE, R.DELETE_RULE FROM QSYS2.SYSCST C "
            "JOIN QSYS2.SYSREFCST R ON R.CONSTRAINT_SCHEMA = C.CONSTRAINT_SCHEMA "
            "AND R.CONSTRAINT_NAME = C.CONSTRAINT_NAME "
            "JOIN QSYS2.SYSKEYCST K ON K.CONSTRAINT_SCHEMA = C.CONSTRAINT_SCHEMA "
            "AND K.CONSTRAINT_NAME = C.CONSTRAINT_NAME "
            "JOIN QSYS2.SYSCST P ON P.CONSTRAINT_SCHEMA = R.UNIQUE_CONSTRAINT_SCHEMA "
            "AND P.CONSTRAINT_NAME = R.UNIQUE_CONSTRAINT_NAME "
            "JOIN QSYS2.SYSKEYCST PK ON PK.CONSTRAINT_SCHEMA = P.CONSTRAINT_SCHEMA "
            "AND PK.CONSTRAINT_NAME = P.CONSTRAINT_NAME AND PK.ORDINAL_POSITION = K.ORDINAL_POSITION "
            "WHERE C.TABLE_SCHEMA = :s AND C.TABLE_NAME = :t AND C.CONSTRAINT_TYPE = 'FOREIGN KEY' "
            "ORDER BY C.CONSTRAINT_NAME, K.ORDINAL_POSITION",
            s=self._schema(connection, schema), t=self.denormalize_name(table_name))
        own_schema = self._schema(connection, schema)
        keys: dict[str, dict[str, Any]] = {}
        for name, column, ref_schema, ref_table, ref_column, update_rule, delete_rule in rows:
            key = keys.get(name)
            if key is None:
                options = {}
                if delete_rule and delete_rule.strip() not in ("NO ACTION",):
                    options["ondelete"] = delete_rule.strip()
                if update_rule and update_rule.strip() not in ("NO ACTION",):
                    options["onupdate"] = update_rule.strip()
                key = keys[name] = {
                    "name": self.normalize_name(name), "constrained_columns": [],
                    "referred_schema": (self.normalize_name(ref_schema)
                                        if schema is not None or ref_schema != own_schema else None),
                    "referred_table": self.normalize_name(ref_table), "referred_columns": [],
                    "options": options,
                }
            key["constrained_columns"].append(self.normalize_name(column))
            key["referred_columns"].append(self.normalize_name(ref_column))
        return list(keys.values())

    @reflection.cache
    def get_indexes(self, connection: Any, table_name: str, schema: str | None = None, **kw: Any) -> list[Any]:
        self._table_row(connection, table_name, schema)
        rows = self._rows(
            connection,
            "SELECT I.INDEX_NAME, I.IS_UNIQUE, K.COLUMN_NAME, K.ORDERING FROM QSYS2.SYSINDEXES I "
            "JOIN QSYS2.SYSKEYS K ON K.INDEX_SCHEMA = I.INDEX_SCHEMA AND K.INDEX_NAME = I.INDEX_NAME "
            "WHERE I.TABLE_SCHEMA = :s AND I.TABLE_NAME = :t ORDER BY I.INDEX_NAME, K.ORDINAL_POSITION",
            s=self._schema(connection, schema), t=self.denormalize_name(table_name))
        indexes: dict[str, dict[str, Any]] = {}
        for name, is_unique, column, ordering in rows:
            index = indexes.setdefault(name, {
                "name": self.normalize_name(name), "column_names": [], "unique": is_unique in ("U", "V"),
                "dialect_options": {"db2i_unique_where_not_null": True} if is_unique == "V" else {},
                "column_sorting": {},
            })
            column_name = self.normalize_name(column)
            index["column_names"].append(column_name)
            if ordering == "D":
                index["column_sorting"][column_name] = ("desc",)
        for index in indexes.values():
            if not index["column_sorting"]:
                del index["column_sorting"]
            if not index["dialect_options"]:
                del index["dialect_options"]
        return list(indexes.values())

    @reflection.cache
    def get_check_constraints(self, connection: Any, table_name: str, schema: str | None = None,
                              **kw: Any) -> list[Any]:
        return []
