#include "columnar/arrow_c_stream.h"

#include <nanoarrow/nanoarrow.h>

#include <cerrno>
#include <exception>
#include <string>
#include <utility>

#include "runtime/block_on.h"

namespace kestrune {

namespace {

struct PipeStream {
    Runtime* rt;
    std::shared_ptr<const std::vector<ArrowField>> fields;
    ArrowPipe pipe;
    uint32_t query_timeout;
    std::string last_error;

    int fail(const EngineError& error, int code) {
        last_error = mask_passwords(format_engine_error(error));
        return code;
    }
};

PipeStream& state_of(ArrowArrayStream* stream) { return *static_cast<PipeStream*>(stream->private_data); }

int pipe_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
    PipeStream& s = state_of(stream);
    if (auto made = export_schema(*s.fields, out); !made) return s.fail(made.error(), ENOMEM);
    return 0;
}

int pipe_get_next(ArrowArrayStream* stream, ArrowArray* out) {
    PipeStream& s = state_of(stream);
    try {
        Result<ArrowDelivery> delivery =
            run_blocking(*s.rt, arrow_stream_next(s.pipe.consumer(), s.query_timeout));
        if (!delivery) return s.fail(delivery.error(), EIO);
        const ArrowBatch* batch = delivery->peek();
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
    return s.last_error.empty() ? nullptr : s.last_error.c_str();
}

void pipe_release(ArrowArrayStream* stream) {
    auto* s = static_cast<PipeStream*>(stream->private_data);
    s->pipe.close();
    delete s;
    stream->release = nullptr;
}

}  // namespace

Status export_pipe_stream(Runtime& rt, std::shared_ptr<const std::vector<ArrowField>> fields, ArrowPipe pipe,
                          uint32_t query_timeout, ArrowArrayStream* out) {
    out->private_data = new PipeStream{&rt, std::move(fields), std::move(pipe), query_timeout, {}};
    out->get_schema = &pipe_get_schema;
    out->get_next = &pipe_get_next;
    out->get_last_error = &pipe_get_last_error;
    out->release = &pipe_release;
    return {};
}

}  // namespace kestrune
