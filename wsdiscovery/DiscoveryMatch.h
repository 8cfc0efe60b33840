#pragma once
// Which Probes the camera answers. Pure functions, any thread.

#include <string>
#include <string_view>
#include <vector>

namespace wsdiscovery {

// The types the camera is: an ONVIF transmitter and an ONVIF device, as
// QNames with the prefixes of our namespace table.
inline constexpr std::string_view kDeviceTypes = "tdn:NetworkVideoTransmitter tds:Device";

// True when every QName of probeTypes (blank separated, as the reader gives
// them: our prefix for a namespace we know, "\"uri\":name" otherwise) is one
// of ourTypes. No types at all match.
bool typesMatch(std::string_view probeTypes, std::string_view ourTypes);

// True when every scope of probeScopes is matched by one of ourScopes under
// the rule matchBy names: RFC 3986 (the default: same scheme and authority
// ignoring case, the probe's path segments a prefix of ours) or plain string
// equality. An unknown rule matches nothing. No scopes at all match.
bool scopesMatch(std::string_view probeScopes, std::string_view matchBy, const std::vector<std::string>& ourScopes);

} // namespace wsdiscovery
