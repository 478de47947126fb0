// The one owner of an Arrow C struct (a schema, an array or a stream): it
// releases what it holds when it goes, and hands it on by a move. The C data
// interface lets such a struct move by a plain copy that marks the source
// released, which is what every move here does.
#pragma once

#include <nanoarrow/nanoarrow.h>

namespace kestrune {

template <class T>
class ArrowOwned {
public:
    ArrowOwned() noexcept = default;
    // Takes the struct over; `from` is left released (its release null).
    explicit ArrowOwned(T* from) noexcept : value_(*from) { from->release = nullptr; }
    ArrowOwned(ArrowOwned&& other) noexcept : value_(other.value_) { other.value_.release = nullptr; }
    ArrowOwned& operator=(ArrowOwned&& other) noexcept {
        if (this != &other) {
            reset();
            value_ = other.value_;
            other.value_.release = nullptr;
        }
        return *this;
    }
    ArrowOwned(const ArrowOwned&) = delete;
    ArrowOwned& operator=(const ArrowOwned&) = delete;
    ~ArrowOwned() { reset(); }

    T* get() noexcept { return &value_; }
    const T* get() const noexcept { return &value_; }
    T* operator->() noexcept { return &value_; }
    const T* operator->() const noexcept { return &value_; }
    // Whether it holds a live struct.
    explicit operator bool() const noexcept { return value_.release != nullptr; }

    // Hands the struct to `out`; this owner is left with nothing.
    void move_to(T* out) noexcept {
        *out = value_;
        value_.release = nullptr;
    }
    // Releases what it holds, if anything.
    void reset() noexcept {
        if (value_.release != nullptr) value_.release(&value_);
        value_.release = nullptr;
    }

private:
    T value_{};
};

using OwnedArrowSchema = ArrowOwned<ArrowSchema>;
using OwnedArrowArray = ArrowOwned<ArrowArray>;
using OwnedArrowStream = ArrowOwned<ArrowArrayStream>;

}  // namespace kestrune
