// UTF-8/UTF-16 conversions with repair, and the quoted form used in messages.
#include <gtest/gtest.h>

#include "base/quoted.h"
#include "base/utf16.h"

namespace kestrune {
namespace {

TEST(Utf16ToUtf8, RepairsUnpairedSurrogates) {
    const struct {
        std::u16string in;
        std::string out;
    } cases[] = {
        {u"", ""},
        {u"abc", "abc"},
        {u"\u00e9\u20ac", "\xc3\xa9\xe2\x82\xac"},
        {u"\U0001F600", "\xf0\x9f\x98\x80"},
        {std::u16string{0xD83D}, "\xef\xbf\xbd"},  // lone high surrogate
        {std::u16string{0xDE00, u'a'},
         "\xef\xbf\xbd"
         "a"},  // lone low surrogate
        {std::u16string{0xD83D, 0xD83D, 0xDE00}, "\xef\xbf\xbd\xf0\x9f\x98\x80"},
        {std::u16string{u'x', 0}, std::string("x\0", 2)},
    };
    for (const auto& c : cases) EXPECT_EQ(utf16_to_utf8(c.in), c.out);
}

TEST(Utf8ToUtf16, RoundTripsAndCountsUnits) {
    const std::string text = "a\xc3\xa9\xf0\x9f\x98\x80";
    const std::u16string units = utf8_to_utf16(text);
    EXPECT_EQ(units, (std::u16string{u'a', 0xE9, 0xD83D, 0xDE00}));
    EXPECT_EQ(utf16_length(text), 4u);
    EXPECT_EQ(utf16_to_utf8(units), text);
}

TEST(Utf8Lossy, ReplacesEachInvalidSequence) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "plain"},
        {"\xc3\xa9", "\xc3\xa9"},
        {"a\xff"
         "b",
         "a\xef\xbf\xbd"
         "b"},
        // A truncated sequence is one replacement; the byte that broke it starts anew.
        {"\xe2\x82"
         "a",
         "\xef\xbf\xbd"
         "a"},
        {"\xe2\x82", "\xef\xbf\xbd"},
        // Overlong form and encoded surrogate: each byte on its own.
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

TEST(Quoted, Table) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", R"("")"},
        {"abc", R"("abc")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"a\\b", R"("a\\b")"},
        {"\t\r\n", R"("\t\r\n")"},
        {std::string("a\0b", 3), R"("a\0b")"},
        {"'", R"("'")"},
        {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},            // printable, kept
        {"e\xcc\x81", R"("e\u{301}")"},                // combining acute accent
        {"\xc2\xa0", R"("\u{a0}")"},                   // no-break space
        {"\xe2\x80\x8b", R"("\u{200b}")"},             // zero-width space (format)
        {"\xe2\x80\xa8", R"("\u{2028}")"},             // line separator
        {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // U+FFFD is printable
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji kept
        {"\xee\x80\x80", R"("\u{e000}")"},             // private use
        {"\xff", "\"\xef\xbf\xbd\""},                  // invalid UTF-8 repaired first
        {"2024-13-01", R"("2024-13-01")"},
    };
    for (const auto& c : cases) EXPECT_EQ(quoted(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kestrune
