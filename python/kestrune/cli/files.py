"""Parquet, CSV and Arrow IPC files through pyarrow: reading them as batches, and writing
them under a temporary name beside the destination, renamed only once complete."""
from __future__ import annotations

import csv
import glob
import os
import re
import threading
from collections.abc import Iterator

import pyarrow  # type: ignore[import-untyped]
import pyarrow.csv  # type: ignore[import-untyped]
import pyarrow.ipc  # type: ignore[import-untyped]
import pyarrow.parquet  # type: ignore[import-untyped]

from .errors import CopyFailure, UsageError
from .sides import File


# pyarrow's text for a CSV value that does not convert to the type of its column.
_CONVERSION = re.compile(r"In CSV column #(?P<column>\d+): .*CSV conversion error to (?P<type>\S+): "
                         r"invalid value '(?P<value>.*)'")


class Stopped(Exception):
    """The command was interrupted while a file was being read on a thread."""


def _failure(path: str, kind: str, error: Exception) -> CopyFailure:
    return CopyFailure(f"{path}: no es un archivo {kind} legible: {error}")


# ---- reading -------------------------------------------------------------------------------


class FileSource:
    """A file (or folder of Parquet files) read as Arrow batches: `schema`, `num_rows` when
    the file's metadata gives it, and `batches(...)` as many times as needed."""

    schema: pyarrow.Schema
    num_rows: int | None

    def batches(self, stop: threading.Event, columns: list[str] | None = None) -> Iterator[pyarrow.RecordBatch]:
        raise NotImplementedError


class ParquetSource(FileSource):
    def __init__(self, path: str, batch_rows: int) -> None:
        self.path = path
        self.batch_rows = batch_rows
        self.paths = sorted(glob.glob(os.path.join(path, "**", "*.parquet"), recursive=True)) \
            if os.path.isdir(path) else [path]
        if not self.paths:
            raise CopyFailure(f"{path}: la carpeta no tiene archivos .parquet")
        self.num_rows = 0
        for file in self.paths:
            try:
                meta = pyarrow.parquet.read_metadata(file)
                schema = pyarrow.parquet.read_schema(file)
            except (pyarrow.ArrowException, OSError) as e:
                raise _failure(file, "Parquet", e) from None
            if file == self.paths[0]:
                self.schema = schema
            elif not schema.equals(self.schema):
                raise CopyFailure(f"{file}: sus columnas no son las de {self.paths[0]}")
            self.num_rows += meta.num_rows

    def batches(self, stop, columns=None):
        for file in self.paths:
            # Decoded on the reading thread, a row group at a time: pyarrow's threads and
            # read-ahead would hold several row groups, and its pool keep their memory.
            with pyarrow.parquet.ParquetFile(file, pre_buffer=False) as reader:
                for batch in reader.iter_batches(batch_size=self.batch_rows, columns=columns, use_threads=False,
                                                 use_pandas_metadata=False):
                    if stop.is_set():
                        raise Stopped()
                    yield batch


class CsvSource(FileSource):
    """A CSV file. Its types are inferred by the first pass over the whole file and fixed
    for every later pass, so that a value the first rows did not foresee fails the first
    pass, before anything is written."""

    def __init__(self, path: str, *, delimiter: str, header: bool, null: str) -> None:
        self.path = path
        self.read = pyarrow.csv.ReadOptions(autogenerate_column_names=not header, block_size=4 << 20)
        self.parse = pyarrow.csv.ParseOptions(delimiter=delimiter, invalid_row_handler=self._bad_row)
        self.null = null
        self.num_rows = None
        self._bad: str | None = None
        try:
            with self._open(None) as reader:
                self.schema = reader.schema
        except (pyarrow.ArrowException, OSError) as e:
            raise self._failure(e) from None

    def _bad_row(self, row) -> str:
        """Keeps where the first row of the wrong width is (the streaming reader does not
        number rows: the line is looked up by its text) and stops the read."""
        if self._bad is None:
            line = self._line_of(row.text)
            where = f"linea {line}" if line else "una fila"
            self._bad = (f"{self.path}, {where}: se esperaban {row.expected_columns} columnas y tiene "
                         f"{row.actual_columns}: {row.text[:80]}; nada se ha escrito")
        return "error"

    def _value_failure(self, column: int, type_name: str, value: str) -> CopyFailure:
        """Names the row of a value that does not convert to the column's type: the first
        row holding it in that column (pyarrow's reader names the column only)."""
        name = self.schema.names[column]
        with open(self.path, encoding="utf-8", errors="replace", newline="") as lines:
            rows = csv.reader(lines, delimiter=self.parse.delimiter)
            if not self.read.autogenerate_column_names:
                next(rows, None)
            row = next((n for n, fields in enumerate(rows, 1) if len(fields) > column and fields[column] == value),
                       None)
        where = f"fila {row}" if row else "una fila"
        return CopyFailure(f"{self.path}, columna {name}, {where}: {value!r} no es un valor {type_name} como los de "
                           f"las filas anteriores; de su tipo con --column-type {name}=TIPO; nada se ha escrito")

    def _line_of(self, text: str) -> int | None:
        with open(self.path, encoding="utf-8", errors="replace") as lines:
            for number, line in enumerate(lines, 1):
                if line.rstrip("\r\n") == text:
                    return number
        return None

    def _failure(self, error: Exception) -> CopyFailure:
        if self._bad is not None:
            return CopyFailure(self._bad)
        value = _CONVERSION.search(str(error))
        if value is not None and hasattr(self, "schema"):
            return self._value_failure(int(value["column"]), value["type"], value["value"])
        if isinstance(error, pyarrow.ArrowInvalid) and hasattr(self, "schema"):
            return CopyFailure(f"{self.path}: {error}; nada se ha escrito")
        return _failure(self.path, "CSV", error)

    def _open(self, types: pyarrow.Schema | None):
        convert = pyarrow.csv.ConvertOptions(null_values=[self.null], strings_can_be_null=True,
                                             column_types=types)
        return pyarrow.csv.open_csv(self.path, read_options=self.read, parse_options=self.parse,
                                    convert_options=convert)

    def batches(self, stop, columns=None):
        try:
            with self._open(self.schema) as reader:
                for batch in reader:
                    if stop.is_set():
                        raise Stopped()
                    yield batch.select(columns) if columns else batch
        except pyarrow.ArrowInvalid as e:
            raise self._failure(e) from None


