// The two statement kinds that table synchronisation writes with: a MERGE
// (upsert on the key columns) and a plain multi-row INSERT, each rendered for
// a given number of rows of "?" markers. Every name is quoted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bulk/multirow_insert.h"

namespace kestrune {

struct MergeStatementData {
    std::string schema;
    std::string table;
    std::vector<std::string> key;
    std::vector<std::string> columns;
};

// MERGE INTO "S"."T" AS t USING (VALUES (?,?),...) AS s("A","B") ON (t."A" = s."A")
// WHEN MATCHED THEN UPDATE SET t."B" = s."B" WHEN NOT MATCHED THEN INSERT ("A","B")
// VALUES (s."A",s."B"), carrying max(rows, 1) rows. The update clause is left
// out when every column is a key name. Key names are written as given, even
// when they are not among the columns (the database then refuses the text).
std::string build_merge_statement(const MergeStatementData& data, uint64_t rows);

// What every plain INSERT text of one call shares, computed once.
struct PlainInsertParts {
    std::string quoted_table;
    std::vector<std::string> quoted_columns;
    std::string row_group;  // "(?,?,...)", one marker per column
};

PlainInsertParts plain_insert_parts(const std::string& schema, const std::string& table,
                                    const std::vector<std::string>& columns);

// INSERT INTO "S"."T" ("A","B") VALUES (?,?),(?,?) for max(rows, 1) rows.
std::string build_plain_insert_statement(const PlainInsertParts& parts, uint64_t rows);

// The statement a table write uses, chosen by the key: MERGE when key
// columns are known, plain INSERT with its warning when the key is empty.
struct TableWrite {
    SharedBuilder builder;
    bool used_merge = false;
    std::optional<std::string> warning;
};

TableWrite choose_table_write(const std::string& schema, const std::string& table,
                              const std::vector<std::string>& key, const std::vector<std::string>& columns);

}  // namespace kestrune
