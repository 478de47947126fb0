/*
 * Tests the .env reader in three ways: apply_dotenv_text parses text into a target,
 * load_dotenv_file writes into the process environment, and find_dotenv_upwards looks for a file
 * from the working directory upward. The grammar table runs each text against an in-memory
 * MapTarget and compares the whole target afterwards, so each case shows both what was set and
 * what was not. A bad line makes the parse return false, yet assignments before it stay set and
 * lines after it are not applied. Names that already have a value, whether preset or set earlier
 * in the same file, are never overwritten. The file tests work in a fresh temporary directory and
 * read the real environment back with getenv.
 */
#include "config/dotenv.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// A target that stands for the environment in grammar tests.
class MapTarget final : public DotenvTarget {
public:
    // The preset map plays the part of variables already in the environment before the text is
    // applied.
    explicit MapTarget(std::map<std::string, std::string> preset = {}) : vars(std::move(preset)) {}
    // Returning nullopt for an unset name lets the parser tell a missing variable from one set to
    // the empty string.
    std::optional<std::string> get(const std::string& name) const override {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    }
    // set always overwrites, so "first assignment wins" and "environment wins" depend on the
    // parser checking get before it calls set.
    void set(const std::string& name, const std::string& value) override { vars[name] = value; }
    std::map<std::string, std::string> vars;
};

struct GrammarCase {
    const char* label;
    std::string content;
    bool ok;
    std::map<std::string, std::string> expected;  // the whole target afterwards
    std::map<std::string, std::string> preset = {};
};

TEST(Dotenv, GrammarTable) {
    const GrammarCase cases[] = {
        {"plain", "A=1\n", true, {{"A", "1"}}},
        {"first assignment wins", "A=1\nA=2\n", true, {{"A", "1"}}},
        {"environment wins", "A=file\nB=$A\n", true, {{"A", "env"}, {"B", "env"}}, {{"A", "env"}}},
        {"braced substitution", "A=1\nB=${A}2\n", true, {{"A", "1"}, {"B", "12"}}},
        {"underscore ends a name", "A=1\nB=$A_X\n", true, {{"A", "1"}, {"B", "1_X"}}},
        {"single quotes are literal", "A=1\nC='$A'\n", true, {{"A", "1"}, {"C", "$A"}}},
        {"unknown name is empty", "B=x${NOPE}y\n", true, {{"B", "xy"}}},
        {"a lone dollar stays", "B=a$ \n", true, {{"B", "a$"}}},
        {"comment after value", "KEY=value # note\n", true, {{"KEY", "value"}}},
        {"hash inside value", "KEY=a#b\n", true, {{"KEY", "a#b"}}},
        {"only a comment is empty", "KEY= # note\nK2=\n", true, {{"KEY", ""}, {"K2", ""}}},
        {"blank inside unquoted value", "A=1\nKEY=a b\nC=3\n", false, {{"A", "1"}}},
        {"export prefix", "export KEY=1\n", true, {{"KEY", "1"}}},
        {"a key named export", "export=1\n", true, {{"export", "1"}}},
        {"export without equals", "A=1\nexport KEY\n", false, {{"A", "1"}}},
        {"multi-line double quotes", "A=\"one\ntwo\"\n", true, {{"A", "one\ntwo"}}},
        {"multi-line single quotes", "A='one\ntwo'\n", true, {{"A", "one\ntwo"}}},
        {"escape n", "KEY=a\\nb\n", true, {{"KEY", "a\nb"}}},
        {"escape t is invalid", "KEY=a\\tb\n", false, {}},
        {"escapes in double quotes", "K=\"q\\\"\\$x\\\\\"\n", true, {{"K", "q\"$x\\"}}},
        {"escaped blank joins", "K=a\\ b\n", true, {{"K", "a b"}}},
        {"quoted parts join", "K=a'b c'\"d\"e\n", true, {{"K", "ab cde"}}},
        {"double quotes keep blanks", "K=\"a b\"  # c\n", true, {{"K", "a b"}}},
        {"blanks around equals", "  K  =  v\n", true, {{"K", "v"}}},
        {"comments and blank lines", "# top\n\n   \n  # indented\nK=v\n", true, {{"K", "v"}}},
        {"crlf line ends", "A=1\r\nB=2\r\n", true, {{"A", "1"}, {"B", "2"}}},
        {"dotted key", "a.b_c9=1\n", true, {{"a.b_c9", "1"}}},
        {"key starting with a digit", "9A=1\n", false, {}},
        {"missing equals", "A=1\nJUSTAKEY\nB=2\n", false, {{"A", "1"}}},
        {"unclosed double quote", "A=1\nB=\"abc\n", false, {{"A", "1"}}},
        {"unclosed single quote", "B='abc\n", false, {}},
        {"missing closing brace", "B=${A\n", false, {}},
        {"no final line break", "A=1", true, {{"A", "1"}}},
        {"last line ending in a blank", "A=1\nB=2 ", false, {{"A", "1"}}},
        {"last line of blanks only", "A=1\n  \t", false, {{"A", "1"}}},
        {"last line a comment", "A=1\n# note", true, {{"A", "1"}}},
        // White space around the key, "=" and after export is any Unicode white
        // space (here U+00A0 and U+3000); only spaces and tabs end a value.
        {"unicode white space line", "A=1\n\xC2\xA0\xE3\x80\x80\nB=2\n", true, {{"A", "1"}, {"B", "2"}}},
        {"unicode white space around equals", "\xC2\xA0K\xE3\x80\x80=\xC2\xA0v\n", true, {{"K", "v"}}},
        {"export then unicode white space", "export\xC2\xA0K=1\n", true, {{"K", "1"}}},
        {"no-break space inside a value",
         "K=a\xC2\xA0"
         "b\n",
         true,
         {{"K",
           "a\xC2\xA0"
           "b"}}},
        {"export glued to a key", "exportK=1\n", true, {{"exportK", "1"}}},
        {"export alone", "A=1\nexport\n", false, {{"A", "1"}}},
        {"empty file", "", true, {}},
        {"byte-order mark",
         "\xEF\xBB\xBF"
         "A=1\n",
         false,
         {}},
        {"invalid UTF-8 line", "A=1\nB=\xFF\nC=3\n", false, {{"A", "1"}}},
        {"substitution sees earlier file value", "A=1\nB=$A$A\n", true, {{"A", "1"}, {"B", "11"}}},
        {"substitution in double quotes", "A=x\nB=\"<$A>\"\n", true, {{"A", "x"}, {"B", "<x>"}}},
    };
    // Each case gets its own target, so values never carry over from one case to the next; the
    // label names the failing case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        MapTarget target(c.preset);
        // In "missing equals" the result is false and only A is set: B=2 comes after the bad line
        // and is never applied.
        EXPECT_EQ(apply_dotenv_text(c.content, target), c.ok);
        EXPECT_EQ(target.vars, c.expected);
    }
}

