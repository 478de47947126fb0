/*
 * Covers how connection details become credentials and connection strings: parsing DSN keywords,
 * keeping a whole connection string, reading environment variables named from an application and
 * environment name, printing with redaction, bracing values in a built DSN, and choosing a driver
 * from installed names. Driver listing is driven by a scripted SQLDriversW, installed through
 * ScopedOdbcOverride and fed from file-level globals. Detection against a private odbcinst.ini
 * runs in a forked child that re-executes this binary. The child finds its case directory through
 * an environment variable and hands back its result through a file.
 */
#include "config/credentials.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/odbc_api.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// The angle brackets keep a present but empty value ("<>") distinct from an absent one ("None").
std::string opt(const std::optional<std::string>& v) { return v ? "<" + *v + ">" : "None"; }

// Keys match case-insensitively after trimming blanks, and a value is split only at its first '=',
// so "a=b=c" survives. A repeated DRIVER keeps the last one, empty parts and parts without '=' are
// skipped, unknown keys are ignored, and braces that do not close at the value's end are kept as
// text.
TEST(CredentialsFromDsn, Table) {
    struct Case {
        const char* dsn;
        const char* system;
        const char* user;
        const char* password;
        std::optional<std::string> driver;
    };
    const Case cases[] = {
        {"  uid = alice ;PWD=a=b=c;SYSTEM=box;port=8471", "box", "alice", "a=b=c", std::nullopt},
        {"SYSTEM=;UID=;PWD=", "", "", "", std::nullopt},
        {"DRIVER=one;DRIVER=two;SYSTEM=s;UID=u;PWD=p;", "s", "u", "p", "two"},
        {";;SYSTEM=s;;noequals;UID=u;PWD=p", "s", "u", "p", std::nullopt},
        // Full Unicode upper case: dotless i and long s fold to ASCII letters.
        {"\xC5\xBF"
         "ystem=s;u\xC4\xB1"
         "d=u;pwd=p",
         "s", "u", "p", std::nullopt},
        {"SYSTEM=s;UID=u;PWD=p;DRIVER={IBM i Access ODBC Driver}", "s", "u", "p",
         "{IBM i Access ODBC Driver}"},
        // A braced value means its content; the driver name keeps its braces.
        {"SYSTEM={s};UID={u v};PWD={p}}w};DRIVER={d}", "s", "u v", "p}w", "{d}"},
        {"SYSTEM=s;UID=u;PWD={p}x", "s", "u", "{p}x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dsn);
        auto r = credentials_from_dsn(c.dsn);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(opt(r->system), opt(std::string(c.system)));
        EXPECT_EQ(opt(r->user), opt(std::string(c.user)));
        EXPECT_EQ(r->password.reveal(), c.password);
        EXPECT_EQ(opt(r->driver), opt(c.driver));
        // raw_dsn is set only by credentials_from_connection_string, never by DSN parsing.
        EXPECT_FALSE(r->raw_dsn.has_value());
    }
}

TEST(CredentialsFromDsn, MissingKeywordFails) {
    // SYSTEMX does not count as SYSTEM, so all three keys must be found under their exact names.
    // Every miss gives the same Configuration error.
    for (const char* dsn : {"SYSTEM=s;UID=u", "UID=u;PWD=p", "", "SYSTEMX=s;UID=u;PWD=p"}) {
        SCOPED_TRACE(dsn);
        auto r = credentials_from_dsn(dsn);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), EngineError::Kind::Configuration);
        EXPECT_EQ(r.error().text(), "DSN invalido: se esperaba SYSTEM=, UID= y PWD=");
    }
}

