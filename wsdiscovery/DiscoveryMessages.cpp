/*
 * Reads WS-Discovery requests and builds replies in memory with one gSOAP context whose receive
 * and send hooks work on a string view and a string instead of a socket. parse steps through the
 * envelope, header and body by hand, peeks at the first body element and deserialises it only when
 * it is a Probe or a Resolve. The builders run one wsdd plugin call through Context::build, which
 * collects what the plugin sends. Every path resets the context afterwards, so nothing allocated
 * for one message survives into the next.
 */
#include "wsdiscovery/DiscoveryMessages.h"

#include <cstring>

#include "WsddSoap.h"
#include "platform/Owned.h"

namespace wsdiscovery {
namespace {

// SOAP 1.2 as WS-Discovery uses it; 1.1 envelopes are read as well. tdn and
// tds give the device types their prefixes, in and out.
const Namespace kNamespaces[] = {
    { "SOAP-ENV", "http://www.w3.org/2003/05/soap-envelope", "http://schemas.xmlsoap.org/soap/envelope/", nullptr },
    { "SOAP-ENC", "http://www.w3.org/2003/05/soap-encoding", "http://schemas.xmlsoap.org/soap/encoding/", nullptr },
    { "xsi", "http://www.w3.org/2001/XMLSchema-instance", nullptr, nullptr },
    { "xsd", "http://www.w3.org/2001/XMLSchema", nullptr, nullptr },
    { "wsa", "http://schemas.xmlsoap.org/ws/2004/08/addressing", nullptr, nullptr },
    { "wsdd", "http://schemas.xmlsoap.org/ws/2005/04/discovery", nullptr, nullptr },
    { "tdn", "http://www.onvif.org/ver10/network/wsdl", nullptr, nullptr },
    { "tds", "http://www.onvif.org/ver10/device/wsdl", nullptr, nullptr },
    { nullptr, nullptr, nullptr, nullptr },
};

// Sent as the metadata version in every Hello, Bye and match built here.
constexpr unsigned kMetadataVersion = 1;
// Nesting deeper than this is nothing we read.
constexpr unsigned kMaxXmlDepth = 32;

// Deleter for the owned context: the first two calls free what the context allocated and the last
// frees the context itself, so it must come after them.
void releaseSoap(struct soap* soap)
{
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
}
using SoapContext = platform::Owned<struct soap, releaseSoap>;

// The plugin takes C strings; an empty field is handed over as null rather than as an empty
// string.
const char* orNull(const std::string& text)
{
    return text.empty() ? nullptr : text.c_str();
}

std::string text(const char* value)
{
    return value ? value : "";
}

} // namespace

// Lives on the heap behind a unique_ptr so that soap->user, set to its address, stays valid when
// DiscoveryMessages is moved.
struct DiscoveryMessages::Context {
    SoapContext soap;
    std::string_view input; // the datagram being read
    std::string output; // the message being built

    // Hands gSOAP up to size bytes of what is left of the datagram and drops them from input; once
    // input is empty it returns 0, the end of the message.
    static size_t receive(struct soap* soap, char* buffer, size_t size)
    {
        auto* self = static_cast<Context*>(soap->user);
        size_t n = std::min(size, self->input.size());
        std::memcpy(buffer, self->input.data(), n);
        self->input.remove_prefix(n);
        return n;
    }

    static int send(struct soap* soap, const char* data, size_t size)
    {
        static_cast<Context*>(soap->user)->output.append(data, size);
        return SOAP_OK;
    }

    // Clears what the last message left: memory, header, error.
    void reset()
    {
        soap_destroy(soap.get());
        soap_end(soap.get());
        // Without this, a header read for one message would still be seen while reading or
        // building the next.
        soap->header = nullptr;
        soap->error = SOAP_OK;
    }

