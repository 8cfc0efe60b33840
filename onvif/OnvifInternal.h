#pragma once
// What the request handlers of one connection see (soap::user), and the
// namespace table every ONVIF answer declares. Inside onvif/ only.

#include "onvif/OnvifSettings.h"
#include "onvif/UsernameToken.h"

#include <stdsoap2.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace onvif {

// What the runtime reads is kept: the handlers read the WS-Security token
// from it, as the SOAP header types belong to the process's other gSOAP
// code. One connection thread.
struct RequestState {
    const OnvifSettings* settings = nullptr;
    ReplayCache* replays = nullptr;
    std::string host; // our address as the client reached it
    std::string received; // header and body as read so far
    std::size_t expectedBytes = 0; // header and body as announced
    std::chrono::steady_clock::time_point deadline; // for the whole request
    std::size_t (*receive)(soap*, char*, std::size_t) = nullptr; // the runtime's own
};

inline constexpr std::size_t kMaxRequestBytes = 64 * 1024;

extern const Namespace kNamespaces[];

// SOAP_OK when the request may go on; otherwise the fault is set
// (ter:NotAuthorized) and its code returned.
int authorize(soap* context);

// A sender fault with an ONVIF subcode ("ter:InvalidArgVal").
int senderFault(soap* context, const char* subcode, const char* reason);

RequestState& requestState(soap* context);

} // namespace onvif
