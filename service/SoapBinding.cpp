#include "service/SoapBinding.h"

// The service's namespace table, kept in the proxy's namespace: the
// runtime's default table is the program's shared one (soap_env/).
namespace sentrel_soap {
#include "Sentrel_Soap_ServicesBinding.nsmap"
} // namespace sentrel_soap

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace SentrelCoreService {
namespace {

constexpr int kTransferLimitFactor = 6; // whole-answer limit, against a trickling peer

constexpr std::string_view kEnvelopeStart = "<SOAP-ENV:Envelope ";
constexpr std::string_view kStyleAttribute = " SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"";
constexpr std::string_view kBodyStart = "<SOAP-ENV:Body";

// The service expects the encodingStyle attribute on the envelope, where the
// runtime of its time wrote it; this runtime writes it on the body. Moving it
// keeps the length, so the Content-Length already sent stays right. nullopt
// when `chunk` does not hold both start tags.
std::optional<std::string> withStyleOnEnvelope(std::string_view chunk)
{
    const auto body = chunk.find(std::string(kBodyStart) + std::string(kStyleAttribute) + ">");
    if (body == std::string_view::npos)
        return std::nullopt;
    const auto envelope = chunk.rfind(kEnvelopeStart, body);
    if (envelope == std::string_view::npos)
        return std::nullopt;
    const auto envelopeEnd = chunk.find('>', envelope);
    if (envelopeEnd == std::string_view::npos || envelopeEnd > body)
        return std::nullopt;
    std::string out;
    out.reserve(chunk.size());
    out.append(chunk.substr(0, envelopeEnd));
    out.append(kStyleAttribute);
    out.append(chunk.substr(envelopeEnd, body + kBodyStart.size() - envelopeEnd));
    out.append(chunk.substr(body + kBodyStart.size() + kStyleAttribute.size()));
    return out;
}

} // namespace

SoapBinding::SoapBinding(std::string endpoint, std::chrono::seconds timeout)
    : endpoint_(std::move(endpoint))
{
    soap_endpoint_url = endpoint_.c_str();
    if (!soap)
        return;

    // The types live in a namespace named after the endpoint.
    for (const Namespace* entry = sentrel_soap::namespaces; entry && entry->id; ++entry) {
        Namespace copy = *entry;
        copy.out = nullptr;
        if (std::strcmp(entry->id, "ns1") == 0)
            copy.ns = endpoint_.c_str();
        namespaces_.push_back(copy);
    }
    namespaces_.push_back(Namespace { nullptr, nullptr, nullptr, nullptr });
    soap_set_namespaces(soap, namespaces_.data());

    const int seconds = static_cast<int>(timeout.count());
    soap->connect_timeout = seconds;
    soap->send_timeout = seconds;
    soap->recv_timeout = seconds;
    soap->transfer_timeout = seconds * kTransferLimitFactor;
    soap->recv_maxlength = kMaxAnswerBytes;

    soap->user = this;
    runtimeSend_ = soap->fsend;
    soap->fsend = &SoapBinding::sendMessage;
    runtimeParseHeader_ = soap->fparsehdr;
    soap->fparsehdr = &SoapBinding::parseHeader;
}

int SoapBinding::parseHeader(struct soap* soap, const char* key, const char* value)
{
    // The runtime sizes a buffer from Content-Length as it stands: a negative
    // one wraps to nearly 2^64 bytes. Only plain digits within the answer
    // limit pass.
    if (key && value && soap_tag_cmp(key, "Content-Length") == 0) {
        const std::string_view digits(value);
        const bool plain = !digits.empty() && digits.size() <= 20
            && digits.find_first_not_of("0123456789") == std::string_view::npos;
        if (!plain || std::strtoull(value, nullptr, 10) > kMaxAnswerBytes)
            return soap->error = SOAP_LENGTH;
    }
    auto* self = static_cast<SoapBinding*>(soap->user);
    return self->runtimeParseHeader_(soap, key, value);
}

int SoapBinding::sendMessage(struct soap* soap, const char* data, std::size_t size)
{
    auto* self = static_cast<SoapBinding*>(soap->user);
    // No exception may pass back into the C runtime.
    try {
        if (const auto moved = withStyleOnEnvelope(std::string_view(data, size)))
            return self->runtimeSend_(soap, moved->data(), moved->size());
    } catch (...) {
        return soap->error = SOAP_EOM;
    }
    return self->runtimeSend_(soap, data, size);
}

std::string SoapBinding::errorText() const
{
    if (!soap)
        return "no SOAP runtime";
    if (soap->error == SOAP_OK)
        return {};
    char text[1024] = {};
    soap_sprint_fault(soap, text, sizeof text);
    std::string result = text;
    // The runtime's text spans lines; one line reads better in a log.
    for (char& c : result)
        if (c == '\n' || c == '\r')
            c = ' ';
    while (!result.empty() && result.back() == ' ')
        result.pop_back();
    return result.empty() ? "SOAP error " + std::to_string(soap->error) : result;
}

void SoapBinding::endCall() noexcept
{
    if (soap) {
        soap_destroy(soap);
        soap_end(soap);
    }
}

} // namespace SentrelCoreService
