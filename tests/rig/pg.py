"""A throwaway PostgreSQL cluster for integration tests: initdb in a temporary directory,
a server on a free loopback port, stopped (and its files removed) at the end, also when
the tests fail or the interpreter exits. Running as root, the cluster runs as `postgres`.
"""
from __future__ import annotations

import atexit
import glob
import os
import pwd
import re
import shutil
import socket
import subprocess
import tempfile
from pathlib import Path

from .testdrv import connection_string

PG_DRIVER_NAME = "PostgreSQL Unicode"
PASSWORD = "x"
USER = "postgres"


def find_bin_dir() -> Path | None:
    """The newest installed PostgreSQL's bin directory that has initdb and pg_ctl."""
    def version(path: str) -> tuple:
        m = re.search(r"/postgresql/([\d.]+)/bin", path)
        return tuple(int(p) for p in m.group(1).split(".")) if m else (0,)
    candidates = glob.glob("/usr/lib/postgresql/*/bin") + glob.glob("/usr/local/lib/postgresql/*/bin")
    for d in sorted(candidates, key=version, reverse=True):
        if os.access(os.path.join(d, "initdb"), os.X_OK) and os.access(os.path.join(d, "pg_ctl"), os.X_OK):
            return Path(d)
    return None


def _free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PgCluster:
    """One cluster. `start()` and `stop()`, or use it as a context manager."""

    def __init__(self, bin_dir: Path | None = None):
        self.bin_dir = bin_dir or find_bin_dir()
        if self.bin_dir is None:
            raise FileNotFoundError("PostgreSQL server binaries (initdb, pg_ctl) are not installed")
        self.base: Path | None = None
        self.port: int | None = None
        self._running = False

    # -- running commands as the cluster's owner
    def _as_owner(self, args: list[str]) -> list[str]:
        if os.geteuid() == 0:
            return ["runuser", "-u", USER, "--"] + args
        return args

    def _run(self, args: list[str], **kw) -> subprocess.CompletedProcess:
        return subprocess.run(self._as_owner(args), check=True, capture_output=True, text=True, **kw)

    @property
    def data_dir(self) -> Path:
        assert self.base is not None
        return self.base / "data"

    def start(self) -> "PgCluster":
        self.base = Path(tempfile.mkdtemp(prefix="kestrune-pg-"))
        os.chmod(self.base, 0o700)
        pwfile = self.base / "pwfile"
        pwfile.write_text(PASSWORD + "\n")
        if os.geteuid() == 0:
            owner = pwd.getpwnam(USER)
            for p in (self.base, pwfile):
                os.chown(p, owner.pw_uid, owner.pw_gid)
        atexit.register(self.stop)
        try:
            self._run([str(self.bin_dir / "initdb"), "-D", str(self.data_dir), "-U", USER, "-A", "scram-sha-256",
                       f"--pwfile={pwfile}", "-E", "UTF8", "--no-locale", "--no-sync"])
            last_error = None
            for _ in range(5):  # a free port can be taken by someone else before the server binds it
                self.port = _free_port()
                opts = f"-p {self.port} -k {self.base} -c listen_addresses=127.0.0.1 -c fsync=off"
                try:
                    self._run([str(self.bin_dir / "pg_ctl"), "-D", str(self.data_dir), "-o", opts,
                               "-l", str(self.base / "server.log"), "-w", "-t", "60", "start"])
                    self._running = True
                    break
                except subprocess.CalledProcessError as e:
                    last_error = e
            if not self._running:
                raise RuntimeError(f"PostgreSQL did not start: {last_error.stderr if last_error else ''}\n"
                                   f"{self.server_log()}")
            return self
        except BaseException:
            self.stop()
            raise

    def psql(self, sql: str, database: str = "postgres") -> str:
        """Runs SQL with psql as the superuser; returns its output."""
        psql = self.bin_dir / "psql"
        env = dict(os.environ, PGPASSWORD=PASSWORD)
        out = subprocess.run([str(psql if psql.exists() else "psql"), "-h", "127.0.0.1", "-p", str(self.port),
                              "-U", USER, "-d", database, "-v", "ON_ERROR_STOP=1", "-X", "-q", "-A", "-t", "-c", sql],
                             check=True, capture_output=True, text=True, env=env)
        return out.stdout

    def server_log(self) -> str:
        try:
            return (self.base / "server.log").read_text() if self.base else ""
        except OSError:
            return ""

    def stop(self) -> None:
        """Stops the server at once and removes its files; safe to call twice."""
        if self._running:
            try:
                self._run([str(self.bin_dir / "pg_ctl"), "-D", str(self.data_dir), "-m", "immediate", "-w", "stop"])
            except (subprocess.CalledProcessError, OSError):
                pass
            self._running = False
        if self.base is not None:
            shutil.rmtree(self.base, ignore_errors=True)
            self.base = None
        atexit.unregister(self.stop)

    def __enter__(self) -> "PgCluster":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    # -- what tests connect with
    def connection_string(self, database: str = "postgres", password: str = PASSWORD) -> str:
        """A psqlODBC (Unicode) connection string to this server."""
        return (f"DRIVER={{{PG_DRIVER_NAME}}};SERVER=127.0.0.1;PORT={self.port};DATABASE={database};"
                f"UID={USER};PWD={password};")

    def env(self) -> dict[str, str]:
        """Environment with which psqlODBC reaches this server from a string that names no
        server (the system's DRIVER/SYSTEM/UID/PWD form: psqlODBC ignores SYSTEM)."""
        return {"PGHOST": "127.0.0.1", "PGPORT": str(self.port), "PGDATABASE": "postgres"}

    def system_form_connection_string(self, password: str = PASSWORD) -> str:
        """The system's own connection-string form, for use together with `env()`."""
        return connection_string(system="127.0.0.1", user=USER, password=password, driver=PG_DRIVER_NAME)
