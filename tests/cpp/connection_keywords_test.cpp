#include "base/connection_keywords.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace kestrune {
namespace {

struct Case {
    std::string_view text;
    std::optional<std::string> expected;
};

// The system a connection string names, as the engines report it: the first
// keyword of the list that is set wins, whatever the order in the text, and a
// password's braced value never lends its "SYSTEM=" to the answer.
TEST(KeywordValue, Table) {
    const Case cases[] = {
        {"DRIVER={IBM i Access ODBC Driver};SYSTEM=as400.example.com;UID=u;PWD=p;", "as400.example.com"},
        {"driver=x; system = host1 ;uid=u", "host1"},
        {"SERVER=127.0.0.1;PORT=5432;DATABASE=d;SYSTEM=ibmi", "ibmi"},
        {"SERVER=127.0.0.1;PORT=5432;DATABASE=d", "127.0.0.1"},
        {"HOSTNAME=db2host;PORT=50000", "db2host"},
        {"PWD={x;SYSTEM=evil};SYSTEM=good", "good"},
        {"PWD={a}}b;SYSTEM=evil};SERVER=s", "s"},
        {"SYSTEM={brace}}d;name}", "brace}d;name"},
        {"SYSTEM= ;SERVER=second", "second"},
        {"SYSTEM={}", std::nullopt},
        {"DSN=x;UID=u;PWD=p;", std::nullopt},
        {"garbage;=value;SYSTEM", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(keyword_value(c.text, {"SYSTEM", "SERVER", "HOSTNAME"}), c.expected) << c.text;
    }
}

}  // namespace
}  // namespace kestrune
