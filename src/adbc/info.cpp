/*
 * Builds the answer rows for AdbcConnectionGetInfo. The codes come from the caller, or from
 * kKnownCodes when none are asked for. value_of turns each code into a string, bool or int64, or
 * into nothing for a code it does not handle. append_row writes each row into the (info_name,
 * info_value) schema, which info_shape builds once. build_answer drives the appending and produces
 * the stream.
 */
#include "adbc/info.h"

#include <adbc.h>

#include <variant>
#include <vector>

#include "adbc/arrow_build.h"

#ifndef KESTRUNE_VERSION
// This is a fallback used when the build does not define a driver version.
#define KESTRUNE_VERSION "0"
#endif

namespace kestrune::adbc {

namespace {

// The members of info_value's dense union, by type code.
enum : int8_t { kString = 0, kBool = 1, kInt64 = 2, kInt32Bitmask = 3, kStringList = 4, kInt32Map = 5 };

using InfoValue = std::variant<std::string, bool, int64_t>;

// This is the default list and its order when the caller names no codes; value_of has a case for
// each entry.
constexpr uint32_t kKnownCodes[] = {
    ADBC_INFO_VENDOR_NAME,          ADBC_INFO_VENDOR_VERSION,      ADBC_INFO_VENDOR_SQL,
    ADBC_INFO_VENDOR_SUBSTRAIT,     ADBC_INFO_DRIVER_NAME,         ADBC_INFO_DRIVER_VERSION,
    ADBC_INFO_DRIVER_ARROW_VERSION, ADBC_INFO_DRIVER_ADBC_VERSION,
};

// An unknown code yields nullopt, which info_stream takes as "leave this row out".
std::optional<InfoValue> value_of(uint32_t code, const VendorInfo& vendor) {
    switch (code) {
        case ADBC_INFO_VENDOR_NAME:
            return InfoValue(vendor.name);
        case ADBC_INFO_VENDOR_VERSION:
            return InfoValue(vendor.version);
        // The driver reports that it accepts SQL and not Substrait plans.
        case ADBC_INFO_VENDOR_SQL:
            return InfoValue(true);
        case ADBC_INFO_VENDOR_SUBSTRAIT:
            return InfoValue(false);
        case ADBC_INFO_DRIVER_NAME:
            return InfoValue(std::string("kestrune ADBC driver"));
        case ADBC_INFO_DRIVER_VERSION:
            return InfoValue(std::string(KESTRUNE_VERSION));
        case ADBC_INFO_DRIVER_ARROW_VERSION:
            return InfoValue(std::string("nanoarrow " NANOARROW_VERSION));
        case ADBC_INFO_DRIVER_ADBC_VERSION:
            // The ADBC version is the one value sent through the int64 member of the union.
            return InfoValue(int64_t{ADBC_VERSION_1_1_0});
        default:
            return std::nullopt;
    }
}

// GetInfo's schema, as ADBC writes it: a name and a dense union of values.
const Shape& info_shape() {
    // A function-local static is built once, on first use, even when several threads call this
    // together.
    static const Shape shape = [] {
        Shape int32_list = list_of("value", Shape{"item", NANOARROW_TYPE_INT32});
        // The children are listed in the order of the type codes in the enum above, so the index
        // of a child equals its union type code.
        Shape value{"info_value",
                    NANOARROW_TYPE_DENSE_UNION,
                    true,
                    {Shape{"string_value", NANOARROW_TYPE_STRING}, Shape{"bool_value", NANOARROW_TYPE_BOOL},
                     Shape{"int64_value", NANOARROW_TYPE_INT64}, Shape{"int32_bitmask", NANOARROW_TYPE_INT32},
                     list_of("string_list", Shape{"item", NANOARROW_TYPE_STRING}),
                     Shape{"int32_to_int32_list_map",
                           NANOARROW_TYPE_MAP,
                           true,
                           {Shape{"key", NANOARROW_TYPE_INT32, false}, int32_list}}}};
        // info_name is a non-nullable uint32 column, and info_value is the union.
        return struct_of("", {Shape{"info_name", NANOARROW_TYPE_UINT32, false}, value});
    }();
    return shape;
}

// Writes the code, then puts the value into the union child that matches its variant alternative,
// then records that child's type code and closes the row. A string is the default member.
void append_row(Appender& app, ArrowArray* root, uint32_t code, const InfoValue& value) {
    app.integer(root->children[0], code);
    ArrowArray* unioned = root->children[1];
    int8_t member = kString;
    if (const auto* text = std::get_if<std::string>(&value)) {
        app.text(unioned->children[kString], *text);
    } else if (const auto* flag = std::get_if<bool>(&value)) {
        member = kBool;
        // A bool is appended as the integer 1 or 0.
        app.integer(unioned->children[kBool], *flag ? 1 : 0);
    } else {
        member = kInt64;
        app.integer(unioned->children[kInt64], std::get<int64_t>(value));
    }
    app.finish_union(unioned, member);
    app.finish(root);
}

}  // namespace

Status info_stream(std::optional<std::span<const uint32_t>> asked, const VendorInfo& vendor,
                   ArrowArrayStream* out) {
    // A codes list that is present but empty asks for nothing and yields no rows. A code that is
    // asked for twice gives two rows.
    const std::span<const uint32_t> codes = asked ? *asked : std::span<const uint32_t>(kKnownCodes);
    return build_answer(
        info_shape(),
        [&](Appender& app, ArrowArray* root) {
            for (uint32_t code : codes) {
                if (std::optional<InfoValue> value = value_of(code, vendor))
                    append_row(app, root, code, *value);
            }
        },
        out);
}

}  // namespace kestrune::adbc
