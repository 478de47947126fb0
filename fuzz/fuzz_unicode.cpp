// utf8_to_utf16, utf16_to_utf8, utf8_lossy, utf16_length, is_valid_utf8,
// to_upper_full, trim_white_space: valid UTF-8 round-trips through UTF-16
// unchanged; invalid input is replaced by U+FFFD as documented (never read past
// its end: AddressSanitizer watches the copy the harness makes); upper-casing
// valid text gives valid text; trimming cuts whole white-space characters only.
#include <cstring>
#include <string>

#include "base/unicode_text.h"
#include "base/utf16.h"
#include "check.h"
#include "oracles.h"

using namespace kestrune_fuzz;

namespace {

// UTF-16 without unpaired surrogates.
bool well_formed_utf16(std::u16string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] >= 0xD800 && s[i] <= 0xDBFF) {
            if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

void check_bytes(std::string_view s) {
    const bool valid = valid_utf8(s);
    CHECK(kestrune::is_valid_utf8(s) == valid, "is_valid_utf8 " + shown(s));
    const std::u16string wide = kestrune::utf8_to_utf16(s);
    CHECK(well_formed_utf16(wide), "utf8_to_utf16 gave unpaired surrogates for " + shown(s));
    CHECK(kestrune::utf16_length(s) == wide.size(), "utf16_length " + shown(s));
    const std::string lossy = kestrune::utf8_lossy(s);
    CHECK(valid_utf8(lossy), "utf8_lossy gave invalid UTF-8 for " + shown(s));
    const std::string back = kestrune::utf16_to_utf8(wide);
    if (valid) {
        CHECK(back == s, "round trip through UTF-16 changed " + shown(s) + " into " + shown(back));
        CHECK(lossy == s, "utf8_lossy changed valid " + shown(s));
        const std::string upper = kestrune::to_upper_full(s);
        CHECK(valid_utf8(upper), "to_upper_full gave invalid UTF-8 for " + shown(s));
    } else {
        // Repair is the same whichever way it goes, and only adds U+FFFD.
        CHECK(back == lossy, "utf8_to_utf16 and utf8_lossy repair " + shown(s) + " differently");
        CHECK(lossy.find("\xEF\xBF\xBD") != std::string::npos, "no U+FFFD in the repair of " + shown(s));
    }
    // Valid stretches survive the repair: every well-formed character of the
    // input, in order, is in the output, with only U+FFFD between them.
    std::string kept;
    for (std::size_t i = 0; i < s.size();) {
        const int n = utf8_sequence_at(s, i);
        if (n == 0) {
            ++i;
            continue;
        }
        kept.append(s.substr(i, n));
        i += n;
    }
    std::string lossy_without_fffd;
    for (std::size_t i = 0; i < lossy.size();) {
        if (lossy.compare(i, 3, "\xEF\xBF\xBD") == 0) {
            i += 3;
            continue;
        }
        lossy_without_fffd.push_back(lossy[i++]);
    }
    std::string kept_without_fffd;
    for (std::size_t i = 0; i < kept.size();) {
        if (kept.compare(i, 3, "\xEF\xBF\xBD") == 0) {
            i += 3;
            continue;
        }
        kept_without_fffd.push_back(kept[i++]);
    }
    CHECK(lossy_without_fffd == kept_without_fffd, "utf8_lossy lost or added text in " + shown(s));

    // Upper-casing copies what it cannot read; ASCII goes to its upper case.
    const std::string upper = kestrune::to_upper_full(s);
    bool ascii = true;
    for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        std::string expected(s);
        for (char& c : expected)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        CHECK(upper == expected, "to_upper_full of ASCII " + shown(s));
    }

    // Trimming returns a piece of the input; what it cut off is white space,
    // and what is left neither starts nor ends with white space.
    const std::string_view trimmed = kestrune::trim_white_space(s);
    CHECK(trimmed.data() >= s.data() && trimmed.data() + trimmed.size() <= s.data() + s.size(),
          "trim_white_space left its input for " + shown(s));
    const std::size_t begin = static_cast<std::size_t>(trimmed.data() - s.data());
    const std::size_t end = begin + trimmed.size();
    CHECK(trim_ws(s.substr(0, begin)).empty() && trim_ws(s.substr(end)).empty(),
          "trim_white_space cut more than white space from " + shown(s));
    CHECK(trimmed.empty() || (white_space_at(s, begin) == 0 && !white_space_ends_at(s, end)),
          "trim_white_space left white space on " + shown(s) + ": " + shown(trimmed));
}

void check_units(std::string_view bytes) {
    std::u16string units(bytes.size() / 2, u'\0');
    std::memcpy(units.data(), bytes.data(), units.size() * 2);
    const std::string narrow = kestrune::utf16_to_utf8(units);
    CHECK(valid_utf8(narrow), "utf16_to_utf8 gave invalid UTF-8 for " + shown(bytes));
    if (well_formed_utf16(units)) {
        CHECK(kestrune::utf8_to_utf16(narrow) == units, "UTF-16 round trip changed " + shown(bytes));
    }
}

}  // namespace

FUZZ_ENTRY {
    check_bytes(INPUT);
    check_units(INPUT);
    return 0;
}
