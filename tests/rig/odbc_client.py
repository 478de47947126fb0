"""A minimal ODBC client over the driver manager (libodbc.so.2) with ctypes, used by the
rig's smoke tests against both back ends. Wide-character calls only; parameters are bound
the way the system binds them; every value is read in pieces with SQLGetData."""
from __future__ import annotations

import ctypes
from ctypes import POINTER, byref, c_int16, c_int32, c_int64, c_uint16, c_uint64, c_void_p

SQL_SUCCESS, SQL_SUCCESS_WITH_INFO, SQL_NO_DATA, SQL_NULL_DATA, SQL_NO_TOTAL = 0, 1, 100, -1, -4
SQL_HANDLE_ENV, SQL_HANDLE_DBC, SQL_HANDLE_STMT = 1, 2, 3
SQL_C_WCHAR, SQL_C_BINARY, SQL_C_SBIGINT, SQL_C_DOUBLE = -8, -2, -25, 8
SQL_VARCHAR, SQL_BIGINT, SQL_DOUBLE, SQL_VARBINARY = 12, -5, 8, -3
BINARY_TYPES = {-2, -3, -4, 30}
SQL_ATTR_CONNECTION_DEAD = 1209

_lib = None


def _odbc():
    global _lib
    if _lib is None:
        lib = ctypes.CDLL("libodbc.so.2")
        lib.SQLAllocHandle.argtypes = [c_int16, c_void_p, POINTER(c_void_p)]
        lib.SQLSetEnvAttr.argtypes = [c_void_p, c_int32, c_void_p, c_int32]
        lib.SQLDriverConnectW.argtypes = [c_void_p, c_void_p, ctypes.c_char_p, c_int16, ctypes.c_char_p, c_int16,
                                          POINTER(c_int16), c_uint16]
        lib.SQLExecDirectW.argtypes = [c_void_p, ctypes.c_char_p, c_int32]
        lib.SQLBindParameter.argtypes = [c_void_p, c_uint16, c_int16, c_int16, c_int16, c_uint64, c_int16, c_void_p,
                                         c_int64, POINTER(c_int64)]
        lib.SQLNumResultCols.argtypes = [c_void_p, POINTER(c_int16)]
        lib.SQLDescribeColW.argtypes = [c_void_p, c_uint16, ctypes.c_char_p, c_int16, POINTER(c_int16),
                                        POINTER(c_int16), POINTER(c_uint64), POINTER(c_int16), POINTER(c_int16)]
        lib.SQLFetch.argtypes = [c_void_p]
        lib.SQLGetData.argtypes = [c_void_p, c_uint16, c_int16, c_void_p, c_int64, POINTER(c_int64)]
        lib.SQLRowCount.argtypes = [c_void_p, POINTER(c_int64)]
        lib.SQLMoreResults.argtypes = [c_void_p]
        lib.SQLGetDiagRecW.argtypes = [c_int16, c_void_p, c_int16, ctypes.c_char_p, POINTER(c_int32), ctypes.c_char_p,
                                       c_int16, POINTER(c_int16)]
        lib.SQLGetConnectAttrW.argtypes = [c_void_p, c_int32, c_void_p, c_int32, POINTER(c_int32)]
        lib.SQLDriversW.argtypes = [c_void_p, c_uint16, ctypes.c_char_p, c_int16, POINTER(c_int16), ctypes.c_char_p,
                                    c_int16, POINTER(c_int16)]
        lib.SQLDisconnect.argtypes = [c_void_p]
        lib.SQLFreeHandle.argtypes = [c_int16, c_void_p]
        for f in ("SQLAllocHandle", "SQLSetEnvAttr", "SQLDriverConnectW", "SQLExecDirectW", "SQLBindParameter",
                  "SQLNumResultCols", "SQLDescribeColW", "SQLFetch", "SQLGetData", "SQLRowCount", "SQLMoreResults",
                  "SQLGetDiagRecW", "SQLGetConnectAttrW", "SQLDriversW", "SQLDisconnect", "SQLFreeHandle"):
            getattr(lib, f).restype = c_int16
        _lib = lib
    return _lib


def _wide(text: str) -> tuple[bytes, int]:
    data = text.encode("utf-16-le")
    return data, len(data) // 2


class OdbcError(Exception):
    def __init__(self, function: str, rc: int, records: list[tuple[str, int, str]]):
        self.function, self.rc, self.records = function, rc, records
        first = records[0] if records else ("", 0, "")
        self.sqlstate, self.native, self.message = first
        super().__init__(f"{function} returned {rc}: [{self.sqlstate}] {self.native} {self.message}")