TEST(CredentialsFromConnectionString, KeptWholeOrRefusedWhenBlank) {
    // The string is kept exactly as given, surrounding blanks included. Only text that is entirely
    // blank is refused.
    auto r = credentials_from_connection_string("  DSN=x;PORT=1  ");
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->raw_dsn.has_value());
    EXPECT_EQ(r->raw_dsn->reveal(), "  DSN=x;PORT=1  ");
    // With a raw string, no separate field is set, the password stays empty, and the printed form
    // reveals nothing.
    EXPECT_FALSE(r->system || r->user || r->driver);
    EXPECT_TRUE(r->password.empty());
    EXPECT_EQ(credentials_repr(*r), "Credentials(raw_dsn=<redacted>)");
    // Passed on unchanged, never braced: the caller wrote the whole string.
    auto resolved = resolve_connection_string(*r);
    ASSERT_TRUE(resolved.ok());
    EXPECT_EQ(resolved->reveal(), "  DSN=x;PORT=1  ");

    for (const char* blank : {"", "   ", "\t\n\xE3\x80\x80"}) {
        auto bad = credentials_from_connection_string(blank);
        ASSERT_FALSE(bad.ok());
        EXPECT_EQ(bad.error().text(), "connection string vacia");
    }
}

// Sets variables for one test and removes them (and APP_ENV) afterwards.
class EnvVars {
public:
    // Every name touched is removed, including names only unset, so no variable leaks into later
    // tests.
    ~EnvVars() {
        for (const auto& n : names_) ::unsetenv(n.c_str());
    }
    void set(const std::string& name, const std::string& value) {
        ::setenv(name.c_str(), value.c_str(), 1);
        names_.push_back(name);
    }
    // An unset name is recorded too, so a variable that appears during the test is still removed
    // at the end.
    void unset(const std::string& name) {
        ::unsetenv(name.c_str());
        names_.push_back(name);
    }

private:
    std::vector<std::string> names_;
};

// Names take the form DB_<FIELD>_<APP>_<ENV> in upper case, with DEV as the environment when there
// is neither an argument nor APP_ENV. The missing ones are listed in the order system, user,
// password, and the user, being present, is left out.
TEST(CredentialsFromEnvironment, MissingVariablesListedInOrder) {
    EnvVars env;
    env.unset("APP_ENV");
    env.set("DB_USER_ACME_DEV", "bob");
    env.set("DB_SYSTEM_ACME_DEV", "   ");  // blank counts as missing
    auto r = credentials_from_environment("acme", std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Configuration);
    EXPECT_EQ(r.error().text(),
              "faltan variables de entorno requeridas: DB_SYSTEM_ACME_DEV, DB_PASSWORD_ACME_DEV");
}

