// apply_dotenv_text: never crashes or throws, whatever the bytes; a variable
// written back in the documented syntax (double quotes with the documented
// escapes, or single quotes) reads back exactly as written, alone and after
// any text the reader accepted.
#include <map>
#include <string>

#include "check.h"
#include "config/dotenv.h"
#include "oracles.h"

using namespace kestrune_fuzz;

namespace {

class MapTarget final : public kestrune::DotenvTarget {
public:
    std::optional<std::string> get(const std::string& name) const override {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    }
    void set(const std::string& name, const std::string& value) override { vars[name] = value; }
    std::map<std::string, std::string> vars;
};

constexpr const char* kKey = "KESTRUNE_FUZZ_VALUE";

// The value between double quotes: backslash, double quote and "$" escaped.
std::string double_quoted(std::string_view value) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '\\' || c == '"' || c == '$') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

bool apply_text(std::string_view text, MapTarget& target) {
    try {
        return kestrune::apply_dotenv_text(text, target);
    } catch (...) {
        CHECK(false, "apply_dotenv_text threw on " + shown(text));
    }
}

}  // namespace

FUZZ_ENTRY {
    const std::string_view input = INPUT;
    MapTarget first;
    const bool accepted = apply_text(input, first);

    // Values the syntax can hold: valid UTF-8 (other bytes make the line invalid)
    // without a carriage return before a line feed (read as a line end).
    if (!valid_utf8(input) || input.find("\r\n") != std::string_view::npos) return 0;
    std::vector<std::string> forms = {double_quoted(input)};
    if (input.find('\'') == std::string_view::npos) forms.push_back("'" + std::string(input) + "'");
    for (const std::string& form : forms) {
        const std::string line = std::string(kKey) + "=" + form + "\n";
        MapTarget alone;
        CHECK(apply_text(line, alone) && alone.vars.size() == 1 && alone.vars[kKey] == input,
              "the value " + shown(input) + " written as " + shown(line) + " reads back as " +
                  shown(alone.vars[kKey]));
        if (!accepted || first.vars.count(kKey)) continue;
        // After accepted text: on a line of its own, it still reads back.
        std::string after(input);
        if (!after.empty() && after.back() != '\n') after.push_back('\n');
        after += line;
        MapTarget both;
        CHECK(apply_text(after, both) && both.vars[kKey] == input,
              "the value written as " + shown(line) + " after accepted text " + shown(input) +
                  " reads back as " + shown(both.vars[kKey]));
    }
    return 0;
}
