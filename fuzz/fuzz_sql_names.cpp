// quote_identifier, quote_table, is_sql_identifier, default_transfer_select:
// a quoted name never ends its quotes early (an SQL reader of delimited
// identifiers reads back exactly the name, to the last character); a name the
// check accepts holds nothing that ends the statement, starts a comment or a
// literal, or ends a quoted name early, so the default query is exactly
// SELECT * FROM schema.table with the two names read back whole.
// Input: the schema and the table name, separated by the first NUL byte; the
// whole input (NUL included) is also quoted as one name.
#include <string>

#include "check.h"
#include "core/sql_identifier.h"
#include "oracles.h"
#include "tablesync/sql_names.h"

using namespace kestrune_fuzz;

namespace {

void check_quoted(std::string_view name) {
    const std::string q = kestrune::quote_identifier(name);
    const auto read = read_delimited_identifier(q, 0);
    CHECK(
        read && read->end == q.size() && read->name == name,
        "quote_identifier " + shown(name) + " gave " + shown(q) + ", read back as " +
            (read ? shown(read->name) + " ending at " + std::to_string(read->end) : std::string("unclosed")));
}

// The name as it stands in a statement, read from `i`: a delimited identifier
// up to its closing quote, else an ordinary one up to the first character that
// is not a letter, digit, "_", "$", "#" or "@". Returns where it ends.
std::size_t name_end(std::string_view s, std::size_t i) {
    if (i < s.size() && s[i] == '"') {
        const auto d = read_delimited_identifier(s, i);
        return d ? d->end : std::string_view::npos;
    }
    while (i < s.size()) {
        const char c = s[i];
        const bool part = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '_' || c == '$' || c == '#' || c == '@';
        if (!part) break;
        ++i;
    }
    return i;
}

void check_plain(std::string_view name) {
    if (!kestrune::is_sql_identifier(name)) return;
    // Whole: read as a name it ends exactly at its end.
    CHECK(!name.empty() && name_end(name, 0) == name.size(),
          "is_sql_identifier accepted " + shown(name) + ", which a statement reads as a shorter name");
    // Nothing in it that a driver or the server would take as the end of the text.
    CHECK(name.find('\0') == std::string_view::npos,
          "is_sql_identifier accepted " + shown(name) + " with a NUL");
    if (name.front() != '"') {
        CHECK(name.size() <= 128,
              "is_sql_identifier accepted an ordinary name longer than 128: " + shown(name));
    }
}

}  // namespace

FUZZ_ENTRY {
    const std::string_view input = INPUT;
    check_quoted(input);
    const std::size_t nul = input.find('\0');
    const std::string_view schema = input.substr(0, nul);
    const std::string_view table = nul == std::string_view::npos ? std::string_view{} : input.substr(nul + 1);
    check_quoted(schema);
    check_quoted(table);
    check_plain(input);
    check_plain(schema);
    check_plain(table);

    const std::string qt = kestrune::quote_table(schema, table);
    const auto s = read_delimited_identifier(qt, 0);
    CHECK(s && s->name == schema && s->end < qt.size() && qt[s->end] == '.',
          "quote_table " + shown(qt) + " does not start with the schema");
    const auto t = read_delimited_identifier(qt, s->end + 1);
    CHECK(t && t->name == table && t->end == qt.size(),
          "quote_table " + shown(qt) + " does not end with the table");

    const auto select = kestrune::default_transfer_select(schema, table);
    const bool plain = kestrune::is_sql_identifier(schema) && kestrune::is_sql_identifier(table);
    CHECK(select.ok() == plain,
          "default_transfer_select " + shown(input) + (select ? " accepted" : " refused"));
    if (!select) {
        CHECK(select.error().kind() == kestrune::EngineError::Kind::Parameter,
              "default_transfer_select " + shown(input) + " failed with another kind of error");
        return 0;
    }
    const std::string& sql = select.value();
    const std::string_view head = "SELECT * FROM ";
    CHECK(sql.compare(0, head.size(), head) == 0, "default_transfer_select gave " + shown(sql));
    const std::size_t schema_end = name_end(sql, head.size());
    CHECK(schema_end == head.size() + schema.size() && sql[schema_end] == '.',
          "in " + shown(sql) + " the schema does not end where it should");
    CHECK(name_end(sql, schema_end + 1) == sql.size(),
          "in " + shown(sql) + " the table does not end the statement");
    return 0;
}