// An argument, even an empty one, takes precedence over APP_ENV, and an empty name leaves a
// trailing '_'. Upper-casing follows full Unicode rules, which is why the last case ends in a
// longer suffix.
TEST(CredentialsFromEnvironment, EnvironmentNameSources) {
    struct Case {
        const char* label;
        std::optional<const char*> app_env;
        std::optional<std::string_view> argument;
        const char* suffix;
    };
    const Case cases[] = {
        {"argument wins over APP_ENV", "prod", "qa", "_ACME_QA"},
        {"APP_ENV", "prod", std::nullopt, "_ACME_PROD"},
        {"empty APP_ENV", "", std::nullopt, "_ACME_"},
        {"empty argument", "prod", "", "_ACME_"},
        {"default dev", std::nullopt, std::nullopt, "_ACME_DEV"},
        {"full upper case", std::nullopt,
         "stra\xC3\x9F"
         "e",
         "_ACME_STRASSE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // EnvVars lives inside the loop, so each case starts and ends with clean variables.
        EnvVars env;
        if (c.app_env)
            env.set("APP_ENV", *c.app_env);
        else
            env.unset("APP_ENV");
        const std::string s = c.suffix;
        env.set("DB_SYSTEM" + s, "sys");
        env.set("DB_USER" + s, " spaced ");  // taken with its blanks
        env.set("DB_PASSWORD" + s, "pw");
        auto r = credentials_from_environment("Acme", c.argument);
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_EQ(*r->system, "sys");
        EXPECT_EQ(*r->user, " spaced ");
        EXPECT_EQ(r->password.reveal(), "pw");
        EXPECT_FALSE(r->driver.has_value());
    }
}

// The driver variable is optional. A blank value counts as absent, not as an empty driver name.
TEST(CredentialsFromEnvironment, DriverReadOnlyWhenPresent) {
    EnvVars env;
    env.set("DB_SYSTEM_X_T", "s");
    env.set("DB_USER_X_T", "u");
    env.set("DB_PASSWORD_X_T", "p");
    env.set("DB_DRIVER_X_T", "My Driver");
    auto r = credentials_from_environment("x", "t");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(opt(r->driver), "<My Driver>");
    env.set("DB_DRIVER_X_T", "  ");
    auto blank = credentials_from_environment("x", "t");
    ASSERT_TRUE(blank.ok());
    EXPECT_FALSE(blank->driver.has_value());
}

// Values are printed quoted, with quote, backslash and newline escaped. An empty driver shows as
// Some("") and stays distinct from None.
TEST(CredentialsRepr, NeverShowsThePassword) {
    Credentials c;
    c.system = "box";
    c.user = "a\"b\\c\n";
    c.password = SecretText(std::string_view("s3cret"));
    EXPECT_EQ(
        credentials_repr(c),
        "Credentials(system=Some(\"box\"), user=Some(\"a\\\"b\\\\c\\n\"), driver=None, password=<redacted>)");
    c.driver = "";
    EXPECT_EQ(credentials_repr(c),
              "Credentials(system=Some(\"box\"), user=Some(\"a\\\"b\\\\c\\n\"), driver=Some(\"\"), "
              "password=<redacted>)");
}

// connection_string_value braces a value that contains ';' or '}', starts with '{', or starts or
// ends with a blank, doubling each '}' inside, so "a}b" becomes "{a}}b}". A '{' or '=' in the
// middle of a value needs no braces.
TEST(BuildDsn, ValuesThatCouldChangeTheStructureAreBraced) {
    struct Case {
        const char* value;
        const char* written;
        const char* driver_written = nullptr;  // when it differs from the other fields
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"a;b", "{a;b}"},
        {"x;DRIVER=evil", "{x;DRIVER=evil}"},
        {"a}b", "{a}}b}"},
        // Already one complete braced value: a driver name so written goes in as it
        // stands; a system, user or password is that text itself, braces included.
        {"{ab}", "{{ab}}}", "{ab}"},
        {"{a;b}", "{{a;b}}}", "{a;b}"},
        {"{a}};x}", "{{a}}}};x}}}", "{a}};x}"},
        {"{}", "{{}}}", "{}"},
        // Braces that do not close the value where it ends are data.
        {"{a}b", "{{a}}b}"},
        {"{a}x}", "{{a}}x}}}"},
        {"{ab", "{{ab}"},
        {" lead", "{ lead}"},
        {"\tlead", "{\tlead}"},
        // Drivers trim blanks at either end of a value that is not braced.
        {"trail ", "{trail }"},
        {"trail\t", "{trail\t}"},
        {"in{side", "in{side"},
        {"a=b", "a=b"},
    };
    // The same value fills system, user and password, and also the driver through build_dsn's
    // second argument. The fields are written in the order DRIVER, SYSTEM, UID, PWD, each ending
    // in ';'.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(connection_string_value(c.value), c.written);
        Credentials cr;
        cr.system = c.value;
        cr.user = c.value;
        cr.password = SecretText(std::string_view(c.value));
        const std::string w = c.written;
        const std::string d = c.driver_written ? c.driver_written : c.written;
        EXPECT_EQ(build_dsn(cr, c.value).reveal(),
                  "DRIVER=" + d + ";SYSTEM=" + w + ";UID=" + w + ";PWD=" + w + ";");
    }
}

