// parse_partition, check_wrappable_query and split_bounds: no crash on any
// input. An accepted descriptor is written back byte for byte as it came (the
// form has one spelling per partition), and its query passes the wrapping
// check. An accepted query stays whole inside every statement that wraps it:
// those statements pass the same check (nothing of the query reaches past its
// parentheses). Bounds that split give ranges in increasing order, no more
// than asked for, each closed only at the end, then the range of NULLs.
// Input: the first byte chooses (0 descriptor, 1 query, 2 bounds: the rest is
// the low and high texts separated by NUL, the first byte's upper bits the
// key and the partitions).
#include <string>

#include "arrow_partitions/arrow_partition.h"
#include "arrow_partitions/partition_plan.h"
#include "check.h"

using namespace kestrune_fuzz;
using kestrune::PartitionRange;

FUZZ_ENTRY {
    if (size == 0) return 0;
    const std::string_view rest = INPUT.substr(1);
    switch (data[0] % 3) {
        case 0: {
            const auto parsed = kestrune::parse_partition(rest);
            if (!parsed) {
                CHECK(parsed.error().kind() == kestrune::EngineError::Kind::Parameter,
                      "parse_partition " + shown(rest) + " failed with another kind of error");
                return 0;
            }
            CHECK(kestrune::serialize_partition(parsed.value()) == rest,
                  "parse_partition " + shown(rest) + " is not written back as it came");
            CHECK(kestrune::check_wrappable_query(parsed->sql, "f").ok(),
                  "parse_partition " + shown(rest) + " took a query the wrapping check refuses");
            return 0;
        }
        case 1: {
            if (!kestrune::check_wrappable_query(rest, "f").ok()) return 0;
            for (const auto kind : {PartitionRange::Kind::HalfOpen, PartitionRange::Kind::Closed,
                                    PartitionRange::Kind::Nulls}) {
                const std::string statement = kestrune::range_statement(rest, "C", kind);
                CHECK(
                    kestrune::check_wrappable_query(statement, "f").ok(),
                    "the range statement over " + shown(rest) + " does not wrap whole: " + shown(statement));
            }
            CHECK(kestrune::check_wrappable_query(kestrune::bounds_statement(rest, "C\""), "f").ok(),
                  "the bounds statement over " + shown(rest) + " does not wrap whole");
            return 0;
        }
        default: {
            const std::vector<std::string_view> parts = split_at_nul(rest);
            if (parts.size() != 2) return 0;
            const auto key = static_cast<kestrune::PartitionKey>((data[0] / 3) % 3);
            const uint64_t partitions = 1 + data[0] / 9;
            const auto ranges =
                kestrune::split_bounds(key, kestrune::CellValue::text(std::string(parts[0])),
                                       kestrune::CellValue::text(std::string(parts[1])), partitions, "f");
            if (!ranges) {
                CHECK(ranges.error().kind() == kestrune::EngineError::Kind::Data,
                      "split_bounds " + shown(rest) + " failed with another kind of error");
                return 0;
            }
            const std::vector<PartitionRange>& list = ranges.value();
            CHECK(!list.empty() && list.size() <= partitions + 1 &&
                      list.back().kind == PartitionRange::Kind::Nulls,
                  "split_bounds " + shown(rest) + " gave " + std::to_string(list.size()) + " ranges");
            for (std::size_t k = 0; k + 1 < list.size(); ++k) {
                const PartitionRange& r = list[k];
                const bool last = k + 2 == list.size();
                CHECK(r.kind == (last ? PartitionRange::Kind::Closed : PartitionRange::Kind::HalfOpen),
                      "split_bounds " + shown(rest) + ": range " + std::to_string(k) + " of the wrong kind");
                if (key == kestrune::PartitionKey::Integer) {
                    CHECK(last ? r.low.as_int() <= r.high.as_int() : r.low.as_int() < r.high.as_int(),
                          "split_bounds " + shown(rest) + ": range " + std::to_string(k) + " is empty");
                    if (k > 0) CHECK(list[k - 1].high == r.low, "split_bounds " + shown(rest) + ": a gap");
                } else {
                    // Dates and timestamps in their fixed-width text forms sort as they read.
                    CHECK(last ? r.low.as_text() <= r.high.as_text() : r.low.as_text() < r.high.as_text(),
                          "split_bounds " + shown(rest) + ": range " + std::to_string(k) + " is empty");
                    if (k > 0) CHECK(list[k - 1].high == r.low, "split_bounds " + shown(rest) + ": a gap");
                }
            }
            return 0;
        }
    }
}
