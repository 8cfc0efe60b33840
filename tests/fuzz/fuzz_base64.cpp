// Base64 decoding of outside text (HTTP Basic credentials, relay payloads),
// with the round trips that must hold: any bytes survive encode then decode,
// and whatever a text decodes to re-encodes to a text that decodes the same.

#include <cstdint>
#include <string>
#include <string_view>

#include "cipher/Base64.h"
#include "tests/fuzz/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const std::string decoded = cipher::base64Decode(input);
    FUZZ_CHECK(decoded.size() <= input.size() * 3 / 4);
    const std::string reencoded = cipher::base64Encode(decoded);
    FUZZ_CHECK(reencoded.size() == (decoded.size() + 2) / 3 * 4);
    FUZZ_CHECK(cipher::base64Decode(reencoded) == decoded);
    // The canonical text of what was decoded starts the input, up to the
    // bits of a last partial group.
    const std::string_view digits = std::string_view(reencoded).substr(0, reencoded.find('='));
    if (digits.size() > 1)
        FUZZ_CHECK(input.starts_with(digits.substr(0, digits.size() - 1)));

    const std::string encoded = cipher::base64Encode(input);
    FUZZ_CHECK(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=")
        == std::string::npos);
    FUZZ_CHECK(cipher::base64Decode(encoded) == input);
    return 0;
}
