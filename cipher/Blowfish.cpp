/*
 * Implements the Blowfish cipher: the constructor mixes the key into copies of the initial tables,
 * the block functions run the 16 rounds on two 32-bit halves, and the buffer methods apply them to
 * each 8-byte group, read and written big-endian.
 */
#include "cipher/Blowfish.h"

#include "cipher/BlowfishTables.h"

#include <cassert>
#include <stdexcept>

namespace cipher {
namespace {

std::uint32_t loadBigEndian(const std::uint8_t* p)
{
    // Bytes 01 02 03 04 give 0x01020304.
    return (std::uint32_t { p[0] } << 24) | (std::uint32_t { p[1] } << 16) | (std::uint32_t { p[2] } << 8) | p[3];
}

void storeBigEndian(std::uint32_t v, std::uint8_t* p)
{
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

void checkLength(std::size_t length)
{
    if (length == 0 || length % Blowfish::kBlockBytes != 0)
        throw std::invalid_argument("Incorrect buffer length");
}

} // namespace

Blowfish::Blowfish(std::span<const std::uint8_t> key)
    : p_(kBlowfishInitP)
    , s_(kBlowfishInitS)
{
    if (key.empty())
        throw std::invalid_argument("Incorrect key length");
    if (key.size() > kMaxKeyBytes)
        key = key.first(kMaxKeyBytes);

    // The key is cycled byte by byte across all 18 P words: a 3-byte key abc gives abca, then
    // bcab.
    std::size_t k = 0;
    for (auto& word : p_) {
        std::uint32_t data = 0;
        for (int i = 0; i < 4; ++i) {
            data = (data << 8) | key[k];
            k = (k + 1) % key.size();
        }
        word ^= data;
    }

    // A zero block is enciphered repeatedly, and each result replaces the next two table entries,
    // P first, then each S-box in turn. Every encryption already uses the entries replaced before
    // it, so this order fixes the schedule.
    std::uint32_t left = 0;
    std::uint32_t right = 0;
    for (std::size_t i = 0; i < p_.size(); i += 2) {
        encryptBlock(left, right);
        p_[i] = left;
        p_[i + 1] = right;
    }
    for (auto& box : s_) {
        for (std::size_t i = 0; i < box.size(); i += 2) {
            encryptBlock(left, right);
            box[i] = left;
            box[i + 1] = right;
        }
    }
}

std::uint32_t Blowfish::f(std::uint32_t x) const noexcept
{
    // The additions wrap modulo 2^32.
    return ((s_[0][x >> 24] + s_[1][(x >> 16) & 0xFF]) ^ s_[2][(x >> 8) & 0xFF]) + s_[3][x & 0xFF];
}

void Blowfish::encryptBlock(std::uint32_t& left, std::uint32_t& right) const noexcept
{
    std::uint32_t l = left;
    std::uint32_t r = right;
    for (int i = 0; i < 16; i += 2) {
        l ^= p_[i];
        r ^= f(l);
        r ^= p_[i + 1];
        l ^= f(r);
    }
    l ^= p_[16];
    r ^= p_[17];
    // The halves leave swapped, which undoes the swap of the last round.
    left = r;
    right = l;
}

void Blowfish::decryptBlock(std::uint32_t& left, std::uint32_t& right) const noexcept
{
    std::uint32_t l = left;
    std::uint32_t r = right;
    // Runs the P words in reverse order, so it undoes encryptBlock under the same tables.
    for (int i = 17; i > 1; i -= 2) {
        l ^= p_[i];
        r ^= f(l);
        r ^= p_[i - 1];
        l ^= f(r);
    }
    l ^= p_[1];
    r ^= p_[0];
    left = r;
    right = l;
}

void Blowfish::encryptBuffer(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const
{
    checkLength(in.size());
    assert(out.size() >= in.size());
    // Each block is loaded into locals before its output bytes are written, which lets out be the
    // same memory as in.
    for (std::size_t i = 0; i < in.size(); i += kBlockBytes) {
        std::uint32_t l = loadBigEndian(&in[i]);
        std::uint32_t r = loadBigEndian(&in[i + 4]);
        encryptBlock(l, r);
        storeBigEndian(l, &out[i]);
        storeBigEndian(r, &out[i + 4]);
    }
}

void Blowfish::decryptBuffer(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const
{
    checkLength(in.size());
    assert(out.size() >= in.size());
    for (std::size_t i = 0; i < in.size(); i += kBlockBytes) {
        std::uint32_t l = loadBigEndian(&in[i]);
        std::uint32_t r = loadBigEndian(&in[i + 4]);
        decryptBlock(l, r);
        storeBigEndian(l, &out[i]);
        storeBigEndian(r, &out[i + 4]);
    }
}

} // namespace cipher
