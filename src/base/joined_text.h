// Text joined at compile time from string literals and constant character
// arrays. The docstrings of the methods that both engine classes offer are
// kept once, in pieces, and each class's text is assembled from them: a piece
// changed in one place changes every text made of it.
#pragma once

#include <array>
#include <cstddef>

namespace kestrune {

// join_text("a", kB, "c"): the characters of every piece in order, without
// their terminating NULs, and one NUL at the end. Held in a constexpr
// variable, `.data()` is a C string with static storage.
template <std::size_t... N>
consteval std::array<char, (N + ... + 0) - sizeof...(N) + 1> join_text(const char (&... pieces)[N]) {
    std::array<char, (N + ... + 0) - sizeof...(N) + 1> joined{};
    std::size_t at = 0;
    auto append = [&](const char* piece, std::size_t size) {
        for (std::size_t k = 0; k < size; ++k) joined[at++] = piece[k];
    };
    (append(pieces, N - 1), ...);
    joined[at] = '\0';
    return joined;
}

}  // namespace kestrune
