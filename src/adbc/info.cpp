#include "adbc/info.h"

#include <adbc.h>

#include <variant>
#include <vector>

#include "adbc/arrow_build.h"

#ifndef KESTRUNE_VERSION
#define KESTRUNE_VERSION "0"
#endif

namespace kestrune::adbc {

namespace {

// The members of info_value's dense union, by type code.
enum : int8_t { kString = 0, kBool = 1, kInt64 = 2, kInt32Bitmask = 3, kStringList = 4, kInt32Map = 5 };

using InfoValue = std::variant<std::string, bool, int64_t>;

constexpr uint32_t kKnownCodes[] = {
    ADBC_INFO_VENDOR_NAME,          ADBC_INFO_VENDOR_VERSION,      ADBC_INFO_VENDOR_SQL,
    ADBC_INFO_VENDOR_SUBSTRAIT,     ADBC_INFO_DRIVER_NAME,         ADBC_INFO_DRIVER_VERSION,
    ADBC_INFO_DRIVER_ARROW_VERSION, ADBC_INFO_DRIVER_ADBC_VERSION,
};

std::optional<InfoValue> value_of(uint32_t code, const VendorInfo& vendor) {
    switch (code) {
        case ADBC_INFO_VENDOR_NAME:
            return InfoValue(vendor.name);
        case ADBC_INFO_VENDOR_VERSION:
            return InfoValue(vendor.version);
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
            return InfoValue(int64_t{ADBC_VERSION_1_1_0});
        default:
            return std::nullopt;
    }
}

Status info_schema(ArrowSchema* schema) {
    ArrowSchemaInit(schema);
    if (int code = ArrowSchemaSetTypeStruct(schema, 2)) return build_failed("el esquema", code);
    if (Status s = set_field(schema->children[0], NANOARROW_TYPE_UINT32, "info_name", false); !s) return s;
    ArrowSchema* value = schema->children[1];
    if (int code = ArrowSchemaSetTypeUnion(value, NANOARROW_TYPE_DENSE_UNION, 6))
        return build_failed("el esquema", code);
    if (int code = ArrowSchemaSetName(value, "info_value")) return build_failed("el esquema", code);
    struct Member {
        ArrowType type;
        const char* name;
    };
    static constexpr Member kMembers[] = {
        {NANOARROW_TYPE_STRING, "string_value"}, {NANOARROW_TYPE_BOOL, "bool_value"},
        {NANOARROW_TYPE_INT64, "int64_value"},   {NANOARROW_TYPE_INT32, "int32_bitmask"},
        {NANOARROW_TYPE_LIST, "string_list"},    {NANOARROW_TYPE_MAP, "int32_to_int32_list_map"},
    };
    for (int i = 0; i < 6; ++i) {
        if (Status s = set_field(value->children[i], kMembers[i].type, kMembers[i].name); !s) return s;
    }
    if (Status s = set_field(value->children[kStringList]->children[0], NANOARROW_TYPE_STRING, "item"); !s)
        return s;
    ArrowSchema* entries = value->children[kInt32Map]->children[0];
    if (Status s = set_field(entries->children[0], NANOARROW_TYPE_INT32, "key", false); !s) return s;
    if (Status s = set_field(entries->children[1], NANOARROW_TYPE_LIST, "value"); !s) return s;
    return set_field(entries->children[1]->children[0], NANOARROW_TYPE_INT32, "item");
}

Status append_row(ArrowArray* array, uint32_t code, const InfoValue& value) {
    if (int rc = ArrowArrayAppendUInt(array->children[0], code)) return build_failed("el resultado", rc);
    ArrowArray* unioned = array->children[1];
    int8_t member = kString;
    int rc = 0;
    if (const auto* text = std::get_if<std::string>(&value)) {
        rc = ArrowArrayAppendString(unioned->children[kString], string_view_of(*text));
    } else if (const auto* flag = std::get_if<bool>(&value)) {
        member = kBool;
        rc = ArrowArrayAppendInt(unioned->children[kBool], *flag ? 1 : 0);
    } else {
        member = kInt64;
        rc = ArrowArrayAppendInt(unioned->children[kInt64], std::get<int64_t>(value));
    }
    if (rc == 0) rc = ArrowArrayFinishUnionElement(unioned, member);
    if (rc == 0) rc = ArrowArrayFinishElement(array);
    return rc == 0 ? Status{} : Status(build_failed("el resultado", rc));
}

}  // namespace

Status info_stream(std::optional<std::span<const uint32_t>> asked, const VendorInfo& vendor,
                   ArrowArrayStream* out) {
    const std::span<const uint32_t> codes = asked ? *asked : std::span<const uint32_t>(kKnownCodes);
    OwnedArrowSchema schema;
    if (Status s = info_schema(schema.get()); !s) return s;
    OwnedArrowArray array;
    if (Status s = start_array(schema.get(), array.get()); !s) return s;
    for (uint32_t code : codes) {
        std::optional<InfoValue> value = value_of(code, vendor);
        if (!value) continue;
        if (Status s = append_row(array.get(), code, *value); !s) return s;
    }
    return export_one_batch(schema, array, out);
}

}  // namespace kestrune::adbc
