// How an operation of the bridge delivers its ending: its value or error
// becomes the result of its future (or goes to its sink) on the loop's
// thread, through the loop's completion port or call_soon_threadsafe.
#pragma once

#include <exception>
#include <memory>

#include "bridge/bridge_task_py.h"

namespace kestrune::detail {

// Runs on the operation's executor once the operation has ended one way or
// another (`failure` set for an abnormal end). Queued on the loop's port when
// it has one: this thread then takes the interpreter lock only to convert a
// large value ahead.
void finish_task(const std::shared_ptr<BridgeTask>& task, std::exception_ptr failure);

}  // namespace kestrune::detail
