#pragma once
// Value encryption: Blowfish under the program's fixed key, ECB, with zero
// padding. Protects the stored account and camera credentials and the serial
// the tunnel client presents to the relay. Stateless; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cipher {

// Shared by both programs; changing it makes every stored value unreadable.
inline constexpr std::string_view kValueKey = "tomelira";

// Encrypts `text` (up to its first NUL) padded with 1 to 8 zero bytes, so the
// result is always a whole number of blocks: 8 bytes for an empty text, 16 for
// an 8-character one. Empty on a cipher failure.
std::optional<std::vector<std::uint8_t>> encryptValue(std::string_view text);

// Decrypts whole blocks; empty when the length is zero or not a multiple of 8.
// The padding stays in the result: read it with textUpToNul().
std::optional<std::vector<std::uint8_t>> decryptValue(std::span<const std::uint8_t> bytes);

// The bytes up to the first NUL, as text.
std::string textUpToNul(std::span<const std::uint8_t> bytes);

} // namespace cipher
