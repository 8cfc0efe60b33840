/*
 * Pads, enciphers and deciphers values under the fixed key; each call builds a fresh cipher with
 * its own key schedule, so nothing is shared between calls.
 */
#include "cipher/ValueCipher.h"

#include "cipher/Blowfish.h"

#include <algorithm>
#include <stdexcept>

namespace cipher {
namespace {

Blowfish makeValueCipher()
{
    return Blowfish(std::span(reinterpret_cast<const std::uint8_t*>(kValueKey.data()), kValueKey.size()));
}

} // namespace

std::optional<std::vector<std::uint8_t>> encryptValue(std::string_view text)
{
    text = text.substr(0, text.find('\0'));
    // Rounds down to whole blocks and adds one: 13 characters give 8 + 8 = 16 bytes, the last
    // three zero.
    const std::size_t length = text.size() - text.size() % Blowfish::kBlockBytes + Blowfish::kBlockBytes;
    std::vector<std::uint8_t> buffer(length, 0);
    std::copy(text.begin(), text.end(), buffer.begin());
    try {
        makeValueCipher().encryptBuffer(buffer, buffer);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
    return buffer;
}

std::optional<std::vector<std::uint8_t>> decryptValue(std::span<const std::uint8_t> bytes)
{
    // The input is copied so the cipher can work in place.
    std::vector<std::uint8_t> buffer(bytes.begin(), bytes.end());
    try {
        makeValueCipher().decryptBuffer(buffer, buffer);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
    return buffer;
}

std::string textUpToNul(std::span<const std::uint8_t> bytes)
{
    // Without a NUL, the whole span becomes text.
    const auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t { 0 });
    return std::string(bytes.begin(), end);
}

} // namespace cipher
