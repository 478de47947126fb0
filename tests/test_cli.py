"""The `kestrune` command run as a user runs it, a subprocess, against the stand-in and
PostgreSQL: every direction and mode with the values read back as the library reads them,
bad inputs refused with their message and nothing written, Ctrl-C part way through a copy
in both directions, and the progress bar in a pseudo-terminal and piped."""
from __future__ import annotations

import datetime as dt
import decimal
import fcntl
import json
import os
import signal
import struct
import subprocess
import sys
import termios
import time
from pathlib import Path

import pytest

import _kestrune as k
from engine_support import table_name, wait_until_sync
from rig.testdrv import DB2_DRIVER_NAME, DEFAULT_PASSWORD, DEFAULT_SYSTEM, DEFAULT_USER

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
pytest.importorskip("tqdm")

D = decimal.Decimal
LIB = "KLIB"
COLUMNS = '"ID" INTEGER NOT NULL PRIMARY KEY, "NAME" VARCHAR(20), "AMOUNT" DECIMAL(9, 2), "DAY" DATE, ' \
          '"TS" TIMESTAMP, "F" DOUBLE PRECISION'
# Long enough to interrupt: the stand-in streams it row by row, PostgreSQL counts it at once.
SLOW_QUERY = {"standin": "WITH C(N) AS (SELECT 1 FROM SYSIBM.SYSDUMMY1 UNION ALL SELECT N + 1 FROM C "
                         "WHERE N < 100000000) SELECT N, 'xxxxxxxx' AS T FROM C",
              "postgres": "SELECT g AS n FROM generate_series(1, 200000000) AS g ORDER BY g DESC"}


def rows_of(first: int, count: int) -> list[tuple]:
    day = dt.date(2024, 3, 1)
    return [(i, None if i % 5 == 0 else f"ñandú {i}", D(i) / 4 - 7, day + dt.timedelta(days=i),
             dt.datetime(2024, 3, 1, 10, 0) + dt.timedelta(seconds=i, microseconds=i), i / 3)
            for i in range(first, first + count)]


class Db:
    """One back end as the command and the test see it: the command's credential arguments
    and environment, and a BlockingEngine of the test's own to set up and read back."""

    def __init__(self, name: str, args: list[str], env: dict[str, str], creds: k.Credentials):
        self.name, self.args, self.env = name, args, env
        self.engine = k.BlockingEngine.connect(creds)

    def table(self, prefix: str = "T", rows: list[tuple] | None = None) -> str:
        name = table_name(prefix)
        self.engine.execute(f'CREATE TABLE "{LIB}"."{name}" ({COLUMNS})')
        if rows:
            self.engine.executebatch(f'INSERT INTO "{LIB}"."{name}" VALUES (?, ?, ?, ?, ?, ?)', rows)
        return name

    def arrow(self, name: str):
        return pa.table(self.engine.fetch_arrow(f'SELECT * FROM "{LIB}"."{name}" ORDER BY "ID"'))

    def exists(self, name: str) -> bool:
        try:
            self.engine.fetch_value(f'SELECT COUNT(*) FROM "{LIB}"."{name}"')
            return True
        except k.QueryError:
            return False

    def count(self, name: str) -> int:
        return int(self.engine.fetch_value(f'SELECT COUNT(*) FROM "{LIB}"."{name}"'))


@pytest.fixture
def standin_db(drv):
    env = dict(os.environ, DB_SYSTEM_CLI_DEV=DEFAULT_SYSTEM, DB_USER_CLI_DEV=DEFAULT_USER,
               DB_PASSWORD_CLI_DEV=DEFAULT_PASSWORD, DB_DRIVER_CLI_DEV=DB2_DRIVER_NAME)
    env.pop("APP_ENV", None)
    creds = k.Credentials(system=DEFAULT_SYSTEM, user=DEFAULT_USER, password=DEFAULT_PASSWORD,
                          driver=DB2_DRIVER_NAME)
    db = Db("standin", ["--env", "cli"], env, creds)
    try:
        db.engine.execute(f"CREATE SCHEMA {LIB}")
    except k.QueryError:
        pass  # made by an earlier test
    yield db
    db.engine.close()


