#pragma once
// The one reader of decimal numbers in outside text (request parameters,
// stream names, configuration words, relay messages): read the way atoi
// reads, but a value beyond the range is held at the nearest limit instead
// of overflowing or wrapping. Pure functions; any thread.

#include <cstdint>
#include <string_view>

namespace cipher {

// Leading white space (" \t\n\v\f\r"), an optional sign, then the leading
// decimal digits; reading stops at the first other character, and text
// without digits reads as 0. Held at the int64 range.
std::int64_t readDecimal(std::string_view text);

// readDecimal held at [low, high] (low <= high).
std::int64_t readDecimalClamped(std::string_view text, std::int64_t low, std::int64_t high);

// readDecimal held at the int range: atoi for every text atoi can read.
int readDecimalInt(std::string_view text);

} // namespace cipher
