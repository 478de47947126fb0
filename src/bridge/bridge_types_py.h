// What the bridge's parts pass between them: the loop an operation is bound
// to and an operation's outcome waiting for delivery. Kept apart from
// bridge_py.h so that the parts under it need not include it.
#pragma once

#include <cstddef>
#include <memory>

#include "binding/binding.h"

namespace kestrune {

// The event loop an awaitable is bound to and a copy of the caller's context,
// under which completion runs.
struct LoopBinding {
    binding::Ref event_loop;
    binding::Ref context;
};

namespace detail {

// An operation's value waiting to become a Python object at delivery. The
// bridge calls into_python once, lock held, and drops the value after the
// lock is released (so large C++ results are freed outside it).
class OperationValue {
public:
    virtual ~OperationValue() = default;
    virtual binding::PyResult<binding::Ref> into_python() = 0;
    // About how many values into_python makes (cells of a result): a small
    // value is converted on the event loop's thread as it delivers, a large
    // one on the thread that finished the operation, in slices.
    virtual std::size_t weight() const noexcept = 0;
};

using ErasedOutcome = binding::PyResult<std::unique_ptr<OperationValue>>;

}  // namespace detail

}  // namespace kestrune
