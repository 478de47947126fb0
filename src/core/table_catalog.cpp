/*
 * Answers catalog questions (which catalogs, schemas, table types, tables, columns and keys exist)
 * through the ODBC catalog functions. Each question runs one call on a fresh statement through
 * read_catalog. read_catalog fetches every row and reads a fixed number of leading columns as
 * optional UTF-8 text with one RowReader. Callers then pick columns by position, drop rows whose
 * required names are NULL, and parse numeric columns from trimmed text.
 */
#include "core/table_catalog.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "base/number_text.h"
#include "base/unicode_text.h"
#include "base/utf16.h"
#include "core/diagnostics.h"
#include "core/row_reader.h"
#include "core/statement.h"

namespace kestrune {

namespace {

// One argument in the driver's form: a null pointer for "any".
struct WideArg {
    // Empty means the argument was not given; an empty string is still passed as a real, empty
    // buffer.
    std::optional<std::u16string> text;

    explicit WideArg(const CatalogArg& arg) {
        if (arg) text = utf8_to_utf16(*arg);
    }
    SQLWCHAR* data() { return text ? reinterpret_cast<SQLWCHAR*>(text->data()) : nullptr; }
    SQLSMALLINT length() const {
        if (!text) return 0;
        // The catalog functions take SQLSMALLINT lengths, so a length above 32767 units is clamped
        // while the text itself stays whole.
        return static_cast<SQLSMALLINT>(
            std::min<std::size_t>(text->size(), std::numeric_limits<SQLSMALLINT>::max()));
    }
};

using TextRow = std::vector<std::optional<std::string>>;

// Runs one catalog call on a fresh statement and reads the first `width`
// columns of every row as text.
template <class Call>
Result<std::vector<TextRow>> read_catalog(SQLHDBC connection, SQLUSMALLINT width, Call call) {
    auto allocated = allocate_statement(connection);
    if (!allocated) return std::move(allocated).error();
    // The handle stays owned here, so every early return below frees the statement.
    const StatementHandle statement = std::move(allocated).value();
    const SQLHSTMT stmt = statement.get();
    if (!odbc_succeeded(call(stmt))) return odbc_error(SQL_HANDLE_STMT, stmt);
    std::vector<TextRow> rows;
    // One reader serves the whole result, so its piece buffer is reused for every cell of every
    // row.
    RowReader reader;
    for (;;) {
        const SQLRETURN fetched = KESTRUNE_ODBC(SQLFetch, stmt);
        // SQL_NO_DATA is the normal end. Any other non-success fails the whole listing and
        // discards the rows read so far.
        if (fetched == SQL_NO_DATA) break;
        if (!odbc_succeeded(fetched)) return odbc_error(SQL_HANDLE_STMT, stmt);
        TextRow& row = rows.emplace_back();
        // Columns are read from 1 upward in ascending order, as SQLGetData requires of drivers
        // without any-order support; columns past width are never read.
        for (SQLUSMALLINT c = 1; c <= width; ++c) {
            auto cell = reader.read_text_column(stmt, c);
            if (!cell) return std::move(cell).error();
            row.push_back(std::move(cell).value());
        }
    }
    return rows;
}

Result<std::vector<TextRow>> tables_call(SQLHDBC connection, const CatalogArg& catalog,
                                         const CatalogArg& schema, const CatalogArg& table,
                                         const CatalogArg& types) {
    WideArg c(catalog), s(schema), t(table), y(types);
    // A width of 4 covers TABLE_CAT, TABLE_SCHEM, TABLE_NAME and TABLE_TYPE; REMARKS is not read.
    return read_catalog(connection, 4, [&](SQLHSTMT stmt) {
        return KESTRUNE_ODBC(SQLTablesW, stmt, c.data(), c.length(), s.data(), s.length(), t.data(),
                             t.length(), y.data(), y.length());
    });
}

std::optional<int64_t> number(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // NULL gives no value, and surrounding white space is trimmed before parsing, so " 10 " is
    // read as 10.
    return parse_int64_text(trim_white_space(*text));
}

}  // namespace

std::string search_pattern_escape(SQLHDBC connection) {
    SQLWCHAR buffer[16] = {};
    SQLSMALLINT bytes = 0;
    const SQLRETURN rc = KESTRUNE_ODBC(SQLGetInfoW, connection, SQLUSMALLINT{SQL_SEARCH_PATTERN_ESCAPE},
                                       static_cast<SQLPOINTER>(buffer), SQLSMALLINT{sizeof buffer}, &bytes);
    // Only SQL_SUCCESS is taken, since SQL_SUCCESS_WITH_INFO can mean a truncated answer; an empty
    // answer also gives the empty string.
    if (rc != SQL_SUCCESS || bytes <= 0) return {};
    // bytes counts UTF-16 bytes without the terminator. Halving gives units, capped at 15 so the
    // read stays inside the 16-unit buffer: 2 bytes give 1 unit.
    const std::size_t units =
        std::min<std::size_t>(static_cast<std::size_t>(bytes) / 2, std::size(buffer) - 1);
    return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(buffer), units));
}

