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

// What every stream of ours keeps: its fields, who lent its connection, and
// its last failure, both as the C interface's text and as the error itself
// for a reader of ours (own_stream_error).
struct OwnStream {
    std::shared_ptr<const std::vector<ColumnarField>> fields;
    const void* holder = nullptr;
    std::string last_error;
    std::optional<EngineError> error;

    int fail(EngineError failure, int code) {
        last_error = mask_passwords(format_engine_error(failure));
        error = std::move(failure);
        return code;
    }
};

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

int own_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
    auto& s = *static_cast<OwnStream*>(stream->private_data);
    if (auto made = export_schema(*s.fields, out); !made) return s.fail(std::move(made).error(), ENOMEM);
    return 0;
}

const char* own_get_last_error(ArrowArrayStream* stream) {
    const auto& s = *static_cast<const OwnStream*>(stream->private_data);
    return s.last_error.empty() ? nullptr : s.last_error.c_str();
}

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
    out->private_data = s;
    out->get_schema = &own_get_schema;
    out->get_next = &pipe_get_next;
    out->get_last_error = &own_get_last_error;
    out->release = &pipe_release;
    return {};
}

Status export_cursor_stream(HeldColumnar held, uint64_t batch_rows, ArrowArrayStream* out,
                            std::shared_ptr<CallWatch> watch) {
    auto* s = new CursorStream{};
    s->fields = std::make_shared<const std::vector<ColumnarField>>(held.cursor().fields());
    s->held = std::move(held);
    s->batch_rows = std::max<uint64_t>(batch_rows, 1);
    s->watch = std::move(watch);
    out->private_data = s;
    out->get_schema = &own_get_schema;
    out->get_next = &cursor_get_next;
    out->get_last_error = &own_get_last_error;
    out->release = &cursor_release;
    return {};
}

namespace {

bool is_own(const ArrowArrayStream* stream) noexcept {
    return stream != nullptr && stream->private_data != nullptr &&
           (stream->release == &pipe_release || stream->release == &cursor_release);
}

}  // namespace

const EngineError* own_stream_error(const ArrowArrayStream* stream) noexcept {
    if (!is_own(stream)) return nullptr;
    const auto& s = *static_cast<const OwnStream*>(stream->private_data);
    return s.error ? &*s.error : nullptr;
}

const void* pipe_stream_holder(const ArrowArrayStream* stream) noexcept {
    if (stream == nullptr || stream->release != &pipe_release || stream->private_data == nullptr)
        return nullptr;
    return static_cast<const PipeStream*>(stream->private_data)->holder;
}

}  // namespace kestrune
