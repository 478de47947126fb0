// split_insert_values, render_multirow_insert, count_markers, check_row_widths:
// no crash on any SQL text. For an accepted statement the prefix is the text up
// to the keyword and one blank, and the group one "(...)"; the rendered
// statement is the prefix, then the group n times joined by commas, and holds
// exactly n x markers markers outside quotes and comments (counted by an
// independent reader); rows of that many values pass the width check and any
// other width is refused naming the row.
// Input: the first byte gives n (0 to 7), the rest is the statement.
#include <string>

#include "bulk/multirow_insert.h"
#include "check.h"
#include "oracles.h"

using namespace kestrune_fuzz;

FUZZ_ENTRY {
    if (size == 0) return 0;
    const uint64_t n = data[0] % 8;
    const std::string_view sql = INPUT.substr(1);

    const uint64_t counted = kestrune::count_markers(sql);
    CHECK(counted == count_sql_markers(sql).markers,
          "count_markers " + shown(sql) + " gave " + std::to_string(counted));

    const auto parts = kestrune::split_insert_values(sql);
    if (!parts) {
        CHECK(parts.error().kind() == kestrune::EngineError::Kind::Parameter,
              "split_insert_values " + shown(sql) + " failed with another kind of error");
        return 0;
    }
    const std::string& prefix = parts->prefix;
    const std::string& group = parts->group;
    CHECK(!prefix.empty() && prefix.back() == ' ' &&
              sql.substr(0, prefix.size() - 1) == prefix.substr(0, prefix.size() - 1),
          "split_insert_values " + shown(sql) + " gave the prefix " + shown(prefix));
    CHECK(group.size() >= 2 && group.front() == '(' && group.back() == ')' &&
              sql.find(group, prefix.size() - 1) != std::string_view::npos,
          "split_insert_values " + shown(sql) + " gave the group " + shown(group));

    const std::string text = kestrune::render_multirow_insert(prefix, group, n);
    std::string expected = prefix;
    for (uint64_t i = 0; i < n; ++i) expected += (i ? "," : "") + group;
    CHECK(text == expected,
          "render_multirow_insert " + shown(sql) + " x" + std::to_string(n) + " gave " + shown(text));

    const uint64_t markers = kestrune::count_markers(group);
    const uint64_t in_rows = count_sql_markers(std::string_view(text).substr(prefix.size())).markers;
    CHECK(in_rows == n * markers, "the statement for " + std::to_string(n) + " rows of " + shown(sql) +
                                      " holds " + std::to_string(in_rows) + " markers in its rows, not " +
                                      std::to_string(n * markers));

    if (markers > 64) return 0;
    kestrune::BulkRows rows(3, std::vector<kestrune::ParamValue>(markers));
    CHECK(kestrune::check_row_widths(group, rows).ok(),
          "rows of " + std::to_string(markers) + " values refused");
    rows[1].emplace_back();
    const auto wide = kestrune::check_row_widths(group, rows);
    CHECK(!wide && wide.error().kind() == kestrune::EngineError::Kind::Parameter &&
              wide.error().text().find("la fila 1 ") != std::string::npos,
          "a row of " + std::to_string(markers + 1) + " values passed for " + shown(group));
    return 0;
}
