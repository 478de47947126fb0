#include "config/engine_options.h"

#include <cstdlib>
#include <limits>

#include "base/quoted.h"
#include "base/unicode_text.h"

namespace kestrune {

std::optional<uint64_t> parse_env_count(std::string_view text) noexcept {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (kMax - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

Status read_env_count(const char* name, uint64_t& field) {
    const char* raw = std::getenv(name);
    if (!raw) return {};
    std::string_view value(raw);
    if (!is_valid_utf8(value)) return {};
    std::string_view trimmed = trim_white_space(value);
    if (trimmed.empty()) return {};
    std::optional<uint64_t> parsed = parse_env_count(trimmed);
    if (!parsed) {
        std::string text(name);
        text += "=";
        append_quoted(text, trimmed);
        text += " no es un entero valido";
        return EngineError::configuration(std::move(text));
    }
    field = *parsed;
    return {};
}

Result<EngineOptions> engine_options_from_env() {
    EngineOptions options;
    struct Source {
        const char* name;
        uint64_t EngineOptions::*field;
    };
    static constexpr Source kSources[] = {
        {"BATCH_SIZE", &EngineOptions::batch_size},
        {"MAX_WORKERS", &EngineOptions::max_workers},
        {"MIN_ROWS_PER_WORKER", &EngineOptions::min_rows_per_worker},
        {"MERGE_CHUNK_SIZE", &EngineOptions::merge_chunk_size},
        {"MERGE_MAX_WORKERS", &EngineOptions::merge_max_workers},
        {"KESTRUNE_MAX_STATEMENT_UNITS", &EngineOptions::max_statement_units},
        {"KESTRUNE_POOL_SIZE", &EngineOptions::pool_size},
    };
    for (const Source& source : kSources) {
        Status status = read_env_count(source.name, options.*source.field);
        if (!status) return std::move(status).error();
    }
    return options;
}

}  // namespace kestrune
