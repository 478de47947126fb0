"""The command's arguments: `kestrune copy SOURCE DEST` and its options, with help texts a
newcomer can follow without the guide."""
from __future__ import annotations

import argparse

MODES = ("create", "append", "replace", "merge")
DECIMALS = ("exact", "fit", "float64", "utf8")
COMPRESSIONS = ("snappy", "zstd", "gzip", "lz4", "brotli", "none")
# Rows per batch read when --batch-rows is not given. Reading a Parquet file into a table,
# smaller batches cost no time (the writers send statements of far fewer rows) and keep
# 10 to 25 MiB less in hand for 2M rows; a database read keeps the larger batches that
# fetch fastest.
DATABASE_BATCH_ROWS = 65536
FILE_BATCH_ROWS = 16384

DESCRIPTION = """\
kestrune moves data between Db2 for i (or any ODBC database kestrune reaches) and
files, with a live progress bar that Ctrl-C stops cleanly."""

COPY_DESCRIPTION = """\
Copies SOURCE into DEST. Each side is one of:
  a query      a text starting with SELECT or WITH     "SELECT ID, NAME FROM MYLIB.ORDERS"
  a table      SCHEMA.TABLE (unquoted names are upper-cased, "quoted" ones kept)
  a file       a path ending in .parquet/.pq, .csv/.tsv or .arrow/.feather/.ipc, or a
               folder of Parquet files (as a source); --format names the kind otherwise

The directions:
  query or table -> file     the rows are streamed into the file; the file appears only
                             once it is complete (it is written under a temporary name
                             beside it and renamed at the end)
  file -> table              --mode create (the default: a new table, its columns sized
                             from the file), append, replace (delete the rows first) or
                             merge (update matching rows by key, insert the others)
  table or query -> table    onto the destination system (--to-* options), by merge
                             (the default), append or replace

Credentials never go on the command line. Name them for the database side:
  --env CLIENT[/ENV]     the variables DB_SYSTEM_<CLIENT>_<ENV>, DB_USER_..., DB_PASSWORD_...
  --dotenv [FILE]        read those variables from a .env file first
  --system/--user        and the password from --password-stdin or a prompt
  --dsn-var NAME         an environment variable holding "SYSTEM=...;UID=...;PWD=..."
  --conn-var NAME        an environment variable holding a whole ODBC connection string
For a copy between two systems, the --to-* options name the destination's.

Exit status: 0 done, 1 the copy failed, 2 bad arguments, 130 interrupted (Ctrl-C or
SIGTERM: the running statements are cancelled, no partial file is left, and the message
says how many rows reached the table and which mode finishes the job)."""

COPY_EPILOG = """\
examples:
  kestrune copy --env acme "SELECT * FROM MYLIB.ORDERS" orders.parquet
  kestrune copy --env acme MYLIB.ORDERS orders.csv --delimiter ';'
  kestrune copy --env acme orders.parquet MYLIB.ORDERS_COPY --mode create --workers 4
  kestrune copy --env acme orders.csv MYLIB.ORDERS --mode merge --key ID
  kestrune copy --env acme --to-env acme/test MYLIB.ORDERS MYLIB.ORDERS
  kestrune copy --env acme orders.parquet MYLIB.NEW --dry-run"""


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text!r} must be 1 or more")
    return value


def _column_type(text: str) -> tuple[str, str]:
    name, sep, sql_type = text.partition("=")
    if not sep or not name.strip() or not sql_type.strip():
        raise argparse.ArgumentTypeError(f"{text!r}: write it as COLUMN=TYPE, such as NAME=VARCHAR(40)")
    return name.strip(), sql_type.strip()


