// What every harness shares: the contract check, which stops the run with a
// message saying which promise the input broke, and the input's split into parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune_fuzz {

// Printable form of a text for the messages: bytes outside ASCII's printable
// range are written as \xNN.
inline std::string shown(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
            out.push_back(static_cast<char>(c));
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out + "\"";
}

[[noreturn]] inline void broken(const char* file, int line, const char* condition,
                                const std::string& detail) {
    std::fprintf(stderr, "\n==== CONTRACT BROKEN at %s:%d\n==== check: %s\n", file, line, condition);
    if (!detail.empty()) std::fprintf(stderr, "==== %s\n", detail.c_str());
    std::fflush(stderr);
    std::abort();  // libFuzzer reports the abort and writes the input to crash-<sha1>
}

// The parts of an input separated by NUL bytes (so no part holds a NUL).
inline std::vector<std::string_view> split_at_nul(std::string_view input) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t nul = input.find('\0', start);
        parts.push_back(
            input.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
        if (nul == std::string_view::npos) return parts;
        start = nul + 1;
    }
}

}  // namespace kestrune_fuzz

// CHECK(condition, detail): detail is any expression giving a std::string.
#define CHECK(condition, detail)                                                             \
    do {                                                                                     \
        if (!(condition)) ::kestrune_fuzz::broken(__FILE__, __LINE__, #condition, (detail)); \
    } while (0)

#define FUZZ_ENTRY extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
#define INPUT std::string_view(reinterpret_cast<const char*>(data), size)