@pytest.fixture
def postgres_db(pg):
    env = dict(os.environ, KESTRUNE_PG=pg.connection_string())
    db = Db("postgres", ["--conn-var", "KESTRUNE_PG"], env, k.Credentials.from_connection_string(pg.connection_string()))
    db.engine.execute(f'CREATE SCHEMA IF NOT EXISTS "{LIB}"')
    yield db
    db.engine.close()


@pytest.fixture(params=["standin", "postgres"])
def db(request):
    return request.getfixturevalue(f"{request.param}_db")


def kestrune(db: Db | None, *args: str, cwd: Path, stdin: str | None = None, env: dict | None = None,
             credentials: bool = True) -> subprocess.CompletedProcess:
    command = [sys.executable, "-m", "kestrune", *args]
    if db is not None and credentials:
        command[4:4] = db.args  # after "copy"
    return subprocess.run(command, cwd=cwd, env=env or (db.env if db else None), input=stdin,
                          capture_output=True, text=True, timeout=120)


def copy(db, *args, cwd, **kw):
    return kestrune(db, "copy", *args, cwd=cwd, **kw)


def ok(result: subprocess.CompletedProcess) -> subprocess.CompletedProcess:
    assert result.returncode == 0, result.stderr
    return result


# ---- every direction and mode ------------------------------------------------------------------------


@pytest.mark.parametrize("suffix", [".parquet", ".arrow", ".csv"])
def test_table_to_file_and_back_into_a_new_table(db, tmp_path, suffix):
    source = db.table("SRC", rows_of(1, 3000))
    path = tmp_path / f"out{suffix}"
    result = ok(copy(db, f"{LIB}.{source}", str(path), "--json", "--batch-rows", "700", cwd=tmp_path))
    summary = json.loads(result.stdout)
    assert summary["rows"] == 3000 and summary["destination"] == str(path)
    expected = db.arrow(source)
    if suffix == ".parquet":
        assert pq.read_table(path).equals(expected)
    elif suffix == ".arrow":
        assert pa.ipc.open_file(path).read_all().equals(expected)
    # A CSV carries no types: the new table's are named where the inferred ones differ.
    types = ["--column-type", "ID=INTEGER", "--column-type", "AMOUNT=DECIMAL(9, 2)"] if suffix == ".csv" else []
    dest = table_name("NEW")
    ok(copy(db, str(path), f"{LIB}.{dest}", "--workers", "2", *types, cwd=tmp_path))
    assert db.arrow(dest).equals(expected)
    assert [p.name for p in tmp_path.iterdir()] == [path.name]  # no temporary file left


@pytest.mark.parametrize("mode, before, expected", [
    ("append", rows_of(5001, 10), rows_of(1, 400) + rows_of(5001, 10)),
    ("replace", rows_of(5001, 10), rows_of(1, 400)),
    ("merge", [(r[0], "old", *r[2:]) for r in rows_of(1, 150)] + rows_of(5001, 3), rows_of(1, 400) + rows_of(5001, 3)),
])
def test_file_into_an_existing_table_by_mode(db, tmp_path, mode, before, expected):
    if db.name == "postgres" and mode == "merge":
        pytest.skip("PostgreSQL refuses the MERGE form Db2 for i takes (see the table synchronisation page)")
    source, dest = db.table("SRC", rows_of(1, 400)), db.table("DST", before)
    ok(copy(db, f"{LIB}.{source}", str(tmp_path / "rows.parquet"), cwd=tmp_path))
    key = ["--key", "ID"] if mode == "merge" else []
    ok(copy(db, str(tmp_path / "rows.parquet"), f"{LIB}.{dest}", "--mode", mode, "--workers", "2", *key,
            cwd=tmp_path))
    check = db.table("CHK", expected)
    assert db.arrow(dest).equals(db.arrow(check))


def test_a_folder_of_parquet_files_into_a_table(standin_db, tmp_path):
    db = standin_db
    folder = tmp_path / "parts"
    folder.mkdir()
    source = db.table("SRC", rows_of(1, 900))
    whole = db.arrow(source)
    for i in range(3):
        pq.write_table(whole.slice(i * 300, 300), folder / f"part-{i}.parquet")
    dest = table_name("DST")
    ok(copy(db, str(folder), f"{LIB}.{dest}", cwd=tmp_path))
    assert db.arrow(dest).equals(whole)


