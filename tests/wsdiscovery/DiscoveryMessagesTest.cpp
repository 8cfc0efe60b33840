/*
 * Checks that DiscoveryMessages turns raw SOAP text into a DiscoveryRequest and builds Hello, Bye,
 * ProbeMatches and ResolveMatches replies. Each test makes one instance with makeMessages and
 * reuses it, which lets the tests show that a rejected input, or one in SOAP 1.1, leaves later
 * parsing and later replies unchanged. Parsing returns something testable as true or false, with
 * kind, messageId, types, scopes and endpointReference read from it.
 */
#include <gtest/gtest.h>

#include <string>

#include "wsdiscovery/DiscoveryMessages.h"

namespace {

using wsdiscovery::DiscoveryMessages;
using wsdiscovery::DiscoveryRequest;

// Wraps a body in a SOAP 1.2 envelope with a fixed MessageID and the Probe action; the video type
// namespace is bound to the prefix dn here.
std::string probe(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\""
           " xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\""
           " xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\""
           " xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\">"
           "<s:Header><a:MessageID>urn:uuid:11111111-2222-3333-4444-555555555555</a:MessageID>"
           "<a:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To>"
           "<a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action></s:Header>"
           "<s:Body>"
        + body + "</s:Body></s:Envelope>";
}

DiscoveryMessages makeMessages()
{
    // create can fail, so its result is checked with EXPECT before the value is moved out.
    auto messages = DiscoveryMessages::create();
    EXPECT_TRUE(messages.ok());
    return std::move(messages.value());
}

TEST(DiscoveryMessages, ProbeTypesComeWithOurPrefixes)
{
    DiscoveryMessages messages = makeMessages();
    auto request = messages.parse(probe("<d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types>"
                                        "<d:Scopes>onvif://www.onvif.org/type</d:Scopes></d:Probe>"));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->kind, DiscoveryRequest::Kind::Probe);
    EXPECT_EQ(request->messageId, "urn:uuid:11111111-2222-3333-4444-555555555555");
    // The probe wrote dn: but the request holds tdn:, so the type name is reported under our own
    // prefix for its namespace, the form typesMatch compares against.
    EXPECT_EQ(request->types, "tdn:NetworkVideoTransmitter");
    EXPECT_EQ(request->scopes, "onvif://www.onvif.org/type");

    auto resolve = messages.parse(probe("<d:Resolve><a:EndpointReference><a:Address>urn:uuid:cam</a:Address>"
                                        "</a:EndpointReference></d:Resolve>"));
    ASSERT_TRUE(resolve);
    EXPECT_EQ(resolve->kind, DiscoveryRequest::Kind::Resolve);
    // A Resolve takes its target from EndpointReference/Address.
    EXPECT_EQ(resolve->endpointReference, "urn:uuid:cam");
}

TEST(DiscoveryMessages, AnythingElseIsNoRequest)
{
    DiscoveryMessages messages = makeMessages();
    // deep is 5000 unmatched '<' characters and nested opens Probe 200 times without closing it;
    // both must be turned down.
    const std::string deep = std::string(5000, '<') + "a>";
    std::string nested;
    for (int i = 0; i < 200; ++i)
        nested += "<d:Probe>";
    // Rejected inputs: empty, non-XML, a 40000-byte blob, a cut-off envelope, a Hello, an
    // unfinished Probe, deep or heavy nesting, a Resolve without an address, and four raw bytes
    // including a NUL.
    const std::string cases[] = {
        "",
        "junk",
        std::string(40000, 'x'),
        "<?xml version=\"1.0\"?><s:Envelope",
        probe("<d:Hello/>"),
        probe("<d:Probe><d:Types>dn:NetworkVideoTransmitter"),
        probe(nested),
        deep,
        probe("<d:Resolve/>"),
        std::string("<\0\xff\xfe", 4),
    };
    for (const auto& c : cases)
        EXPECT_FALSE(messages.parse(c)) << c.substr(0, 80);
    // Still reads a good one afterwards.
    EXPECT_TRUE(messages.parse(probe("<d:Probe/>")));
}

TEST(DiscoveryMessages, AnswersCarryTheCameraAndTheRequest)
{
    DiscoveryMessages messages = makeMessages();
    wsdiscovery::Announcement self { "urn:uuid:cam-1", "tdn:NetworkVideoTransmitter tds:Device",
        "onvif://www.onvif.org/type/video_encoder", "http://10.0.0.5:8899/onvif/device_service" };
    const std::string matches = messages.probeMatches(self, "urn:uuid:probe-7");
    // The reply must carry the camera's id, the probe's MessageID, the service address, the type,
    // and the ONVIF network, discovery and SOAP 1.2 namespace URIs.
    for (const char* part :
        { "ProbeMatches", "urn:uuid:cam-1", "urn:uuid:probe-7", "http://10.0.0.5:8899/onvif/device_service",
            "NetworkVideoTransmitter", "http://www.onvif.org/ver10/network/wsdl",
            "http://schemas.xmlsoap.org/ws/2005/04/discovery", "http://www.w3.org/2003/05/soap-envelope" })
        EXPECT_NE(matches.find(part), std::string::npos) << part << "\n" << matches;
    EXPECT_NE(messages.hello(self).find("Hello"), std::string::npos);

    // A SOAP 1.1 request read in between leaves our messages in SOAP 1.2.
    std::string soap11 = probe("<d:Probe/>");
    // 39 is the length of the SOAP 1.2 envelope URI, so this swaps that one occurrence for the
    // SOAP 1.1 URI.
    soap11.replace(
        soap11.find("http://www.w3.org/2003/05/soap-envelope"), 39, "http://schemas.xmlsoap.org/soap/envelope/");
    ASSERT_TRUE(messages.parse(soap11));
    // After a SOAP 1.1 request has been parsed, Hello is still built with the SOAP 1.2 namespace.
    EXPECT_NE(messages.hello(self).find("http://www.w3.org/2003/05/soap-envelope"), std::string::npos);
    EXPECT_NE(messages.bye(self).find("Bye"), std::string::npos);
    EXPECT_NE(messages.resolveMatches(self, "urn:uuid:r").find("ResolveMatches"), std::string::npos);
}

} // namespace
