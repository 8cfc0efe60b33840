#pragma once
// WS-Security UsernameToken (PasswordDigest) as ONVIF clients send it,
// checked with gSOAP's wsse plugin against the camera credentials. Inside
// onvif/ only; one connection thread.

#include <stdsoap2.h>

#include <string_view>

namespace onvif {

enum class TokenVerdict { Accepted, Missing, WrongOrReplayed, Stale };

// Registers the wsse plugin on a connection's context; false when it could
// not be (no memory).
bool registerTokenPlugin(soap* context);

// The verdict on the UsernameToken of the request header just read: user
// and digest must match (plain text passwords are refused), Created must
// lie within kTokenWindowSeconds of now, a wsu:Timestamp if any must not
// have expired, and the plugin refuses a digest
// and nonce it has accepted before. The Security element is then dropped
// from the header, so no answer carries it back.
TokenVerdict checkUsernameToken(soap* context, std::string_view user, std::string_view password);

inline constexpr long long kTokenWindowSeconds = 300;

} // namespace onvif