Result<std::vector<std::string>> list_catalogs(SQLHDBC connection) {
    auto rows =
        tables_call(connection, std::string(SQL_ALL_CATALOGS), std::string(), std::string(), std::nullopt);
    if (!rows) return std::move(rows).error();
    std::vector<std::string> out;
    for (TextRow& row : *rows)
        if (row[0]) out.push_back(std::move(*row[0]));
    return out;
}

Result<std::vector<std::pair<std::optional<std::string>, std::string>>> list_schemas(SQLHDBC connection) {
    auto rows =
        tables_call(connection, std::string(), std::string(SQL_ALL_SCHEMAS), std::string(), std::nullopt);
    if (!rows) return std::move(rows).error();
    std::vector<std::pair<std::optional<std::string>, std::string>> out;
    for (TextRow& row : *rows)
        if (row[1]) out.emplace_back(std::move(row[0]), std::move(*row[1]));
    return out;
}

Result<std::vector<std::string>> list_table_types(SQLHDBC connection) {
    auto rows = tables_call(connection, std::string(), std::string(), std::string(),
                            std::string(SQL_ALL_TABLE_TYPES));
    if (!rows) return std::move(rows).error();
    std::vector<std::string> out;
    for (TextRow& row : *rows)
        if (row[3]) out.push_back(std::move(*row[3]));
    return out;
}

Result<std::vector<CatalogTable>> list_tables(SQLHDBC connection, const CatalogArg& catalog,
                                              const CatalogArg& schema, const CatalogArg& table,
                                              const CatalogArg& types) {
    auto rows = tables_call(connection, catalog, schema, table, types);
    if (!rows) return std::move(rows).error();
    std::vector<CatalogTable> out;
    for (TextRow& row : *rows) {
        // Rows without a table name are dropped; a NULL table type becomes empty text.
        if (!row[2]) continue;
        out.push_back(CatalogTable{std::move(row[0]), std::move(row[1]), std::move(*row[2]),
                                   row[3].value_or(std::string())});
    }
    return out;
}

Result<std::vector<CatalogColumn>> list_columns(SQLHDBC connection, const CatalogArg& catalog,
                                                const CatalogArg& schema, const CatalogArg& table,
                                                const CatalogArg& column) {
    WideArg c(catalog), s(schema), t(table), n(column);
    // Eighteen columns run up to IS_NULLABLE; column index 7, BUFFER_LENGTH, is read but not
    // stored.
    auto rows = read_catalog(connection, 18, [&](SQLHSTMT stmt) {
        return KESTRUNE_ODBC(SQLColumnsW, stmt, c.data(), c.length(), s.data(), s.length(), t.data(),
                             t.length(), n.data(), n.length());
    });
    if (!rows) return std::move(rows).error();
    std::vector<CatalogColumn> out;
    for (TextRow& row : *rows) {
        // Table and column names are required. Any numeric column that is NULL becomes an absent
        // value, not zero.
        if (!row[2] || !row[3]) continue;
        CatalogColumn col;
        col.catalog = std::move(row[0]);
        col.schema = std::move(row[1]);
        col.table = std::move(*row[2]);
        col.name = std::move(*row[3]);
        col.data_type = number(row[4]);
        col.type_name = std::move(row[5]);
        col.column_size = number(row[6]);
        col.decimal_digits = number(row[8]);
        col.radix = number(row[9]);
        col.nullable = number(row[10]);
        col.remarks = std::move(row[11]);
        col.column_def = std::move(row[12]);
        col.sql_data_type = number(row[13]);
        col.datetime_sub = number(row[14]);
        col.char_octet_length = number(row[15]);
        col.ordinal = number(row[16]);
        col.is_nullable = std::move(row[17]);
        out.push_back(std::move(col));
    }
    return out;
}