// A temporary directory tree, removed afterwards; the working directory is restored.
class DotenvFiles : public ::testing::Test {
protected:
    // mkdtemp replaces the XXXXXX with a unique suffix and creates the directory, so parallel runs
    // do not share files.
    void SetUp() override {
        saved_cwd_ = fs::current_path();
        char tmpl[] = "/tmp/kestrune-dotenv-XXXXXX";
        root_ = ::mkdtemp(tmpl);
    }
    // The working directory is restored before the tree is removed, because some tests move into
    // it.
    void TearDown() override {
        fs::current_path(saved_cwd_);
        fs::remove_all(root_);
        // load_dotenv_file writes into the real process environment, so the names these tests use
        // are unset to keep later tests independent.
        for (const char* v : {"KDOT_A", "KDOT_B", "KDOT_PARENT", "KDOT_HERE"}) ::unsetenv(v);
    }
    static void write(const fs::path& p, const std::string& text) {
        // Binary mode writes the text byte for byte, including CR and NUL bytes, with no line-end
        // translation.
        std::ofstream(p, std::ios::binary) << text;
    }
    fs::path saved_cwd_;
    fs::path root_;
};

// The variable is set before loading, so the file's KDOT_A is skipped, and ${KDOT_A} expands to
// the environment's value "before", not to "file".
TEST_F(DotenvFiles, ExistingVariableKeepsItsValue) {
    ::setenv("KDOT_A", "before", 1);
    write(root_ / "x.env", "KDOT_A=file\nKDOT_B=${KDOT_A}\n");
    EXPECT_TRUE(load_dotenv_file((root_ / "x.env").string()));
    EXPECT_STREQ(std::getenv("KDOT_A"), "before");
    EXPECT_STREQ(std::getenv("KDOT_B"), "before");
}

TEST_F(DotenvFiles, MissingFileChangesNothing) {
    // load_dotenv_file returns false both for a path that does not exist and for a path that names
    // a directory.
    EXPECT_FALSE(load_dotenv_file((root_ / "missing.env").string()));
    EXPECT_FALSE(load_dotenv_file(root_.string()));  // a directory given by name
}

// The child's .env is a directory, so the search passes over it and goes on to the parent's
// regular file.
TEST_F(DotenvFiles, SearchGoesUpAndSkipsDirectoriesNamedDotenv) {
    write(root_ / ".env", "KDOT_PARENT=1\n");
    fs::create_directories(root_ / "child" / ".env");  // a directory: passed over
    fs::current_path(root_ / "child");
    EXPECT_EQ(find_dotenv_upwards(), root_ / ".env");
    // nullopt makes load_dotenv_file run the upward search from the working directory.
    EXPECT_TRUE(load_dotenv_file(std::nullopt));
    EXPECT_STREQ(std::getenv("KDOT_PARENT"), "1");
}

TEST_F(DotenvFiles, NearestFileWins) {
    write(root_ / ".env", "KDOT_HERE=parent\n");
    fs::create_directories(root_ / "child");
    write(root_ / "child" / ".env", "KDOT_HERE=child\n");
    fs::current_path(root_ / "child");
    // The search starts in the child directory, so the child's file is the one loaded and
    // KDOT_HERE is "child".
    EXPECT_TRUE(load_dotenv_file(std::nullopt));
    EXPECT_STREQ(std::getenv("KDOT_HERE"), "child");
}

TEST_F(DotenvFiles, ValueWithNulIsNotSetAndDoesNotFail) {
    // Taking sizeof text - 1 keeps the NUL inside the value and drops only the final terminator;
    // that line is skipped without failing the load, and KDOT_B on the next line is still set.
    static constexpr char text[] = "KDOT_A=a\0b\nKDOT_B=ok\n";
    write(root_ / "nul.env", std::string(text, sizeof text - 1));
    EXPECT_TRUE(load_dotenv_file((root_ / "nul.env").string()));
    EXPECT_EQ(std::getenv("KDOT_A"), nullptr);
    EXPECT_STREQ(std::getenv("KDOT_B"), "ok");
}

}  // namespace
}  // namespace kestrune
