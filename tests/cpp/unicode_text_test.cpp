#include "base/unicode_text.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrune {
namespace {

TEST(UnicodeText, FullUpperCase) {
    const std::pair<const char*, const char*> cases[] = {
        {"acme_dev.1", "ACME_DEV.1"},
        {"stra\xC3\x9F"
         "e",
         "STRASSE"},  // ß -> SS
        {"\xC5\xBF"
         "ystem",
         "SYSTEM"},  // long s
        {"u\xC4\xB1"
         "d",
         "UID"},  // dotless i
        {"sy\xEF\xAC\x86"
         "em",
         "SYSTEM"},                                  // ligature st
        {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},  // é
        {"\xFF"
         "a",
         "\xFF"
         "A"},  // invalid bytes pass through
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(to_upper_full(in), out) << in;
}

TEST(UnicodeText, TrimWhiteSpaceProperty) {
    const std::pair<const char*, const char*> cases[] = {
        {" \t\r\n x y \v\f", "x y"},
        {"\xC2\xA0"
         "a"
         "\xE3\x80\x80",
         "a"},  // no-break space, ideographic space
        {"\xE2\x80\x8B"
         "a",
         "\xE2\x80\x8B"
         "a"},  // zero-width space is not white space
        {"\xC2\x85"
         "a"
         "\xE2\x80\xA9",
         "a"},  // NEL, paragraph separator
        {"   ", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(trim_white_space(in), out) << in;
    EXPECT_EQ(trim_end_white_space("  abc \xE2\x80\xAF\t"), "  abc");
}

TEST(UnicodeText, Utf8Validity) {
    EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xF0\x9F\x98\x80"));
    for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"}) {
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    }
    EXPECT_EQ(first_invalid_utf8("ab\xFF"
                                 "c"),
              2u);
}

// ASCII is checked a word at a time, the last word read over the one before:
// one byte outside ASCII is found at every place, lengths around a word's.
TEST(UnicodeText, Utf8ValidityAtEveryPlace) {
    for (std::size_t n = 0; n <= 20; ++n) {
        const std::string ascii(n, 'a');
        EXPECT_TRUE(is_valid_utf8(ascii)) << n;
        for (std::size_t at = 0; at < n; ++at) {
            std::string bad = ascii;
            bad[at] = '\xFF';
            EXPECT_FALSE(is_valid_utf8(bad)) << n << " " << at;
            if (at + 1 < n) {
                std::string good = ascii;
                good.replace(at, 2, "\xC3\xA9");
                EXPECT_TRUE(is_valid_utf8(good)) << n << " " << at;
            }
        }
    }
}

}  // namespace
}  // namespace kestrune
