// A SecretText built by taking over a std::string must leave no copy of the
// secret in that string: a short string keeps its bytes inline, and moving out
// of it copies them rather than handing a buffer over.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/secret_text.h"

namespace kestrune {
namespace {

TEST(SecretTextFromString, SourceStringKeepsNoByteOfTheSecret) {
    for (std::string text : {std::string("pw"), std::string("fifteen-chars!!"), std::string(200, 'z')}) {
        const std::string expected = text;
        const bool inline_buffer = text.capacity() < 16;
        const char* old = text.data();
        SecretText secret(std::move(text));
        EXPECT_EQ(secret.reveal(), expected);
        EXPECT_TRUE(text.empty());
        if (inline_buffer) {
            // The source's own buffer: still ours to read, and it must be zero.
            EXPECT_TRUE(std::all_of(old, old + expected.size(), [](char c) { return c == 0; }))
                << "length " << expected.size();
        }
    }
}

}  // namespace
}  // namespace kestrune