def diagnostics(handle_type: int, handle) -> list[tuple[str, int, str]]:
    lib = _odbc()
    out = []
    rec = 1
    while True:
        state = ctypes.create_string_buffer(12)
        msg = ctypes.create_string_buffer(2048)
        native = c_int32(0)
        length = c_int16(0)
        rc = lib.SQLGetDiagRecW(handle_type, handle, rec, state, byref(native), msg, 1024, byref(length))
        if rc not in (SQL_SUCCESS, SQL_SUCCESS_WITH_INFO):
            return out
        out.append((state.raw[:10].decode("utf-16-le").rstrip("\0"), native.value,
                    msg.raw[: 2 * min(length.value, 1024)].decode("utf-16-le", "replace")))
        rec += 1


_env = None


def environment():
    """The process's one environment handle (ODBC 3), made at first use."""
    global _env
    if _env is None:
        lib = _odbc()
        env = c_void_p()
        if lib.SQLAllocHandle(SQL_HANDLE_ENV, None, byref(env)) != SQL_SUCCESS:
            raise OdbcError("SQLAllocHandle", -1, [])
        lib.SQLSetEnvAttr(env, 200, c_void_p(3), 0)
        _env = env
    return _env


def installed_drivers() -> list[str]:
    """The driver names the driver manager lists (SQLDriversW reads odbcinst.ini each time)."""
    lib = _odbc()
    names = []
    direction = 2  # SQL_FETCH_FIRST, then SQL_FETCH_NEXT
    while True:
        name = ctypes.create_string_buffer(1024)
        attrs = ctypes.create_string_buffer(8192)
        name_len, attrs_len = c_int16(0), c_int16(0)
        rc = lib.SQLDriversW(environment(), direction, name, 512, byref(name_len), attrs, 4096, byref(attrs_len))
        if rc not in (SQL_SUCCESS, SQL_SUCCESS_WITH_INFO):
            return names
        names.append(name.raw[: 2 * name_len.value].decode("utf-16-le"))
        direction = 1


class Result:
    def __init__(self, columns, rows, row_count):
        self.columns, self.rows, self.row_count = columns, rows, row_count


