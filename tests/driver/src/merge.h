// MERGE of the shape the system generates, taken apart so that SQLite can run it:
//   MERGE INTO <target> [AS] <t> USING (VALUES <rows>) [AS] <s>(<columns>) ON <condition>
//     [WHEN MATCHED THEN UPDATE SET <t.col = expr, ...>]
//     WHEN NOT MATCHED THEN INSERT (<columns>) VALUES (<values>)
// Parameter markers may appear only inside the VALUES rows.
#pragma once

#include <string>
#include <string_view>

namespace kdrv {

struct MergeParts {
    std::string target;          // "LIB"."T" as written
    std::string target_alias;    // t
    std::string rows;            // (?,?),(?,?)
    std::string source_alias;    // s
    std::string source_columns;  // "A","B"
    std::string condition;       // (t."A" = s."A")
    std::string update_sets;     // "B" = s."B" (target qualifier dropped); empty: no update clause
    std::string insert_columns;  // "A","B"
    std::string insert_values;   // s."A",s."B"
    int markers = 0;             // "?" inside the rows
};

// True when the statement starts with the word MERGE.
bool is_merge(std::string_view sql);

// Splits a MERGE; false (with `why`) when it has another shape.
bool parse_merge(std::string_view sql, MergeParts& parts, std::string& why);

// The two SQLite statements that do the MERGE's work: matched rows updated,
// then source rows without a match inserted. `update` is empty without an
// update clause. Both start with the rows as a common table named after the
// source alias, so both take the same parameter values.
std::string merge_update_sql(const MergeParts& parts);
std::string merge_insert_sql(const MergeParts& parts);
// A query that finds a row when one target row matches two source rows.
std::string merge_repeated_match_sql(const MergeParts& parts);

}  // namespace kdrv
