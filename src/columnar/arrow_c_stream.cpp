/*
 * Exposes an ArrowPipe's consumer as an Arrow C stream. export_pipe_stream allocates a PipeStream
 * as private_data and installs the four callbacks. Each get_next spawns the pipe read onto the
 * stream's runtime and blocks the calling thread on a promise until the delivery arrives, then
 * exports the batch or signals the end. Failures are stored, with passwords masked, as the last
 * error and reported with an errno code. Release closes the pipe, frees the state and clears the
 * release pointer. pipe_stream_holder recognises streams made here by their release callback and
 * returns the opaque holder.
 */
#include "columnar/arrow_c_stream.h"

#include <nanoarrow/nanoarrow.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cerrno>
#include <exception>
#include <future>
#include <string>
#include <utility>

namespace kestrune {

namespace {

// State of one exported stream, owned through private_data from export until pipe_release deletes
// it. holder is never used here; only pipe_stream_holder hands it back.
struct PipeStream {
    Runtime* rt;
    std::shared_ptr<const std::vector<ArrowField>> fields;
    ArrowPipe pipe;
    uint32_t query_timeout;
    const void* holder;
    std::string last_error;

    // Passwords are masked before the message is kept, so the text that get_last_error returns
    // holds none.
    int fail(const EngineError& error, int code) {
        last_error = mask_passwords(format_engine_error(error));
        return code;
    }
};

using Delivered = std::promise<Result<ArrowDelivery>>;

asio::awaitable<void> deliver_next(std::shared_ptr<PipeConsumer<ArrowMessage>> consumer, uint32_t timeout,
                                   std::shared_ptr<Delivered> delivered) {
    auto next = arrow_stream_next(std::move(consumer), timeout);
    Result<ArrowDelivery> step = co_await std::move(next);
    // Failures travel inside the Result, so set_value runs for failed reads as well as good ones,
    // and the waiting get in next_step returns.
    delivered->set_value(std::move(step));
}

// The stream's next step, run on the stream's runtime while the calling
// thread waits: the consumer's thread may be any, a blocking job of a runtime
// (a writer fed by this stream) among them, which could not drive a runtime
// of its own.
Result<ArrowDelivery> next_step(Runtime& rt, std::shared_ptr<PipeConsumer<ArrowMessage>> consumer,
                                uint32_t timeout) {
    auto delivered = std::make_shared<Delivered>();
    std::future<Result<ArrowDelivery>> step = delivered->get_future();
    asio::co_spawn(rt.executor(), deliver_next(std::move(consumer), timeout, std::move(delivered)),
                   asio::detached);
    return step.get();
}

PipeStream& state_of(ArrowArrayStream* stream) { return *static_cast<PipeStream*>(stream->private_data); }

int pipe_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
    PipeStream& s = state_of(stream);
    if (auto made = export_schema(*s.fields, out); !made) return s.fail(made.error(), ENOMEM);
    return 0;
}

int pipe_get_next(ArrowArrayStream* stream, ArrowArray* out) {
    PipeStream& s = state_of(stream);
    try {
        Result<ArrowDelivery> delivery = next_step(*s.rt, s.pipe.consumer(), s.query_timeout);
        if (!delivery) return s.fail(delivery.error(), EIO);
        const ArrowBatch* batch = delivery->peek();
        // A null batch marks the end. take() still consumes that end marker before release is set
        // to null for the consumer.
        if (batch == nullptr) {
            delivery->take();
            out->release = nullptr;  // the end of the stream
            return 0;
        }
        // A batch that cannot be exported stays the stream's next one.
        if (auto made = batch->export_to(*s.fields, out); !made) return s.fail(made.error(), ENOMEM);
        delivery->take();
        return 0;
    } catch (const std::exception& e) {
        s.last_error = std::string("stream_arrow: ") + e.what();
        return EIO;
    }
}

const char* pipe_get_last_error(ArrowArrayStream* stream) {
    const PipeStream& s = state_of(stream);
    // Returns null while no error has been recorded, which the Arrow C stream interface allows.
    return s.last_error.empty() ? nullptr : s.last_error.c_str();
}

void pipe_release(ArrowArrayStream* stream) {
    auto* s = static_cast<PipeStream*>(stream->private_data);
    // Closing the pipe before deleting the state ends the consumer's side while the pipe object
    // still exists.
    s->pipe.close();
    delete s;
    // A null release marks the stream as released under the Arrow C stream protocol.
    stream->release = nullptr;
}

}  // namespace

Status export_pipe_stream(Runtime& rt, std::shared_ptr<const std::vector<ArrowField>> fields, ArrowPipe pipe,
                          uint32_t query_timeout, const void* holder, ArrowArrayStream* out) {
    // Ownership of the new state passes to the stream, and only pipe_release frees it. Export
    // itself cannot fail here.
    out->private_data = new PipeStream{&rt, std::move(fields), std::move(pipe), query_timeout, holder, {}};
    out->get_schema = &pipe_get_schema;
    out->get_next = &pipe_get_next;
    out->get_last_error = &pipe_get_last_error;
    out->release = &pipe_release;
    return {};
}

const void* pipe_stream_holder(const ArrowArrayStream* stream) noexcept {
    // Comparing release with pipe_release tells a stream made here from any other, whose
    // private_data would have a different type.
    if (stream == nullptr || stream->release != &pipe_release || stream->private_data == nullptr)
        return nullptr;
    return static_cast<const PipeStream*>(stream->private_data)->holder;
}

}  // namespace kestrune
