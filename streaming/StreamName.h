#pragma once
// Stream names: the path of an RTSP request URL (after host and port) names
// the stream and carries its encoding parameters, as in
// "streamId=cam&fps=15&bitrate=300". Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace streaming {

// Longer stream identifiers are cut to this many characters.
inline constexpr std::size_t kMaxStreamIdLength = 42;

// The five encoding parameters of a live session, with their defaults.
struct EncodingParameters {
    int fps = 10;
    int keymin = 50; // minimum key-frame interval, frames
    int keymax = 100; // maximum key-frame interval, frames
    int bitrate = 150; // kbit/s
    float qcomp = 0.6f;

    bool operator==(const EncodingParameters&) const = default;
};

// What a stream name asks for, before the session's accepted ranges apply.
// qcomp is already checked (a percentage 0..100 divided by 100).
struct StreamRequest {
    std::string streamId; // "" without a streamId pair; at most kMaxStreamIdLength
    EncodingParameters parameters;
};

// Splits the stream name at every "&" (empty pieces dropped) and each piece
// at "=" (a piece that does not give exactly two parts is ignored); the keys
// "fps", "streamId", "keymin", "keymax", "bitrate" and "qcomp" are compared
// exactly, unknown keys are ignored, a later pair overrides an earlier one.
// Numbers read like atoi, held at the int range (cipher::readDecimalInt).
StreamRequest parseStreamName(std::string_view streamName);

// The parameters a new session takes from a request: fps only in 1..30,
// keymin and keymax only together and when 0 <= keymin <= keymax and
// keymax >= 1, bitrate
// only when at least 1; otherwise the defaults stay.
EncodingParameters sessionParameters(const EncodingParameters& requested);

// The RTSP port from its configuration text: the decimal value taken as an
// unsigned 16-bit number; 0 (also text that is not a number) gives 554.
std::uint16_t rtspPortFromText(std::string_view text);

} // namespace streaming
