"""What SOURCE and DEST name: a query, a table or a file, told apart by their text."""
from __future__ import annotations

import dataclasses
import os
import re

from .errors import UsageError

FILE_SUFFIXES = {".parquet": "parquet", ".pq": "parquet", ".csv": "csv", ".tsv": "csv",
                 ".arrow": "ipc", ".feather": "ipc", ".ipc": "ipc"}
_QUERY = re.compile(r"\s*(select|with|values)\b", re.IGNORECASE)
# One part of a table name: an ordinary SQL identifier, or a "quoted" one ("" inside).
_PART = r'(?:[A-Za-z_$#@][A-Za-z0-9_$#@]*|"(?:[^"]|"")+")'
_TABLE = re.compile(rf"({_PART})\.({_PART})")


@dataclasses.dataclass(frozen=True)
class Table:
    """SCHEMA.TABLE, each part as the catalog holds it: an unquoted name upper-cased as Db2
    folds it, a quoted one exactly."""

    schema: str
    name: str

    @property
    def sql(self) -> str:
        """The name quoted, so that it means exactly the catalog's name on any system."""
        return f"{quote(self.schema)}.{quote(self.name)}"

    def __str__(self) -> str:
        return f"{self.schema}.{self.name}"


@dataclasses.dataclass(frozen=True)
class Query:
    sql: str

    def __str__(self) -> str:
        return "query"


@dataclasses.dataclass(frozen=True)
class File:
    path: str
    format: str

    def __str__(self) -> str:
        return self.path


Side = Table | Query | File


def quote(name: str) -> str:
    return '"' + name.replace('"', '""') + '"'


def _catalog_name(part: str) -> str:
    if part.startswith('"'):
        return part[1:-1].replace('""', '"')
    return part.upper()


def as_file(text: str, fmt: str | None) -> File:
    fmt = fmt or ("parquet" if os.path.isdir(text) else FILE_SUFFIXES.get(os.path.splitext(text)[1].lower()))
    if fmt is None:
        raise UsageError(f"{text}: no se sabe de que tipo es el archivo; use --format parquet, csv o ipc")
    return File(text, fmt)


def parse_side(text: str, fmt: str | None, *, as_source: bool) -> Side:
    """A query when the text starts with SELECT, WITH or VALUES; a file when it ends in a
    file suffix, holds a path separator or (as a source) names a folder; else SCHEMA.TABLE."""
    if _QUERY.match(text):
        if not as_source:
            raise UsageError(f"DEST no puede ser una consulta: {text[:40]!r}")
        return Query(text)
    suffix = os.path.splitext(text)[1].lower()
    if suffix in FILE_SUFFIXES or os.sep in text or (as_source and os.path.isdir(text)):
        return as_file(text, fmt)
    match = _TABLE.fullmatch(text)
    if match is None:
        raise UsageError(f"{text!r} no es una consulta (SELECT ...), ni ESQUEMA.TABLA, ni un archivo "
                         ".parquet, .csv o .arrow")
    return Table(_catalog_name(match.group(1)), _catalog_name(match.group(2)))