@pytest.mark.parametrize("target, mode", [("postgres", "append"), ("postgres", "replace"), ("standin", "merge")])
def test_table_to_table_on_another_system(standin_db, request, tmp_path, target, mode):
    """From the stand-in into PostgreSQL (or the stand-in again), each with its own
    credentials. PostgreSQL takes no MERGE of the form Db2 for i does."""
    dest_db = request.getfixturevalue(f"{target}_db")
    source = standin_db.table("SRC", rows_of(1, 500))
    before = rows_of(9001, 4) if mode != "merge" else [(r[0], "old", *r[2:]) for r in rows_of(1, 100)]
    dest = dest_db.table("DST", before)
    to = ["--to-env", "cli"] if target == "standin" else ["--to-conn-var", "KESTRUNE_PG"]
    env = dict(standin_db.env, **{k: v for k, v in dest_db.env.items() if k == "KESTRUNE_PG"})
    ok(kestrune(None, "copy", *standin_db.args, *to, f"{LIB}.{source}", f"{LIB}.{dest}", "--mode", mode,
                cwd=tmp_path, env=env))
    expected = rows_of(1, 500) + (rows_of(9001, 4) if mode == "append" else [])
    assert dest_db.arrow(dest).equals(dest_db.arrow(dest_db.table("CHK", expected)))


@pytest.mark.parametrize("decimals", ["fit", "float64", "utf8"])
def test_decimals_choose_the_files_decimal_type(db, tmp_path, decimals):
    source = db.table("SRC", rows_of(1, 50))
    sql = f'SELECT * FROM "{LIB}"."{source}" ORDER BY "ID"'
    ok(copy(db, sql, "out.arrow", "--decimals", decimals, cwd=tmp_path))
    expected = pa.table(db.engine.fetch_arrow(sql, decimals=decimals))
    assert pa.ipc.open_file(tmp_path / "out.arrow").read_all().equals(expected)


def test_partitioned_query_into_a_file(standin_db, tmp_path):
    db = standin_db
    source = db.table("SRC", rows_of(1, 2000))
    path = tmp_path / "parts.parquet"
    ok(copy(db, f'SELECT * FROM "{LIB}"."{source}"', str(path), "--partition-on", "ID", "--partitions", "4",
            "--workers", "2", "--row-group-rows", "500", "--compression", "snappy", cwd=tmp_path))
    assert pq.read_table(path).sort_by("ID").equals(db.arrow(source))
    assert pq.ParquetFile(path).metadata.row_group(0).column(0).compression == "SNAPPY"


def test_csv_options_write_and_read_alike(standin_db, tmp_path):
    db = standin_db
    source = db.table("SRC", rows_of(1, 20))
    path = tmp_path / "rows.txt"
    options = ["--format", "csv", "--delimiter", ";", "--no-header", "--null", "NULL"]
    ok(copy(db, f"{LIB}.{source}", str(path), *options, cwd=tmp_path))
    first = path.read_text().splitlines()[4]
    assert first.startswith("5;NULL;-5.75;")
    dest = table_name("DST")
    # without a header the columns are named f0, f1, ...: a table with those names takes them
    db.engine.execute(f'CREATE TABLE "{LIB}"."{dest}" ("f0" INTEGER, "f1" VARCHAR(20), "f2" DECIMAL(9, 2), '
                      f'"f3" DATE, "f4" TIMESTAMP, "f5" DOUBLE PRECISION)')
    ok(copy(db, str(path), f"{LIB}.{dest}", "--mode", "append", *options, cwd=tmp_path))
    expected = db.arrow(source)
    got = pa.table(db.engine.fetch_arrow(f'SELECT * FROM "{LIB}"."{dest}" ORDER BY "f0"'))
    assert got.rename_columns(expected.column_names).equals(expected)


