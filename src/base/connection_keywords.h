// Reading one keyword's value out of an ODBC connection string, for what may be
// shown of it (the system it names), never its secrets.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// The value of the first of `keywords` (in their order) that `connection_string`
// sets, as "KEY=value;" or "KEY={value}" with "}}" for "}": keys compared without
// ASCII case, blanks around keys and plain values dropped, a braced value read
// whole (";" and "=" inside it included). nullopt when none is set to a value
// that is not blank.
std::optional<std::string> keyword_value(std::string_view connection_string,
                                         std::initializer_list<std::string_view> keywords);

}  // namespace kestrune
