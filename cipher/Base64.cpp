/*
 * Converts bytes to and from standard Base64 text. Encoding walks whole 3-byte groups and then
 * pads the tail, while decoding feeds 6-bit values through a bit accumulator using a reverse table
 * built at compile time.
 */
#include "cipher/Base64.h"

#include <array>
#include <cstdint>

namespace cipher {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each byte value to its alphabet index, or to -1 for every byte outside the 64 characters,
// "=" included.
constexpr std::array<std::int8_t, 256> makeReverse()
{
    std::array<std::int8_t, 256> table {};
    table.fill(-1);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}

constexpr auto kReverse = makeReverse();

} // namespace

std::string base64Encode(std::string_view bytes)
{
    std::string out;
    // Each started group of three bytes yields four characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t n = std::uint32_t { static_cast<unsigned char>(bytes[i]) } << 16
            | std::uint32_t { static_cast<unsigned char>(bytes[i + 1]) } << 8
            | static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(kAlphabet[n >> 18]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(kAlphabet[(n >> 6) & 63]);
        out.push_back(kAlphabet[n & 63]);
    }
    // rest is 0, 1 or 2; for example "Ma" leaves rest 2, n = 0x4D6100 and the output "TWE=".
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t n = std::uint32_t { static_cast<unsigned char>(bytes[i]) } << 16;
        if (rest == 2)
            n |= std::uint32_t { static_cast<unsigned char>(bytes[i + 1]) } << 8;
        out.push_back(kAlphabet[n >> 18]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::string base64Decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    int bitCount = 0;
    for (char c : text) {
        const std::int8_t value = kReverse[static_cast<unsigned char>(c)];
        if (value < 0) // "=" or a foreign character ends the data
            break;
        // Only the low bits count: older bits shifted past 32 drop off the unsigned value, and the
        // 0xFF mask below takes the eight just completed.
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            out.push_back(static_cast<char>((bits >> bitCount) & 0xFF));
        }
    }
    return out;
}

} // namespace cipher
