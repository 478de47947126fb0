/*
 * Implements the callbacks that every exported Arrow C stream shares. A stream's private_data must
 * start with an OwnStream. get_schema exports its fields and get_last_error returns its stored
 * text, while get_next and release come from the stream's maker. A stream is recognised as ours by
 * its get_last_error pointer, and only then are its error and holder read.
 */
#include "arrow/own_stream.h"

#include <nanoarrow/nanoarrow.h>

#include <cerrno>
#include <utility>

namespace kestrune {

namespace {

int own_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
    auto& s = *static_cast<OwnStream*>(stream->private_data);
    // A failed schema export is recorded on the stream and reported as ENOMEM.
    if (auto made = export_schema(*s.fields, out); !made) return s.fail(std::move(made).error(), ENOMEM);
    return 0;
}

const char* own_get_last_error(ArrowArrayStream* stream) {
    const auto& s = *static_cast<const OwnStream*>(stream->private_data);
    // Null until fail has stored a message.
    return s.last_error.empty() ? nullptr : s.last_error.c_str();
}

// The shared get_last_error marks our streams.
const OwnStream* own_stream(const ArrowArrayStream* stream) noexcept {
    if (stream == nullptr || stream->private_data == nullptr || stream->release == nullptr ||
        stream->get_last_error != &own_get_last_error)
        return nullptr;
    return static_cast<const OwnStream*>(stream->private_data);
}

}  // namespace

int OwnStream::fail(EngineError failure, int code) {
    // Only the text is masked; `error` keeps the failure as given.
    last_error = mask_passwords(format_engine_error(failure));
    error = std::move(failure);
    return code;
}

void adopt_own_stream(OwnStream* s, int (*get_next)(ArrowArrayStream*, ArrowArray*),
                      void (*release)(ArrowArrayStream*), ArrowArrayStream* out) noexcept {
    out->private_data = s;
    out->get_schema = &own_get_schema;
    out->get_next = get_next;
    out->get_last_error = &own_get_last_error;
    out->release = release;
}

const EngineError* own_stream_error(const ArrowArrayStream* stream) noexcept {
    const OwnStream* s = own_stream(stream);
    return s != nullptr && s->error ? &*s->error : nullptr;
}

const void* pipe_stream_holder(const ArrowArrayStream* stream) noexcept {
    const OwnStream* s = own_stream(stream);
    return s != nullptr ? s->holder : nullptr;
}

}  // namespace kestrune