// An empty driver is written as a bare "DRIVER=". DriverSpelling::Verbatim skips bracing, and
// raw_dsn is returned unchanged whatever driver is passed.
TEST(BuildDsn, GivenDriverAndRawString) {
    Credentials c;
    c.system = "s";
    c.user = "u";
    c.password = SecretText(std::string_view("p"));
    c.driver = "";
    auto r = resolve_connection_string(c);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->reveal(), "DRIVER=;SYSTEM=s;UID=u;PWD=p;");
    // A detected name is already in its final form and is not braced again.
    EXPECT_EQ(build_dsn(c, "{iSeries Access ODBC Driver}", DriverSpelling::Verbatim).reveal(),
              "DRIVER={iSeries Access ODBC Driver};SYSTEM=s;UID=u;PWD=p;");
    Credentials raw;
    raw.raw_dsn = SecretText(std::string_view("DSN=x;PWD=a;b"));
    EXPECT_EQ(build_dsn(raw, "ignored").reveal(), "DSN=x;PWD=a;b");
}

// Names match case-insensitively but must be exact, so extra text or a leading blank does not
// match. The choice follows a fixed preference rather than listing order, and returns the
// canonical spelling rather than the installed one. When nothing matches, the braced fallback name
// is returned.
TEST(ChooseDriver, PreferenceOrderNotListingOrder) {
    struct Case {
        std::vector<std::string> installed;
        const char* chosen;
    };
    const Case cases[] = {
        {{"isERIES access odbc driver", "IBM i Access ODBC Driver"}, "IBM i Access ODBC Driver"},
        {{"PostgreSQL", "ISERIES ACCESS ODBC DRIVER"}, "iSeries Access ODBC Driver"},
        {{"client access odbc driver (32-BIT)"}, "Client Access ODBC Driver (32-bit)"},
        {{"IBM i Access ODBC Driver 64-bit", " IBM i Access ODBC Driver"}, "{iSeries Access ODBC Driver}"},
        {{}, "{iSeries Access ODBC Driver}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_driver(c.installed), c.chosen);
    }
}

// A scripted SQLDriversW: answers from a list, then SQL_NO_DATA (or an error).
std::vector<std::u16string> g_listed;
// g_next is the index of the next name to hand out, and it restarts on SQL_FETCH_FIRST.
std::size_t g_next = 0;
// This code is returned once the list is used up; the test sets it to SQL_ERROR to check that
// listing stops there.
SQLRETURN g_end_code = SQL_NO_DATA;
std::vector<SQLUSMALLINT> g_directions;

SQLRETURN SQL_API scripted_drivers(SQLHENV, SQLUSMALLINT direction, SQLWCHAR* desc, SQLSMALLINT desc_max,
                                   SQLSMALLINT* desc_len, SQLWCHAR*, SQLSMALLINT, SQLSMALLINT* attr_len) {
    g_directions.push_back(direction);
    if (direction == SQL_FETCH_FIRST) g_next = 0;
    if (g_next >= g_listed.size()) return g_end_code;
    const std::u16string& name = g_listed[g_next++];
    // Like a driver manager: copy what fits (with a terminator) and report the full length.
    const std::size_t fit = std::min<std::size_t>(name.size(), static_cast<std::size_t>(desc_max) - 1);
    for (std::size_t i = 0; i < fit; ++i) desc[i] = name[i];
    desc[fit] = 0;
    *desc_len = static_cast<SQLSMALLINT>(name.size());
    *attr_len = 0;
    return fit < name.size() ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
}

// Three names are listed and the fourth call gets SQL_ERROR, which ends listing while keeping the
// names already read. The 300-character name comes back truncated, and the wide names are
// converted to UTF-8.
TEST(ListInstalledDrivers, CutsLongNamesAndStopsAtTheFirstFailure) {
    ScopedOdbcOverride over;
    over.set(&OdbcApi::SQLDriversW, &scripted_drivers);
    g_listed = {u"IBM i Access ODBC Driver", std::u16string(300, u'x'), u"\u00e9t\u00e9"};
    g_end_code = SQL_ERROR;
    g_directions.clear();
    const auto names = list_installed_drivers(nullptr);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], "IBM i Access ODBC Driver");
    EXPECT_EQ(names[1].size(), 256u);  // the reported length is clamped to the buffer
    EXPECT_EQ(names[2], "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(g_directions,
              (std::vector<SQLUSMALLINT>{SQL_FETCH_FIRST, SQL_FETCH_NEXT, SQL_FETCH_NEXT, SQL_FETCH_NEXT}));
}

