// The hexadecimal stored form of enciphered settings, as read from a user's
// configuration file: any text deciphers to a value or to nothing, never to
// a fault; digits compare without case; what deciphers re-enciphers to a
// form that deciphers the same; any clear text survives a round trip.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "cipher/StoredValue.h"
#include "tests/fuzz/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const std::string clear = cipher::decipherStoredValue(input);
    FUZZ_CHECK(clear.find('\0') == std::string::npos);
    FUZZ_CHECK(clear.size() <= input.size() / 2);
    std::string upper(input);
    std::transform(upper.begin(), upper.end(), upper.begin(),
        [](char c) { return (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c; });
    FUZZ_CHECK(cipher::decipherStoredValue(upper) == clear);
    if (!clear.empty()) {
        const std::string stored = cipher::encipherStoredValue(clear);
        FUZZ_CHECK(stored.size() % 16 == 0 && stored.size() > clear.size() * 2);
        FUZZ_CHECK(cipher::decipherStoredValue(stored) == clear);
    }

    const std::string textUpToNul(input.substr(0, input.find('\0')));
    const std::string stored = cipher::encipherStoredValue(input);
    FUZZ_CHECK(stored.find_first_not_of("0123456789ABCDEF") == std::string::npos);
    FUZZ_CHECK(cipher::decipherStoredValue(stored) == textUpToNul);
    return 0;
}
