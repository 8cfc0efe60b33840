// The RTSP server's stream names (the request path, from any RTSP client):
// parsed into a stream identifier and encoding parameters, then narrowed to
// what a session accepts; the numbers read like atoi, held at the int range
// by the shared decimal reader.

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cipher/DecimalText.h"
#include "streaming/StreamName.h"
#include "tests/fuzz/FuzzCheck.h"

namespace {

// atoi's reading with the value held at the int range.
int expectedValue(const std::string& text)
{
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    return value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const auto request = streaming::parseStreamName(input);
    FUZZ_CHECK(request.streamId.size() <= streaming::kMaxStreamIdLength);
    FUZZ_CHECK(request.streamId.find_first_of("&=") == std::string::npos);
    FUZZ_CHECK(request.parameters.qcomp >= 0.0f && request.parameters.qcomp <= 1.0f);

    const auto accepted = streaming::sessionParameters(request.parameters);
    FUZZ_CHECK(accepted.fps >= 1 && accepted.fps <= 30);
    FUZZ_CHECK(accepted.keymin >= 0 && accepted.keymin <= accepted.keymax && accepted.keymax >= 1);
    FUZZ_CHECK(accepted.bitrate >= 1);
    FUZZ_CHECK(accepted.qcomp == request.parameters.qcomp);

    const std::string text(input);
    FUZZ_CHECK(cipher::readDecimalInt(input) == expectedValue(text));
    const int port = expectedValue(text) & 0xFFFF;
    FUZZ_CHECK(streaming::rtspPortFromText(input) == (port == 0 ? 554 : port));
    return 0;
}
