/*
 * Pulls the index column names out of a pandas schema-metadata JSON text without a full JSON
 * parser. pandas_index_columns walks the top-level object key by key with a JsonScan cursor,
 * skipping each value whole until it meets "index_columns". It then collects that array's string
 * entries and stops. Malformed text never fails the call: the scan stops and the names read so far
 * are returned.
 */
#include "arrow_write/pandas_metadata.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "base/utf16.h"

namespace kestrune {

namespace {

// A JSON scanner just wide enough for one array of a flat object: strings
// (with their escapes) and nested values skipped whole.
class JsonScan {
public:
    // The scanner keeps a view, not a copy, so the text must outlive it; at_ is the one cursor
    // that every method moves.
    explicit JsonScan(std::string_view text) : text_(text) {}

    void skip_space() {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t'))
            ++at_;
    }
    // take and peek skip whitespace first, so callers never skip it themselves; take moves past
    // the character only on a match.
    bool take(char c) {
        skip_space();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    bool peek(char c) {
        skip_space();
        return at_ < text_.size() && text_[at_] == c;
    }
    // A string at the cursor, its escapes read (\uXXXX as UTF-8, a surrogate
    // pair as the one code point it stands for).
    std::optional<std::string> string() {
        // Gives nullopt for a missing opening quote, a broken escape, or a text that ends before
        // the closing quote.
        if (!take('"')) return std::nullopt;
        std::string out;
        while (at_ < text_.size()) {
            const char c = text_[at_++];
            if (c == '"') return out;
            // Other bytes, UTF-8 included, are copied unchanged.
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= text_.size()) return std::nullopt;
            const char e = text_[at_++];
            switch (e) {
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'u': {
                    std::optional<uint32_t> code = hex4();
                    if (!code) return std::nullopt;
                    if (*code >= 0xD800 && *code < 0xDC00) {
                        if (text_.substr(at_, 2) != "\\u") return std::nullopt;
                        at_ += 2;
                        std::optional<uint32_t> low = hex4();
                        if (!low || *low < 0xDC00 || *low >= 0xE000) return std::nullopt;
                        *code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
                    } else if (*code >= 0xDC00 && *code < 0xE000) {
                        // A low surrogate with no high one before it fails the string.
                        return std::nullopt;
                    }
                    append_utf8(out, *code);
                    break;
                }
                default:
                    out += e;
                    break;
            }
        }
        return std::nullopt;
    }
    // Any value at the cursor, skipped.
    bool skip_value() {
        skip_space();
        // Strings are read through string(), so a quote escaped inside one does not end it early.
        if (peek('"')) return string().has_value();
        if (take('{') || take('[')) {
            int depth = 1;
            while (at_ < text_.size() && depth > 0) {
                const char c = text_[at_];
                // Inside brackets every string is read whole, so brackets and quotes within
                // strings do not change the depth.
                if (c == '"') {
                    if (!string()) return false;
                    continue;
                }
                if (c == '{' || c == '[') ++depth;
                if (c == '}' || c == ']') --depth;
                ++at_;
            }
            // False when the text ends before the brackets close.
            return depth == 0;
        }
        while (at_ < text_.size() && text_[at_] != ',' && text_[at_] != '}' && text_[at_] != ']') ++at_;
        // A number, true, false or null runs up to the next comma or closing bracket; this branch
        // cannot fail.
        return true;
    }

private:
    std::optional<uint32_t> hex4() {
        // Reads exactly four hex digits and moves the cursor past each one it reads; fewer than
        // four characters left is a failure.
        if (at_ + 4 > text_.size()) return std::nullopt;
        uint32_t code = 0;
        for (int k = 0; k < 4; ++k) {
            const char h = text_[at_++];
            code <<= 4;
            if (h >= '0' && h <= '9')
                code |= static_cast<uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f')
                code |= static_cast<uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                code |= static_cast<uint32_t>(h - 'A' + 10);
            else
                return std::nullopt;
        }
        return code;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

std::vector<std::string> pandas_index_columns(std::string_view pandas_metadata) {
    std::vector<std::string> names;
    JsonScan scan(pandas_metadata);
    // A text that is not an object yields no names.
    if (!scan.take('{')) return names;
    while (!scan.peek('}')) {
        std::optional<std::string> key = scan.string();
        if (!key || !scan.take(':')) return names;
        // The value of every other key is skipped whole, nested objects included.
        if (*key != "index_columns") {
            if (!scan.skip_value()) return names;
        } else {
            if (!scan.take('[')) return names;
            while (!scan.peek(']')) {
                // Only string entries are names; any other entry is skipped whole.
                if (scan.peek('"')) {
                    std::optional<std::string> name = scan.string();
                    if (!name) return names;
                    names.push_back(std::move(*name));
                } else if (!scan.skip_value()) {
                    return names;
                }
                // A missing comma ends the array, keeping the names already read.
                if (!scan.take(',')) break;
            }
            // Keys after index_columns are not read.
            return names;
        }
        // No comma after a value ends the object scan.
        if (!scan.take(',')) break;
    }
    return names;
}

}  // namespace kestrune
