"""ctypes wrapper around the control interface of the stand-in driver (kdrv_control.h).

The library loaded here is the very file the driver manager loads for the registered
driver names, so both share one driver instance inside the test process.
"""
from __future__ import annotations

import ctypes
import os
import re
from dataclasses import dataclass, field
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[2]
DEFAULT_SYSTEM = "TESTSYS"
DEFAULT_USER = "TESTUSER"
DEFAULT_PASSWORD = "TESTPWD"
DB2_DRIVER_NAME = "IBM i Access ODBC Driver"


def default_library_path() -> Path:
    """KESTRUNE_TESTDRV_LIB, else the library in the build directory: <repo>/build, or
    <repo>/build/tests as the test script configures it."""
    env = os.environ.get("KESTRUNE_TESTDRV_LIB")
    if env:
        return Path(env)
    candidates = [REPO_ROOT / "build" / "tests" / "driver" / "libkestrune_testdrv.so",
                  REPO_ROOT / "build" / "tests" / "tests" / "driver" / "libkestrune_testdrv.so"]
    return next((p for p in candidates if p.exists()), candidates[0])


def braced(value: str) -> str:
    """A connection-string value in braces, with '}' doubled."""
    return "{" + value.replace("}", "}}") + "}"


def dsn_value(value: str) -> str:
    """A value as the system writes it into a connection string: unchanged, unless it
    could change the string's structure (';' or '}' inside, '{' or a blank first)."""
    if ";" in value or "}" in value or value[:1] in ("{", " ", "\t"):
        return braced(value)
    return value


def connection_string(system: str = DEFAULT_SYSTEM, user: str = DEFAULT_USER,
                      password: str = DEFAULT_PASSWORD, driver: str = DB2_DRIVER_NAME) -> str:
    """The connection string in the form the system builds."""
    return (f"DRIVER={dsn_value(driver)};SYSTEM={dsn_value(system)};"
            f"UID={dsn_value(user)};PWD={dsn_value(password)};")


_ARG = re.compile(r'(\w+)=("(?:[^"\\]|\\.)*"|\S*)')
_UNESCAPE = {"n": "\n", "r": "\r", "t": "\t"}


def _unquote(value: str) -> str:
    if not value.startswith('"'):
        return value
    body = value[1:-1]
    return re.sub(r"\\(.)", lambda m: _UNESCAPE.get(m.group(1), m.group(1)), body)


@dataclass
class LogEntry:
    """One line of the call log: entry point, handle (E1/C2/S3 or -), return code, arguments."""
    function: str
    handle: str
    rc: int
    args: dict[str, str] = field(default_factory=dict)


def parse_log(text: str) -> list[LogEntry]:
    entries = []
    for line in text.splitlines():
        if not line:
            continue
        function, handle, rest = (line.split(" ", 2) + [""])[:3]
        args = {m.group(1): _unquote(m.group(2)) for m in _ARG.finditer(rest)}
        rc = int(args.pop("rc", "0"))
        entries.append(LogEntry(function, handle, rc, args))
    return entries


class ControlError(ValueError):
    """A directive or configuration the driver refused."""


class TestDriver:
    """Configuration, scripting and call log of the stand-in driver."""

    __test__ = False  # not a pytest test class

    def __init__(self, path: os.PathLike | str | None = None):
        self.path = Path(path) if path else default_library_path()
        if not self.path.exists():
            raise FileNotFoundError(
                f"stand-in driver not built: {self.path} (configure with -DKESTRUNE_BUILD_TESTS=ON "
                f"and build, or set KESTRUNE_TESTDRV_LIB)")
        lib = ctypes.CDLL(str(self.path), mode=os.RTLD_NOW | os.RTLD_LOCAL)
        lib.kdrv_reset.restype = None
        lib.kdrv_configure.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
        lib.kdrv_configure.restype = ctypes.c_int
        lib.kdrv_set_login.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
        lib.kdrv_set_login.restype = ctypes.c_int
        lib.kdrv_script.argtypes = [ctypes.c_char_p]
        lib.kdrv_script.restype = ctypes.c_int
        lib.kdrv_rule_fired.argtypes = [ctypes.c_int]
        lib.kdrv_rule_fired.restype = ctypes.c_int
        lib.kdrv_last_error.restype = ctypes.c_char_p
        lib.kdrv_call_log.restype = ctypes.c_void_p
        lib.kdrv_data_dir.restype = ctypes.c_void_p
        lib.kdrv_free.argtypes = [ctypes.c_void_p]
        lib.kdrv_free.restype = None
        lib.kdrv_clear_log.restype = None
        lib.kdrv_open_handles.argtypes = [ctypes.c_char_p]
        lib.kdrv_open_handles.restype = ctypes.c_long
        lib.kdrv_last_connection_id.restype = ctypes.c_long
        self._lib = lib

    def _take(self, ptr: int | None) -> str:
        if not ptr:
            return ""
        try:
            return ctypes.string_at(ptr).decode("utf-8")
        finally:
            self._lib.kdrv_free(ptr)

    def reset(self) -> None:
        """Drops rules, dead marks and the log; configuration back to the KDRV_* environment."""
        self._lib.kdrv_reset()

    def configure(self, key: str, value: str) -> None:
        if self._lib.kdrv_configure(key.encode(), str(value).encode()) != 0:
            raise ControlError(self._lib.kdrv_last_error().decode())

    def set_login(self, user: str, password: str) -> None:
        """The driver then knows only this user, with exactly this password (any text
        without NUL)."""
        if self._lib.kdrv_set_login(user.encode(), password.encode()) != 0:
            raise ControlError(self._lib.kdrv_last_error().decode())

    def script(self, directive: str) -> int:
        """Adds a rule (see kdrv_control.h); returns its id (0 for dead/alive)."""
        rule = self._lib.kdrv_script(directive.encode())
        if rule < 0:
            raise ControlError(self._lib.kdrv_last_error().decode())
        return rule

    def rule_fired(self, rule: int) -> int:
        return self._lib.kdrv_rule_fired(rule)

    def call_log_text(self) -> str:
        return self._take(self._lib.kdrv_call_log())

    def call_log(self) -> list[LogEntry]:
        return parse_log(self.call_log_text())

    def calls(self, function: str) -> list[LogEntry]:
        return [e for e in self.call_log() if e.function == function]

    def clear_log(self) -> None:
        self._lib.kdrv_clear_log()

    def open_handles(self, kind: str) -> int:
        """Open driver handles of a kind: "env", "dbc", "stmt" or "connected"."""
        n = self._lib.kdrv_open_handles(kind.encode())
        if n < 0:
            raise ControlError(f"unknown handle kind {kind!r}")
        return n

    def last_connection_id(self) -> int:
        return self._lib.kdrv_last_connection_id()

    def data_dir(self) -> str:
        return self._take(self._lib.kdrv_data_dir())

    @staticmethod
    def connection_string(system: str = DEFAULT_SYSTEM, user: str = DEFAULT_USER,
                          password: str = DEFAULT_PASSWORD, driver: str = DB2_DRIVER_NAME) -> str:
        return connection_string(system, user, password, driver)