    // Runs a plugin call that sends one message and returns its bytes.
    template <class Send> std::string build(Send&& sendMessage)
    {
        reset();
        // Cleared first so that bytes left by a failed build are not put in front of this one.
        output.clear();
        int rc = sendMessage(soap.get());
        // A failed call yields an empty string, which the callers treat as nothing to send.
        std::string built = rc == SOAP_OK ? std::move(output) : std::string();
        reset();
        return built;
    }
};

platform::Result<DiscoveryMessages> DiscoveryMessages::create()
{
    auto context = std::make_unique<Context>();
    // Plain XML both ways: a datagram carries no HTTP header.
    context->soap.reset(soap_new1(SOAP_ENC_PLAIN));
    if (!context->soap)
        return platform::Failure { "cannot make a gSOAP context" };
    struct soap* soap = context->soap.get();
    soap_set_namespaces(soap, kNamespaces);
    // The receive and send hooks cast user back to this Context.
    soap->user = context.get();
    soap->frecv = &Context::receive;
    soap->fsend = &Context::send;
    soap->recv_maxlength = kMaxDatagramBytes;
    soap->maxlevel = kMaxXmlDepth;
    soap->socket = SOAP_INVALID_SOCKET;
    soap->sendfd = -1;
    soap->recvfd = -1;
    return DiscoveryMessages(std::move(context));
}

DiscoveryMessages::DiscoveryMessages(std::unique_ptr<Context> context)
    : context_(std::move(context))
{
}
DiscoveryMessages::DiscoveryMessages(DiscoveryMessages&&) noexcept = default;
DiscoveryMessages& DiscoveryMessages::operator=(DiscoveryMessages&&) noexcept = default;
DiscoveryMessages::~DiscoveryMessages() = default;

std::optional<DiscoveryRequest> DiscoveryMessages::parse(std::string_view datagram)
{
    Context& c = *context_;
    struct soap* soap = c.soap.get();
    c.reset();
    c.input = datagram;
    std::optional<DiscoveryRequest> request;

    // The header alone, without the runtime's header hook: nothing here
    // needs one.
    if (soap_begin_recv(soap) || soap_envelope_begin_in(soap)) {
        c.reset();
        return std::nullopt;
    }
    // A tag mismatch here means the envelope has no header, which is allowed; any other header
    // error rejects the datagram.
    if (soap_getheader(soap) && soap->error != SOAP_TAG_MISMATCH) {
        c.reset();
        return std::nullopt;
    }
    // Clears the mismatch left by a missing header so the body is read from a clean state.
    soap->error = SOAP_OK;
    // Peeking reads the first body element's tag without consuming it, so the tag can pick which
    // deserialiser runs.
    if (soap_body_begin_in(soap) == SOAP_OK && soap_peek_element(soap) == SOAP_OK) {
        DiscoveryRequest r;
        bool read = false;
        if (!soap_match_tag(soap, soap->tag, "wsdd:Probe")) {
            wsdd__ProbeType probe;
            soap_default_wsdd__ProbeType(soap, &probe);
            if (soap_get_wsdd__ProbeType(soap, &probe, "wsdd:Probe", nullptr)) {
                r.kind = DiscoveryRequest::Kind::Probe;
                r.types = text(probe.Types);
                if (probe.Scopes) {
                    r.scopes = text(probe.Scopes->__item);
                    r.matchBy = text(probe.Scopes->MatchBy);
                }
                read = true;
            }
        } else if (!soap_match_tag(soap, soap->tag, "wsdd:Resolve")) {
            wsdd__ResolveType resolve;
            soap_default_wsdd__ResolveType(soap, &resolve);
            // A Resolve names an endpoint, or there is nothing to answer.
            if (soap_get_wsdd__ResolveType(soap, &resolve, "wsdd:Resolve", nullptr)
                && resolve.wsa__EndpointReference.Address && *resolve.wsa__EndpointReference.Address) {
                r.kind = DiscoveryRequest::Kind::Resolve;
                r.endpointReference = resolve.wsa__EndpointReference.Address;
                read = true;
            }
        }
        // A request counts only when the body, the envelope and the input all close cleanly: a
        // Probe followed by broken XML gives nothing.
        if (read && soap_body_end_in(soap) == SOAP_OK && soap_envelope_end_in(soap) == SOAP_OK
            && soap_end_recv(soap) == SOAP_OK) {
            // The MessageID comes from the header read above; with no header it stays empty, and
            // probeMatches and resolveMatches then pass null for it.
            if (auto* header = soap->header)
                r.messageId = text(header->wsa__MessageID);
            request = std::move(r);
        }
    }
    // r holds its own std::string copies, so the returned request outlives the memory freed here.
    c.reset();
    return request;
}

std::string DiscoveryMessages::hello(const Announcement& self)
{
    return context_->build([&](struct soap* soap) {
        // Each message gets a fresh random uuid as its id.
        return soap_wsdd_Hello(soap, SOAP_WSDD_ADHOC, nullptr, soap_wsa_rand_uuid(soap), nullptr,
            self.endpointUuid.c_str(), orNull(self.types), orNull(self.scopes), nullptr, orNull(self.xaddrs),
            kMetadataVersion);
    });
}

std::string DiscoveryMessages::bye(const Announcement& self)
{
    return context_->build([&](struct soap* soap) {
        return soap_wsdd_Bye(soap, SOAP_WSDD_ADHOC, nullptr, soap_wsa_rand_uuid(soap), self.endpointUuid.c_str(),
            orNull(self.types), orNull(self.scopes), nullptr, orNull(self.xaddrs), kMetadataVersion);
    });
}

std::string DiscoveryMessages::probeMatches(const Announcement& self, std::string_view relatesTo)
{
    // Copied so the text has a terminating null for c_str; an empty relatesTo is passed as null.
    const std::string relates(relatesTo);
    return context_->build([&](struct soap* soap) {
        wsdd__ProbeMatchesType matches;
        soap_wsdd_init_ProbeMatches(soap, &matches);
        // A failure while adding the match ends the build with that code, so the result is empty.
        if (int rc = soap_wsdd_add_ProbeMatch(soap, &matches, self.endpointUuid.c_str(), orNull(self.types),
                orNull(self.scopes), nullptr, orNull(self.xaddrs), kMetadataVersion))
            return rc;
        return soap_wsdd_ProbeMatches(soap, nullptr, soap_wsa_rand_uuid(soap), orNull(relates), nullptr, &matches);
    });
}

std::string DiscoveryMessages::resolveMatches(const Announcement& self, std::string_view relatesTo)
{
    const std::string relates(relatesTo);
    return context_->build([&](struct soap* soap) {
        return soap_wsdd_ResolveMatches(soap, nullptr, soap_wsa_rand_uuid(soap), orNull(relates), nullptr,
            self.endpointUuid.c_str(), orNull(self.types), orNull(self.scopes), nullptr, orNull(self.xaddrs),
            kMetadataVersion);
    });
}

} // namespace wsdiscovery