Result<std::vector<CatalogKeyColumn>> list_primary_key(SQLHDBC connection, const CatalogArg& catalog,
                                                       const CatalogArg& schema, const std::string& table) {
    // The table is always passed as a present argument, while catalog and schema may be absent.
    WideArg c(catalog), s(schema), t{CatalogArg(table)};
    auto rows = read_catalog(connection, 6, [&](SQLHSTMT stmt) {
        return KESTRUNE_ODBC(SQLPrimaryKeysW, stmt, c.data(), c.length(), s.data(), s.length(), t.data(),
                             t.length());
    });
    if (!rows) return std::move(rows).error();
    std::vector<CatalogKeyColumn> out;
    for (TextRow& row : *rows) {
        if (!row[3]) continue;
        // A missing or unparsable KEY_SEQ counts as 0, which sorts that column first.
        out.push_back(CatalogKeyColumn{std::move(*row[3]), number(row[4]).value_or(0), std::move(row[5])});
    }
    // Sorting by position puts the columns in KEY_SEQ order whatever order the rows arrive in;
    // std::sort may reorder columns that share a position.
    std::sort(out.begin(), out.end(),
              [](const CatalogKeyColumn& a, const CatalogKeyColumn& b) { return a.position < b.position; });
    return out;
}

Result<std::string> current_schema(SQLHDBC connection) {
    // The standard's spelling, which Db2 for i and PostgreSQL both take.
    std::u16string query = u"VALUES (CURRENT_SCHEMA)";
    // read_catalog runs any statement that yields rows; here it is a one-column query read as
    // text.
    auto rows = read_catalog(connection, 1, [&](SQLHSTMT stmt) {
        return KESTRUNE_ODBC(SQLExecDirectW, stmt, reinterpret_cast<SQLWCHAR*>(query.data()),
                             static_cast<SQLINTEGER>(query.size()));
    });
    if (!rows) return std::move(rows).error();
    // With no row, or a NULL value, the result is an empty string rather than an error.
    if (rows->empty() || !rows->front()[0]) return std::string();
    return std::move(*rows->front()[0]);
}

Result<std::vector<CatalogForeignKey>> list_foreign_keys(SQLHDBC connection, const CatalogArg& catalog,
                                                         const CatalogArg& schema, const std::string& table) {
    WideArg c(catalog), s(schema), t{CatalogArg(table)};
    // The referenced table left open: the keys this table holds, to any table.
    auto rows = read_catalog(connection, 12, [&](SQLHSTMT stmt) {
        return KESTRUNE_ODBC(SQLForeignKeysW, stmt, nullptr, SQLSMALLINT{0}, nullptr, SQLSMALLINT{0}, nullptr,
                             SQLSMALLINT{0}, c.data(), c.length(), s.data(), s.length(), t.data(),
                             t.length());
    });
    if (!rows) return std::move(rows).error();
    std::vector<CatalogForeignKey> keys;
    for (TextRow& row : *rows) {
        // PKTABLE_CAT, PKTABLE_SCHEM, PKTABLE_NAME, PKCOLUMN_NAME, FKTABLE_CAT, FKTABLE_SCHEM,
        // FKTABLE_NAME, FKCOLUMN_NAME, KEY_SEQ, UPDATE_RULE, DELETE_RULE, FK_NAME
        if (!row[2] || !row[3] || !row[7]) continue;
        // Each row first becomes a candidate key built from FK_NAME and the referenced table; same
        // then decides which earlier key it joins.
        CatalogForeignKey found{
            std::move(row[11]), std::move(row[0]), std::move(row[1]), std::move(*row[2]), {}};
        auto same = [&](const CatalogForeignKey& key) {
            // When either side has a name, names alone decide, so a named key never joins an
            // unnamed one. Two unnamed keys to the same referenced table merge into one.
            if (key.name || found.name) return key.name == found.name;
            return key.referenced_catalog == found.referenced_catalog &&
                   key.referenced_schema == found.referenced_schema &&
                   key.referenced_table == found.referenced_table;
        };
        auto key = std::find_if(keys.begin(), keys.end(), same);
        if (key == keys.end()) key = keys.insert(keys.end(), std::move(found));
        // Each row adds one column pair (this table's column, then the referenced column) with
        // KEY_SEQ, or 0 when that is unparsable.
        key->columns.push_back({std::move(*row[7]), std::move(*row[3]), number(row[8]).value_or(0)});
    }
    // stable_sort keeps the arrival order of columns with equal positions, such as two columns
    // that both fell back to 0.
    for (CatalogForeignKey& key : keys)
        std::stable_sort(key.columns.begin(), key.columns.end(),
                         [](const auto& a, const auto& b) { return a.position < b.position; });
    return keys;
}

}  // namespace kestrune
