#pragma once
// The control loop of the tunnel client: keeps one control connection to the
// relay ("LL"), identifies the camera with its enciphered serial, answers the
// ping rules, learns the relay's data port and, on request, pairs a relay data
// connection with a connection to the internal server. Reconnects 20 seconds
// after any failure, until the stop event is signalled.
//
// Nothing the loop does waits for the network: connects and name look-ups
// have a 10-second limit and end early on the stop event, each data request
// ("O") connects on a thread of its own (which then pumps the pair), and
// messages are taken from the control connection as their bytes arrive.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/NamedEvent.h"
#include "platform/UniqueFd.h"
#include "tunnel_client/StateReporter.h"

namespace tunnel {

class TunnelLog;
class StopWatcher;
struct DataRequests;

// The stop event shared with the main program; the client takes another name
// from the environment variable SENTREL_KIVO_EVENT, so tests can run beside
// a real installation.
inline constexpr const char* kStopEventName = "KIVO-CLIENT-HANDLE";
inline constexpr const char* kStopEventVariable = "SENTREL_KIVO_EVENT";

// Pause between connection attempts, and the ping period of both sides.
inline constexpr std::uint32_t kReconnectDelayMs = 20000;
inline constexpr long long kPingPeriodSeconds = 20;
// A relay message must arrive whole within this time of its first byte.
inline constexpr int kMessageTimeoutMs = 20000;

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
    // `stopEvent` must outlive the client; the log is shared with the pair
    // threads, which may outlive it. `reporter` is told when the control
    // connection comes up (identified) and when it closes.
    TunnelClient(TunnelSettings settings, platform::NamedEvent& stopEvent, std::shared_ptr<TunnelLog> log,
        StateReporter reporter = {});
    ~TunnelClient();

    TunnelClient(const TunnelClient&) = delete;
    TunnelClient& operator=(const TunnelClient&) = delete;

    // Runs the control loop on the calling thread until the stop event is
    // seen, which ends it at once wherever it waits. Returns 0. Paired data
    // connections live on in their own threads; pending data requests give
    // up.
    int run();

private:
    enum class Stop { No, Yes };

    // Closes the control connection when there is one, then waits 20 s.
    Stop closeAndWait(const StopWatcher& stop);
    // The receive loop on a connected control socket; Yes when stopped.
    Stop serveControlConnection(const std::string& encryptedSerial, const StopWatcher& stop);
    // Answers "O": starts the thread that pairs a new data connection, or
    // refuses at once. False when a "T" could not be sent.
    bool requestDataConnection(std::optional<int> dataPort, const std::string& encryptedSerial);
    // Sends "T"; false when that fails.
    bool refuse();

    TunnelSettings settings_;
    platform::NamedEvent& stopEvent_;
    std::shared_ptr<TunnelLog> log_;
    StateReporter reporter_;
    // Shared with the data-request threads: their refusals, and the signal
    // that makes them give up when the client ends.
    std::shared_ptr<DataRequests> requests_;
    platform::UniqueFd control_;
    // Counts control connections, so a refusal is only sent on the
    // connection whose "O" it answers.
    std::uint64_t connection_ = 0;
    int stopFd_ = -1; // the stop watcher's descriptor while run() runs
};

} // namespace tunnel
