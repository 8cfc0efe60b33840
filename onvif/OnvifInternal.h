#pragma once
// What the request handlers of one connection see (soap::user), and the
// namespace table every ONVIF answer declares. Inside onvif/ only.

#include "onvif/OnvifSettings.h"
#include "onvif/TokenCheck.h"

#include <stdsoap2.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace onvif {

// One connection thread.
struct RequestState {
    const OnvifSettings* settings = nullptr;
    std::string host; // our address as the client reached it
    bool guarded = false; // camera credentials stored when the header was read
    TokenVerdict token = TokenVerdict::Missing; // of the request's header
    std::size_t receivedBytes = 0; // header and body as read so far
    std::size_t expectedBytes = 0; // header and body as announced
    std::chrono::steady_clock::time_point deadline; // for the whole request
    std::size_t (*receive)(soap*, char*, std::size_t) = nullptr; // the runtime's own
};

inline constexpr std::size_t kMaxRequestBytes = 64 * 1024;

extern const Namespace kNamespaces[];

// The runtime's hook once the SOAP header is read: judges its token
// against the stored credentials and drops it from the header.
int readToken(soap* context);

// SOAP_OK when the request may go on; otherwise the fault is set
// (ter:NotAuthorized) and its code returned.
int authorize(soap* context);

// A sender fault with an ONVIF subcode ("ter:InvalidArgVal").
int senderFault(soap* context, const char* subcode, const char* reason);

RequestState& requestState(soap* context);

} // namespace onvif
