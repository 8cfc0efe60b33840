#include "cipher/DecimalText.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <limits>

namespace cipher {
namespace {

bool isBlank(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

} // namespace

std::int64_t readDecimal(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && isBlank(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulated as a negative number: its range reaches one further, so
    // the int64 minimum itself is read exactly.
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        if (value < (kMin + digit) / 10) {
            value = kMin; // further digits cannot bring it back
            break;
        }
        value = value * 10 - digit;
    }
    if (negative)
        return value;
    return value == kMin ? std::numeric_limits<std::int64_t>::max() : -value;
}

std::int64_t readDecimalClamped(std::string_view text, std::int64_t low, std::int64_t high)
{
    assert(low <= high);
    return std::clamp(readDecimal(text), low, high);
}

int readDecimalInt(std::string_view text)
{
    return static_cast<int>(readDecimalClamped(text, INT_MIN, INT_MAX));
}

} // namespace cipher
