#pragma once
// Makes the camera findable by ONVIF recorders with WS-Discovery: a Hello on
// start, answers to Probe and Resolve (unicast, after a random delay of at
// most 500 ms), a Bye when destroyed. One thread of its own waits on the
// socket and a stop descriptor.

#include <memory>
#include <string>
#include <vector>

#include "platform/Result.h"

namespace wsdiscovery {

class DiscoveryResponder {
public:
    struct Options {
        std::string endpointUuid; // urn:uuid:..., stable for this camera
        int deviceServicePort = 8899; // of http://HOST:PORT/onvif/device_service
        std::vector<std::string> scopes; // onvif://www.onvif.org/...
        std::string multicastInterface; // empty: every IPv4 multicast interface that is up
    };

    // Binds UDP port 3702, joins the group, sends Hello and starts the
    // thread. A failure (port taken, no interface) is logged and returned;
    // the caller goes on without discovery.
    static platform::Result<std::unique_ptr<DiscoveryResponder>> start(Options options);

    // Stops the thread (within a second), then sends Bye.
    ~DiscoveryResponder();

    DiscoveryResponder(const DiscoveryResponder&) = delete;
    DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

private:
    struct Impl;
    explicit DiscoveryResponder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace wsdiscovery
