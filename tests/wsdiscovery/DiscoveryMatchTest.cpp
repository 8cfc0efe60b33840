/*
 * Table-driven checks of the two WS-Discovery matching functions: typesMatch against kDeviceTypes,
 * and scopesMatch against a fixed list of this camera's scopes under each matching rule a probe
 * can name.
 */
#include <gtest/gtest.h>

#include "wsdiscovery/DiscoveryMatch.h"

namespace {

using wsdiscovery::kDeviceTypes;

TEST(DiscoveryMatch, TypesAreMatchedWhole)
{
    struct Case {
        const char* probe;
        bool match;
    };
    // Empty or blank Types match anything; a tab separates types like a space; every listed type
    // must be ours, so one unknown type fails the whole probe; a type without our prefix, or in
    // another namespace, fails.
    const Case cases[] = {
        { "", true },
        { "  ", true },
        { "tdn:NetworkVideoTransmitter", true },
        { "tds:Device", true },
        { "tds:Device\ttdn:NetworkVideoTransmitter", true },
        { "tdn:NetworkVideoDisplay", false },
        { "tdn:NetworkVideoTransmitter tdn:NetworkVideoDisplay", false },
        { "\"http://example.com/other\":NetworkVideoTransmitter", false },
        { "NetworkVideoTransmitter", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(wsdiscovery::typesMatch(c.probe, kDeviceTypes), c.match) << c.probe;
}

TEST(DiscoveryMatch, ScopesFollowTheRuleOfTheProbe)
{
    const std::vector<std::string> ours = { "onvif://www.onvif.org/type/video_encoder",
        "onvif://www.onvif.org/Profile/Streaming", "onvif://www.onvif.org/name/Sentrel%20Camera" };
    const char* rfc = "http://schemas.xmlsoap.org/ws/2005/04/discovery/rfc2396";
    const char* strcmp0 = "http://schemas.xmlsoap.org/ws/2005/04/discovery/strcmp0";
    struct Case {
        const char* scopes;
        const char* matchBy;
        bool match;
    };
    // Empty scopes always match; an empty rule and the rfc2396 rule compare whole path segments,
    // ignore case in scheme and host but not in the path, and need every listed scope to match;
    // strcmp0 needs an exact string, and an unknown rule never matches.
    const Case cases[] = {
        { "", "", true },
        { "onvif://www.onvif.org/type/video_encoder", "", true },
        { "onvif://www.onvif.org/type", "", true },
        { "ONVIF://WWW.onvif.org/Profile/", rfc, true },
        { "onvif://www.onvif.org/type/video", "", false }, // a segment is matched whole
        { "onvif://www.onvif.org/profile/streaming", "", false }, // paths keep their case
        { "onvif://www.onvif.org/type onvif://www.onvif.org/location/x", "", false },
        { "onvif://www.onvif.org/type", strcmp0, false },
        { "onvif://www.onvif.org/Profile/Streaming", strcmp0, true },
        { "onvif://www.onvif.org/type", "http://example.com/some-rule", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(wsdiscovery::scopesMatch(c.scopes, c.matchBy, ours), c.match) << c.scopes << " " << c.matchBy;
}

} // namespace
