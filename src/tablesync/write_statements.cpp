/*
 * Renders the SQL text of the two statement builders that table writes use, and picks one of them.
 * choose_table_write turns a non-empty key into a MergeBuilder that holds schema, table, key and
 * columns. An empty key gives a PlainInsertBuilder whose table, columns and row group are quoted
 * once up front. Either builder's text(n) renders a statement with max(n, 1) groups of "?"
 * markers. Its rows_written(n) gives the count the bulk writer reports for those n rows, or -1
 * when only the driver can tell. Every name passes through quote_identifier or quote_table.
 */
#include "tablesync/write_statements.h"

#include <algorithm>

#include "core/sql_identifier.h"

namespace kestrune {

namespace {

// `format` applied to each quoted name, joined by `separator`.
template <class Format>
std::string join_names(const std::vector<std::string>& names, const char* separator, Format format) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += separator;
        out += format(quote_identifier(names[i]));
    }
    return out;
}

// One marker per column: 3 gives "(?,?,?)", and 0 gives "()".
std::string row_group(std::size_t markers) {
    std::string group = "(";
    for (std::size_t i = 0; i < markers; ++i) group += i == 0 ? "?" : ",?";
    return group + ")";
}

std::string repeat_group(const std::string& group, uint64_t rows) {
    // Asking for 0 rows still renders one group, so the VALUES list is never empty. For example,
    // rows 3 with group "(?,?)" gives "(?,?),(?,?),(?,?)".
    const uint64_t n = std::max<uint64_t>(rows, 1);
    std::string out;
    // Each group plus one comma, which is one byte more than needed because the first group has no
    // comma.
    out.reserve(n * (group.size() + 1));
    for (uint64_t i = 0; i < n; ++i) {
        if (i > 0) out += ',';
        out += group;
    }
    return out;
}

std::string as_is(std::string quoted) { return quoted; }
std::string matched_pair(const std::string& quoted) { return "t." + quoted + " = s." + quoted; }

}  // namespace

std::string build_merge_statement(const MergeStatementData& data, uint64_t rows) {
    // Only non-key columns go into SET. Key columns appear only in the ON clause that matches
    // source rows to target rows.
    std::vector<std::string> updated;
    for (const std::string& column : data.columns) {
        if (std::find(data.key.begin(), data.key.end(), column) == data.key.end()) updated.push_back(column);
    }
    std::string update_clause;
    if (!updated.empty())
        update_clause = "WHEN MATCHED THEN UPDATE SET " + join_names(updated, ",", matched_pair) + " ";
    // The same quoted list names the alias s's columns and the INSERT's targets, so the markers of
    // each row bind in data.columns order.
    const std::string column_list = join_names(data.columns, ",", as_is);
    return "MERGE INTO " + quote_table(data.schema, data.table) + " AS t USING (VALUES " +
           repeat_group(row_group(data.columns.size()), rows) + ") AS s(" + column_list + ") ON (" +
           join_names(data.key, " AND ", matched_pair) + ") " + update_clause +
           "WHEN NOT MATCHED THEN INSERT (" + column_list + ") VALUES (" +
           join_names(data.columns, ",", [](const std::string& quoted) { return "s." + quoted; }) + ")";
}

PlainInsertParts plain_insert_parts(const std::string& schema, const std::string& table,
                                    const std::vector<std::string>& columns) {
    PlainInsertParts parts;
    // Quoted once here, so each later build_plain_insert_statement call, one per statement size,
    // only joins and repeats these parts.
    parts.quoted_table = quote_table(schema, table);
    parts.quoted_columns.reserve(columns.size());
    for (const std::string& column : columns) parts.quoted_columns.push_back(quote_identifier(column));
    parts.row_group = row_group(columns.size());
    return parts;
}

std::string build_plain_insert_statement(const PlainInsertParts& parts, uint64_t rows) {
    std::string columns;
    for (std::size_t i = 0; i < parts.quoted_columns.size(); ++i) {
        if (i > 0) columns += ',';
        columns += parts.quoted_columns[i];
    }
    return "INSERT INTO " + parts.quoted_table + " (" + columns + ") VALUES " +
           repeat_group(parts.row_group, rows);
}

namespace {

class MergeBuilder final : public StatementBuilder {
public:
    explicit MergeBuilder(MergeStatementData data) : data_(std::move(data)) {}
    std::string text(uint64_t n) const override { return build_merge_statement(data_, n); }
    // A source row may update several target rows (a key given by the caller
    // need not be unique) or none (no update clause): only the driver knows.
    int64_t rows_written(uint64_t) const override { return -1; }

private:
    MergeStatementData data_;
};

class PlainInsertBuilder final : public StatementBuilder {
public:
    explicit PlainInsertBuilder(PlainInsertParts parts) : parts_(std::move(parts)) {}
    std::string text(uint64_t n) const override { return build_plain_insert_statement(parts_, n); }
    // A plain INSERT writes each row it carries once, so n rows report n.
    int64_t rows_written(uint64_t n) const override { return static_cast<int64_t>(n); }

private:
    PlainInsertParts parts_;
};

}  // namespace

TableWrite choose_table_write(const std::string& schema, const std::string& table,
                              const std::vector<std::string>& key, const std::vector<std::string>& columns) {
    // A non-empty key picks MERGE with used_merge true and no warning. An empty key picks a plain
    // INSERT whose warning names schema.table.
    if (!key.empty()) {
        return {std::make_shared<MergeBuilder>(MergeStatementData{schema, table, key, columns}), true,
                std::nullopt};
    }
    return {
        std::make_shared<PlainInsertBuilder>(plain_insert_parts(schema, table, columns)), false,
        schema + "." + table + " no tiene PK/indice unico en el catalogo -- se hizo INSERT simple, no MERGE"};
}

}  // namespace kestrune
