#pragma once
// The stored form of enciphered configuration values: the cipher bytes as
// upper-case hexadecimal, two digits per byte, no separators.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace cipher {

std::string toUpperHex(std::span<const std::uint8_t> bytes);

// Enciphers `clear` and returns its stored form.
std::string encipherStoredValue(std::string_view clear);

// The clear text of a stored value, or empty when it cannot be deciphered.
// Digits are read in pairs (an odd last digit is ignored) and the largest
// whole number of cipher blocks is deciphered, so a value shorter than 16
// digits comes out empty. A pair that is not hexadecimal makes the value
// unreadable (empty) rather than deciphering garbage.
std::string decipherStoredValue(std::string_view stored);

} // namespace cipher
