// The decimal reader: atoi's reading, held at the range instead of wrapping.

#include "cipher/DecimalText.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <limits>
#include <string>

namespace {

// These are the bounds readDecimal is expected to stop at when the text's value lies beyond the
// int64 range.
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();

TEST(DecimalText, ReadsLikeAtoiAndHoldsAtTheRange)
{
    struct Case {
        std::string_view text;
        std::int64_t value;
        int intValue;
    };
    // Each case gives both readings. The int reading has its own bounds, so "2147483648" reads as
    // 2147483648 in 64 bits but as INT_MAX as an int. Text that starts with no digit after the
    // blanks and one sign reads as 0.
    constexpr Case kCases[] = {
        { "", 0, 0 },
        { "abc", 0, 0 },
        { "42", 42, 42 },
        { " \t\n\v\f\r42", 42, 42 },
        { "-42x", -42, -42 },
        { "+7", 7, 7 },
        { "- 7", 0, 0 },
        { "+-7", 0, 0 },
        { "000123", 123, 123 },
        { "12 34", 12, 12 },
        { "-0", 0, 0 },
        { "2147483647", INT_MAX, INT_MAX },
        { "2147483648", 2147483648LL, INT_MAX },
        { "-2147483649", -2147483649LL, INT_MIN },
        { "4294967297", 4294967297LL, INT_MAX }, // atoi keeps the low 32 bits: 1
        { "9223372036854775807", kMax64, INT_MAX },
        { "9223372036854775808", kMax64, INT_MAX },
        { "-9223372036854775808", kMin64, INT_MIN },
        { "-9223372036854775809", kMin64, INT_MIN },
        { "99999999999999999999999999999999", kMax64, INT_MAX },
        { "-99999999999999999999999999999999", kMin64, INT_MIN },
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(cipher::readDecimal(c.text), c.value) << c.text;
        EXPECT_EQ(cipher::readDecimalInt(c.text), c.intValue) << c.text;
    }
}

TEST(DecimalText, StopsAtTheEndOfTheViewAndClampsToAnyRange)
{
    const std::string text = "12345";
    // substr(0, 3) views "123" inside a longer string, so the reading has to end at the view's end
    // and not at a terminating NUL.
    EXPECT_EQ(cipher::readDecimal(std::string_view(text).substr(0, 3)), 123);
    // The view is three characters: '7', NUL, '8'. The NUL is not a digit, so the reading ends at
    // 7 even though the view goes on.
    EXPECT_EQ(cipher::readDecimal(std::string_view("7\0"
                                                   "8",
                  3)),
        7);
    // The bounds are arguments here. 70000 is above 65535 and is held at 65535, -5 is held at 0,
    // and 80 passes through unchanged.
    EXPECT_EQ(cipher::readDecimalClamped("70000", 0, 65535), 65535);
    EXPECT_EQ(cipher::readDecimalClamped("-5", 0, 65535), 0);
    EXPECT_EQ(cipher::readDecimalClamped("80", 0, 65535), 80);
}

} // namespace
