// The one owner of Arrow C structs: whatever it holds is released exactly
// once, however it is taken over, moved, handed on or reset.
#include "arrow/arrow_owner.h"

#include <gtest/gtest.h>

#include <utility>

namespace kestrune {
namespace {

// Counts calls to count_release; the loop zeroes it before each case.
int g_releases = 0;

// Nulls release after counting, as the Arrow C interface asks of a release callback, so the struct
// then reads as released.
void count_release(ArrowSchema* schema) {
    ++g_releases;
    schema->release = nullptr;
}

// Only release is set, which is enough for the schema to count as live, with nothing else to free.
ArrowSchema live_schema() {
    ArrowSchema schema{};
    schema.release = &count_release;
    return schema;
}

TEST(ArrowOwned, ReleasesWhatItHoldsExactlyOnce) {
    const struct {
        const char* what;
        int releases;
        void (*run)();
    } cases[] = {
        {"taken over and dropped", 1,
         [] {
             ArrowSchema raw = live_schema();
             OwnedArrowSchema owner(&raw);
             // Taking over moves the struct out, leaving raw marked released.
             EXPECT_EQ(raw.release, nullptr);
             EXPECT_TRUE(owner);
         }},
        {"moved twice", 1,
         [] {
             ArrowSchema raw = live_schema();
             OwnedArrowSchema first(&raw);
             OwnedArrowSchema second(std::move(first));
             OwnedArrowSchema third;
             third = std::move(second);
             EXPECT_FALSE(first);
             EXPECT_FALSE(second);
             EXPECT_TRUE(third);
         }},
        {"assigned over a live one", 2,
         [] {
             ArrowSchema a = live_schema();
             ArrowSchema b = live_schema();
             OwnedArrowSchema owner(&a);
             // The assignment releases a at once, which the next check sees as one release; b goes
             // when owner leaves scope, for two in all.
             owner = OwnedArrowSchema(&b);
             EXPECT_EQ(g_releases, 1);
         }},
        {"handed on", 0,
         [] {
             ArrowSchema raw = live_schema();
             OwnedArrowSchema owner(&raw);
             ArrowSchema out{};
             owner.move_to(&out);
             EXPECT_FALSE(owner);
             // Ownership passed on with the callback intact, and nothing calls it here, so this
             // case counts zero.
             EXPECT_EQ(out.release, &count_release);
         }},
        {"reset, then dropped", 1,
         [] {
             ArrowSchema raw = live_schema();
             OwnedArrowSchema owner(&raw);
             owner.reset();
             EXPECT_FALSE(owner);
         }},
        {"empty", 0, [] { OwnedArrowSchema owner; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_releases = 0;
        // Every owner is destroyed inside run, so the count checked next includes its destructor's
        // release.
        c.run();
        EXPECT_EQ(g_releases, c.releases);
    }
}

}  // namespace
}  // namespace kestrune