def test_dry_run_shows_the_statements_and_writes_nothing(db, tmp_path):
    source = db.table("SRC", rows_of(1, 30))
    ok(copy(db, f"{LIB}.{source}", str(tmp_path / "rows.parquet"), cwd=tmp_path))
    dest = table_name("DST")
    result = ok(copy(db, str(tmp_path / "rows.parquet"), f"{LIB}.{dest}", "--dry-run", cwd=tmp_path))
    assert f'CREATE TABLE "{LIB}"."{dest}" ("ID" INTEGER, "NAME" VARCHAR(10), "AMOUNT" DECIMAL(9, 2)' in result.stdout
    assert f'INSERT INTO "{LIB}"."{dest}" ("ID", "NAME"' in result.stdout
    assert not db.exists(dest)
    merged = db.table("MRG", rows_of(1, 3))
    result = ok(copy(db, "rows.parquet", f"{LIB}.{merged}", "--mode", "merge", "--key", "ID", "--dry-run",
                     cwd=tmp_path))
    assert result.stdout == f'-- MERGE INTO "{LIB}"."{merged}" por ID: 30 filas de rows.parquet, 1 conexion(es)\n'
    assert db.count(merged) == 3


# ---- refusals ------------------------------------------------------------------------------------------


def _not_parquet(tmp_path, db):
    (tmp_path / "bad.parquet").write_text("ID,NAME\n1,a\n")
    return ["bad.parquet"]


def _extra_csv_column(tmp_path, db):
    (tmp_path / "bad.csv").write_text("ID,NAME\n1,a\n2,b,c\n")
    return ["bad.csv"]


def _csv_value_of_another_type(tmp_path, db):
    """A value the first rows did not foresee, far enough into the file that the first
    block of the reader has fixed the column's type by then."""
    (tmp_path / "late.csv").write_text("ID,NAME\n" + "".join(f"{i},n\n" for i in range(1_000_000)) + "x,n\n")
    return ["late.csv"]


def _too_big_for_bigint(tmp_path, db):
    pq.write_table(pa.table({"BIG": pa.array([1, 2, 2**63, 4], pa.uint64())}), tmp_path / "big.parquet")
    return ["big.parquet"]


def _no_column_for_lists(tmp_path, db):
    pq.write_table(pa.table({"ID": [1], "L": [[1, 2]]}), tmp_path / "list.parquet")
    return ["list.parquet"]


@pytest.mark.parametrize("make, status, message", [
    (_not_parquet, 1, "bad.parquet: no es un archivo Parquet legible"),
    (_extra_csv_column, 1, "bad.csv, linea 3: se esperaban 2 columnas y tiene 3: 2,b,c; nada se ha escrito"),
    (_csv_value_of_another_type, 1, "late.csv, columna ID, fila 1000001: 'x' no es un valor int64 como los de "
                                    "las filas anteriores"),
    (_too_big_for_bigint, 1, "columna BIG, fila 3: 9223372036854775808 no cabe en BIGINT"),
    (_no_column_for_lists, 1, "columna L: el tipo de Arrow list<"),
])
def test_files_refused_before_anything_is_written(db, tmp_path, make, status, message):
    [source] = make(tmp_path, db)
    dest = table_name("DST")
    result = copy(db, source, f"{LIB}.{dest}", cwd=tmp_path)
    assert (result.returncode, result.stdout) == (status, "")
    assert message in result.stderr and result.stderr.count("\n") == 1, result.stderr
    assert not db.exists(dest)


def _int64_beyond_integer(tmp_path, db):
    pq.write_table(pa.table({"ID": pa.array([1, 2, 3_000_000_000], pa.int64())}), tmp_path / "ids.parquet")
    return "ids.parquet"


def _decimal_beyond_its_digits(tmp_path, db):
    amounts = pa.array([D("1.5"), D("-12345678.90")], pa.decimal128(12, 2))
    pq.write_table(pa.table({"ID": pa.array([1, 2], pa.int32()), "AMOUNT": amounts}), tmp_path / "amounts.parquet")
    return "amounts.parquet"


def _double_beyond_integer(tmp_path, db):
    pq.write_table(pa.table({"ID": [1.0, 2.5, -3e9]}), tmp_path / "doubles.parquet")
    return "doubles.parquet"


@pytest.mark.parametrize("make, message", [
    (_int64_beyond_integer, "columna ID, fila 3: 3000000000 no cabe en INTEGER; nada se ha escrito"),
    (_decimal_beyond_its_digits, "columna AMOUNT, fila 2: -12345678.90 no cabe en DECIMAL(9, 2); nada se ha escrito"),
    (_double_beyond_integer, "columna ID, fila 3: -3000000000.0 no cabe en INTEGER; nada se ha escrito"),
])
@pytest.mark.parametrize("mode", ["append", "replace"])
def test_values_the_table_cannot_hold_refused_before_anything_is_written(db, tmp_path, make, message, mode):
    dest = db.table("DST", rows_of(500, 2))
    result = copy(db, make(tmp_path, db), f"{LIB}.{dest}", "--mode", mode, cwd=tmp_path)
    assert result.returncode == 1 and message in result.stderr, result.stderr
    assert db.count(dest) == 2


