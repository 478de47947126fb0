"""kestrune's ADBC driver, for pandas, polars and every other ADBC client.

`connect` opens the driver that ships inside this package through the ADBC driver
manager and returns the driver manager's own DB-API connection, with autocommit on.
The driver manager is the package `adbc-driver-manager`: `pip install adbc-driver-manager`,
or the `adbc` extra when installing kestrune from its folder (`pip install ".[adbc]"` there).
"""
from __future__ import annotations

import inspect
import os
from typing import TYPE_CHECKING, Mapping

import _kestrune

if TYPE_CHECKING:
    from adbc_driver_manager.dbapi import Connection

__all__ = ["connect"]

# The driver library, where the wheel installs it: lib/ beside this file.
_DRIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib", "libkestrune_adbc.so")

# EngineOptions' fields (its attributes), passed to the driver as "kestrune.<name>"
# options: the driver takes each under the same name.
_OPTION_NAMES = tuple(name for name, attribute in vars(_kestrune.EngineOptions).items()
                      if inspect.isgetsetdescriptor(attribute))


def _option_text(value: object) -> str:
    if value is None:  # an unset wait (call_timeout)
        return "none"
    if isinstance(value, bool):
        return "true" if value else "false"
    return str(value)


def connect(
    credentials_or_connection_string: _kestrune.Credentials | str,
    options: _kestrune.EngineOptions | None = None,
    *,
    driver_options: Mapping[str, str] | None = None,
) -> Connection:
    """Opens a DB-API connection through kestrune's ADBC driver, for `pandas.read_sql`,
    `DataFrame.to_sql` and `polars.read_database`.

    Give `Credentials` or an ODBC connection string (used as given), optionally the
    engine's `EngineOptions`, and `driver_options`, the driver's own database options by
    name, such as ``{"kestrune.decimals": "fit"}``, for clients (pandas, polars) that set
    no statement option. Raises `ImportError` when `adbc-driver-manager` is not installed.
    """
    try:
        from adbc_driver_manager import dbapi
    except ImportError as e:  # pragma: no cover - depends on the installation
        raise ImportError(
            "kestrune.adbc necesita adbc-driver-manager: pip install adbc-driver-manager") from e
    if isinstance(credentials_or_connection_string, _kestrune.Credentials):
        uri = credentials_or_connection_string._connection_string()
    elif isinstance(credentials_or_connection_string, str):
        uri = credentials_or_connection_string
    else:
        raise TypeError("kestrune.adbc.connect: se esperaba Credentials o un connection string, no "
                        f"{type(credentials_or_connection_string).__name__}")
    db_kwargs = {"uri": uri}
    if options is not None:
        for name in _OPTION_NAMES:
            db_kwargs["kestrune." + name] = _option_text(getattr(options, name))
    if driver_options is not None:
        db_kwargs.update({str(key): str(value) for key, value in driver_options.items()})
    return dbapi.connect(driver=_DRIVER, entrypoint="AdbcDriverInit", db_kwargs=db_kwargs, autocommit=True)
