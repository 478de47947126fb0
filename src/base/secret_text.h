// SecretText: an owned UTF-8 secret whose bytes are zeroed before its memory is freed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune {

// Zeroes `size` bytes in a way the optimiser cannot drop.
void secure_zero(void* data, std::size_t size) noexcept;

class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string_view text) : text_(text) {}
    // Takes the buffer over; the caller's string is left empty. A short string
    // has no heap buffer to hand over: its bytes are copied out of the caller's
    // inline buffer, so that buffer is zeroed too.
    explicit SecretText(std::string&& text) noexcept : text_(std::move(text)) {
        secure_zero(text.data(), text.capacity());
        text.clear();
    }
    SecretText(const SecretText& other) : text_(other.text_) {}
    SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
    SecretText& operator=(const SecretText& other) {
        if (this != &other) {
            wipe();
            text_ = other.text_;
        }
        return *this;
    }
    SecretText& operator=(SecretText&& other) noexcept {
        if (this != &other) {
            wipe();
            text_ = std::move(other.text_);
            other.wipe();
        }
        return *this;
    }
    ~SecretText() { wipe(); }

    // Deliberately no stream operator or implicit conversion: a secret is read on purpose only.
    std::string_view reveal() const noexcept { return text_; }
    bool empty() const noexcept { return text_.empty(); }
    std::size_t size() const noexcept { return text_.size(); }

    // Zeroes the whole allocation (capacity, not just size), then empties it.
    void wipe() noexcept {
        secure_zero(text_.data(), text_.capacity());
        text_.clear();
    }

private:
    std::string text_;
};

}  // namespace kestrune
