// Value encryption and the hexadecimal stored form of protected settings.

#include "cipher/ValueCipher.h"
#include "cipher/Blowfish.h"
#include "cipher/StoredValue.h"

#include <gtest/gtest.h>

#include <random>

namespace {

std::vector<std::uint8_t> encryptRaw(std::vector<std::uint8_t> block)
{
    const cipher::Blowfish bf(
        std::span(reinterpret_cast<const std::uint8_t*>(cipher::kValueKey.data()), cipher::kValueKey.size()));
    bf.encryptBuffer(block, block);
    return block;
}

TEST(ValueCipher, PadsWithOneToEightZeroBytes)
{
    struct Case {
        std::string_view text;
        std::size_t cipherBytes;
    };
    constexpr Case kCases[] = { { "", 8 }, { "a", 8 }, { "1234567", 8 }, { "12345678", 16 }, { "123456789", 16 },
        { "1234567890123456", 24 } };
    for (const auto& c : kCases) {
        const auto bytes = cipher::encryptValue(c.text);
        ASSERT_TRUE(bytes) << c.text;
        EXPECT_EQ(bytes->size(), c.cipherBytes) << c.text;

        // The padding is zero bytes enciphered with the text, block by block.
        std::vector<std::uint8_t> padded(c.cipherBytes, 0);
        std::copy(c.text.begin(), c.text.end(), padded.begin());
        EXPECT_EQ(*bytes, encryptRaw(padded)) << c.text;
    }
}

TEST(ValueCipher, StopsAtNul)
{
    const std::string withNul("abc\0def", 7);
    EXPECT_EQ(cipher::encryptValue(withNul), cipher::encryptValue("abc"));
}

TEST(ValueCipher, RoundTripsTextsOfEveryLengthAndByte)
{
    std::mt19937 rng(1234);
    for (std::size_t length = 0; length < 70; ++length) {
        std::string text(length, ' ');
        for (auto& ch : text)
            ch = static_cast<char>(1 + rng() % 255); // anything but NUL
        const auto encrypted = cipher::encryptValue(text);
        ASSERT_TRUE(encrypted);
        const auto decrypted = cipher::decryptValue(*encrypted);
        ASSERT_TRUE(decrypted);
        ASSERT_EQ(decrypted->size(), encrypted->size());
        EXPECT_EQ(cipher::textUpToNul(*decrypted), text);
        for (std::size_t i = length; i < decrypted->size(); ++i)
            EXPECT_EQ((*decrypted)[i], 0) << "padding byte " << i << " of length " << length;
    }
}

TEST(ValueCipher, DecryptRejectsPartialBlocks)
{
    for (std::size_t length : { 0u, 4u, 12u, 17u })
        EXPECT_FALSE(cipher::decryptValue(std::vector<std::uint8_t>(length))) << length;
}

TEST(StoredValue, EnciphersAsUpperCaseHex)
{
    const auto stored = cipher::encipherStoredValue("secret");
    EXPECT_EQ(stored, cipher::toUpperHex(*cipher::encryptValue("secret")));
    EXPECT_EQ(stored.size(), 16u);
    EXPECT_EQ(stored.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(cipher::toUpperHex(std::vector<std::uint8_t> { 0x00, 0x0A, 0xF0, 0xFF }), "000AF0FF");
}

TEST(StoredValue, DeciphersStoredForms)
{
    const std::string eight = cipher::encipherStoredValue("pass"); // 16 digits
    const std::string sixteen = cipher::encipherStoredValue("longerpassword"); // 32 digits
    std::string lower = sixteen;
    for (auto& ch : lower)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));

    struct Case {
        std::string stored;
        std::string clear;
    };
    const Case kCases[] = {
        { eight, "pass" }, { sixteen, "longerpassword" }, { lower, "longerpassword" }, // digits of either case
        { eight + "7", "pass" }, // 17 digits: the odd last one is ignored
        { sixteen.substr(0, 24), "longerpa" }, // 12 bytes: only the first whole block
        { "", "" }, { "A", "" }, // shorter than two digits
        { eight.substr(0, 14), "" }, // 7 bytes: no whole block
        { "ZZ" + eight.substr(2), "" }, // not hexadecimal
    };
    for (const auto& c : kCases)
        EXPECT_EQ(cipher::decipherStoredValue(c.stored), c.clear) << '"' << c.stored << '"';
}

TEST(StoredValue, ReadsValuesWrittenByEarlierVersions)
{
    // Pinned so a change of key, byte order or padding cannot slip by
    // unnoticed: every stored configuration would become unreadable.
    EXPECT_EQ(cipher::decipherStoredValue("A1CE53E2D79EC823"), "123456");
    EXPECT_EQ(cipher::encipherStoredValue("123456"), "A1CE53E2D79EC823");
    EXPECT_EQ(cipher::encipherStoredValue(""), "B580EE545D708B93");
}

} // namespace
