// credentials_from_dsn, credentials_from_connection_string, connection_string_value
// and build_dsn.
//  - from_dsn: a result or its one documented error, never a crash; on a text
//    that ODBC's grammar reads, each of SYSTEM, UID, PWD and DRIVER is what that
//    reader reads (apart from the documented differences, see below).
//  - from_connection_string: the text kept whole, or the documented error for
//    a text of white space only.
//  - build_dsn: for any driver, system, user and password without NUL, the
//    built string read back by ODBC's grammar gives exactly four keys, in order,
//    with exactly the values that went in; no value adds or changes a key.
// Input: the text for the readers; split at NUL bytes, the system, user,
// password and driver for the builder.
#include <string>

#include "check.h"
#include "config/credentials.h"
#include "oracles.h"

using namespace kestrune_fuzz;

namespace {

const std::string_view kKeys[] = {"SYSTEM", "UID", "PWD", "DRIVER"};

bool is_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// The value of the driver as ODBC reads "DRIVER=<text>".
std::optional<std::string> odbc_value(std::string_view text) {
    const auto read = read_connection_string("K=" + std::string(text));
    if (!read || read->size() != 1) return std::nullopt;
    return (*read)[0].value;
}

void check_from_dsn(std::string_view dsn) {
    const auto r = kestrune::credentials_from_dsn(dsn);
    if (!r) {
        CHECK(r.error().kind() == kestrune::EngineError::Kind::Configuration &&
                  r.error().text() == "DSN invalido: se esperaba SYSTEM=, UID= y PWD=",
              "from_dsn " + shown(dsn) + " failed with another error: " + r.error().text());
    } else {
        CHECK(r->system && r->user && !r->raw_dsn, "from_dsn " + shown(dsn) + " left a field out");
    }

    // The documented reading differs from ODBC's on purpose in three ways, which
    // the comparison leaves out: a value is cut at every ";", braced or not; a
    // later repeated key wins (ODBC keeps the first); keys are upper-cased with
    // full Unicode case mapping (ODBC compares ASCII letters only).
    const auto attributes = read_connection_string(dsn);
    if (!attributes) return;
    const OdbcAttribute* found[4] = {};
    for (const OdbcAttribute& a : *attributes) {
        if (!is_ascii(a.key)) return;
        if (a.braced && a.value.find(';') != std::string::npos) return;
        for (int k = 0; k < 4; ++k) {
            if (!ascii_iequal(a.key, kKeys[k])) continue;
            if (found[k]) return;
            found[k] = &a;
        }
    }
    const bool complete = found[0] && found[1] && found[2];
    CHECK(r.ok() == complete, "from_dsn " + shown(dsn) + (r ? " accepted" : " refused") +
                                  " a text an ODBC reader reads " + (complete ? "whole" : "without a key"));
    if (!r) return;
    CHECK(*r->system == found[0]->value, "from_dsn " + shown(dsn) + " read SYSTEM as " + shown(*r->system));
    CHECK(*r->user == found[1]->value, "from_dsn " + shown(dsn) + " read UID as " + shown(*r->user));
    CHECK(r->password.reveal() == found[2]->value,
          "from_dsn " + shown(dsn) + " read PWD as " + shown(r->password.reveal()));
    // The driver keeps its braces (it is written back as it stands); read as a
    // value it is the same driver.
    CHECK(r->driver.has_value() == (found[3] != nullptr), "from_dsn " + shown(dsn) + " DRIVER seen or not");
    if (found[3]) {
        const auto driver = odbc_value(*r->driver);
        CHECK(driver && *driver == found[3]->value,
              "from_dsn " + shown(dsn) + " read DRIVER as " + shown(*r->driver));
    }
}

void check_from_connection_string(std::string_view dsn) {
    const auto r = kestrune::credentials_from_connection_string(dsn);
    if (trim_ws(dsn).empty()) {
        CHECK(!r && r.error().kind() == kestrune::EngineError::Kind::Configuration &&
                  r.error().text() == "connection string vacia",
              "from_connection_string " + shown(dsn) + " took a blank text");
        return;
    }
    CHECK(r && r->raw_dsn && r->raw_dsn->reveal() == dsn && !r->system && !r->user && !r->driver &&
              r->password.empty(),
          "from_connection_string " + shown(dsn) + " did not keep the text whole");
    const kestrune::SecretText built = kestrune::build_dsn(r.value(), "ignored");
    CHECK(built.reveal() == dsn, "build_dsn did not give the raw text back for " + shown(dsn));
}

void check_build(std::string_view input) {
    const auto parts = split_at_nul(input);
    auto part = [&](std::size_t i) { return i < parts.size() ? parts[i] : std::string_view{}; };
    const std::string_view system = part(0), user = part(1), password = part(2), driver = part(3);

    for (std::string_view value : {system, user, password, driver}) {
        const std::string v = kestrune::connection_string_value(value);
        const auto read = odbc_value(v);
        CHECK(read && *read == value, "connection_string_value " + shown(value) + " gave " + shown(v) +
                                          ", read back as " + (read ? shown(*read) : std::string("nothing")));
    }

    kestrune::Credentials c;
    c.system = std::string(system);
    c.user = std::string(user);
    c.password = kestrune::SecretText(password);
    const kestrune::SecretText built = kestrune::build_dsn(c, driver);
    const std::string_view text = built.reveal();
    const auto read = read_connection_string(text);
    CHECK(read.has_value(), "build_dsn gave " + shown(text) + ", which ODBC's grammar does not read");
    CHECK(read->size() == 4 && (*read)[0].key == "DRIVER" && (*read)[1].key == "SYSTEM" &&
              (*read)[2].key == "UID" && (*read)[3].key == "PWD",
          "build_dsn gave " + shown(text) + ": other keys than DRIVER, SYSTEM, UID, PWD");
    CHECK((*read)[1].value == system,
          "build_dsn " + shown(text) + ": SYSTEM reads " + shown((*read)[1].value));
    CHECK((*read)[2].value == user, "build_dsn " + shown(text) + ": UID reads " + shown((*read)[2].value));
    CHECK((*read)[3].value == password,
          "build_dsn " + shown(text) + ": PWD reads " + shown((*read)[3].value));
    // A driver given as one complete braced value ("{IBM i Access ODBC Driver}")
    // goes in as it stands and means its content; any other driver text is itself.
    const auto as_value = odbc_value(driver);
    const bool braced = !trim_ws(driver).empty() && driver.front() == '{' && driver.back() == '}' && as_value;
    const std::string expected = braced ? *as_value : std::string(driver);
    CHECK((*read)[0].value == expected,
          "build_dsn " + shown(text) + ": DRIVER reads " + shown((*read)[0].value));

    // What from_dsn reads of the built string: the same values whenever none holds a ";".
    if (system.find(';') == std::string_view::npos && user.find(';') == std::string_view::npos &&
        password.find(';') == std::string_view::npos) {
        const auto again = kestrune::credentials_from_dsn(text);
        CHECK(
            again && *again->system == system && *again->user == user && again->password.reveal() == password,
            "from_dsn does not read back " + shown(text));
    }
}

}  // namespace

FUZZ_ENTRY {
    check_from_dsn(INPUT);
    check_from_connection_string(INPUT);
    check_build(INPUT);
    return 0;
}
