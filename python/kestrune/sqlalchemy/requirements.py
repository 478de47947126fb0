"""What the Db2 for i dialects offer, for SQLAlchemy's dialect compliance suite
(`sqlalchemy.testing.suite`), which reads it through `[sqla_testing] requirement_cls`.

Each requirement closed here says why: what Db2 for i does not have, what the dialect's
autocommit-only connections cannot do, or what the stand-in the tests run on cannot be
(those are open against a server)."""
from __future__ import annotations

from typing import Any

from sqlalchemy.testing import exclusions
from sqlalchemy.testing.requirements import SuiteRequirements


def _closed(reason: str) -> Any:
    return exclusions.skip_if(lambda config: True, reason)


def _closed_on_standin(reason: str) -> Any:
    """Open on a server, closed on the stand-in (the tests' SQLite-backed driver)."""
    return exclusions.skip_if(lambda config: _on_standin(config), "el doble de pruebas: " + reason)


def _on_standin(config: Any) -> bool:
    url = config.db.url
    return url.host == "TESTSYS" or "TESTSYS" in str(url.query.get("odbc_connect", ""))


class Requirements(SuiteRequirements):
    # ---- Transactions: every statement commits as it ends --------------------------------------

    @property
    def autocommit(self) -> Any:
        return exclusions.open()

    @property
    def isolation_level(self) -> Any:
        return _closed("AUTOCOMMIT es el unico nivel de aislamiento: no hay otros que probar")

    @property
    def savepoints(self) -> Any:
        return _closed("sin transacciones no hay SAVEPOINT")

    @property
    def two_phase_transactions(self) -> Any:
        return _closed("sin transacciones no hay dos fases")

    @property
    def independent_connections(self) -> Any:
        return exclusions.open()

    # ---- SQL ------------------------------------------------------------------------------------

    @property
    def returning(self) -> Any:
        return exclusions.open()  # INSERT's, through SELECT ... FROM FINAL TABLE

    @property
    def insert_returning(self) -> Any:
        return exclusions.open()

    @property
    def update_returning(self) -> Any:
        return _closed("Db2 for i lee filas cambiadas solo de un INSERT (FINAL TABLE), no de UPDATE")

    @property
    def delete_returning(self) -> Any:
        return _closed("Db2 for i no lee las filas de un DELETE (OLD TABLE es de Db2 LUW)")

    @property
    def insert_executemany_returning(self) -> Any:
        return exclusions.open()

    @property
    def sequences(self) -> Any:
        return exclusions.open()

    @property
    def sequences_optional(self) -> Any:
        return self.sequences

    @property
    def sequences_as_server_defaults(self) -> Any:
        return _closed("Db2 for i no acepta NEXT VALUE FOR como DEFAULT de una columna")

    @property
    def identity_columns(self) -> Any:
        return exclusions.open()

    @property
    def identity_columns_standard(self) -> Any:
        return _closed_on_standin("sus valores de identidad son el rowid de SQLite: START WITH, INCREMENT BY "
                                  "y ALWAYS no cambian nada")

    @property
    def empty_inserts(self) -> Any:
        return _closed("Db2 for i pide al menos una columna en INSERT (DEFAULT VALUES no existe)")

    @property
    def empty_inserts_executemany(self) -> Any:
        return self.empty_inserts

    @property
    def dbapi_lastrowid(self) -> Any:
        return _closed("kestrune.dbapi no da lastrowid: las claves vuelven por FINAL TABLE")

    @property
    def implements_get_lastrowid(self) -> Any:
        return self.dbapi_lastrowid

    @property
    def emulated_lastrowid(self) -> Any:
        return _closed("las claves vuelven por FINAL TABLE, no por lastrowid")

    @property
    def emulated_lastrowid_even_with_sequences(self) -> Any:
        return self.emulated_lastrowid

    @property
    def sql_expression_limit_offset(self) -> Any:
        return _closed("Db2 for i toma en OFFSET y FETCH FIRST un numero o un marcador, no una expresion")

    @property
    def parens_in_union_contained_select_w_limit_offset(self) -> Any:
        return _closed_on_standin("SQLite no acepta parentesis alrededor de un SELECT de un UNION")

    @property
    def parens_in_union_contained_select_wo_limit_offset(self) -> Any:
        return self.parens_in_union_contained_select_w_limit_offset

    @property
    def ctes_on_dml(self) -> Any:
        return _closed("Db2 for i no acepta WITH delante de INSERT, UPDATE o DELETE")

    @property
    def ctes_with_update_delete(self) -> Any:
        return _closed("Db2 for i no acepta WITH delante de UPDATE o DELETE")

    @property
    def tuple_in(self) -> Any:
        return exclusions.open()

    @property
    def tuple_in_w_empty(self) -> Any:
        return _closed("Db2 for i no tiene una lista vacia de tuplas")

    @property
    def update_from(self) -> Any:
        return _closed("Db2 for i no tiene UPDATE ... FROM")

    @property
    def delete_from(self) -> Any:
        return _closed("Db2 for i no tiene DELETE ... FROM otra tabla")

    @property
    def window_functions(self) -> Any:
        return exclusions.open()

    @property
    def fetch_first(self) -> Any:
        return exclusions.open()

    @property
    def fetch_ties(self) -> Any:
        return _closed("Db2 for i no tiene FETCH ... WITH TIES")

    @property
    def fetch_no_order_by(self) -> Any:
        return exclusions.open()

    @property
    def fetch_offset_with_options(self) -> Any:
        return _closed("Db2 for i no tiene FETCH ... PERCENT ni WITH TIES")

    @property
    def fetch_expression(self) -> Any:
        return self.sql_expression_limit_offset

    @property
    def regexp_match(self) -> Any:
        return _closed_on_standin("no tiene REGEXP_LIKE")

    @property
    def regexp_replace(self) -> Any:
        return _closed("el dialecto no escribe REGEXP_REPLACE")

    @property
    def is_distinct_from(self) -> Any:
        return exclusions.open()

    @property
    def precision_numerics_enotation_large(self) -> Any:
        return _closed_on_standin("sus DECIMAL hacen la aritmetica y los CAST en dobles")

    @property
    def implicit_decimal_binds(self) -> Any:
        return _closed_on_standin("sus DECIMAL hacen la aritmetica y los CAST en dobles")

    # ---- Types ------------------------------------------------------------------------------------

    @property
    def unbounded_varchar(self) -> Any:
        return _closed("VARCHAR en Db2 for i necesita una longitud")

    @property
    def time_microseconds(self) -> Any:
        return _closed("TIME de Db2 for i no guarda fraccion de segundo")

    @property
    def datetime_microseconds(self) -> Any:
        return exclusions.open()

    @property
    def timestamp_microseconds(self) -> Any:
        return exclusions.open()

    @property
    def datetime_timezone(self) -> Any:
        return _closed("TIMESTAMP de Db2 for i no guarda zona horaria")

    @property
    def time_timezone(self) -> Any:
        return _closed("TIME de Db2 for i no guarda zona horaria")

    @property
    def date_coerces_from_datetime(self) -> Any:
        return _closed("Db2 for i rechaza el texto de un TIMESTAMP para una columna DATE (SQL0180)")

    @property
    def datetime_literals(self) -> Any:
        return _closed("el dialecto no escribe fechas como literales")

    @property
    def datetime_implicit_bound(self) -> Any:
        return _closed_on_standin("un marcador sin tipo en la lista del SELECT no trae la fecha de vuelta")

    @property
    def json_type(self) -> Any:
        return _closed("Db2 for i guarda JSON como texto: el dialecto no tiene un tipo JSON")

    @property
    def uuid_data_type(self) -> Any:
        return _closed("Db2 for i no tiene un tipo UUID")

    @property
    def array_type(self) -> Any:
        return _closed("Db2 for i no tiene columnas de tipo ARRAY")

    @property
    def interval_type(self) -> Any:
        return _closed("Db2 for i no tiene un tipo INTERVAL")

    @property
    def precision_generic_float_type(self) -> Any:
        return exclusions.open()

    @property
    def floats_to_four_decimals(self) -> Any:
        return exclusions.open()

    @property
    def literal_float_coercion(self) -> Any:
        return exclusions.open()

    @property
    def unicode_ddl(self) -> Any:
        return exclusions.open()

    # ---- Reflection ------------------------------------------------------------------------------

    @property
    def schemas(self) -> Any:
        return exclusions.open()

    @property
    def views(self) -> Any:
        return exclusions.open()

    @property
    def comment_reflection(self) -> Any:
        return exclusions.open()

    @property
    def comment_reflection_full_unicode(self) -> Any:
        return exclusions.open()

    @property
    def constraint_comment_reflection(self) -> Any:
        return _closed("Db2 for i no guarda comentarios de restricciones")

    @property
    def check_constraint_reflection(self) -> Any:
        return _closed("el dialecto no lee las restricciones CHECK (QSYS2.SYSCHKCST)")

    @property
    def temporary_tables(self) -> Any:
        return _closed("las tablas temporales de Db2 for i son DECLARE GLOBAL TEMPORARY TABLE en QTEMP, "
                       "que el dialecto no escribe")

    @property
    def temp_table_reflection(self) -> Any:
        return self.temporary_tables

    @property
    def temp_table_names(self) -> Any:
        return self.temporary_tables

    @property
    def temporary_views(self) -> Any:
        return self.temporary_tables

    @property
    def create_table_as(self) -> Any:
        return _closed("el dialecto no escribe CREATE TABLE ... AS (SELECT ...) WITH DATA")

    @property
    def index_reflects_included_columns(self) -> Any:
        return _closed("Db2 for i no tiene columnas incluidas en un indice")

    @property
    def indexes_with_expressions(self) -> Any:
        return _closed("el dialecto no lee los indices sobre expresiones")

    @property
    def reflect_indexes_with_ascdesc(self) -> Any:
        return exclusions.open()

    @property
    def reflect_indexes_with_ascdesc_as_expression(self) -> Any:
        return _closed("el dialecto no lee los indices sobre expresiones")

    @property
    def unique_constraint_reflection(self) -> Any:
        return exclusions.open()

    @property
    def unique_index_reflect_as_unique_constraints(self) -> Any:
        return _closed("Db2 for i separa los indices unicos de las restricciones UNIQUE")

    @property
    def foreign_key_constraint_option_reflection_ondelete(self) -> Any:
        return exclusions.open()

    @property
    def fk_constraint_option_reflection_ondelete_restrict(self) -> Any:
        return exclusions.open()

    @property
    def fk_constraint_option_reflection_ondelete_noaction(self) -> Any:
        return exclusions.open()

    @property
    def foreign_key_constraint_option_reflection_onupdate(self) -> Any:
        return _closed("ON UPDATE de Db2 for i es solo RESTRICT o NO ACTION: no hay otra regla que leer")

    @property
    def fk_constraint_option_reflection_onupdate_restrict(self) -> Any:
        return exclusions.open()

    @property
    def foreign_key_constraint_name_reflection(self) -> Any:
        return exclusions.open()

    @property
    def primary_key_constraint_reflection(self) -> Any:
        return exclusions.open()

    @property
    def implicitly_named_constraints(self) -> Any:
        return exclusions.open()

    @property
    def cross_schema_fk_reflection(self) -> Any:
        return _closed_on_standin("una clave foranea solo apunta a una tabla de su propia biblioteca")

    @property
    def table_ddl_if_exists(self) -> Any:
        return _closed("Db2 for i no tiene CREATE TABLE IF NOT EXISTS ni DROP TABLE IF EXISTS")

    @property
    def index_ddl_if_exists(self) -> Any:
        return self.table_ddl_if_exists

    @property
    def denormalized_names(self) -> Any:
        return exclusions.open()

    @property
    def reflects_pk_names(self) -> Any:
        return exclusions.open()

    @property
    def computed_columns(self) -> Any:
        return _closed("el dialecto no escribe columnas calculadas")

    @property
    def reflect_tables_no_columns(self) -> Any:
        return _closed("Db2 for i no tiene tablas sin columnas")

    @property
    def materialized_views(self) -> Any:
        return _closed("el dialecto no lee las tablas de consulta materializada")

    @property
    def server_side_cursors(self) -> Any:
        return exclusions.open()

    @property
    def get_isolation_level_values(self) -> Any:
        return exclusions.open()

    @property
    def supports_is_distinct_from(self) -> Any:
        return exclusions.open()