def _add_credentials(group: argparse._ArgumentGroup, prefix: str, whose: str) -> None:
    """The options that name one system's credentials (`prefix` "" or "to-")."""
    group.add_argument(f"--{prefix}env", metavar="CLIENT[/ENV]",
                       help=f"{whose}: read DB_SYSTEM_<CLIENT>_<ENV>, DB_USER_..., DB_PASSWORD_... and "
                            "DB_DRIVER_... (ENV defaults to $APP_ENV, else dev)")
    group.add_argument(f"--{prefix}system", metavar="HOST", help=f"{whose}: the system's host name")
    group.add_argument(f"--{prefix}user", metavar="USER",
                       help=f"{whose}: the user; the password comes from --{prefix}password-stdin or a prompt")
    group.add_argument(f"--{prefix}driver", metavar="NAME",
                       help=f"{whose}: the ODBC driver's name (default: the installed IBM i driver)")
    group.add_argument(f"--{prefix}password-stdin", action="store_true",
                       help=f"{whose}: read the password from the first line of standard input "
                            "(the second line when both systems read theirs)")
    group.add_argument(f"--{prefix}dsn-var", metavar="NAME",
                       help=f"{whose}: an environment variable holding SYSTEM=...;UID=...;PWD=...")
    group.add_argument(f"--{prefix}conn-var", metavar="NAME",
                       help=f"{whose}: an environment variable holding a complete ODBC connection string")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="kestrune", description=DESCRIPTION, formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="Run 'kestrune copy --help' for the copy command's options.")
    parser.add_argument("--version", action="store_true", help="print the installed version and stop")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    copy = commands.add_parser(
        "copy", help="copy a query, a table or a file into a file or a table",
        description=COPY_DESCRIPTION, epilog=COPY_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    copy.add_argument("source", metavar="SOURCE", help="a query, SCHEMA.TABLE, or a file or folder")
    copy.add_argument("dest", metavar="DEST", help="SCHEMA.TABLE or a file")

    creds = copy.add_argument_group("credentials (the database side; the source system for a copy between two)")
    creds.add_argument("--dotenv", nargs="?", const="", metavar="FILE",
                       help="set the variables of a .env file first (no FILE: .env here or in a parent folder); "
                            "variables already set keep their values")
    _add_credentials(creds, "", "source system")
    to_creds = copy.add_argument_group("destination system (a copy between two systems; default: the same system)")
    _add_credentials(to_creds, "to-", "destination system")

    reads = copy.add_argument_group("reading")
    reads.add_argument("--batch-rows", type=_positive, metavar="N",
                       help=f"rows per batch read from the database (default {DATABASE_BATCH_ROWS}) or from a "
                            f"Parquet file (default {FILE_BATCH_ROWS})")
    reads.add_argument("--partition-on", metavar="COLUMN",
                       help="read the query in ranges of this integer, DATE or TIMESTAMP column, at once")
    reads.add_argument("--partitions", type=_positive, metavar="N",
                       help="how many ranges --partition-on makes (default: --workers)")
    reads.add_argument("--decimals", choices=DECIMALS, default="exact",
                       help="what DECIMAL columns become: exact (decimal128/256, the default), fit "
                            "(decimal128, text beyond 38 digits), float64 or utf8")
    reads.add_argument("--count", action="store_true",
                       help="count the query's rows first, so that the bar shows a percentage and the time left")

    writes = copy.add_argument_group("writing to a table")
    writes.add_argument("--mode", choices=MODES,
                        help="create: a new table (fails if it exists; the default for a file); append: add the "
                             "rows; replace: delete the table's rows first; merge: update rows with the same key, "
                             "insert the others (the default between two systems)")
    writes.add_argument("--key", metavar="COLUMN[,COLUMN]",
                        help="the key columns of --mode merge (default: the table's primary key)")
    writes.add_argument("--workers", type=_positive, default=1, metavar="N",
                        help="connections writing (or reading partitions) at once (default 1)")
    writes.add_argument("--column-type", type=_column_type, action="append", default=[], metavar="COLUMN=TYPE",
                        help="the SQL type of a column of a new table, such as NAME=VARCHAR(40); repeat it for "
                             "several columns")

    files = copy.add_argument_group("files")
    files.add_argument("--format", choices=("parquet", "csv", "ipc"),
                       help="the file's kind, when its name does not end in .parquet, .csv or .arrow")
    files.add_argument("--compression", choices=COMPRESSIONS, default="zstd",
                       help="Parquet compression (default zstd)")
    files.add_argument("--row-group-rows", type=_positive, default=1_000_000, metavar="N",
                       help="rows per Parquet row group (default 1000000)")
    files.add_argument("--delimiter", default=",", metavar="CHAR",
                       help="CSV field delimiter (default ','; '\\t' for tabs)")
    files.add_argument("--no-header", action="store_true",
                       help="CSV without a header line (read: columns are named f0, f1, ...; write: no header)")
    files.add_argument("--null", default="", metavar="TEXT",
                       help="CSV text of a NULL (default: the empty field)")

    out = copy.add_argument_group("output")
    out.add_argument("--dry-run", action="store_true",
                     help="check everything and print the table it would create and the statements it would "
                          "run, without writing anything")
    out.add_argument("--quiet", "-q", action="store_true", help="no progress bar")
    out.add_argument("--json", action="store_true",
                     help="print one JSON object on standard output at the end (rows, bytes, seconds, rate, "
                          "destination)")
    return parser
