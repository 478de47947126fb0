// A small client over the real driver manager for the stand-in driver's tests.
#pragma once

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/utf16.h"
#include "kdrv_control.h"

namespace kdrv_test {

// Converts UTF-8 to UTF-16 so the tests can pass text to the wide (W) entry points.
inline std::u16string W(const std::string& s) { return kestrune::utf8_to_utf16(s); }

// The count n is in UTF-16 units, not bytes, so a caller holding an ODBC byte length must halve it
// first, as text() and call() do.
inline std::string U(const char16_t* s, size_t n) {
    return kestrune::utf16_to_utf8(std::u16string_view(s, n));
}

// The pointer aliases the string's own storage, so it stays valid only while that string lives and
// is not resized; SQLWCHAR is assumed to be a two-byte unit.
inline SQLWCHAR* wp(std::u16string& s) { return reinterpret_cast<SQLWCHAR*>(s.data()); }

struct DiagRec {
    std::string state;
    SQLINTEGER native = 0;
    std::string message;
};

// Every record the driver manager hands back for a handle.
inline std::vector<DiagRec> diags(SQLSMALLINT type, SQLHANDLE h) {
    std::vector<DiagRec> out;
    // Record numbers start at 1; the loop keeps asking for the next one until the manager stops
    // answering with success, so an empty result means either no records or a failed query.
    for (SQLSMALLINT rec = 1;; ++rec) {
        // Room for the five-character SQLSTATE plus its terminator, which is why exactly 5 units
        // are converted below.
        SQLWCHAR state[6] = {0};
        SQLWCHAR msg[1024] = {0};
        SQLINTEGER native = 0;
        SQLSMALLINT len = 0;
        // The buffer length 1024 and the returned len are both counted in characters, so len is
        // handed to U unchanged.
        SQLRETURN rc = SQLGetDiagRecW(type, h, rec, state, &native, msg, 1024, &len);
        if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) break;
        out.push_back(DiagRec{U(reinterpret_cast<char16_t*>(state), 5), native,
                              U(reinterpret_cast<char16_t*>(msg), static_cast<size_t>(len))});
    }
    return out;
}

inline std::string first_state(SQLSMALLINT type, SQLHANDLE h) {
    auto d = diags(type, h);
    return d.empty() ? std::string("<none>") : d[0].state;
}

inline const char* driver_path() { return KDRV_LIBRARY_PATH; }

// Each value is wrapped in braces so a ';' or '=' inside it cannot split the attribute; the
// default user and system are the ones DriverTest::SetUp registers with the control object.
inline std::string conn_string(const std::string& system = "TESTSYS", const std::string& user = "TESTUSER",
                               const std::string& pwd = "TESTPWD",
                               const std::string& driver = "IBM i Access ODBC Driver") {
    return "DRIVER={" + driver + "};SYSTEM={" + system + "};UID={" + user + "};PWD={" + pwd + "};";
}

// One process-wide environment handle, as the system keeps one.
inline SQLHENV env() {
    // A function-local static is initialised once, on the first call, and never freed; the ODBC 3
    // version must be set before any connection handle is allocated on this environment.
    static SQLHENV e = [] {
        SQLHENV h = SQL_NULL_HENV;
        SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &h);
        SQLSetEnvAttr(h, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        return h;
    }();
    return e;
}

class Connection {
public:
    Connection() { SQLAllocHandle(SQL_HANDLE_DBC, env(), &dbc_); }
    ~Connection() {
        // Disconnect only after a successful connect, because the manager refuses to free a
        // connection handle that is still connected.
        if (connected_) SQLDisconnect(dbc_);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    }
    // Copying is deleted so two objects never free one handle; since no move is declared, the
    // class cannot be moved either.
    Connection(const Connection&) = delete;

    SQLRETURN connect(const std::string& s) {
        std::u16string w = W(s);
        SQLWCHAR out[1024] = {0};
        SQLSMALLINT out_len = 0;
        // The completed connection string written to out is ignored; SQL_DRIVER_NOPROMPT means a
        // bad string fails instead of asking for input.
        SQLRETURN rc = SQLDriverConnectW(dbc_, nullptr, wp(w), static_cast<SQLSMALLINT>(w.size()), out, 1024,
                                         &out_len, SQL_DRIVER_NOPROMPT);
        // SQL_SUCCEEDED also accepts SQL_SUCCESS_WITH_INFO, so a connect that returns a warning
        // still counts as connected for the destructor.
        connected_ = SQL_SUCCEEDED(rc);
        return rc;
    }
    SQLHDBC handle() const { return dbc_; }

private:
    SQLHDBC dbc_ = SQL_NULL_HDBC;
    bool connected_ = false;
};

class Statement {
public:
    // The statement is allocated on the connection's handle, so a Statement must not outlive its
    // Connection.
    explicit Statement(const Connection& c) { SQLAllocHandle(SQL_HANDLE_STMT, c.handle(), &h_); }
    ~Statement() {
        if (h_) SQLFreeHandle(SQL_HANDLE_STMT, h_);
    }
    Statement(const Statement&) = delete;
    SQLHSTMT handle() const { return h_; }

    SQLRETURN exec(const std::string& sql) {
        std::u16string w = W(sql);
        // The length is given in UTF-16 units, not bytes.
        return SQLExecDirectW(h_, wp(w), static_cast<SQLINTEGER>(w.size()));
    }
    std::string state() { return first_state(SQL_HANDLE_STMT, h_); }