class Connection:
    """One connection. `execute` runs a text and returns every result it produced."""

    def __init__(self, conn_str: str):
        self._lib = _odbc()
        self.dbc = c_void_p()
        self._check(self._lib.SQLAllocHandle(SQL_HANDLE_DBC, environment(), byref(self.dbc)), "SQLAllocHandle",
                    SQL_HANDLE_ENV, environment())
        data, units = _wide(conn_str)
        out = ctypes.create_string_buffer(2048)
        out_len = c_int16(0)
        rc = self._lib.SQLDriverConnectW(self.dbc, None, data, units, out, 1024, byref(out_len), 0)
        self.connect_rc = rc
        self.connect_records = diagnostics(SQL_HANDLE_DBC, self.dbc) if rc != SQL_SUCCESS else []
        if rc not in (SQL_SUCCESS, SQL_SUCCESS_WITH_INFO):
            self._lib.SQLFreeHandle(SQL_HANDLE_DBC, self.dbc)
            self.dbc = None
            raise OdbcError("SQLDriverConnectW", rc, self.connect_records)

    def _check(self, rc, function, handle_type, handle):
        if rc not in (SQL_SUCCESS, SQL_SUCCESS_WITH_INFO):
            raise OdbcError(function, rc, diagnostics(handle_type, handle))
        return rc

    def is_dead(self) -> int:
        value = ctypes.c_uint32(0)
        self._check(self._lib.SQLGetConnectAttrW(self.dbc, SQL_ATTR_CONNECTION_DEAD, byref(value), 4, None),
                    "SQLGetConnectAttrW", SQL_HANDLE_DBC, self.dbc)
        return value.value

    def execute(self, sql: str, params=()) -> list[Result]:
        lib = self._lib
        stmt = c_void_p()
        self._check(lib.SQLAllocHandle(SQL_HANDLE_STMT, self.dbc, byref(stmt)), "SQLAllocHandle", SQL_HANDLE_DBC,
                    self.dbc)
        keep = []
        try:
            for k, value in enumerate(params, start=1):
                keep.append(self._bind(stmt, k, value))
            data, units = _wide(sql)
            rc = lib.SQLExecDirectW(stmt, data, units)
            if rc == SQL_NO_DATA:
                return [Result([], [], 0)]
            self._check(rc, "SQLExecDirectW", SQL_HANDLE_STMT, stmt)
            results = []
            while True:
                results.append(self._read_result(stmt))
                rc = lib.SQLMoreResults(stmt)
                if rc == SQL_NO_DATA:
                    return results
                self._check(rc, "SQLMoreResults", SQL_HANDLE_STMT, stmt)
        finally:
            lib.SQLFreeHandle(SQL_HANDLE_STMT, stmt)

    def _bind(self, stmt, k, value):
        ind = c_int64(0)
        if value is None:
            args, buf = (SQL_C_WCHAR, SQL_VARCHAR, 1, None, 0), None
            ind.value = SQL_NULL_DATA
        elif isinstance(value, bool) or isinstance(value, int):
            buf = c_int64(int(value))
            args = (SQL_C_SBIGINT, SQL_BIGINT, 20, ctypes.addressof(buf), 8)
            ind.value = 8
        elif isinstance(value, float):
            buf = ctypes.c_double(value)
            args = (SQL_C_DOUBLE, SQL_DOUBLE, 15, ctypes.addressof(buf), 8)
            ind.value = 8
        elif isinstance(value, bytes):
            buf = ctypes.create_string_buffer(value, max(len(value), 1))
            args = (SQL_C_BINARY, SQL_VARBINARY, max(len(value), 1), ctypes.addressof(buf), len(value))
            ind.value = len(value)
        else:
            data, units = _wide(str(value))
            buf = ctypes.create_string_buffer(data, max(len(data), 2))
            args = (SQL_C_WCHAR, SQL_VARCHAR, max(units, 1), ctypes.addressof(buf), len(data))
            ind.value = len(data)
        ctype, sqltype, size, ptr, buflen = args
        self._check(self._lib.SQLBindParameter(stmt, k, 1, ctype, sqltype, size, 0, ptr, buflen, byref(ind)),
                    "SQLBindParameter", SQL_HANDLE_STMT, stmt)
        return buf, ind

    def _read_result(self, stmt) -> Result:
        lib = self._lib
        n = c_int16(0)
        self._check(lib.SQLNumResultCols(stmt, byref(n)), "SQLNumResultCols", SQL_HANDLE_STMT, stmt)
        if n.value <= 0:
            count = c_int64(0)
            self._check(lib.SQLRowCount(stmt, byref(count)), "SQLRowCount", SQL_HANDLE_STMT, stmt)
            return Result([], [], count.value)
        columns = []
        for c in range(1, n.value + 1):
            name = ctypes.create_string_buffer(512)
            name_len, dtype, digits, nullable = c_int16(0), c_int16(0), c_int16(0), c_int16(0)
            size = c_uint64(0)
            self._check(lib.SQLDescribeColW(stmt, c, name, 256, byref(name_len), byref(dtype), byref(size),
                                            byref(digits), byref(nullable)), "SQLDescribeColW", SQL_HANDLE_STMT, stmt)
            columns.append((name.raw[: 2 * min(name_len.value, 256)].decode("utf-16-le", "replace"), dtype.value,
                            size.value, digits.value, nullable.value))
        rows = []
        while True:
            rc = lib.SQLFetch(stmt)
            if rc == SQL_NO_DATA:
                break
            self._check(rc, "SQLFetch", SQL_HANDLE_STMT, stmt)
            rows.append(tuple(self._get(stmt, c, col[1] in BINARY_TYPES) for c, col in enumerate(columns, start=1)))
        return Result(columns, rows, -1)

    def _get(self, stmt, column, binary):
        size = 8192
        buf = ctypes.create_string_buffer(size)
        ind = c_int64(0)
        parts = []
        ctype = SQL_C_BINARY if binary else SQL_C_WCHAR
        room = size if binary else size - 2
        while True:
            rc = self._lib.SQLGetData(stmt, column, ctype, buf, size, byref(ind))
            if rc == SQL_NO_DATA:
                break
            self._check(rc, "SQLGetData", SQL_HANDLE_STMT, stmt)
            if ind.value == SQL_NULL_DATA:
                return None
            n = room if ind.value == SQL_NO_TOTAL or ind.value > room else ind.value
            parts.append(buf.raw[:n])
            if rc == SQL_SUCCESS:
                break
        data = b"".join(parts)
        return data if binary else data.decode("utf-16-le", "replace")

    def close(self) -> None:
        if self.dbc:
            self._lib.SQLDisconnect(self.dbc)
            self._lib.SQLFreeHandle(SQL_HANDLE_DBC, self.dbc)
            self.dbc = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
