/*
 * Keeps a per-thread chain of CallEndScope objects: each constructor links itself on top,
 * remembering the previous top, its destructor restores that top, and current() reads the top's
 * end.
 */
#include "core/call_end.h"

#include <utility>

namespace kestrune {

namespace {

thread_local CallEndScope* t_call_end = nullptr;

}  // namespace

CallEndScope::CallEndScope(std::shared_ptr<CallEnd> end) noexcept : end_(std::move(end)), outer_(t_call_end) {
    t_call_end = this;
}

CallEndScope::~CallEndScope() { t_call_end = outer_; }

std::shared_ptr<CallEnd> CallEndScope::current() { return t_call_end ? t_call_end->end_ : nullptr; }

}  // namespace kestrune