class IpcSource(FileSource):
    def __init__(self, path: str) -> None:
        self.path = path
        try:
            self._reader = pyarrow.ipc.open_file(pyarrow.memory_map(path))
        except (pyarrow.ArrowException, OSError) as e:
            raise _failure(path, "Arrow IPC", e) from None
        self.schema = self._reader.schema
        self.num_rows = sum(self._reader.get_batch(i).num_rows for i in range(self._reader.num_record_batches))

    def batches(self, stop, columns=None):
        for i in range(self._reader.num_record_batches):
            if stop.is_set():
                raise Stopped()
            batch = self._reader.get_batch(i)
            yield batch.select(columns) if columns else batch


def open_source(file: File, args) -> FileSource:
    if not os.path.exists(file.path):
        raise UsageError(f"{file.path}: no existe")
    if file.format == "parquet":
        return ParquetSource(file.path, args.batch_rows)
    if file.format == "csv":
        return CsvSource(file.path, delimiter=_delimiter(args), header=not args.no_header, null=args.null)
    return IpcSource(file.path)


def _delimiter(args) -> str:
    delimiter = "\t" if args.delimiter in ("\\t", "tab") else args.delimiter
    if len(delimiter) != 1:
        raise UsageError(f"--delimiter {args.delimiter!r}: debe ser un solo caracter")
    return delimiter


# ---- writing -------------------------------------------------------------------------------


def temporary_path(path: str) -> str:
    """A name beside `path`, hidden, that no other run of the command uses."""
    folder, name = os.path.split(os.path.abspath(path))
    return os.path.join(folder, f".{name}.{os.getpid()}.kestrune-tmp")


class FileSink:
    """Writes batches into a temporary file; `commit()` renames it to the destination,
    `discard()` removes it. Parquet row groups are gathered to `row_group_rows` rows."""

    def __init__(self, file: File, schema: pyarrow.Schema, args) -> None:
        self.path = file.path
        self.temporary = temporary_path(file.path)
        self._pending: list[pyarrow.RecordBatch] = []
        self._pending_rows = 0
        self._row_group_rows = args.row_group_rows
        folder = os.path.dirname(os.path.abspath(file.path))
        if not os.path.isdir(folder):
            raise UsageError(f"{file.path}: la carpeta {folder} no existe")
        try:
            self._writer = self._open(file.format, schema, args)
        except (pyarrow.ArrowException, OSError, ValueError) as e:
            self.discard()
            raise CopyFailure(f"{file.path}: {e}") from None

    def _open(self, fmt: str, schema: pyarrow.Schema, args):
        if fmt == "parquet":
            compression = None if args.compression == "none" else args.compression
            return pyarrow.parquet.ParquetWriter(self.temporary, schema, compression=compression)
        if fmt == "csv":
            options = pyarrow.csv.WriteOptions(include_header=not args.no_header, delimiter=_delimiter(args),
                                               null_string=args.null)
            return pyarrow.csv.CSVWriter(self.temporary, schema, write_options=options)
        return pyarrow.ipc.new_file(self.temporary, schema)

    def write(self, batch: pyarrow.RecordBatch) -> None:
        if not isinstance(self._writer, pyarrow.parquet.ParquetWriter):
            self._writer.write_batch(batch)
            return
        self._pending.append(batch)
        self._pending_rows += batch.num_rows
        if self._pending_rows >= self._row_group_rows:
            self._flush()

    def _flush(self) -> None:
        if self._pending:
            table = pyarrow.Table.from_batches(self._pending)
            self._pending, self._pending_rows = [], 0
            self._writer.write_table(table, row_group_size=self._row_group_rows)

    def commit(self) -> None:
        """Finishes the file and gives it its name."""
        if isinstance(self._writer, pyarrow.parquet.ParquetWriter):
            self._flush()
        self._writer.close()
        os.replace(self.temporary, self.path)

    def discard(self) -> None:
        try:
            writer = getattr(self, "_writer", None)
            if writer is not None:
                writer.close()
        except Exception:
            pass
        try:
            os.unlink(self.temporary)
        except FileNotFoundError:
            pass
