#include "base/secret_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

namespace kestrune {
namespace {

bool all_zero(const char* p, std::size_t n) {
    return std::all_of(p, p + n, [](char c) { return c == 0; });
}

// Short secrets live inside the object, long ones on the heap: both paths must
// leave no byte of the secret behind.
TEST(SecretText, WipeZeroesTheWholeBufferForShortAndLongSecrets) {
    for (std::string text : {std::string("pw"), std::string(200, 'x')}) {
        SecretText secret{std::string_view(text)};
        const char* data = secret.reveal().data();
        const std::size_t size = secret.size();
        secret.wipe();
        // clear() keeps the allocation, so the old bytes are still ours to read.
        EXPECT_TRUE(all_zero(data, size)) << "length " << size;
        EXPECT_TRUE(secret.empty());
    }
}

TEST(SecretText, MovingLeavesNothingInTheSource) {
    for (std::string text : {std::string("pw"), std::string(200, 'y')}) {
        SecretText source{std::string_view(text)};
        const char* old = source.reveal().data();
        const std::size_t size = source.size();
        SecretText target(std::move(source));
        EXPECT_EQ(target.reveal(), text);
        EXPECT_TRUE(source.empty());
        if (old != target.reveal().data()) {
            // The bytes were copied out of the source's inline buffer, which must now be zero.
            EXPECT_TRUE(all_zero(old, size));
        }
    }
}

// The destructor wipes: build the value in storage we own and look at its
// inline buffer after destruction.
TEST(SecretText, DestructorZeroesAnInlineSecret) {
    alignas(SecretText) unsigned char storage[sizeof(SecretText)];
    auto* secret = new (storage) SecretText(std::string_view("hunter2"));
    const char* data = secret->reveal().data();
    ASSERT_GE(data, reinterpret_cast<const char*>(storage));
    ASSERT_LT(data, reinterpret_cast<const char*>(storage + sizeof(storage)));
    secret->~SecretText();
    EXPECT_TRUE(all_zero(data, 7));
}

}  // namespace
}  // namespace kestrune
