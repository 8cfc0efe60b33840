// WS-Discovery datagrams as the camera's responder reads them: anything may
// arrive on the group. A request read must carry what the camera needs to
// answer, and the same reader must still read a good Probe afterwards.

#include <cstdint>
#include <string_view>

#include "tests/fuzz/FuzzCheck.h"
#include "wsdiscovery/DiscoveryMatch.h"
#include "wsdiscovery/DiscoveryMessages.h"

namespace {

constexpr std::string_view kGoodProbe
    = "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\""
      " xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><e:Body><d:Probe/></e:Body></e:Envelope>";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static auto messages = wsdiscovery::DiscoveryMessages::create();
    FUZZ_CHECK(messages.ok());
    if (size > wsdiscovery::DiscoveryMessages::kMaxDatagramBytes)
        return 0;
    auto request = messages->parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (request) {
        if (request->kind == wsdiscovery::DiscoveryRequest::Kind::Resolve)
            FUZZ_CHECK(!request->endpointReference.empty());
        // The matching rules take whatever was read.
        (void)wsdiscovery::typesMatch(request->types, wsdiscovery::kDeviceTypes);
        (void)wsdiscovery::scopesMatch(
            request->scopes, request->matchBy, { "onvif://www.onvif.org/type/video_encoder" });
    }
    FUZZ_CHECK(messages->parse(kGoodProbe));
    return 0;
}
