#include "arrow_read/arrow_c_stream.h"

#include <nanoarrow/nanoarrow.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cerrno>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <utility>

namespace kestrune {

namespace {

struct PipeStream : OwnStream {
    PipeStream(Runtime& runtime, ColumnarPipe p, uint32_t timeout)
        : rt(&runtime), pipe(std::move(p)), query_timeout(timeout) {}
    Runtime* rt;
    ColumnarPipe pipe;
    uint32_t query_timeout;
};

struct CursorStream : OwnStream {
    HeldColumnar held;
    uint64_t batch_rows;
    std::shared_ptr<CallWatch> watch;
};

using Delivered = std::promise<Result<ColumnarDelivery>>;

asio::awaitable<void> deliver_next(std::shared_ptr<PipeConsumer<ColumnarMessage>> consumer, uint32_t timeout,
                                   std::shared_ptr<Delivered> delivered) {
    auto next = arrow_stream_next(std::move(consumer), timeout);
    Result<ColumnarDelivery> step = co_await std::move(next);
    delivered->set_value(std::move(step));
}

// The stream's next step, run on the stream's runtime while the calling
// thread waits: the consumer's thread may be any, a blocking job of a runtime
// (a writer fed by this stream) among them, which could not drive a runtime
// of its own.
Result<ColumnarDelivery> next_step(Runtime& rt, std::shared_ptr<PipeConsumer<ColumnarMessage>> consumer,
                                   uint32_t timeout) {
    auto delivered = std::make_shared<Delivered>();
    std::future<Result<ColumnarDelivery>> step = delivered->get_future();
    asio::co_spawn(rt.executor(), deliver_next(std::move(consumer), timeout, std::move(delivered)),
                   asio::detached);
    return step.get();
}

PipeStream& state_of(ArrowArrayStream* stream) { return *static_cast<PipeStream*>(stream->private_data); }

int pipe_get_next(ArrowArrayStream* stream, ArrowArray* out) {
    PipeStream& s = state_of(stream);
    try {
        Result<ColumnarDelivery> delivery = next_step(*s.rt, s.pipe.consumer(), s.query_timeout);
        if (!delivery) return s.fail(std::move(delivery).error(), EIO);
        const ColumnarBatch* batch = delivery->peek();
        if (batch == nullptr) {
            delivery->take();
            out->release = nullptr;  // the end of the stream
            return 0;
        }
        // A batch that cannot be exported stays the stream's next one.
        if (auto made = batch->export_to(*s.fields, out); !made)
            return s.fail(std::move(made).error(), ENOMEM);
        delivery->take();
        return 0;
    } catch (const std::exception& e) {
        return s.fail(EngineError::interface(std::string("stream_arrow: ") + e.what()), EIO);
    }
}

void pipe_release(ArrowArrayStream* stream) {
    auto* s = static_cast<PipeStream*>(stream->private_data);
    s->pipe.close();
    delete s;
    stream->release = nullptr;
}

// The next batch, fetched as a job of the watched call when there is one
// (it lets go of the connection before anything releases it).
Result<ColumnarBatch> fetch_cursor_batch(CursorStream& s) {
    CallWatch::Job watched(s.watch, &s.held.handed_out());
    if (s.watch) {
        if (Status admitted = CallWatch::enroll(s.held.cursor().statement()); !admitted)
            return std::move(admitted).error();
    }
    return fetch_arrow_batch(s.held.cursor(), s.batch_rows);
}

int cursor_get_next(ArrowArrayStream* stream, ArrowArray* out) {
    auto& s = *static_cast<CursorStream*>(stream->private_data);
    if (!s.held) {
        out->release = nullptr;
        return 0;
    }
    Result<ColumnarBatch> batch = fetch_cursor_batch(s);
    if (!batch) return s.fail(std::move(batch).error(), EIO);
    if (batch->empty()) {
        s.held.release();  // the statement freed, the connection back
        out->release = nullptr;
        return 0;
    }
    if (auto made = batch->export_to(*s.fields, out); !made) return s.fail(std::move(made).error(), ENOMEM);
    return 0;
}

void cursor_release(ArrowArrayStream* stream) {
    delete static_cast<CursorStream*>(stream->private_data);
    stream->release = nullptr;
}

}  // namespace

Status export_pipe_stream(Runtime& rt, std::shared_ptr<const std::vector<ColumnarField>> fields,
                          ColumnarPipe pipe, uint32_t query_timeout, const void* holder,
                          ArrowArrayStream* out) {
    auto* s = new PipeStream(rt, std::move(pipe), query_timeout);
    s->fields = std::move(fields);
    s->holder = holder;
    adopt_own_stream(s, &pipe_get_next, &pipe_release, out);
    return {};
}

Status export_cursor_stream(HeldColumnar held, uint64_t batch_rows, ArrowArrayStream* out,
                            std::shared_ptr<CallWatch> watch) {
    auto* s = new CursorStream{};
    s->fields = std::make_shared<const std::vector<ColumnarField>>(held.cursor().fields());
    s->held = std::move(held);
    s->batch_rows = std::max<uint64_t>(batch_rows, 1);
    s->watch = std::move(watch);
    adopt_own_stream(s, &cursor_get_next, &cursor_release, out);
    return {};
}

}  // namespace kestrune
