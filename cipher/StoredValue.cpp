/*
 * Turns enciphered values into upper-case hexadecimal and back. Encryption and decryption come
 * from the value cipher; this file only converts between hex text and cipher bytes.
 */
#include "cipher/StoredValue.h"

#include "cipher/Blowfish.h"
#include "cipher/ValueCipher.h"

#include <optional>
#include <vector>

namespace cipher {
namespace {

std::optional<std::uint8_t> hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<std::uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F')
        return static_cast<std::uint8_t>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f')
        return static_cast<std::uint8_t>(c - 'a' + 10);
    return std::nullopt;
}

} // namespace

std::string toUpperHex(std::span<const std::uint8_t> bytes)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Each byte gives two digits, high nibble first: 0xA5 gives "A5".
    for (std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

std::string encipherStoredValue(std::string_view clear)
{
    const auto bytes = encryptValue(clear);
    return bytes ? toUpperHex(*bytes) : std::string();
}

std::string decipherStoredValue(std::string_view stored)
{
    if (stored.size() < 2)
        return {};
    std::vector<std::uint8_t> bytes;
    bytes.reserve(stored.size() / 2);
    // The loop bound skips an odd last digit.
    for (std::size_t i = 0; i + 1 < stored.size(); i += 2) {
        const auto high = hexDigit(stored[i]);
        const auto low = hexDigit(stored[i + 1]);
        if (!high || !low)
            return {};
        bytes.push_back(static_cast<std::uint8_t>(*high << 4 | *low));
    }
    // For example, 18 digits give 9 bytes, cut to 8; fewer than 8 bytes become none, which
    // decryptValue rejects, so the result is empty.
    bytes.resize(bytes.size() - bytes.size() % Blowfish::kBlockBytes);
    const auto clear = decryptValue(bytes);
    // The zero padding is dropped at the first NUL.
    return clear ? textUpToNul(*clear) : std::string();
}

} // namespace cipher
