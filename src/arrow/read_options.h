// The caller's choices for an Arrow read, and the names the `decimals`
// choice goes by wherever it is given: the `decimals=` keyword of the Arrow
// reads, and the ADBC driver's option of that name. No Python here.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrune {

// What DECIMAL and NUMERIC columns become: the exact decimal (decimal128,
// decimal256 beyond 38 digits), decimal128 as far as it goes and text
// beyond, float64, or text. A NUMERIC whose precision the driver does not
// know is text under both decimal choices: the schema is fixed before the
// first row, and only text holds every value such a column may bring.
enum class DecimalColumns : uint8_t { Exact, Fit, Float64, Utf8 };

// The choice named "exact", "fit", "float64" or "utf8"; nullopt for any other text.
std::optional<DecimalColumns> decimal_columns_of(std::string_view name) noexcept;
// The name of a choice, as decimal_columns_of reads it.
std::string_view decimal_columns_name(DecimalColumns decimals) noexcept;

// The caller's choices for one read.
struct ColumnarReadOptions {
    bool strip_char_padding = true;  // trailing white space of text goes, as on the row path
    DecimalColumns decimals = DecimalColumns::Exact;
    // With strip_char_padding: false strips fixed-width CHAR and GRAPHIC
    // columns only, whose trailing blanks are padding, and keeps every other
    // text as stored.
    bool strip_varying = true;
};

}  // namespace kestrune
