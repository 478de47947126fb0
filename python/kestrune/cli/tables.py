"""A new table's columns from a file's Arrow schema, and the pass over the file that sizes
them and finds the values no column can hold, before anything is written."""
from __future__ import annotations

import dataclasses
import threading

import pyarrow  # type: ignore[import-untyped]
import pyarrow.compute as pc  # type: ignore[import-untyped]

from .errors import CopyFailure, UsageError
from .files import CsvSource, FileSource
from .sides import quote

# Db2 for i's widest VARCHAR and VARBINARY; longer values go into LOBs.
MAX_VARYING = 32739
MAX_DECIMAL_DIGITS = 63


def _is_text(t: pyarrow.DataType) -> bool:
    return pyarrow.types.is_string(t) or pyarrow.types.is_large_string(t) or pyarrow.types.is_string_view(t)


def _is_bytes(t: pyarrow.DataType) -> bool:
    return pyarrow.types.is_binary(t) or pyarrow.types.is_large_binary(t) or pyarrow.types.is_binary_view(t)


def _value_type(t: pyarrow.DataType) -> pyarrow.DataType:
    return t.value_type if pyarrow.types.is_dictionary(t) else t


@dataclasses.dataclass(frozen=True)
class Bound:
    """The values a column of the destination holds: integers up to `high` (and down to
    `low`), or, with `magnitude`, numbers whose absolute value is below `high` (a DECIMAL's
    integer digits; its extra fraction digits are cut, not refused)."""

    label: str
    high: int
    low: int | None = None
    magnitude: bool = False

    def outside(self, column: pyarrow.Array) -> pyarrow.Array:
        """A mask of the values the destination cannot hold."""
        t = column.type
        if self.magnitude or pyarrow.types.is_floating(t):
            values = pc.abs(column.cast(pyarrow.float64())) if self.magnitude else column
            high = pc.greater_equal(values, float(self.high)) if self.magnitude else pc.greater(values, float(self.high))
            low = None if self.magnitude or self.low is None else pc.less(values, float(self.low))
        else:
            bound_type = pyarrow.uint64() if pyarrow.types.is_unsigned_integer(t) else pyarrow.int64()
            high = pc.greater(column, pyarrow.scalar(self.high, bound_type))
            low = None if self.low is None or bound_type == pyarrow.uint64() else pc.less(column, self.low)
        return high if low is None else pc.or_(high, low)


_INTEGERS = {16: ("SMALLINT", 2**15), 32: ("INTEGER", 2**31), 64: ("BIGINT", 2**63)}


def _integer_bound(bits: int) -> Bound:
    label, limit = _INTEGERS[bits]
    return Bound(label, limit - 1, -limit)


def bound_for(file_type: pyarrow.DataType, table_type: pyarrow.DataType | None) -> Bound | None:
    """What a table column of `table_type` (None: the BIGINT a new table gets for a uint64)
    refuses of a file column of `file_type`; None when it holds every such value."""
    types = pyarrow.types
    f = _value_type(file_type)
    if table_type is None:
        return _integer_bound(64) if types.is_uint64(f) else None
    if types.is_integer(table_type) and table_type.bit_width in _INTEGERS:
        fits = types.is_integer(f) and (f.bit_width < table_type.bit_width or (
            f.bit_width == table_type.bit_width and types.is_signed_integer(f)))
        return None if fits or not (types.is_integer(f) or types.is_floating(f)) else \
            _integer_bound(table_type.bit_width)
    if types.is_decimal(table_type):
        digits = table_type.precision - table_type.scale
        label = f"DECIMAL({table_type.precision}, {table_type.scale})"
        if types.is_decimal(f):
            return None if f.precision - f.scale <= digits else Bound(label, 10**digits, magnitude=True)
        if types.is_integer(f) or types.is_floating(f):
            return Bound(label, 10**digits, magnitude=True)
    return None


