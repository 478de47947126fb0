"""A throwaway MariaDB server for integration tests: mariadb-install-db into a temporary
directory, mariadbd on a free loopback port, stopped (and its files removed) at the end,
also when the tests fail or the interpreter exits. Connections use the MariaDB
Connector/ODBC library by path, so nothing needs registering."""
from __future__ import annotations

import atexit
import glob
import os
import shutil
import socket
import subprocess
import tempfile
import time
from pathlib import Path

DATABASE = "kestrune"


def find_server() -> tuple[str, str] | None:
    """mariadbd and mariadb-install-db, when both are installed."""
    server = shutil.which("mariadbd") or ("/usr/sbin/mariadbd" if os.path.exists("/usr/sbin/mariadbd") else None)
    install = shutil.which("mariadb-install-db")
    return (server, install) if server and install else None


def find_odbc_driver() -> str | None:
    found = sorted(glob.glob("/usr/lib/*/odbc/libmaodbc.so")) + glob.glob("/usr/lib*/libmaodbc.so")
    return found[0] if found else None


def _free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class MariaDbServer:
    """One server without grant tables (any login is accepted), reachable only on loopback."""

    def __init__(self):
        found = find_server()
        if found is None:
            raise FileNotFoundError("MariaDB server binaries (mariadbd, mariadb-install-db) are not installed")
        self.server, self.install = found
        self.driver = find_odbc_driver()
        if self.driver is None:
            raise FileNotFoundError("MariaDB Connector/ODBC (libmaodbc.so) is not installed")
        self.base: Path | None = None
        self.port: int | None = None
        self._process: subprocess.Popen | None = None

    def start(self) -> None:
        self.base = Path(tempfile.mkdtemp(prefix="kestrune-mariadb-"))
        data = self.base / "data"
        user = ["--user=root"] if os.geteuid() == 0 else []
        subprocess.run([self.install, "--no-defaults", f"--datadir={data}", "--skip-test-db",
                        "--auth-root-authentication-method=normal", *user],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.port = _free_port()
        self._process = subprocess.Popen(
            [self.server, "--no-defaults", f"--datadir={data}", f"--socket={self.base / 'sock'}",
             f"--port={self.port}", "--bind-address=127.0.0.1", "--skip-grant-tables", "--skip-name-resolve",
             f"--log-error={self.base / 'error.log'}", f"--pid-file={self.base / 'pid'}", *user],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        atexit.register(self.stop)
        deadline = time.monotonic() + 60
        while not self._accepting():
            if self._process.poll() is not None or time.monotonic() > deadline:
                log = (self.base / "error.log").read_text(errors="replace") if (self.base / "error.log").exists() else ""
                self.stop()
                raise RuntimeError(f"mariadbd did not start:\n{log[-2000:]}")
            time.sleep(0.05)

    def _accepting(self) -> bool:
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                return True
        except OSError:
            return False

    def connection_string(self, database: str | None = DATABASE) -> str:
        db = f"DATABASE={database};" if database else ""
        return f"DRIVER={self.driver};SERVER=127.0.0.1;PORT={self.port};USER=root;PASSWORD=;SCHEMANOERROR=1;{db}"

    def stop(self) -> None:
        if self._process is not None:
            self._process.terminate()
            try:
                self._process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
            self._process = None
        if self.base is not None:
            shutil.rmtree(self.base, ignore_errors=True)
            self.base = None
