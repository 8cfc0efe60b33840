#pragma once
// The control loop of the tunnel client: keeps one control connection to the
// relay ("LL"), identifies the camera with its enciphered serial, answers the
// ping rules, learns the relay's data port and, on request, pairs a relay data
// connection with a connection to the internal server. Reconnects 20 seconds
// after any failure, until the stop event is signalled.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/NamedEvent.h"
#include "platform/UniqueFd.h"
#include "platform/WaitTypes.h"

namespace tunnel {

class TunnelLog;

// The stop event shared with the main program; the client takes another name
// from the environment variable SENTREL_KIVO_EVENT, so tests can run beside
// a real installation.
inline constexpr const char* kStopEventName = "KIVO-CLIENT-HANDLE";
inline constexpr const char* kStopEventVariable = "SENTREL_KIVO_EVENT";

// Pause between connection attempts, and the ping period of both sides.
inline constexpr std::uint32_t kReconnectDelayMs = 20000;
inline constexpr long long kPingPeriodSeconds = 20;

struct TunnelSettings {
    std::string serial;
    std::string internalHost;
    std::string relayHost;
    std::uint16_t relayPort = 65535;
    std::uint16_t internalPort = 65535;
    int bufferBytes = 1024; // pump buffer and kernel socket buffers
};

class TunnelClient {
public:
    // `stopEvent` must outlive the client; the log is shared with pump
    // threads, which may outlive it.
    TunnelClient(TunnelSettings settings, platform::NamedEvent& stopEvent, std::shared_ptr<TunnelLog> log);

    // Runs the control loop on the calling thread until the stop event is
    // seen: at once while waiting between attempts, within about a second
    // while connected. Returns 0. Paired data connections live on in their
    // own threads.
    int run();

private:
    enum class Request { Done, TellFailed };
    enum class Stop { No, Yes };

    // Closes the control connection when there is one, then waits 20 s.
    Stop closeAndWait();
    // The receive loop on a connected control socket; Yes when stopped.
    Stop serveControlConnection(const std::string& encryptedSerial);
    // Answers "O": pairs a new data connection or refuses it with "T".
    Request requestDataConnection(std::optional<int> dataPort, const std::string& encryptedSerial);
    // Sends "T"; TellFailed when that fails.
    Request refuse();
    bool stopSignalled(std::uint32_t timeoutMs);

    TunnelSettings settings_;
    platform::NamedEvent& stopEvent_;
    std::shared_ptr<TunnelLog> log_;
    platform::UniqueFd control_;
    platform::WaitResult lastWaitResult_ = platform::WaitResult::Timeout;
};

} // namespace tunnel
