#include "tablesync/merge_operation.h"

#include <memory>

#include "bulk/bulk_runner.h"
#include "engine/operations.h"
#include "tablesync/key_discovery.h"
#include "tablesync/write_statements.h"

namespace kestrune {

namespace {

// primary_key_task: owns copies of the two names; the pooled job gives the
// connection back whatever discovery answered.
struct PrimaryKeyTask {
    std::string schema;
    std::string table;

    Result<std::vector<std::string>> operator()(PooledConnection& connection) {
        return discover_primary_key(connection.handle(), schema, table);
    }
};

}  // namespace

asio::awaitable<Result<MergeReport>> tablesync_merge(CoreHandle dest, std::string schema, std::string table,
                                                     MergeRecords records,
                                                     std::optional<std::vector<std::string>> key,
                                                     uint64_t merge_chunk_size, uint64_t workers) {
    if (records.rows.empty() || records.columns.empty()) {
        co_return MergeReport{0, 0, false, "merge(): records vacio, nada para hacer"};
    }
    if (!key) {
        auto discovery = run_pooled_job(dest, PrimaryKeyTask{schema, table});
        Result<std::vector<std::string>> found = co_await std::move(discovery);
        if (!found) co_return std::move(found).error();
        key = std::move(found).value();
    }
    TableWrite write = choose_table_write(schema, table, *key, records.columns);
    auto rows = std::make_shared<const BulkRows>(std::move(records.rows));
    auto run =
        run_bulk(std::move(write.builder), workers, merge_chunk_size, std::move(rows), std::move(dest), true);
    Result<BulkOutcome> outcome = co_await std::move(run);
    if (!outcome) co_return std::move(outcome).error();
    co_return MergeReport{outcome->rows_affected, outcome->batches, write.used_merge,
                          std::move(write.warning)};
}

}  // namespace kestrune
