#include "platform/CrtRandom.h"

#include <gtest/gtest.h>

#include <array>

namespace platform {
namespace {

// The sequence every program on the original platform gets from srand(1).
constexpr std::array<int, 10> kSeedOneSequence = { 41, 18467, 6334, 26500, 19169, 15724, 11478, 29358, 26962, 24464 };

TEST(CrtRandom, SeedOneGivesTheRuntimeSequenceAlsoUnseededAndAfterReseeding)
{
    CrtRandom seeded(1);
    CrtRandom unseeded;
    for (const int expected : kSeedOneSequence) {
        EXPECT_EQ(seeded.next(), expected);
        EXPECT_EQ(unseeded.next(), expected);
    }
    seeded.seed(1);
    for (const int expected : kSeedOneSequence)
        EXPECT_EQ(seeded.next(), expected);
}

TEST(CrtRandom, ValuesCoverExactlyZeroToMax)
{
    // Seeds with the top bit set exercise the 32-bit wrap of the state.
    for (const unsigned seed : { 0u, 1u, 0x80000000u, 0xFFFFFFFFu, 1700000000u }) {
        CrtRandom random(seed);
        int lowest = CrtRandom::kMax, highest = 0;
        for (int i = 0; i < (1 << 18); ++i) {
            const int value = random.next();
            ASSERT_GE(value, 0) << "seed " << seed;
            ASSERT_LE(value, CrtRandom::kMax) << "seed " << seed;
            lowest = std::min(lowest, value);
            highest = std::max(highest, value);
        }
        EXPECT_EQ(lowest, 0) << "seed " << seed;
        EXPECT_EQ(highest, CrtRandom::kMax) << "seed " << seed;
    }
}

} // namespace
} // namespace platform
