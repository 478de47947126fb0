// What every Arrow C stream this library exports shares, whichever side made
// it: its fields, who lent its connection, and its last failure. A reader of
// such a stream (a writer fed by one of our reads) learns the failure as the
// error itself, and whose pool the connection came from. No Python here.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arrow/arrow_batch.h"
#include "errors/result.h"

namespace kestrune {

// The first part of each of our streams' private data.
struct OwnStream {
    std::shared_ptr<const std::vector<ColumnarField>> fields;
    const void* holder = nullptr;
    std::string last_error;
    std::optional<EngineError> error;

    // Keeps `failure`, both as the C interface's text (passwords masked) and
    // as the error itself, and returns `code`.
    int fail(EngineError failure, int code);
};

// Makes `out` a stream of ours over `s` (which `out` then owns through its
// own release): the shared get_schema and get_last_error, and `get_next` and
// `release` as given.
void adopt_own_stream(OwnStream* s, int (*get_next)(ArrowArrayStream*, ArrowArray*),
                      void (*release)(ArrowArrayStream*), ArrowArrayStream* out) noexcept;

// For a stream of ours, the failure its last get_next reported, as the error
// itself; null for any other stream.
const EngineError* own_stream_error(const ArrowArrayStream* stream) noexcept;

// The engine whose pool lent a stream of ours its connection (compared, never
// read); null for any other stream, or one that holds none of a pool's.
// A writer fed by such a stream leaves the connection it holds to it.
const void* pipe_stream_holder(const ArrowArrayStream* stream) noexcept;

}  // namespace kestrune
