// Block fetch: columns bound with SQLBindCol, filled for up to SQL_ATTR_ROW_ARRAY_SIZE rows
// per SQLFetch (column-wise binding), and SQLSetPos(SQL_POSITION) to read a value of the
// rowset again with SQLGetData. Each bound value is read through this driver's own
// SQLGetData, so it converts, truncates and fails (scripted faults included) exactly as a
// value read on its own; the call log shows those reads.
#include <algorithm>
#include <cstring>

#include "handles.h"

using namespace kdrv;

namespace kdrv {

namespace {

// The bytes one row takes in a column-wise bound array of this C type.
SQLLEN element_bytes(const Stmt::BoundColumn& b) {
    switch (b.ctype) {
        case SQL_C_SBIGINT:
        case SQL_C_UBIGINT:
        case SQL_C_DOUBLE:
            return 8;
        case SQL_C_LONG:
        case SQL_C_SLONG:
        case SQL_C_FLOAT:
            return 4;
        case SQL_C_SHORT:
        case SQL_C_SSHORT:
            return 2;
        default:
            return b.buflen;
    }
}

}  // namespace

SQLRETURN fetch_bound_rowset(SQLHSTMT h, Stmt* s, Call& c) {
    const long total = static_cast<long>(s->result.rows.size());
    SQLULEN n = 0;
    bool info = false;
    s->rowset_first = s->row + 1;
    for (; n < s->rowset_size && s->row + 1 < total; ++n) {
        ++s->row;
        SQLUSMALLINT status = SQL_ROW_SUCCESS;
        for (const auto& [column, b] : s->bound) {
            s->gd_column = 0;
            s->gd_started = false;
            auto* value = b.value ? static_cast<char*>(b.value) + n * element_bytes(b) : nullptr;
            SQLRETURN rc = SQLGetData(h, static_cast<SQLUSMALLINT>(column), b.ctype, value, b.buflen,
                                      b.ind ? b.ind + n : nullptr);
            if (rc == SQL_ERROR) {
                // The failed read's record stays posted for the application.
                if (s->row_status) s->row_status[n] = SQL_ROW_ERROR;
                if (s->rows_fetched) *s->rows_fetched = n + 1;
                return c.done(SQL_ERROR);
            }
            if (rc == SQL_SUCCESS_WITH_INFO) {
                info = true;
                status = SQL_ROW_SUCCESS_WITH_INFO;
            }
        }
        if (s->row_status) s->row_status[n] = status;
    }
    s->gd_column = 0;
    s->gd_started = false;
    if (s->rows_fetched) *s->rows_fetched = n;
    if (s->row_status)
        for (SQLULEN i = n; i < s->rowset_size; ++i) s->row_status[i] = SQL_ROW_NOROW;
    c.arg("rows", n);
    if (n == 0) {
        s->row = total;
        return c.done(SQL_NO_DATA);
    }
    if (info) {
        s->post(driver_error("01004", 0, "String data, right truncated."));
        return c.done(SQL_SUCCESS_WITH_INFO);
    }
    return c.done(SQL_SUCCESS);
}

std::optional<SQLRETURN> set_block_fetch_attr(Stmt* s, SQLINTEGER attr, SQLPOINTER value) {
    switch (attr) {
        case SQL_ATTR_ROW_ARRAY_SIZE:
            s->rowset_size = std::max<SQLULEN>(reinterpret_cast<SQLULEN>(value), 1);
            return SQL_SUCCESS;
        case SQL_ATTR_ROW_BIND_TYPE:
            if (reinterpret_cast<SQLULEN>(value) != SQL_BIND_BY_COLUMN) return SQL_ERROR;
            return SQL_SUCCESS;
        case SQL_ATTR_ROWS_FETCHED_PTR:
            s->rows_fetched = static_cast<SQLULEN*>(value);
            return SQL_SUCCESS;
        case SQL_ATTR_ROW_STATUS_PTR:
            s->row_status = static_cast<SQLUSMALLINT*>(value);
            return SQL_SUCCESS;
        default:
            return std::nullopt;
    }
}

}  // namespace kdrv

extern "C" {

SQLRETURN SQL_API SQLBindCol(SQLHSTMT h, SQLUSMALLINT col, SQLSMALLINT ctype, SQLPOINTER value, SQLLEN buflen,
                             SQLLEN* ind) {
    Stmt* s = as<Stmt>(h, Kind::Stmt);
    if (!s) return SQL_INVALID_HANDLE;
    s->clear_diags();
    Call c("SQLBindCol", s);
    c.arg("column", col).arg("ctype", ctype).arg("buflen", buflen);
    if (col < 1) return c.fail(driver_error("07009", 0, "Invalid descriptor index."));
    if (value == nullptr && ind == nullptr)
        s->bound.erase(col);
    else
        s->bound[col] = Stmt::BoundColumn{ctype, value, buflen, ind};
    return c.done(SQL_SUCCESS);
}

SQLRETURN SQL_API SQLSetPos(SQLHSTMT h, SQLSETPOSIROW row, SQLUSMALLINT operation, SQLUSMALLINT lock) {
    Stmt* s = as<Stmt>(h, Kind::Stmt);
    if (!s) return SQL_INVALID_HANDLE;
    s->clear_diags();
    Call c("SQLSetPos", s);
    c.arg("row", row).arg("operation", operation).arg("lock", lock);
    if (operation != SQL_POSITION)
        return c.fail(driver_error("HYC00", 0, "Optional feature not implemented."));
    const long target = s->rowset_first + static_cast<long>(row) - 1;
    const long last = s->resume_row == -2 ? s->row : s->resume_row;  // the rowset's last row
    if (row < 1 || target > last) return c.fail(driver_error("HY107", 0, "Row value out of range."));
    if (s->resume_row == -2) s->resume_row = s->row;
    s->row = target;
    s->gd_column = 0;
    s->gd_started = false;
    return c.done(SQL_SUCCESS);
}

}  // extern "C"