    // The whole value of a column as wide text, read in pieces like the system reads it;
    // nullopt for NULL.
    std::optional<std::string> text(SQLUSMALLINT col) {
        std::u16string acc;
        for (;;) {
            char16_t buf[4096];
            SQLLEN ind = 0;
            // Each call continues where the previous one stopped: SQL_SUCCESS_WITH_INFO means more
            // remains, SQL_SUCCESS marks the last piece, and SQL_NO_DATA means nothing is left.
            SQLRETURN rc = SQLGetData(h_, col, SQL_C_WCHAR, buf, sizeof buf, &ind);
            if (rc == SQL_NO_DATA) break;
            if (!SQL_SUCCEEDED(rc)) throw std::runtime_error("SQLGetData failed: " + state());
            if (ind == SQL_NULL_DATA) return std::nullopt;
            // A truncated piece fills the 8192-byte buffer except for a two-byte terminator. For
            // example, 5000 characters give ind=10000 first, so 8190 bytes (4095 units) are taken;
            // the next call gives ind=1810 with SQL_SUCCESS, so 905 units are taken and the loop
            // stops.
            size_t bytes = (ind == SQL_NO_TOTAL || static_cast<size_t>(ind) > sizeof buf - 2)
                               ? sizeof buf - 2
                               : static_cast<size_t>(ind);
            acc.append(buf, bytes / 2);
            if (rc == SQL_SUCCESS) break;
        }
        // SQL_NO_DATA on the very first call yields "" rather than nullopt.
        return U(acc.data(), acc.size());
    }
    // Same loop as text(), but binary data has no terminator, so each truncated piece uses the
    // whole 8192 bytes.
    std::optional<std::string> bytes(SQLUSMALLINT col) {
        std::string acc;
        for (;;) {
            char buf[8192];
            SQLLEN ind = 0;
            SQLRETURN rc = SQLGetData(h_, col, SQL_C_BINARY, buf, sizeof buf, &ind);
            if (rc == SQL_NO_DATA) break;
            if (!SQL_SUCCEEDED(rc)) throw std::runtime_error("SQLGetData failed: " + state());
            if (ind == SQL_NULL_DATA) return std::nullopt;
            size_t n = (ind == SQL_NO_TOTAL || static_cast<size_t>(ind) > sizeof buf)
                           ? sizeof buf
                           : static_cast<size_t>(ind);
            acc.append(buf, n);
            if (rc == SQL_SUCCESS) break;
        }
        return acc;
    }
    // All rows of the current result as text (NULL as "<null>").
    std::vector<std::vector<std::string>> rows() {
        SQLSMALLINT n = 0;
        SQLNumResultCols(h_, &n);
        std::vector<std::vector<std::string>> out;
        // Only SQL_SUCCESS continues, so a fetch that returns SQL_SUCCESS_WITH_INFO or an error
        // ends the rows silently.
        while (SQLFetch(h_) == SQL_SUCCESS) {
            std::vector<std::string> row;
            // Columns are read in ascending order through text(), so every value is compared as
            // text and NULL becomes "<null>".
            for (SQLUSMALLINT c = 1; c <= n; ++c) row.push_back(text(c).value_or("<null>"));
            out.push_back(row);
        }
        return out;
    }

private:
    SQLHSTMT h_ = SQL_NULL_HSTMT;
};

// The control object of the one driver instance, and a fresh data directory per process.
class DriverTest : public ::testing::Test {
protected:
    // One control object for the whole process, built on first use from driver_path().
    static kdrv::Control& ctl() {
        static kdrv::Control c(driver_path());
        return c;
    }
    static void SetUpTestSuite() {
        // SetUpTestSuite runs once per suite, but this static makes one directory per process;
        // every suite then points KDRV_DATA_DIR at that same directory.
        static std::string dir = [] {
            // mkdtemp overwrites the trailing XXXXXX in place, so it needs the string's writable
            // buffer.
            std::string tmpl = (std::filesystem::temp_directory_path() / "kdrv-test-XXXXXX").string();
            std::string d = mkdtemp(tmpl.data());
            dir_ref() = d;  // made before the exit handler is registered, so it is destroyed after it
            // The handler must be a capture-free lambda, so it reaches the path through dir_ref();
            // the error_code overload keeps a failed removal from throwing during exit.
            std::atexit([] {
                std::error_code ec;
                std::filesystem::remove_all(dir_ref(), ec);
            });
            return d;
        }();
        setenv("KDRV_DATA_DIR", dir.c_str(), 1);
    }
    static std::string& dir_ref() {
        static std::string d;
        return d;
    }
    // Runs before each test: it clears the control object, then registers the user and system
    // named by conn_string's defaults, and subclasses connect only after calling it.
    void SetUp() override {
        ctl().reset();
        ctl().configure("users", "TESTUSER:TESTPWD");
        ctl().configure("systems", "TESTSYS");
    }
    // A table name no earlier test in this process used.
    static std::string unique(const std::string& base) {
        // One counter serves every suite in the process, so names never repeat: unique("ORDERS")
        // then unique("CUSTOMER_ORDERS") give "ORDERS1" and "CUSTOMER_ORDERS2".
        static int n = 0;
        return base + std::to_string(++n);
    }
};

}  // namespace kdrv_test
