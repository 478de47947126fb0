#include "config/engine_options.h"

#include <cstdlib>

#include "base/number_text.h"
#include "base/quoted.h"
#include "base/unicode_text.h"

namespace kestrune {

Status read_env_count(const char* name, uint64_t& field) {
    const char* raw = std::getenv(name);
    if (!raw) return {};
    std::string_view value(raw);
    if (!is_valid_utf8(value)) return {};
    std::string_view trimmed = trim_white_space(value);
    if (trimmed.empty()) return {};
    std::optional<uint64_t> parsed = parse_uint64_text(trimmed);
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
