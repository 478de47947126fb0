// A small client over the real driver manager for the stand-in driver's tests.
#pragma once

#include "kdrv_control.h"

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kdrv_test {

inline std::u16string W(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t n;
    if (c < 0x80) cp = c, n = 1;
    else if ((c >> 5) == 6) cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F), n = 2;
    else if ((c >> 4) == 14) cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F), n = 3;
    else cp = ((c & 7) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F), n = 4;
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

inline std::string U(const char16_t* s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    uint32_t cp = s[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < n) cp = 0x10000 + ((cp - 0xD800) << 10) + (s[++i] - 0xDC00);
    if (cp < 0x80) out.push_back(static_cast<char>(cp));
    else if (cp < 0x800) out += {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    else if (cp < 0x10000)
      out += {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    else
      out += {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
              static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
  }
  return out;
}

inline SQLWCHAR* wp(std::u16string& s) { return reinterpret_cast<SQLWCHAR*>(s.data()); }

struct DiagRec {
  std::string state;
  SQLINTEGER native = 0;
  std::string message;
};

// Every record the driver manager hands back for a handle.
inline std::vector<DiagRec> diags(SQLSMALLINT type, SQLHANDLE h) {
  std::vector<DiagRec> out;
  for (SQLSMALLINT rec = 1;; ++rec) {
    SQLWCHAR state[6] = {0};
    SQLWCHAR msg[1024] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    SQLRETURN rc = SQLGetDiagRecW(type, h, rec, state, &native, msg, 1024, &len);
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) break;
    out.push_back(DiagRec{U(reinterpret_cast<char16_t*>(state), 5), native, U(reinterpret_cast<char16_t*>(msg), static_cast<size_t>(len))});
  }
  return out;
}

inline std::string first_state(SQLSMALLINT type, SQLHANDLE h) {
  auto d = diags(type, h);
  return d.empty() ? std::string("<none>") : d[0].state;
}

inline const char* driver_path() { return KDRV_LIBRARY_PATH; }

inline std::string conn_string(const std::string& system = "TESTSYS", const std::string& user = "TESTUSER",
                               const std::string& pwd = "TESTPWD",
                               const std::string& driver = "IBM i Access ODBC Driver") {
  return "DRIVER={" + driver + "};SYSTEM={" + system + "};UID={" + user + "};PWD={" + pwd + "};";
}

// One process-wide environment handle, as the system keeps one.
inline SQLHENV env() {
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
    if (connected_) SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
  }
  Connection(const Connection&) = delete;

  SQLRETURN connect(const std::string& s) {
    std::u16string w = W(s);
    SQLWCHAR out[1024] = {0};
    SQLSMALLINT out_len = 0;
    SQLRETURN rc = SQLDriverConnectW(dbc_, nullptr, wp(w), static_cast<SQLSMALLINT>(w.size()), out, 1024, &out_len,
                                     SQL_DRIVER_NOPROMPT);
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
  explicit Statement(const Connection& c) { SQLAllocHandle(SQL_HANDLE_STMT, c.handle(), &h_); }
  ~Statement() {
    if (h_) SQLFreeHandle(SQL_HANDLE_STMT, h_);
  }
  Statement(const Statement&) = delete;
  SQLHSTMT handle() const { return h_; }

  SQLRETURN exec(const std::string& sql) {
    std::u16string w = W(sql);
    return SQLExecDirectW(h_, wp(w), static_cast<SQLINTEGER>(w.size()));
  }
  std::string state() { return first_state(SQL_HANDLE_STMT, h_); }

  // The whole value of a column as wide text, read in pieces like the system reads it;
  // nullopt for NULL.
  std::optional<std::string> text(SQLUSMALLINT col) {
    std::u16string acc;
    bool any = false;
    for (;;) {
      char16_t buf[4096];
      SQLLEN ind = 0;
      SQLRETURN rc = SQLGetData(h_, col, SQL_C_WCHAR, buf, sizeof buf, &ind);
      if (rc == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(rc)) throw std::runtime_error("SQLGetData failed: " + state());
      if (ind == SQL_NULL_DATA) return std::nullopt;
      any = true;
      size_t bytes = (ind == SQL_NO_TOTAL || static_cast<size_t>(ind) > sizeof buf - 2) ? sizeof buf - 2 : static_cast<size_t>(ind);
      acc.append(buf, bytes / 2);
      if (rc == SQL_SUCCESS) break;
    }
    (void)any;
    return U(acc.data(), acc.size());
  }
  std::optional<std::string> bytes(SQLUSMALLINT col) {
    std::string acc;
    for (;;) {
      char buf[8192];
      SQLLEN ind = 0;
      SQLRETURN rc = SQLGetData(h_, col, SQL_C_BINARY, buf, sizeof buf, &ind);
      if (rc == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(rc)) throw std::runtime_error("SQLGetData failed: " + state());
      if (ind == SQL_NULL_DATA) return std::nullopt;
      size_t n = (ind == SQL_NO_TOTAL || static_cast<size_t>(ind) > sizeof buf) ? sizeof buf : static_cast<size_t>(ind);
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
    while (SQLFetch(h_) == SQL_SUCCESS) {
      std::vector<std::string> row;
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
  static kdrv::Control& ctl() {
    static kdrv::Control c(driver_path());
    return c;
  }
  static void SetUpTestSuite() {
    static std::string dir = [] {
      std::string tmpl = (std::filesystem::temp_directory_path() / "kdrv-test-XXXXXX").string();
      std::string d = mkdtemp(tmpl.data());
      dir_ref() = d;  // made before the exit handler is registered, so it is destroyed after it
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
  void SetUp() override {
    ctl().reset();
    ctl().configure("users", "TESTUSER:TESTPWD");
    ctl().configure("systems", "TESTSYS");
  }
  // A table name no earlier test in this process used.
  static std::string unique(const std::string& base) {
    static int n = 0;
    return base + std::to_string(++n);
  }
};

}  // namespace kdrv_test