@pytest.mark.parametrize("args, status, message", [
    (["--mode", "create"], 1, "existe ya: use --mode append, replace o merge"),
    (["--mode", "merge", "--key", "ID,NOPE"], 2, "--key NOPE: el archivo no tiene esa columna"),
    (["--mode", "append", "--key", "ID"], 2, "--key es la clave de --mode merge"),
])
def test_writes_into_an_existing_table_refused(db, tmp_path, args, status, message):
    source = db.table("SRC", rows_of(1, 30))
    ok(copy(db, f"{LIB}.{source}", str(tmp_path / "rows.parquet"), cwd=tmp_path))
    dest = db.table("DST", rows_of(500, 2))
    result = copy(db, "rows.parquet", f"{LIB}.{dest}", *args, cwd=tmp_path)
    assert result.returncode == status and message in result.stderr, result.stderr
    assert db.count(dest) == 2


@pytest.mark.parametrize("args, message", [
    (["a.parquet", "b.csv"], "de archivo a archivo no se copia"),
    (["KLIB.T", "SELECT 1"], "DEST no puede ser una consulta"),
    (["KLIB.T", "out.parquet", "--partitions", "3"], "--partitions necesita --partition-on"),
    (["KLIB.T", "out.parquet", "--workers", "0"], "'0' must be 1 or more"),
    (["KLIB.T", "nothing-like-a-side"], "no es una consulta (SELECT ...), ni ESQUEMA.TABLA"),
])
def test_usage_errors(standin_db, tmp_path, args, message):
    result = copy(standin_db, *args, cwd=tmp_path)
    assert result.returncode == 2 and message in result.stderr, result.stderr
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("args, message", [
    ([], "faltan las credenciales: use --env CLIENTE"),
    (["--env", "nobody"], "faltan variables de entorno requeridas: DB_SYSTEM_NOBODY_DEV, DB_USER_NOBODY_DEV"),
    (["--dsn-var", "NO_SUCH_VARIABLE"], "--dsn-var NO_SUCH_VARIABLE: la variable de entorno no esta definida"),
    (["--system", "TESTSYS", "--user", "TESTUSER"], "use --password-stdin (la entrada estandar no es un terminal"),
])
def test_no_credentials(standin_db, tmp_path, args, message):
    result = kestrune(None, "copy", *args, "KLIB.T", "out.parquet", cwd=tmp_path, env=standin_db.env, stdin="")
    assert result.returncode == 2 and message in result.stderr, result.stderr
    assert list(tmp_path.iterdir()) == []


WRONG = "Wr0ng-S3cret;x"


def test_a_wrong_password_is_not_shown(db, tmp_path):
    if db.name == "standin":
        args = ["--system", DEFAULT_SYSTEM, "--user", DEFAULT_USER, "--driver", DB2_DRIVER_NAME,
                "--password-stdin"]
        env = db.env
    else:
        args = ["--conn-var", "BAD_PG"]
        env = dict(db.env, BAD_PG=db.env["KESTRUNE_PG"].replace("PWD=x;", "PWD={" + WRONG + "};"))
    result = kestrune(None, "copy", *args, "SELECT 1 AS X FROM SYSIBM.SYSDUMMY1", "out.parquet", cwd=tmp_path,
                      env=env, stdin=WRONG + "\n")
    assert result.returncode == 1
    assert "ConnectError" in result.stderr
    for piece in (WRONG, "Wr0ng", "S3cret"):
        assert piece not in result.stderr + result.stdout
    assert list(tmp_path.iterdir()) == []


DOTENV = (f"DB_SYSTEM_FILE_PROD={DEFAULT_SYSTEM}\nDB_USER_FILE_PROD={DEFAULT_USER}\n"
          f"DB_PASSWORD_FILE_PROD={DEFAULT_PASSWORD}\nDB_DRIVER_FILE_PROD='{DB2_DRIVER_NAME}'\n")


