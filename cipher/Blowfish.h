#pragma once
// The Blowfish block cipher in ECB mode with big-endian block words, as both
// programs use it to protect short values. Built per operation on the stack;
// it holds about 4 KiB of key-dependent tables.

#include <array>
#include <cstdint>
#include <span>

namespace cipher {

class Blowfish {
public:
    static constexpr std::size_t kBlockBytes = 8;
    static constexpr std::size_t kMaxKeyBytes = 56;

    // Runs the key schedule. An empty key throws std::invalid_argument
    // "Incorrect key length"; keys longer than 56 bytes are cut to 56.
    explicit Blowfish(std::span<const std::uint8_t> key);

    // ECB over whole 8-byte groups; `out` may be `in`. A length that is zero
    // or not a multiple of 8 throws std::invalid_argument "Incorrect buffer
    // length". `out` must be at least as long as `in`.
    void encryptBuffer(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const;
    void decryptBuffer(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const;

    // The 16-round block function on the two halves of one block.
    void encryptBlock(std::uint32_t& left, std::uint32_t& right) const noexcept;
    void decryptBlock(std::uint32_t& left, std::uint32_t& right) const noexcept;

private:
    std::uint32_t f(std::uint32_t x) const noexcept;

    std::array<std::uint32_t, 18> p_;
    std::array<std::array<std::uint32_t, 256>, 4> s_;
};

} // namespace cipher
