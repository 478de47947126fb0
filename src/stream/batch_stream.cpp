#include "stream/batch_stream.h"

#include <algorithm>
#include <utility>

#include "stream/open_under_watch.h"

namespace kestrune {

asio::awaitable<Result<HeldRows>> engine_open_cursor(CoreHandle core, std::string sql,
                                                     std::vector<ParamValue> params) {
    return checkout_and_open<HeldRows>(
        std::move(core), [sql = std::move(sql), params = std::move(params)](SQLHDBC connection) {
            return open_cursor(connection, sql, params);
        });
}

BatchPipe start_batch_pipe(Runtime& rt, HeldRows held, uint64_t batch_size, uint64_t prefetch_batches) {
    return start_stream_pipe(rt, std::move(held), BatchFetchStep{std::max<uint64_t>(batch_size, 1)},
                             prefetch_batches);
}

asio::awaitable<Result<BatchDelivery>> batch_stream_next(std::shared_ptr<PipeConsumer<BatchMessage>> consumer,
                                                         uint32_t query_timeout) {
    return next_delivery<BatchDelivery>(std::move(consumer), query_timeout, "stream_batches");
}

asio::awaitable<Result<OpenedBatchStream>> open_batch_stream(CoreHandle core, std::string sql,
                                                             std::vector<ParamValue> params,
                                                             uint64_t batch_size, uint64_t prefetch_batches) {
    return open_and_start(engine_open_cursor(std::move(core), std::move(sql), std::move(params)),
                          [batch_size, prefetch_batches](Runtime& rt, HeldRows held) {
                              std::vector<ColumnDesc> columns = held.cursor().columns();
                              return OpenedBatchStream{
                                  std::move(columns),
                                  start_batch_pipe(rt, std::move(held), batch_size, prefetch_batches)};
                          });
}

}  // namespace kestrune