@pytest.mark.parametrize("args, variables, stdin", [
    (["--system", DEFAULT_SYSTEM, "--user", DEFAULT_USER, "--driver", DB2_DRIVER_NAME, "--password-stdin"], {},
     DEFAULT_PASSWORD + "\n"),
    (["--dotenv", "--env", "file/prod"], {}, None),
    (["--dsn-var", "MY_DSN"],
     {"MY_DSN": f"DRIVER={{{DB2_DRIVER_NAME}}};SYSTEM={DEFAULT_SYSTEM};UID={DEFAULT_USER};PWD={DEFAULT_PASSWORD}"},
     None),
    (["--conn-var", "MY_CONN", "--password-stdin"],
     {"MY_CONN": f"DRIVER={{{DB2_DRIVER_NAME}}};SYSTEM={DEFAULT_SYSTEM};UID={DEFAULT_USER}"}, DEFAULT_PASSWORD + "\n"),
], ids=["password-stdin", "dotenv", "dsn-var", "conn-var"])
def test_each_way_of_giving_credentials(standin_db, tmp_path, args, variables, stdin):
    db = standin_db
    source = db.table("SRC", rows_of(1, 5))
    (tmp_path / ".env").write_text(DOTENV)
    ok(kestrune(None, "copy", *args, f"{LIB}.{source}", "out.parquet", cwd=tmp_path, env=dict(db.env, **variables),
                stdin=stdin))
    assert pq.read_table(tmp_path / "out.parquet").equals(db.arrow(source))


def test_the_help_of_every_level_and_the_missing_extra(tmp_path):
    for args in ([], ["copy"]):
        result = kestrune(None, *args, "--help", cwd=tmp_path)
        assert result.returncode == 0 and "usage: kestrune" in result.stdout
    assert "Exit status: 0 done, 1 the copy failed, 2 bad arguments, 130 interrupted" in \
        kestrune(None, "copy", "--help", cwd=tmp_path).stdout
    assert kestrune(None, cwd=tmp_path).returncode == 2
    hidden = subprocess.run([sys.executable, "-c", "import sys; sys.modules['tqdm'] = None\n"
                             "from kestrune.cli import main; sys.exit(main(['copy', 'a.parquet', 'K.T']))"],
                            capture_output=True, text=True)
    assert (hidden.returncode, hidden.stderr) == (1, "kestrune copy necesita tqdm: pip install 'kestrune[cli]'\n")


@pytest.mark.parametrize("chosen, expected", [(None, "system"), ("mimalloc", "mimalloc")])
def test_the_command_gives_pyarrow_the_c_library_allocator_unless_one_is_chosen(tmp_path, chosen, expected):
    """pyarrow reads the choice once, at its import: importing it before the command's
    module (kestrune's own import, say) would leave its allocator keeping freed memory."""
    env = {k: v for k, v in os.environ.items() if k != "ARROW_DEFAULT_MEMORY_POOL"}
    if chosen:
        env["ARROW_DEFAULT_MEMORY_POOL"] = chosen
    result = subprocess.run([sys.executable, "-c", "import runpy, sys; sys.argv = ['kestrune', '--version']\n"
                             "try: runpy.run_module('kestrune', run_name='__main__')\n"
                             "except SystemExit: pass\n"
                             "import pyarrow; print(pyarrow.default_memory_pool().backend_name)"],
                            env=env, cwd=tmp_path, capture_output=True, text=True)
    assert result.stdout.splitlines()[-1] == expected, result.stderr


# ---- Ctrl-C ---------------------------------------------------------------------------------------------


def interrupt(process: subprocess.Popen, ready, signum: int = signal.SIGINT) -> tuple[int, float, str]:
    """Sends `signum` once `ready()` holds; returns the exit status, the seconds from the
    signal to the exit, and stderr."""
    wait_until_sync(lambda: ready() or process.poll() is not None, "the copy to be under way", timeout=30)
    assert process.poll() is None, process.communicate()
    sent = time.monotonic()
    process.send_signal(signum)
    _, err = process.communicate(timeout=30)
    return process.returncode, time.monotonic() - sent, err


