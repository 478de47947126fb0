"""SQLAlchemy's dialect compliance suite, whole; the few tests below are skipped one by one,
each with its reason, where no requirement of the suite covers what they need."""
from sqlalchemy.testing import skip_test
from sqlalchemy.testing.suite import *  # noqa: F401,F403
from sqlalchemy.testing.suite import AutocommitIsolationTest as _AutocommitIsolationTest
from sqlalchemy.testing.suite import BizarroCharacterTest as _BizarroCharacterTest
from sqlalchemy.testing.suite import DateTest as _DateTest
from sqlalchemy.testing.suite import IdentityColumnTest as _IdentityColumnTest
from sqlalchemy.testing.suite import NameDenormalizeTest as _NameDenormalizeTest
from sqlalchemy.testing.suite import NumericTest as _NumericTest
from sqlalchemy.testing import config
from sqlalchemy.testing.suite import PostCompileParamsTest as _PostCompileParamsTest
from sqlalchemy.testing.suite import RowFetchTest as _RowFetchTest
from sqlalchemy.testing.suite import ServerSideCursorsTest as _ServerSideCursorsTest
from sqlalchemy.testing.suite import TimestampMicrosecondsTest as _TimestampMicrosecondsTest
from sqlalchemy.testing.suite import TimeTest as _TimeTest
from sqlalchemy.testing.suite import TrueDivTest as _TrueDivTest

STANDIN = "el doble de pruebas: "


_AUTOCOMMIT_ONLY = "AUTOCOMMIT es el unico nivel: no hay otro al que pasar ni un rollback que deshaga algo"


class AutocommitIsolationTest(_AutocommitIsolationTest):
    def test_autocommit_on(self):
        skip_test(_AUTOCOMMIT_ONLY)

    def test_autocommit_off(self):
        skip_test(_AUTOCOMMIT_ONLY)

    def test_turn_autocommit_off_via_default_iso_level(self):
        skip_test(_AUTOCOMMIT_ONLY)

    def test_dialect_autocommit_is_restored(self):
        skip_test(_AUTOCOMMIT_ONLY)


class BizarroCharacterTest(_BizarroCharacterTest):
    def test_reflect_identity(self):
        skip_test(STANDIN + "no lee la identidad de una columna cuyo nombre lleva parentesis o corchetes")


class IdentityColumnTest(_IdentityColumnTest):
    def test_select_all(self):
        skip_test(STANDIN + "sus valores de identidad empiezan en 1 (el rowid de SQLite), no en START WITH")

    def test_select_columns(self):
        skip_test(STANDIN + "sus valores de identidad empiezan en 1 (el rowid de SQLite), no en START WITH")


class NameDenormalizeTest(_NameDenormalizeTest):
    def test_cols_driver_cols(self):
        skip_test(STANDIN + "pone en mayusculas todo nombre de columna de un resultado, tambien los "
                            "delimitados, que Db2 deja como son")


class PostCompileParamsTest(_PostCompileParamsTest):
    def test_compile(self):
        skip_test("compara el SQL exacto: ID es palabra reservada de Db2 for i y el dialecto la delimita")

    def test_compile_literal_binds(self):
        skip_test("compara el SQL exacto: ID es palabra reservada de Db2 for i y el dialecto la delimita")

    def test_execute(self):
        skip_test("compara el SQL exacto: ID es palabra reservada de Db2 for i y el dialecto la delimita")

    def test_execute_expanding_plus_literal_execute(self):
        skip_test("compara el SQL exacto: ID es palabra reservada de Db2 for i y el dialecto la delimita")

    def test_execute_tuple_expanding_plus_literal_execute(self):
        skip_test("compara el SQL exacto: ID es palabra reservada de Db2 for i y el dialecto la delimita")

    def test_execute_tuple_expanding_plus_literal_heterogeneous_execute(self):
        skip_test("compara el SQL exacto: ID es palabra reservada de Db2 for i y el dialecto la delimita")


class RowFetchTest(_RowFetchTest):
    def test_row_with_dupe_names(self, connection):
        if config.db.dialect.is_async:
            skip_test("las filas de Db2iEngine son diccionarios por nombre de columna: de dos columnas "
                      "de un mismo nombre queda una")
        super().test_row_with_dupe_names(connection)


class ServerSideCursorsTest(_ServerSideCursorsTest):
    def _is_server_side(self, cursor):
        # A server-side cursor of the dialect reads its result in blocks of max_row_buffer.
        return cursor.arraysize > 1


_DECIMALS = STANDIN + "sus DECIMAL hacen los CAST y la aritmetica en dobles (SQLite)"


class NumericTest(_NumericTest):
    def test_decimal_coerce_round_trip_w_cast(self):
        skip_test(_DECIMALS)

    def test_numeric_as_decimal(self):
        skip_test(_DECIMALS)

    def test_numeric_null_as_decimal(self):
        skip_test(_DECIMALS)

    def test_precision_decimal(self):
        skip_test(_DECIMALS)


class TrueDivTest(_TrueDivTest):
    def test_truediv_numeric(self):
        skip_test(_DECIMALS)

    def test_truediv_divisor(self):
        skip_test(_DECIMALS)


_CAST_DATETIME = STANDIN + "CAST(? AS DATE|TIME|TIMESTAMP) de SQLite da un numero, no la fecha"


class DateTest(_DateTest):
    def test_select_direct(self):
        skip_test(_CAST_DATETIME)


class TimeTest(_TimeTest):
    def test_select_direct(self):
        skip_test(_CAST_DATETIME)


class TimestampMicrosecondsTest(_TimestampMicrosecondsTest):
    def test_select_direct(self):
        skip_test(_CAST_DATETIME)
