"""`db2i+kestrune`: the blocking dialect, on `kestrune.dbapi`."""
from __future__ import annotations

from types import ModuleType
from typing import Any

from sqlalchemy import exc, util
from sqlalchemy.engine import URL

from .base import Db2iDialect, KestruneExecutionContext

# The query keys that are the library's engine options, and how each is read from text.
_OPTION_KEYS: dict[str, Any] = {
    "decimal_mode": str, "strip_char_padding": util.asbool, "login_timeout": int, "batch_size": int,
    "stream_batch_size": int, "max_statement_units": int,
}


def connect_args(url: URL, option_keys: dict[str, Any]) -> dict[str, Any]:
    """The keyword arguments of the library's connect for `url`: the user, password and system
    of the URL (the driver from `driver=`), a whole ODBC text from `odbc_connect=`, a
    `DRIVER=...;SYSTEM=...` text from `dsn=`, or the environment's variables from
    `client_code=` (and `environment=`); `timeout=` is every statement's default limit. A URL
    that names none of them gives no credentials (a `creator=` makes the connections, or the
    library's connect says what is missing)."""
    query = {key: value if isinstance(value, str) else value[-1] for key, value in url.query.items()}
    kwargs: dict[str, Any] = {}
    odbc_connect = query.pop("odbc_connect", None)
    dsn = query.pop("dsn", None)
    client_code = query.pop("client_code", None)
    environment = query.pop("environment", None)
    driver = query.pop("driver", None)
    if "timeout" in query:
        kwargs["timeout"] = float(query.pop("timeout"))
    for key in list(query):
        if key not in option_keys:
            raise exc.ArgumentError("Clave %r de la URL desconocida; las que valen: odbc_connect, dsn, client_code, "
                                    "environment, driver, timeout, %s" % (key, ", ".join(sorted(option_keys))))
        kwargs[key] = option_keys[key](query.pop(key))
    if odbc_connect is not None:
        kwargs["connection_string"] = odbc_connect
    elif dsn is not None:
        text = dsn
        if url.username is not None:
            text += ";UID=%s" % url.username
        if url.password is not None:
            text += ";PWD=%s" % _braced(url.password)
        kwargs["dsn"] = text
    elif client_code is not None:
        kwargs["client_code"] = client_code
        kwargs["environment"] = environment
    elif url.host is not None or url.username is not None:
        kwargs.update(system=url.host, user=url.username, password=url.password, driver=driver)
    return kwargs


def _braced(value: str) -> str:
    return "{" + value.replace("}", "}}") + "}"


def _time_limited(run: Any) -> Any:
    """Runs `run()`; a statement's time limit raises the DB-API's OperationalError of the same
    text, not the library's CallTimeout: that one is also a TimeoutError, which SQLAlchemy
    takes for an interrupted process and drops the connection for, when the statement was
    only cancelled and the connection is sound. The original is the new error's cause."""
    try:
        return run()
    except TimeoutError as error:
        from kestrune import dbapi

        if not isinstance(error, dbapi.OperationalError):
            raise
        raise dbapi.OperationalError(*error.args) from error


class Db2iExecutionContext_kestrune(KestruneExecutionContext):
    def _new_server_side_cursor(self) -> Any:
        # The library's cursors read a result in blocks as it is fetched: a server-side
        # cursor is an ordinary one whose blocks are the stream's batch size.
        return self._dbapi_connection.cursor()


class Db2iDialect_kestrune(Db2iDialect):
    driver = "kestrune"
    supports_statement_cache = True
    execution_ctx_cls = Db2iExecutionContext_kestrune

    @classmethod
    def import_dbapi(cls) -> ModuleType:
        from kestrune import dbapi

        return dbapi

    def create_connect_args(self, url: URL) -> Any:
        return [], connect_args(url, _OPTION_KEYS)

    def do_execute(self, cursor: Any, statement: str, parameters: Any, context: Any = None) -> None:
        _time_limited(lambda: cursor.execute(statement, parameters))

    def do_execute_no_params(self, cursor: Any, statement: str, context: Any = None) -> None:
        _time_limited(lambda: cursor.execute(statement))

    def do_executemany(self, cursor: Any, statement: str, parameters: Any, context: Any = None) -> None:
        # The library sends a one-row INSERT's rows as multi-row statements of its batch size.
        _time_limited(lambda: cursor.executemany(statement, parameters))


dialect = Db2iDialect_kestrune