// Driver detection against a private odbcinst.ini. The driver manager keeps the
// configuration path once it has read it, so each case runs in a fresh process:
// this test binary again, running only the child test below.
TEST(DriverDetectionChild, ResolveWithPrivateOdbcinst) {
    const char* dir = std::getenv("KESTRUNE_DRIVER_CASE_DIR");
    // The variable is set only in the forked child, so in a normal run this test is skipped.
    if (dir == nullptr) GTEST_SKIP() << "runs only as a child of DriverDetection";
    Credentials c;
    c.system = "s";
    c.user = "u";
    c.password = SecretText(std::string_view("p"));
    auto r = resolve_connection_string(c);
    std::ofstream out(fs::path(dir) / "result");
    // The result goes to a file because the child's exit status cannot carry a string back to the
    // parent.
    out << (r.ok() ? std::string(r->reveal()) : "error: " + r.error().text());
}

std::string detect_in_child(const std::vector<std::string>& sections) {
    // mkdtemp overwrites the XXXXXX part in place, so the template must be a writable array.
    char tmpl[] = "/tmp/kestrune-odbcinst-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    {
        // Each section points at a library that does not exist. Only the section names matter to
        // detection, and the file is closed at the end of this block, before the fork.
        std::ofstream ini(dir / "odbcinst.ini");
        for (const auto& s : sections)
            ini << "[" << s << "]\nDescription=test\nDriver=/nonexistent/lib.so\n\n";
    }
    // An empty odbc.ini gives ODBCINI a file to point at.
    std::ofstream(dir / "odbc.ini").flush();
    const pid_t pid = ::fork();
    // The child sets the private configuration paths before exec, so the driver manager in the new
    // process reads only these files.
    if (pid == 0) {
        ::setenv("ODBCSYSINI", dir.c_str(), 1);
        ::setenv("ODBCINI", (dir / "odbc.ini").c_str(), 1);
        ::setenv("KESTRUNE_DRIVER_CASE_DIR", dir.c_str(), 1);
        // Child output goes to a log that the parent reads only when no result file appears.
        const int log = ::open((dir / "child.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (log >= 0) {
            ::dup2(log, STDOUT_FILENO);
            ::dup2(log, STDERR_FILENO);
        }
        ::execl("/proc/self/exe", "kestrune_cpp_tests", "--gtest_filter=DriverDetectionChild.*",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The parent blocks until the child ends, so the result file is complete before it is read.
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto slurp = [](const fs::path& p) {
        std::ifstream in(p);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    std::string result = slurp(dir / "result");
    // An empty result means the child never wrote one, so the child's log is returned in its place
    // to show why.
    if (result.empty()) result = "no result from the child; its output:\n" + slurp(dir / "child.log");
    fs::remove_all(dir);
    return result;
}

// This repeats the ChooseDriver preference through real driver-manager detection, one child
// process per case.
TEST(DriverDetection, PrivateOdbcinst) {
    struct Case {
        std::vector<std::string> sections;
        const char* driver;
    };
    const Case cases[] = {
        {{"iseries access odbc driver", "IBM i Access ODBC Driver"}, "IBM i Access ODBC Driver"},
        {{"PostgreSQL Unicode", "ISERIES ACCESS ODBC DRIVER"}, "iSeries Access ODBC Driver"},
        {{"PostgreSQL Unicode"}, "{iSeries Access ODBC Driver}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.driver);
        EXPECT_EQ(detect_in_child(c.sections), std::string("DRIVER=") + c.driver + ";SYSTEM=s;UID=u;PWD=p;");
    }
}

}  // namespace
}  // namespace kestrune
