#include "columnar/arrow_operations.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "engine/operations.h"

namespace kestrune {

namespace {

struct FetchArrowWork {
    std::string sql;
    std::vector<ParamValue> params;
    ArrowReadOptions read;

    Result<ArrowResult> operator()(PooledConnection& connection) {
        auto cursor = open_arrow_cursor(connection.handle(), sql, params, read);
        if (!cursor) return std::move(cursor).error();
        return fetch_arrow_result(*cursor);
    }
};

struct OpenArrowCursorJob {
    HandedOutConnection connection;
    std::string sql;
    std::vector<ParamValue> params;
    ArrowReadOptions read;
    uint64_t batch_rows = kArrowBatchRows;

    Result<HeldArrow> operator()() {
        ArrowReadLimits limits;
        limits.max_rows_per_fetch =
            static_cast<std::size_t>(std::clamp<uint64_t>(batch_rows, 1, kArrowMaxRowsPerFetch));
        Result<ArrowCursor> cursor = open_arrow_cursor(connection->handle(), sql, params, read, limits);
        if (!cursor) {
            release_pooled_connection(std::move(connection));
            return std::move(cursor).error();
        }
        return HeldArrow(std::move(connection), std::move(cursor).value());
    }
};

}  // namespace

asio::awaitable<Result<ArrowResult>> engine_fetch_arrow(CoreHandle core, std::string sql,
                                                        std::vector<ParamValue> params,
                                                        ArrowReadOptions read) {
    auto run = run_pooled_job(std::move(core), FetchArrowWork{std::move(sql), std::move(params), read});
    co_return co_await std::move(run);
}

asio::awaitable<Result<HeldArrow>> engine_open_arrow_cursor(CoreHandle core, std::string sql,
                                                            std::vector<ParamValue> params,
                                                            ArrowReadOptions read, uint64_t batch_rows) {
    auto checkout = checkout_connection(core->pool);
    Result<HandedOutConnection> connection = co_await std::move(checkout);
    if (!connection) co_return std::move(connection).error();
    auto open = run_job(OpenArrowCursorJob{std::move(connection).value(), std::move(sql), std::move(params),
                                           read, batch_rows});
    co_return co_await std::move(open);
}

asio::awaitable<Result<OpenedArrowStream>> open_arrow_stream(CoreHandle core, std::string sql,
                                                             std::vector<ParamValue> params,
                                                             ArrowReadOptions read, uint64_t batch_rows,
                                                             uint64_t prefetch_batches) {
    batch_rows = std::max<uint64_t>(batch_rows, 1);
    auto open =
        engine_open_arrow_cursor(std::move(core), std::move(sql), std::move(params), read, batch_rows);
    Result<HeldArrow> held = co_await std::move(open);
    if (!held) co_return std::move(held).error();
    Runtime* rt = co_await current_runtime();
    if (rt == nullptr) throw std::logic_error("open_arrow_stream: awaited outside any runtime");
    co_return start_arrow_stream(*rt, std::move(held).value(), batch_rows, prefetch_batches);
}

OpenedArrowStream start_arrow_stream(Runtime& rt, HeldArrow held, uint64_t batch_rows,
                                     uint64_t prefetch_batches) {
    auto fields = std::make_shared<const std::vector<ArrowField>>(held.cursor().fields());
    ArrowProducerStep step{ArrowFetchStep{std::max<uint64_t>(batch_rows, 1)}};
    return OpenedArrowStream{std::move(fields),
                             start_stream_pipe(rt, std::move(held), step, prefetch_batches)};
}

asio::awaitable<Result<ArrowDelivery>> arrow_stream_next(std::shared_ptr<PipeConsumer<ArrowMessage>> consumer,
                                                         uint32_t query_timeout) {
    return next_delivery<ArrowDelivery>(std::move(consumer), query_timeout, "stream_arrow");
}

}  // namespace kestrune
