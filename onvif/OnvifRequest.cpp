/*
 * Connects the generated SOAP runtime to one connection's RequestState, reached through
 * soap::user. The header hook readToken runs while the SOAP header is parsed and records whether
 * credentials exist and how the token was judged. Handlers then call authorize, which only reads
 * what readToken stored.
 */
#include "onvif/OnvifInternal.h"

#include "platform/Log.h"

namespace onvif {

// The table ends with an all-null entry. The envelope, encoding and schema rows also accept SOAP
// 1.1 and wildcard versions.
const Namespace kNamespaces[] = {
    { "SOAP-ENV", "http://www.w3.org/2003/05/soap-envelope", "http://schemas.xmlsoap.org/soap/envelope/", nullptr },
    { "SOAP-ENC", "http://www.w3.org/2003/05/soap-encoding", "http://schemas.xmlsoap.org/soap/encoding/", nullptr },
    { "xsi", "http://www.w3.org/2001/XMLSchema-instance", "http://www.w3.org/*/XMLSchema-instance", nullptr },
    { "xsd", "http://www.w3.org/2001/XMLSchema", "http://www.w3.org/*/XMLSchema", nullptr },
    { "wsse", "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd", nullptr, nullptr },
    { "wsu", "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd", nullptr, nullptr },
    { "tt", "http://www.onvif.org/ver10/schema", nullptr, nullptr },
    { "tds", "http://www.onvif.org/ver10/device/wsdl", nullptr, nullptr },
    { "trt", "http://www.onvif.org/ver10/media/wsdl", nullptr, nullptr },
    { "ter", "http://www.onvif.org/ver10/error", nullptr, nullptr },
    { nullptr, nullptr, nullptr, nullptr },
};

// Valid only while soap::user points at a live RequestState, as serveConnection arranges for the
// whole request.
RequestState& requestState(soap* context)
{
    return *static_cast<RequestState*>(context->user);
}

int senderFault(soap* context, const char* subcode, const char* reason)
{
    return soap_sender_fault_subcode(context, subcode, reason, nullptr);
}

int readToken(soap* context)
{
    RequestState& state = requestState(context);
    const CameraCredentials stored = state.settings->credentials ? state.settings->credentials() : CameraCredentials {};
    // As for HTTP and RTSP: no stored credentials, nothing to ask.
    state.guarded = !stored.user.empty() || !stored.password.empty();
    state.token = checkUsernameToken(context, stored.user, stored.password);
    return SOAP_OK;
}

int authorize(soap* context)
{
    const RequestState& state = requestState(context);
    // Requests pass when nothing is guarded or the token was accepted; every other verdict is
    // refused.
    if (!state.guarded || state.token == TokenVerdict::Accepted)
        return SOAP_OK;
    // Indexed by the verdict's integer value, only for the debug log.
    static constexpr const char* kWhy[] = { "", "no token", "wrong credentials or a replay", "stale token" };
    platform::logf(platform::LogLevel::Debug, "onvif", "request refused: %s", kWhy[static_cast<int>(state.token)]);
    return senderFault(context, "ter:NotAuthorized", "Sender not Authorized");
}

} // namespace onvif
