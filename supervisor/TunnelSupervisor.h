#pragma once
// Runs the two tunnel client processes of the main program: one for the HTTP
// server (internal port 62000, relay port 5000), one for the RTSP server
// (relay port 5010). A monitor thread checks them every 10 seconds and
// restarts one that has exited; the named exit event ends the monitor, which
// then ends every client through the named stop event.
//
// With a connection listener, each client gets a pipe on which it says
// whether its control connection to the relay is up; a watch thread reads
// the pipes and tells the listener the number of connected clients.
//
// Owned by the program's MonitoringCore. Construction, start, requestStop,
// isMonitoring and destruction are called from the program's main (UI)
// thread; the monitor thread owns the process records once started.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/NamedEvent.h"
#include "platform/Process.h"

namespace supervisor {

class ConnectionWatch;

// The client program, started from the working directory (the program's
// folder).
inline constexpr const char* kClientProgram = "./Sentrel_RevUvorad_kivo_client";

// The named events shared with the tunnel clients and with a later run of
// the main program. Tests pass their own names, so they never touch the
// clients of a real installation; a client takes a stop event name other
// than the default from its environment variable SENTREL_KIVO_EVENT.
struct SupervisorEventNames {
    std::string stopEvent = "KIVO-CLIENT-HANDLE";
    std::string exitEvent = "EXIT-HANDLE";
};

class TunnelSupervisor {
public:
    static constexpr std::uint32_t kMonitorPeriodMs = 10000;
    static constexpr std::uint32_t kLaunchPauseMs = 1000;
    // How long construction holds the stop event: longer than the second
    // after which any client, even one that polls the event, has looked.
    static constexpr std::uint32_t kStaleStopHoldMs = 1500;

    // Takes the configuration texts ("SentrelCoreKIVOLink", "SERIAL",
    // "RTSP_PORT", "KIVO_LOG_LEVEL", "KIVO_BUFFER_SIZE" in KiB), opens the two
    // events and holds the stop event signalled for 1.5 s, so clients left
    // over from an earlier run end. Blocks for those 1.5 s.
    TunnelSupervisor(std::string relayHost, std::string serial, std::string rtspPort, std::string logLevel,
        std::string bufferSize, std::string clientProgram = kClientProgram, SupervisorEventNames names = {});

    // Ends the monitor (signalling the stop event) if it still runs, and
    // waits for it.
    ~TunnelSupervisor();

    TunnelSupervisor(const TunnelSupervisor&) = delete;
    TunnelSupervisor& operator=(const TunnelSupervisor&) = delete;

    // Launches the HTTP tunnel, then the RTSP tunnel (each launch pauses up
    // to a second), then the monitor thread. Once.
    void start();

    // Signals the exit event; within a round (at most 10 s, usually at once)
    // the monitor signals the stop event and ends. Before start there is no
    // monitor: monitoring ends at once.
    void requestStop();

    // True until the monitor has ended (before start too, as long as the exit
    // event is held).
    bool isMonitoring() const;

    // Told how many tunnel clients have their control connection to the relay
    // up, whenever that number changes (a client counts as not connected from
    // its launch until it reports otherwise, and again once it ends). Called
    // on the supervisor's watch thread, one call at a time, never after the
    // destructor. Set before start(); without one the clients get no pipe.
    using ConnectionListener = std::function<void(int connectedTunnels)>;
    void setConnectionListener(ConnectionListener listener) { connectionListener_ = std::move(listener); }

    // The argument words of each tunnel, after the program name.
    std::vector<std::string> httpTunnelWords() const;
    std::vector<std::string> rtspTunnelWords() const;

private:
    ConnectionListener connectionListener_;

    struct Tunnel {
        std::size_t slot = 0; // in the connection watch
        std::vector<std::string> words;
        std::optional<platform::Process> process; // empty when the launch failed
    };

    void launch(Tunnel& tunnel);
    // One round's check: relaunches an ended client.
    void check(Tunnel& tunnel);
    void monitor() noexcept;

    const std::string clientProgram_;
    const std::string relayHost_;
    const std::string serial_;
    const std::string rtspPort_;
    const std::string logLevel_;
    const std::string bufferSize_;

    std::optional<platform::NamedEvent> stopEvent_;
    mutable std::mutex exitLock_;
    // Cleared by the monitor thread as it ends; guarded by exitLock_, except
    // for the monitor's own waits (only it clears it).
    std::optional<platform::NamedEvent> exitEvent_;
    std::atomic<bool> stopRequested_ = false;
    // Whether the exit event is still held: false once the monitor has ended
    // (or could not be started).
    std::atomic<bool> monitoring_ = true;
    bool started_ = false; // dialog thread only
    // Written by start, then only by the monitor thread.
    Tunnel http_;
    Tunnel rtsp_;
    // Set by start (when there is a listener) before the monitor starts;
    // ended by the destructor after the monitor.
    std::unique_ptr<ConnectionWatch> watch_;
    std::thread monitor_;
};

} // namespace supervisor
