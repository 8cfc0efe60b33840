// Base64 and the token split rule.

#include "cipher/Base64.h"
#include "cipher/TokenSplit.h"

#include <gtest/gtest.h>

namespace {

using Tokens = std::vector<std::string>;

TEST(Base64, EncodesWithPadding)
{
    struct Case {
        std::string_view bytes;
        std::string_view text;
    };
    // The RFC 4648 examples, plus the credentials form and a high byte.
    constexpr Case kCases[] = {
        { "", "" },
        { "f", "Zg==" },
        { "fo", "Zm8=" },
        { "foo", "Zm9v" },
        { "foob", "Zm9vYg==" },
        { "fooba", "Zm9vYmE=" },
        { "foobar", "Zm9vYmFy" },
        { "user:pass", "dXNlcjpwYXNz" },
        { "\xff\xfe\x00", "//4A" },
    };
    for (const auto& c : kCases) {
        const std::string bytes(c.bytes.data(), c.bytes == "\xff\xfe\x00" ? 3 : c.bytes.size());
        EXPECT_EQ(cipher::base64Encode(bytes), c.text) << c.text;
        EXPECT_EQ(cipher::base64Decode(c.text), bytes) << c.text;
    }
}

TEST(Base64, DecodingStopsAtPaddingOrForeignCharacter)
{
    struct Case {
        std::string_view text;
        std::string_view bytes;
    };
    constexpr Case kCases[] = {
        { "Zm9vYmFy=ignored", "foobar" },
        { "Zm9v YmFy", "foo" }, // a blank is foreign
        { "Zm9v\r\n", "foo" },
        { "Zm9vYg", "foob" }, // padding may be missing
        { "Zm9vY", "foo" }, // six leftover bits make no byte
        { "=Zm9v", "" },
        { "Zm-9", "f" }, // URL-safe alphabet is foreign
        { "Zm\x80v", "f" },
    };
    for (const auto& c : kCases)
        EXPECT_EQ(cipher::base64Decode(c.text), c.bytes) << c.text;
}

TEST(Base64, RoundTripsEveryByteValue)
{
    std::string all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<char>(i));
    for (std::size_t length : { 0u, 1u, 2u, 3u, 100u, 256u })
        EXPECT_EQ(cipher::base64Decode(cipher::base64Encode(all.substr(0, length))), all.substr(0, length));
}

TEST(TokenSplit, DropsEmptyTokens)
{
    struct Case {
        std::string_view text;
        std::string_view separators;
        Tokens tokens;
    };
    const Case kCases[] = {
        { "GET /a/b HTTP/1.1", " ", { "GET", "/a/b", "HTTP/1.1" } }, { "user::pass", ":", { "user", "pass" } },
        { "user:pa:ss", ":", { "user", "pa", "ss" } }, // a password is cut at its first ":"
        { ":user:", ":", { "user" } }, { "/", "/", {} }, { "", ":", {} },
        { "line1\r\nline2\r\n\r\n", "\r\n", { "line1", "line2" } }, { "a;b;;c;", ";", { "a", "b", "c" } },
        { "abc", "", { "abc" } }, { "a-b c", " -", { "a", "b", "c" } }, // any character of the set separates
    };
    for (const auto& c : kCases)
        EXPECT_EQ(cipher::splitTokens(c.text, c.separators), c.tokens) << '"' << c.text << '"';
}

} // namespace
