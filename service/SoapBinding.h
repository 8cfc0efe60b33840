#pragma once
// Private to service/: the generated proxy Sentrel_Soap_ServicesBinding with
// what one connection needs besides it: its own endpoint text, its own
// namespace table (ns1 is the endpoint, so two proxies can speak to two
// endpoints), and the transport limits. Includes generated headers, so only
// service/ sources include this.

#include <chrono>
#include <string>
#include <vector>

#include "sentrel_soapSentrel_Soap_ServicesBindingProxy.h"

namespace SentrelCoreService {

class SoapBinding final : public sentrel_soap::Sentrel_Soap_ServicesBinding {
public:
    // Largest answer accepted; the service's answers are a few kilobytes.
    static constexpr unsigned long long kMaxAnswerBytes = 8ull << 20;

    SoapBinding(std::string endpoint, std::chrono::seconds timeout);
    ~SoapBinding() override = default;
    SoapBinding(const SoapBinding&) = delete;
    SoapBinding& operator=(const SoapBinding&) = delete;

    // Whether the runtime context exists (the generated constructor may fail
    // to allocate it).
    bool valid() const noexcept { return soap != nullptr; }

    // A readable text for the runtime's error state after a failed call.
    std::string errorText() const;

    // Frees what the last call deserialised; call after copying the results.
    void endCall() noexcept;

private:
    // The runtime's sender, wrapped to put encodingStyle on the envelope.
    static int sendMessage(struct soap* soap, const char* data, std::size_t size);
    // The runtime's header parser, behind a check of Content-Length.
    static int parseHeader(struct soap* soap, const char* key, const char* value);

    int (*runtimeSend_)(struct soap*, const char*, std::size_t) = nullptr;
    int (*runtimeParseHeader_)(struct soap*, const char*, const char*) = nullptr;
    std::string endpoint_; // soap_endpoint_url points into it
    std::vector<Namespace> namespaces_; // the runtime points into it; ns1 = endpoint_
};

} // namespace SentrelCoreService
