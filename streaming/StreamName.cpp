/*
 * Turns a stream name into an identifier and requested encoding parameters, narrows those to what
 * a new session accepts, and reads the RTSP port from configuration text; parseStreamName checks
 * only qcomp's range and leaves the other ranges to sessionParameters.
 */
#include "streaming/StreamName.h"

#include "cipher/DecimalText.h"
#include "cipher/TokenSplit.h"

namespace streaming {

StreamRequest parseStreamName(std::string_view streamName)
{
    StreamRequest request;
    EncodingParameters& p = request.parameters;
    for (const std::string& piece : cipher::splitTokens(streamName, "&")) {
        const auto pair = cipher::splitTokens(piece, "=");
        if (pair.size() != 2)
            continue;
        const std::string& key = pair[0];
        const std::string& value = pair[1];
        if (key == "fps") {
            p.fps = cipher::readDecimalInt(value);
        } else if (key == "streamId") {
            // An identifier of 50 characters keeps its first 42; a value of "=" pieces splits into
            // more than two parts and is ignored before reaching here.
            request.streamId = value.substr(0, kMaxStreamIdLength);
        } else if (key == "keymin") {
            p.keymin = cipher::readDecimalInt(value);
        } else if (key == "keymax") {
            p.keymax = cipher::readDecimalInt(value);
        } else if (key == "bitrate") {
            p.bitrate = cipher::readDecimalInt(value);
        } else if (key == "qcomp") {
            const int q = cipher::readDecimalInt(value);
            // Out of range, the pair is ignored and the earlier qcomp (or 0.6) stays: "qcomp=150"
            // changes nothing, "qcomp=75" gives 0.75.
            if (q >= 0 && q <= 100)
                p.qcomp = static_cast<float>(q) / 100.0f;
        }
    }
    return request;
}

EncodingParameters sessionParameters(const EncodingParameters& requested)
{
    EncodingParameters accepted;
    if (requested.fps >= 1 && requested.fps <= 30)
        accepted.fps = requested.fps;
    // keymax 0 would ask for no key frames at all, which no encoder opens
    // with: the session could never stream, so that pair is refused too.
    if (requested.keymin >= 0 && requested.keymin <= requested.keymax && requested.keymax >= 1) {
        accepted.keymin = requested.keymin;
        accepted.keymax = requested.keymax;
    }
    // Copied unchecked, since parseStreamName only ever stores a value in 0..1.
    accepted.qcomp = requested.qcomp;
    if (requested.bitrate >= 1)
        accepted.bitrate = requested.bitrate;
    return accepted;
}

std::uint16_t rtspPortFromText(std::string_view text)
{
    // The int is cut to 16 bits: "65544" gives 8, "65536" gives 0 and so 554, "-1" gives 65535.
    const auto port = static_cast<std::uint16_t>(cipher::readDecimalInt(text));
    return port == 0 ? 554 : port;
}

} // namespace streaming
