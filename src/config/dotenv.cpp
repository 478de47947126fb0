#include "config/dotenv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <system_error>

#include "base/ascii.h"
#include "base/unicode_text.h"
#include "base/utf16.h"

namespace kestrune {

std::optional<std::string> ProcessEnvironment::get(const std::string& name) const {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    std::string value(v);
    if (!is_valid_utf8(value)) return std::nullopt;
    return value;
}

void ProcessEnvironment::set(const std::string& name, const std::string& value) {
    // The environment stores C strings: a value with a NUL in it cannot be
    // represented, and a truncated value would be a different one. Leave it unset.
    if (value.find('\0') != std::string::npos) return;
    (void)::setenv(name.c_str(), value.c_str(), 1);
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_key_start(char c) { return is_ascii_alpha(c) || c == '_'; }
bool is_key_char(char c) { return is_key_start(c) || is_ascii_digit(c) || c == '.'; }

class Parser {
public:
    Parser(std::string_view text, DotenvTarget& target) : s_(text), target_(target) {}

    // False at the first invalid assignment.
    bool run() {
        while (pos_ < s_.size()) {
            if (!line()) return false;
        }
        return true;
    }

private:
    bool at_end() const { return pos_ >= s_.size(); }
    char peek() const { return s_[pos_]; }

    void skip_blanks() {
        while (!at_end() && is_blank(peek())) ++pos_;
    }
    // Optional white space before a key, around "=" and after "export": any
    // Unicode white space, but never past the end of the line. (Only spaces and
    // tabs end an unquoted value; that rule is separate.)
    void skip_white_space() {
        while (!at_end() && peek() != '\n') {
            std::size_t next = pos_;
            const std::optional<char32_t> c = try_decode_utf8_at(s_, next);
            if (!c || !is_white_space(*c)) return;
            pos_ = next;
        }
    }
    void skip_to_line_end() {
        while (!at_end() && peek() != '\n') ++pos_;
    }

    bool line() {
        skip_white_space();
        // A last line without a line break may not end in a blank, even a line of blanks only.
        if (at_end()) return !ends_in_blank();
        if (peek() == '\n') {
            ++pos_;
            return true;
        }
        if (peek() == '#') {
            skip_to_line_end();
            if (!at_end()) ++pos_;
            return true;
        }
        return assignment();
    }

    bool assignment() {
        // "export" is a prefix only when white space and a key follow; "export=1"
        // and "export = 1" assign a variable named export.
        if (s_.substr(pos_, 6) == "export") {
            const std::size_t word_begin = pos_;
            pos_ += 6;
            const std::size_t after_word = pos_;
            skip_white_space();
            // Without white space after it, or with "=" next, "export" is the key.
            if (pos_ == after_word || at_end() || peek() == '=') pos_ = word_begin;
        }
        const std::size_t key_begin = pos_;
        if (at_end() || !is_key_start(peek())) return false;
        while (!at_end() && is_key_char(peek())) ++pos_;
        std::string key(s_.substr(key_begin, pos_ - key_begin));
        skip_white_space();
        if (at_end() || peek() != '=') return false;
        ++pos_;
        skip_white_space();

        std::string value;
        if (!at_end() && peek() == '#') {
            skip_to_line_end();  // only a comment after "=": the empty value
        } else {
            if (!parse_value(value)) return false;
            skip_blanks();
            if (!at_end() && peek() == '#') skip_to_line_end();
            if (!at_end() && peek() != '\n') return false;  // "KEY=a b"
        }
        if (at_end()) {
            if (ends_in_blank()) return false;
        } else {
            ++pos_;
        }

        if (!target_.get(key)) target_.set(key, value);
        parsed_.insert_or_assign(std::move(key), std::move(value));
        return true;
    }

    // For the last line, which has no line break: the text ends in a space or tab.
    bool ends_in_blank() const { return !s_.empty() && is_blank(s_.back()); }

    // Quoted and unquoted parts joined into one value, up to an unquoted blank or the line end.
    bool parse_value(std::string& out) {
        while (!at_end()) {
            const char c = peek();
            if (is_blank(c) || c == '\n') return true;
            if (c == '\'') {
                const std::size_t close = s_.find('\'', pos_ + 1);
                if (close == std::string_view::npos) return false;
                out.append(s_.substr(pos_ + 1, close - pos_ - 1));
                pos_ = close + 1;
            } else if (c == '"') {
                ++pos_;
                if (!parse_double_quoted(out)) return false;
            } else if (c == '\\') {
                if (!escape(out)) return false;
            } else if (c == '$') {
                if (!substitute(out)) return false;
            } else {
                out.push_back(c);
                ++pos_;
            }
        }
        return true;
    }

    bool parse_double_quoted(std::string& out) {
        while (!at_end()) {
            const char c = peek();
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c == '\\') {
                if (!escape(out)) return false;
            } else if (c == '$') {
                if (!substitute(out)) return false;
            } else {
                out.push_back(c);  // line feeds included: the value spans lines
                ++pos_;
            }
        }
        return false;  // never closed
    }

    bool escape(std::string& out) {
        if (pos_ + 1 >= s_.size()) return false;
        const char e = s_[pos_ + 1];
        switch (e) {
            case '\\':
            case '\'':
            case '"':
            case '$':
            case ' ':
                out.push_back(e);
                break;
            case 'n':
                out.push_back('\n');
                break;
            default:
                return false;
        }
        pos_ += 2;
        return true;
    }

    bool substitute(std::string& out) {
        const std::size_t start = pos_ + 1;
        if (start < s_.size() && s_[start] == '{') {
            std::size_t close = start + 1;
            while (close < s_.size() && s_[close] != '}' && s_[close] != '\n') ++close;
            if (close >= s_.size() || s_[close] != '}') return false;
            out.append(lookup(std::string(s_.substr(start + 1, close - start - 1))));
            pos_ = close + 1;
            return true;
        }
        std::size_t end = start;
        while (end < s_.size() && (is_ascii_alpha(s_[end]) || is_ascii_digit(s_[end]))) ++end;
        if (end == start) {
            out.push_back('$');  // a "$" without a name is itself
            ++pos_;
            return true;
        }
        out.append(lookup(std::string(s_.substr(start, end - start))));
        pos_ = end;
        return true;
    }

    std::string lookup(const std::string& name) const {
        if (auto v = target_.get(name)) return *v;
        if (auto it = parsed_.find(name); it != parsed_.end()) return it->second;
        return {};
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    DotenvTarget& target_;
    std::map<std::string, std::string, std::less<>> parsed_;
};

// The text as lines end: a carriage return right before a line feed is dropped.
std::string normalise_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out.push_back(text[i]);
    }
    return out;
}

