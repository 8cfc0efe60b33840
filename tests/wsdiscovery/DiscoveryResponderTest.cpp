// Start-up failures of the responder. Each fails before a socket is bound,
// so nothing is sent; the working responder is tested in a network namespace
// (DiscoveryNamespaceTest).

#include <gtest/gtest.h>

#include "wsdiscovery/DiscoveryResponder.h"

namespace {

using Options = wsdiscovery::DiscoveryResponder::Options;

TEST(DiscoveryResponder, BadOptionsAreAFailureWithTheReason)
{
    struct Case {
        Options options;
        const char* reason;
    };
    const Case cases[] = {
        { { "", 8899, {}, "" }, "no endpoint uuid" },
        { { "urn:uuid:cam", 0, {}, "" }, "port 0 is out of range" },
        { { "urn:uuid:cam", 70000, {}, "" }, "port 70000 is out of range" },
        { { "urn:uuid:cam", 8899, {}, "nosuch0" }, "interface nosuch0 is not up" },
    };
    for (const auto& c : cases) {
        auto responder = wsdiscovery::DiscoveryResponder::start(c.options);
        ASSERT_FALSE(responder.ok()) << c.reason;
        EXPECT_NE(responder.error().find(c.reason), std::string::npos) << responder.error();
    }
}

} // namespace
