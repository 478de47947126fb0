#include "tablesync/destination_key.h"

#include <utility>

#include "engine/operations.h"
#include "tablesync/key_discovery.h"

namespace kestrune {

namespace {

// The destination's key, asked of its catalog on one of its connections; the
// pooled job gives the connection back whatever discovery answered.
struct DiscoverKey {
    std::string schema;
    std::string table;
    Result<std::vector<std::string>> operator()(PooledConnection& connection) {
        return discover_primary_key(connection.handle(), schema, table);
    }
};

}  // namespace

asio::awaitable<Result<std::vector<std::string>>> destination_key(
    CoreHandle dest, std::string schema, std::string table, std::optional<std::vector<std::string>> given) {
    if (given) co_return std::move(*given);
    auto discovery = run_pooled_job(std::move(dest), DiscoverKey{std::move(schema), std::move(table)});
    co_return co_await std::move(discovery);
}

}  // namespace kestrune