def start(db, *args, cwd) -> subprocess.Popen:
    return subprocess.Popen([sys.executable, "-m", "kestrune", "copy", *db.args, *args], cwd=cwd, env=db.env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_ctrl_c_while_writing_a_file_leaves_no_file(db, tmp_path, signum):
    process = start(db, SLOW_QUERY[db.name], "big.parquet", cwd=tmp_path)
    began = time.monotonic()
    status, seconds, err = interrupt(process, lambda: time.monotonic() - began > 1.5, signum)
    assert status == 130 and seconds < 2, err
    assert "big.parquet no se escribio (no queda ningun archivo a medias)" in err
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("mode", ["create", "append"])
def test_ctrl_c_while_writing_a_table_reports_the_rows_it_holds(db, tmp_path, mode):
    n = 400_000
    pq.write_table(pa.table({"ID": pa.array(range(n), pa.int32()), "NAME": ["abcdefgh"] * n}), tmp_path / "big.parquet")
    dest = table_name("BIG")
    if mode == "append":
        db.engine.execute(f'CREATE TABLE "{LIB}"."{dest}" ("ID" INTEGER, "NAME" VARCHAR(8))')
        db.engine.execute(f'INSERT INTO "{LIB}"."{dest}" VALUES (-1, \'before\')')
    # one worker: the pool of 1 must answer the count after the cancel
    process = start(db, "big.parquet", f"{LIB}.{dest}", "--mode", mode, "--workers", "1", cwd=tmp_path)
    status, seconds, err = interrupt(process, lambda: db.exists(dest) and db.count(dest) > 1000)
    assert status == 130 and seconds < 2, err
    fix = "--mode replace" if mode == "create" else "--mode merge"
    written = int(err.split("interrumpido: ")[1].split(" filas llegaron")[0])
    assert 0 < written < n and fix in err
    assert db.count(dest) == written + (1 if mode == "append" else 0)


# ---- the bar ------------------------------------------------------------------------------------------


def in_terminal(args: list[str], cwd: Path, env: dict, answer: str | None = None) -> tuple[int, str]:
    """Runs the command with a pseudo-terminal of 120 columns as its standard streams,
    typing `answer` when it asks for a password; returns its exit status and everything it
    drew."""
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 120, 0, 0))
    process = subprocess.Popen([sys.executable, "-m", "kestrune", *args], cwd=cwd, env=env, stdin=slave,
                               stdout=slave, stderr=slave, start_new_session=True)
    os.close(slave)
    drawn = b""
    while True:
        try:
            piece = os.read(master, 65536)
        except OSError:  # EIO: the child has closed the terminal
            break
        if not piece:
            break
        drawn += piece
        if answer is not None and b"contrasena de " in drawn:
            os.write(master, answer.encode() + b"\n")
            answer = None
    os.close(master)
    return process.wait(timeout=60), drawn.decode()


def test_the_bar_draws_in_a_terminal_and_not_when_piped(standin_db, tmp_path):
    db = standin_db
    source = db.table("SRC", rows_of(1, 3000))
    args = [f"{LIB}.{source}", "--batch-rows", "50", "--count"]
    status, drawn = in_terminal(["copy", *db.args, *args[:1], "out.parquet", *args[1:]], tmp_path, db.env)
    assert status == 0, drawn
    bar, _, summary = drawn.rpartition("kestrune: ")
    assert "%|" in bar and "filas" in bar and "\r" in bar
    assert summary.startswith("3000 filas") and summary.count("\n") == 1
    piped = ok(copy(db, *args[:1], "piped.parquet", *args[1:], cwd=tmp_path))
    assert "\r" not in piped.stderr and piped.stderr.count("\n") == 1
    assert piped.stderr.startswith("kestrune: 3000 filas")


def test_the_password_asked_at_the_terminal(standin_db, tmp_path):
    db = standin_db
    source = db.table("SRC", rows_of(1, 5))
    args = ["copy", "--system", DEFAULT_SYSTEM, "--user", DEFAULT_USER, "--driver", DB2_DRIVER_NAME,
            f"{LIB}.{source}", "out.parquet"]
    status, drawn = in_terminal(args, tmp_path, db.env, answer=DEFAULT_PASSWORD)
    assert status == 0, drawn
    assert f"contrasena de {DEFAULT_USER} en {DEFAULT_SYSTEM}: " in drawn and DEFAULT_PASSWORD not in drawn
    assert pq.read_table(tmp_path / "out.parquet").equals(db.arrow(source))
