/*
 * Splits an ODBC connection string into KEY=value pairs. Keys are trimmed and upper-cased.
 * Unbraced values run to the next ';' and are trimmed. A braced value keeps its text as written,
 * with "}}" standing for one '}'. For "PWD={a}}b};UID= u ", PWD gets "a}b" and UID gets "u". The
 * first occurrence of a key wins and empty keys are dropped. An unclosed '{' makes the whole parse
 * fail.
 */
#include "connstr.h"

#include "text.h"

namespace kdrv {

bool parse_connection_string(std::string_view s, std::map<std::string, std::string>& out) {
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ';' || s[i] == ' ')) ++i;
        if (i >= s.size()) break;
        size_t eq = s.find('=', i);
        if (eq == std::string_view::npos) break;  // a trailing word without '=' carries nothing
        std::string key = upper_ascii(trim(s.substr(i, eq - i)));
        i = eq + 1;
        std::string value;
        size_t j = i;
        while (j < s.size() && s[j] == ' ') ++j;
        if (j < s.size() && s[j] == '{') {
            i = j + 1;
            bool closed = false;
            while (i < s.size()) {
                if (s[i] == '}') {
                    if (i + 1 < s.size() && s[i + 1] == '}') {
                        value.push_back('}');
                        i += 2;
                        continue;
                    }
                    closed = true;
                    ++i;
                    break;
                }
                value.push_back(s[i++]);
            }
            if (!closed) return false;
            while (i < s.size() && s[i] != ';') ++i;  // anything between '}' and ';' is ignored
        } else {
            size_t semi = s.find(';', i);
            if (semi == std::string_view::npos) semi = s.size();
            value = trim(s.substr(i, semi - i));
            i = semi;
        }
        // Duplicates are ignored, so "UID=a;UID=b" keeps "a".
        if (!key.empty() && !out.count(key)) out[key] = value;
    }
    return true;
}

}  // namespace kdrv
