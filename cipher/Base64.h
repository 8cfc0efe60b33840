#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding), for HTTP Basic
// credentials, SDP parameter sets and the tunnel client's serial.

#include <string>
#include <string_view>

namespace cipher {

std::string base64Encode(std::string_view bytes);

// Decodes up to the first "=" or the first character outside the alphabet
// and ignores the rest, so truncated or decorated input yields what precedes
// the fault. A trailing single character (6 bits) carries no whole byte.
std::string base64Decode(std::string_view text);

} // namespace cipher
