// literal_catalog_pattern, is_delimited_identifier: under the catalog's search
// pattern rules with that escape, the pattern matches exactly the literal name
// (a delimited name's content, "" read as "; an ordinary name as written) and
// no other string: it holds no wildcard that the escape does not take literally.
// With no escape (a driver that reports none) the name goes in unescaped and
// matches itself, as documented; other strings may then match too.
// Input: the first byte picks the escape (none, or one character taken from
// the input), the rest is the name.
#include <string>

#include "check.h"
#include "core/catalog_pattern.h"
#include "oracles.h"

using namespace kestrune_fuzz;

FUZZ_ENTRY {
    if (size == 0) return 0;
    std::string_view rest = INPUT.substr(1);
    std::string_view escape;
    switch (data[0] % 4) {
        case 0:
            break;  // no escape
        case 1:
            escape = "\\";
            break;
        default: {
            // One character of the input: an ASCII byte or a whole UTF-8 sequence.
            if (rest.empty()) return 0;
            const int n = utf8_sequence_at(rest, 0);
            if (n == 0) return 0;
            escape = rest.substr(0, n);
            rest.remove_prefix(n);
        }
    }
    const std::string_view name = rest;

    // A delimited name: quotes around at least one character, no NUL, and its
    // quotes inside all doubled, so the reader ends exactly at the last quote.
    const auto d = read_delimited_identifier(name, 0);
    const bool delimited =
        d && d->end == name.size() && !d->name.empty() && d->name.find('\0') == std::string::npos;
    CHECK(kestrune::is_delimited_identifier(name) == delimited, "is_delimited_identifier " + shown(name));
    const std::string literal = delimited ? d->name : std::string(name);

    const std::string pattern = kestrune::literal_catalog_pattern(name, escape);
    const auto elements = read_pattern(pattern, escape);
    CHECK(elements.has_value(), "literal_catalog_pattern " + shown(name) + " with escape " + shown(escape) +
                                    " gave " + shown(pattern) + ", which ends in a bare escape");
    CHECK(pattern_matches(*elements, literal),
          "the pattern " + shown(pattern) + " of " + shown(name) + " does not match " + shown(literal));
    if (escape.empty()) {
        CHECK(pattern == literal,
              "without an escape the pattern of " + shown(name) + " is " + shown(pattern));
        return 0;
    }
    for (const PatternElement& e : *elements) {
        CHECK(e.kind == PatternElement::Literal, "the pattern " + shown(pattern) + " of " + shown(name) +
                                                     " with escape " + shown(escape) + " holds a wildcard");
    }
    std::string read_back;
    for (const PatternElement& e : *elements) read_back.push_back(e.byte);
    CHECK(read_back == literal, "the pattern " + shown(pattern) + " reads as " + shown(read_back));
    // And so it matches no other string: a few neighbours to be sure.
    CHECK(!pattern_matches(*elements, literal + "x"),
          "the pattern " + shown(pattern) + " matches a longer name");
    if (!literal.empty()) {
        CHECK(!pattern_matches(*elements, literal.substr(0, literal.size() - 1)),
              "the pattern " + shown(pattern) + " matches a shorter name");
    }
    return 0;
}
