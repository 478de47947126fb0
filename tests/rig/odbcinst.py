"""A private ODBC configuration: odbcinst.ini with a chosen set of driver names, an empty
odbc.ini, and ODBCSYSINI/ODBCINI pointing at them. The machine's own files are never read
or written."""
from __future__ import annotations

import glob
import os
from pathlib import Path
from typing import Iterable

from .testdrv import default_library_path

DB2_DRIVER_NAMES = (
    "IBM i Access ODBC Driver",
    "iSeries Access ODBC Driver",
    "Client Access ODBC Driver (32-bit)",
)
PG_DRIVER_NAME = "PostgreSQL Unicode"
ALL_DRIVER_NAMES = DB2_DRIVER_NAMES + (PG_DRIVER_NAME,)


def psqlodbc_path() -> str:
    for candidate in sorted(glob.glob("/usr/lib/*/odbc/psqlodbcw.so")) + ["/usr/lib/odbc/psqlodbcw.so",
                                                                          "/usr/lib64/psqlodbcw.so"]:
        if os.path.exists(candidate):
            return candidate
    return "/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so"


def write_config(directory: os.PathLike | str, names: Iterable[str] = ALL_DRIVER_NAMES,
                 testdrv: os.PathLike | str | None = None, psqlodbc: str | None = None) -> Path:
    """Writes odbcinst.ini registering `names` (Db2 names load the stand-in) and an empty
    odbc.ini into `directory`; returns the directory."""
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    testdrv = str(testdrv or default_library_path())
    sections = []
    for name in names:
        if name in DB2_DRIVER_NAMES:
            sections.append(f"[{name}]\nDescription=Stand-in Db2 for i driver\nDriver={testdrv}\nThreading=0\n")
        elif name == PG_DRIVER_NAME:
            sections.append(f"[{name}]\nDescription=PostgreSQL ODBC driver (Unicode)\n"
                            f"Driver={psqlodbc or psqlodbc_path()}\nThreading=0\n")
        else:
            raise ValueError(f"unknown driver name {name!r}")
    (directory / "odbcinst.ini").write_text("\n".join(sections))
    (directory / "odbc.ini").write_text("")
    return directory


def activate(directory: os.PathLike | str) -> dict[str, str | None]:
    """Points ODBCSYSINI/ODBCINI of this process at `directory`; returns the previous values."""
    previous = {k: os.environ.get(k) for k in ("ODBCSYSINI", "ODBCINI")}
    os.environ["ODBCSYSINI"] = str(directory)
    os.environ["ODBCINI"] = str(Path(directory) / "odbc.ini")
    return previous


def restore(previous: dict[str, str | None]) -> None:
    for key, value in previous.items():
        if value is None:
            os.environ.pop(key, None)
        else:
            os.environ[key] = value
