// Test helper: runs a DiscoveryResponder until standard input closes, then
// destroys it (Bye) and exits 0; exits 1 when it cannot start.
// Arguments: ENDPOINT_UUID PORT [SCOPE...]

#include <unistd.h>

#include <cstdio>
#include <string>

#include "wsdiscovery/DiscoveryResponder.h"

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s ENDPOINT_UUID PORT [SCOPE...]\n", argv[0]);
        return 2;
    }
    wsdiscovery::DiscoveryResponder::Options options;
    options.endpointUuid = argv[1];
    options.deviceServicePort = std::stoi(argv[2]);
    for (int i = 3; i < argc; ++i)
        options.scopes.emplace_back(argv[i]);
    auto responder = wsdiscovery::DiscoveryResponder::start(options);
    if (!responder)
        return 1;
    char byte;
    while (::read(0, &byte, 1) > 0) { }
    responder.value().reset();
    return 0;
}