class Pass:
    """What one pass over the file finds: each text or binary column's longest value in
    bytes, the row count, and the first value the destination's columns cannot hold."""

    def __init__(self, bounds: dict[str, Bound] | None = None) -> None:
        self.longest: dict[str, int] = {}
        self.rows = 0
        self.bounds = bounds or {}

    def measured(self, schema: pyarrow.Schema, sizes: bool) -> list[str]:
        """The columns a pass reads: those with a bound, and with `sizes` the text and binary
        ones."""
        def wanted(f: pyarrow.Field) -> bool:
            t = _value_type(f.type)
            return f.name in self.bounds or (sizes and (_is_text(t) or _is_bytes(t)))

        return [f.name for f in schema if wanted(f)]

    def read(self, source: FileSource, stop: threading.Event, *, sizes: bool) -> None:
        """Reads the file once (only the measured columns, unless it is a CSV, whose every
        value is checked): sizes the text columns when `sizes`, and refuses the first value
        outside its column's bound, naming its column and row."""
        names = self.measured(source.schema, sizes)
        columns = None if isinstance(source, CsvSource) else names
        if columns == []:
            return
        for batch in source.batches(stop, columns):
            for name in names:
                column = batch.column(name)
                if pyarrow.types.is_dictionary(column.type):
                    column = column.dictionary_decode()
                if name in self.bounds:
                    self._check(name, column, self.bounds[name])
                elif len(column):
                    longest = pc.max(pc.binary_length(column)).as_py() or 0
                    self.longest[name] = max(self.longest.get(name, 0), longest)
            self.rows += batch.num_rows

    def _check(self, name: str, column: pyarrow.Array, bound: Bound) -> None:
        outside = bound.outside(column)
        if pc.any(outside).as_py():
            row = pc.index(outside, True).as_py()
            raise CopyFailure(f"columna {name}, fila {self.rows + row + 1}: {column[row].as_py()} no cabe en "
                              f"{bound.label}; nada se ha escrito")


def sql_type(field: pyarrow.Field, longest: int | None) -> str:
    """The Db2 for i column type that holds every value of an Arrow column."""
    t = _value_type(field.type)
    types = pyarrow.types
    if types.is_int8(t) or types.is_int16(t) or types.is_uint8(t):
        return "SMALLINT"
    if types.is_int32(t) or types.is_uint16(t):
        return "INTEGER"
    if types.is_int64(t) or types.is_uint32(t) or types.is_uint64(t):
        return "BIGINT"
    if types.is_float16(t) or types.is_float32(t):
        return "REAL"
    if types.is_float64(t):
        return "DOUBLE PRECISION"
    if types.is_decimal(t):
        if t.precision > MAX_DECIMAL_DIGITS or t.scale < 0:
            raise CopyFailure(f"columna {field.name}: {t} no cabe en un DECIMAL de Db2 for i (como mucho "
                              f"{MAX_DECIMAL_DIGITS} digitos, escala no negativa); de su tipo con "
                              f"--column-type {field.name}=TIPO; nada se ha escrito")
        return f"DECIMAL({t.precision}, {t.scale})"
    if types.is_boolean(t):
        return "BOOLEAN"
    if types.is_date(t):
        return "DATE"
    if types.is_time(t):
        return "TIME"
    if types.is_timestamp(t):
        return "TIMESTAMP"
    if _is_text(t):
        size = max(longest or 0, 1)
        return f"VARCHAR({size})" if size <= MAX_VARYING else f"CLOB({size})"
    if types.is_fixed_size_binary(t):
        return f"BINARY({t.byte_width})"
    if _is_bytes(t):
        size = max(longest or 0, 1)
        return f"VARBINARY({size})" if size <= MAX_VARYING else f"BLOB({size})"
    if types.is_null(t):
        raise CopyFailure(f"columna {field.name}: solo tiene NULL, su tipo no se puede saber; de su tipo con "
                          f"--column-type {field.name}=TIPO; nada se ha escrito")
    raise CopyFailure(f"columna {field.name}: el tipo de Arrow {t} no tiene columna en Db2 for i; de su tipo "
                      f"con --column-type {field.name}=TIPO o quitela del archivo; nada se ha escrito")


def create_statement(table_sql: str, schema: pyarrow.Schema, found: Pass,
                     column_types: list[tuple[str, str]]) -> str:
    overrides = dict(column_types)
    unknown = set(overrides) - set(schema.names)
    if unknown:
        raise UsageError(f"--column-type nombra columnas que el archivo no tiene: {', '.join(sorted(unknown))}")
    columns = [f"{quote(f.name)} {overrides.get(f.name) or sql_type(f, found.longest.get(f.name))}"
               for f in schema]
    return f"CREATE TABLE {table_sql} (" + ", ".join(columns) + ")"


def insert_statement(table_sql: str, names: list[str]) -> str:
    return (f"INSERT INTO {table_sql} (" + ", ".join(quote(n) for n in names) + ") VALUES ("
            + ", ".join("?" for _ in names) + ")")


def match_columns(file_names: list[str], table_names: list[str], table: str) -> list[str]:
    """The table's column for each file column: the same name, else the only one equal in any
    letter case (pandas' and polars' lower-case names find Db2's)."""
    matched = []
    for name in file_names:
        if name in table_names:
            matched.append(name)
            continue
        folded = [t for t in table_names if t.casefold() == name.casefold()]
        if len(folded) != 1:
            raise CopyFailure(f"columna {name} del archivo: la tabla {table} no tiene esa columna"
                              + (" (varias difieren solo en mayusculas)" if folded else "")
                              + "; nada se ha escrito")
        matched.append(folded[0])
    return matched
