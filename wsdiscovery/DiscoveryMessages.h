#pragma once
// WS-Discovery messages in and out, through gSOAP: requests are read with
// the generated deserialisers, answers and announcements are built by the
// wsdd plugin (WS-Addressing headers, message ids, the application
// sequence). Owns one gSOAP context; one thread at a time.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Result.h"

namespace wsdiscovery {

// What the camera says about itself.
struct Announcement {
    std::string endpointUuid; // urn:uuid:...
    std::string types;
    std::string scopes; // blank separated
    std::string xaddrs; // may be empty (Bye)
};

struct DiscoveryRequest {
    enum class Kind { Probe, Resolve };
    Kind kind = Kind::Probe;
    std::string messageId;
    std::string types; // Probe: QNames with our prefixes
    std::string scopes; // Probe
    std::string matchBy; // Probe
    std::string endpointReference; // Resolve
};

class DiscoveryMessages {
public:
    // Datagrams above this are not read.
    static constexpr std::size_t kMaxDatagramBytes = 32 * 1024;

    static platform::Result<DiscoveryMessages> create();
    DiscoveryMessages(DiscoveryMessages&&) noexcept;
    DiscoveryMessages& operator=(DiscoveryMessages&&) noexcept;
    ~DiscoveryMessages();

    // A Probe or a Resolve, or nothing for anything else (other messages,
    // damaged or foreign XML).
    std::optional<DiscoveryRequest> parse(std::string_view datagram);

    // The messages to send; empty when gSOAP could not build one.
    std::string hello(const Announcement& self);
    std::string bye(const Announcement& self);
    std::string probeMatches(const Announcement& self, std::string_view relatesTo);
    std::string resolveMatches(const Announcement& self, std::string_view relatesTo);

private:
    struct Context;
    explicit DiscoveryMessages(std::unique_ptr<Context> context);
    std::unique_ptr<Context> context_;
};

} // namespace wsdiscovery
