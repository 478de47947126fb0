// How a call's awaiting side is ended from outside its body: the asyncio
// bridge gives each call a CallEnd, and a call limit that gives up on a body
// stuck in a statement ends the call through it (engine/call_limit.h). No
// Python here.
#pragma once

#include <memory>

#include "errors/result.h"

namespace kestrune {

// Ends a call's awaiting side from outside its body.
class CallEnd {
public:
    virtual ~CallEnd() = default;
    // From any thread, at most once per call: the awaiting side takes
    // `error`, unless the body's own ending got there first; the other
    // ending is then dropped.
    virtual void end_early(EngineError error) noexcept = 0;
};

// While one lives on a thread, a call that starts its body there (before its
// first wait) can be ended through `end`.
class CallEndScope {
public:
    explicit CallEndScope(std::shared_ptr<CallEnd> end) noexcept;
    ~CallEndScope();
    CallEndScope(const CallEndScope&) = delete;
    CallEndScope& operator=(const CallEndScope&) = delete;

    // The innermost scope's end on the calling thread; null outside any.
    static std::shared_ptr<CallEnd> current();

private:
    std::shared_ptr<CallEnd> end_;
    CallEndScope* outer_;
};

}  // namespace kestrune
