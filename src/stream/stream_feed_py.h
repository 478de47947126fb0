// How an asynchronous stream's batches reach the awaitables of `__anext__`
// without one being lost to a cancellation.
//
// A stream keeps a feed. The feed runs one receive at a time on the bridge
// runtime and hands each outcome (a batch, a fetch's error, the end) to the
// oldest awaitable still waiting for one, so overlapping awaitables get the
// batches in the order they were made. An outcome that no awaitable takes
// stays in the feed for the next `__anext__`: the receive is never cancelled
// from Python, an awaitable that gives up (a cancelled task, a `wait_for`
// timeout) only leaves the queue, and one whose outcome arrived but whose
// task never took it (cancelled between the two, or dropped unawaited) hands
// the outcome back. Everything here runs on the event loop's thread with the
// interpreter lock held.
#pragma once

#include <cstdint>
#include <functional>

#include "binding/binding.h"
#include "bridge/bridge_py.h"

namespace kestrune {

// Starts one receive whose outcome goes to `sink` (see spawn_to_sink).
using StartReceive = std::function<binding::PyResult<void>(LoopBinding, binding::Ref sink)>;

// Told, on the caller's thread, of each outcome as it reaches the task that
// awaited it: (true, value) or (false, exception).
using OutcomeReached = std::function<void(bool ok, PyObject* value)>;

// A new feed that starts its receives with `start`, and tells `reached` (when
// there is one) of the outcomes its awaitables hand over.
binding::PyResult<binding::Ref> new_stream_feed(StartReceive start, OutcomeReached reached = {});

// The awaitable `__anext__` returns: resolved at once with the oldest
// outcome the feed keeps, else queued for the next receive (started now if
// none runs). With `timeout_seconds` (0: none) an awaitable still waiting
// then fails with the stream method's timeout error (step_timeout_error),
// taking nothing from the stream.
binding::PyResult<binding::Ref> next_from_feed(PyObject* feed, uint32_t timeout_seconds, const char* method);

// An awaitable that raises StopAsyncIteration: the `__anext__` of a stream
// that was cancelled or closed.
binding::PyResult<binding::Ref> ended_stream_step();

// An awaitable that raises `exception`.
binding::PyResult<binding::Ref> failed_stream_step(binding::Ref exception);

}  // namespace kestrune
