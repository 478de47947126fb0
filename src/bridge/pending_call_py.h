// PendingCall: what every asynchronous method returns. It is an asyncio.Future
// (the work starts at the call; keep it, await it, cancel() it) and also a
// coroutine object, so asyncio.create_task and TaskGroup.create_task take it
// as they take `engine.fetch_all(...)` written inside an `async def`.
//
// As a coroutine it waits for itself: send() yields the future while it is
// pending and ends with its result (or raises its exception) once it is done.
// A task that is cancelled before it first ran throws CancelledError into it,
// and a coroutine that is closed unfinished will never be awaited: both cancel
// the call, as cancelling the future does.
#pragma once

#include <memory>

#include "binding/binding.h"

namespace kestrune {

// What cancelling a call does besides cancelling its future: a PendingCall
// tells it at once, from its own cancel(), so that a call needs no
// done-callback (and no loop turn) to forward its cancellation.
class CallCancel {
public:
    virtual ~CallCancel() = default;
    // Lock held, once, right after cancel() has cancelled the future.
    virtual void cancelled() noexcept = 0;
};

// Lock held, at import: makes the class (a subclass of asyncio.Future).
binding::PyResult<void> prepare_pending_call();

// The class, once prepared (borrowed).
PyObject* pending_call_type() noexcept;

// Lock held. The future of one call on `loop`: a new PendingCall on a loop
// whose create_future makes plain asyncio futures (asyncio's own loops,
// uvloop), attached to the loop those futures belong to (for a proxy, the loop
// it stands for); else what the loop's create_future makes, so a loop with
// futures of its own keeps them. Null with the Python error set.
PyObject* new_call_future(PyObject* loop);

// Lock held. Hands `cancel` to `future` when it is a PendingCall (which then
// owns it) and returns true; false, with `cancel` untouched, for a future of
// another class, which needs a done-callback instead.
bool set_call_cancel(PyObject* future, std::unique_ptr<CallCancel>& cancel) noexcept;

}  // namespace kestrune
