#include "base/joined_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string_view>

namespace kestrune {
namespace {

constexpr char kMiddle[] = "medio, ";
constexpr auto kJoined = join_text("primero, ", kMiddle, "", "ultimo");

// The size is exactly the pieces' characters and one NUL: no NUL of a piece
// is kept, so the C string does not end early.
static_assert(kJoined.size() == std::string_view("primero, medio, ultimo").size() + 1);
static_assert(kJoined.back() == '\0');

TEST(JoinedText, HoldsEveryPieceInOrderWithOneTerminatingNul) {
    EXPECT_STREQ(kJoined.data(), "primero, medio, ultimo");
    EXPECT_EQ(std::strlen(kJoined.data()), kJoined.size() - 1);
}

TEST(JoinedText, OnePieceAndOnlyEmptyPieces) {
    constexpr auto one = join_text("solo");
    constexpr auto empty = join_text("", "");
    EXPECT_STREQ(one.data(), "solo");
    EXPECT_EQ(empty.size(), 1u);
    EXPECT_STREQ(empty.data(), "");
}

}  // namespace
}  // namespace kestrune
