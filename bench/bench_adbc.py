"""pandas and polars through kestrune's ADBC driver, over psqlODBC on a throwaway PostgreSQL
cluster, in one run: pandas.read_sql of the 200,000-row x 8-column table of
bench/bench_fetch_all.py through the driver against BlockingEngine.fetch_arrow plus
to_pandas() (the driver is a face of the same reader: it should cost next to nothing), and
against what a pandas user does over ODBC without an ADBC driver (pandas.read_sql on a raw
pyodbc connection); DataFrame.to_sql(index=False, if_exists="append") of that frame through
the driver against the columnar executebatch given the same frame, and against pyodbc's
executemany with fast_executemany of the frame's rows. Interleaved rounds; min and median
of the seconds, the ratios printed. The tables written are emptied between rounds, outside
the clock. Nothing is asserted but the row counts.

pyodbc is a benchmark-only dependency: this script installs it into the running
interpreter's environment when it is missing.

    .venv/bin/python bench/bench_adbc.py [--rows N] [--write-rows N] [--rounds R]
"""
from __future__ import annotations

import argparse
import subprocess
import sys
import warnings
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from bench_support import ensure, interleaved, pg_connection_string, report  # noqa: E402

# bench_fetch_all reads its own command line when imported: it is shown none.
_argv, sys.argv = sys.argv, sys.argv[:1]
import bench_fetch_all  # noqa: E402

sys.argv = _argv
QUERY = bench_fetch_all.QUERY
COLUMNS = "id, name, amount, ratio, placed, stamp, note, flag"
WRITERS = ("adbc to_sql", "executebatch", "pyodbc executemany")
TABLES = {name: f"bench_write_{k}" for k, name in enumerate(WRITERS)}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--write-rows", type=int, default=50_000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    ensure("pyodbc", "pyodbc")
    import pandas
    import pyarrow
    import pyodbc

    import kestrune
    import kestrune.adbc

    setup = bench_fetch_all.SETUP.replace(str(bench_fetch_all.ROWS), str(args.rows))
    setup += "".join(f"CREATE TABLE {table} (LIKE bench_rows);" for table in TABLES.values())
    with pg_connection_string(setup) as (conn_str, _pg):
        creds = kestrune.Credentials.from_connection_string(conn_str)
        engine = kestrune.BlockingEngine.connect(creds)
        adbc = kestrune.adbc.connect(creds)
        raw = pyodbc.connect(conn_str, autocommit=True)
        print(f"{args.rows} rows x 8 columns read, {args.write_rows} written, {args.rounds} interleaved rounds, "
              f"pandas {pandas.__version__}, pyarrow {pyarrow.__version__}")

        def pyodbc_read_sql():
            with warnings.catch_warnings():  # pandas' notice that pyodbc is no SQLAlchemy connectable
                warnings.simplefilter("ignore", UserWarning)
                return pandas.read_sql(QUERY, raw)

        readers = {
            "adbc read_sql": lambda: pandas.read_sql(QUERY, adbc),
            "fetch_arrow + to_pandas": lambda: pyarrow.table(engine.fetch_arrow(QUERY)).to_pandas(),
            "pyodbc read_sql": pyodbc_read_sql,
        }

        def check_read(name, frame):
            if len(frame) != args.rows:
                raise SystemExit(f"{name}: {len(frame)} rows, not {args.rows}")

        read = interleaved(readers, args.rounds, check_read)
        report("pandas.read_sql of the whole table, seconds", read, "s",
               pairs=[("adbc read_sql", "fetch_arrow + to_pandas"), ("pyodbc read_sql", "adbc read_sql")])

        frame = pandas.read_sql(f"{QUERY} LIMIT {args.write_rows}", adbc)
        insert = f"INSERT INTO {{}} ({COLUMNS}) VALUES ({', '.join('?' * 8)})"
        cursor = raw.cursor()
        cursor.fast_executemany = True

        def pyodbc_executemany():
            # What a pandas user hands pyodbc: the frame's rows, missing values as None.
            rows = list(frame.astype(object).where(frame.notna(), None).itertuples(index=False, name=None))
            cursor.executemany(insert.format(TABLES["pyodbc executemany"]), rows)
            return len(rows)

        writers = {
            "adbc to_sql": lambda: frame.to_sql(TABLES["adbc to_sql"], adbc, index=False, if_exists="append"),
            "executebatch": lambda: engine.executebatch(insert.format(TABLES["executebatch"]), frame).rows_affected,
            "pyodbc executemany": pyodbc_executemany,
        }

        def check_write(name, _result):
            table = TABLES[name]
            count = engine.fetch_value(f"SELECT count(*) FROM {table}")
            if count != args.write_rows:
                raise SystemExit(f"{name}: {count} rows written, not {args.write_rows}")
            engine.execute(f"TRUNCATE {table}")

        written = interleaved(writers, args.rounds, check_write)
        report("DataFrame.to_sql(index=False, if_exists='append') and its alternatives, seconds", written, "s",
               pairs=[("adbc to_sql", "executebatch"), ("pyodbc executemany", "adbc to_sql")])
        adbc.close()
        raw.close()
        engine.close()


if __name__ == "__main__":
    main()
