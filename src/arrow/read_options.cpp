/*
 * Maps each DecimalColumns choice to its name and back through one table, using a linear scan with
 * exact, case-sensitive matching.
 */
#include "arrow/read_options.h"

#include <utility>

namespace kestrune {

namespace {

// Each decimal choice and its name, both ways.
constexpr std::pair<DecimalColumns, std::string_view> kDecimalNames[] = {
    {DecimalColumns::Exact, "exact"},
    {DecimalColumns::Fit, "fit"},
    {DecimalColumns::Float64, "float64"},
    {DecimalColumns::Utf8, "utf8"},
};

}  // namespace

std::optional<DecimalColumns> decimal_columns_of(std::string_view name) noexcept {
    for (const auto& [choice, text] : kDecimalNames) {
        if (text == name) return choice;
    }
    return std::nullopt;
}

std::string_view decimal_columns_name(DecimalColumns decimals) noexcept {
    for (const auto& [choice, text] : kDecimalNames) {
        if (choice == decimals) return text;
    }
    // A value outside the table's four choices is named as the default, "exact".
    return "exact";
}

}  // namespace kestrune