std::optional<std::string> read_whole_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string data;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;  // a directory ends here (EISDIR), as does any read error
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

}  // namespace

bool apply_dotenv_text(std::string_view content, DotenvTarget& target) {
    std::string text = normalise_line_ends(content);
    // Lines before the first invalid UTF-8 byte are applied; its line and the rest are not.
    const std::size_t bad = first_invalid_utf8(text);
    bool tail_ok = true;
    if (bad < text.size()) {
        const std::size_t line_start = text.rfind('\n', bad);
        text.resize(line_start == std::string::npos ? 0 : line_start + 1);
        tail_ok = false;
    }
    Parser parser(text, target);
    return parser.run() && tail_ok;
}

std::optional<std::filesystem::path> find_dotenv_upwards() {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::current_path(ec);
    if (ec) return std::nullopt;
    for (;;) {
        const std::filesystem::path candidate = dir / ".env";
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return candidate;
        } else if (errno != ENOENT) {
            return std::nullopt;  // e.g. access denied: the search ends here
        }
        std::filesystem::path parent = dir.parent_path();
        if (parent.empty() || parent == dir) return std::nullopt;
        dir = std::move(parent);
    }
}

bool load_dotenv_file(const std::optional<std::string>& path, DotenvTarget& target) {
    std::string file;
    if (path) {
        // A name with a NUL would open a file whose name is cut short: another file.
        if (path->find('\0') != std::string::npos) return false;
        file = *path;
    } else {
        auto found = find_dotenv_upwards();
        if (!found) return false;
        file = found->string();
    }
    auto content = read_whole_file(file);
    if (!content) return false;
    return apply_dotenv_text(*content, target);
}

bool load_dotenv_file(const std::optional<std::string>& path) {
    ProcessEnvironment env;
    return load_dotenv_file(path, env);
}

}  // namespace kestrune
