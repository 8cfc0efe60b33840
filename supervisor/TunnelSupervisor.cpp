#include "supervisor/TunnelSupervisor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <system_error>

#include "platform/Log.h"
#include "platform/ThreadName.h"
#include "supervisor/ConnectionWatch.h"
#include "tunnel_client/StateChannel.h"

namespace supervisor {

TunnelSupervisor::TunnelSupervisor(std::string relayHost, std::string serial, std::string rtspPort,
    std::string logLevel, std::string bufferSize, std::string clientProgram, SupervisorEventNames names)
    : clientProgram_(std::move(clientProgram))
    , relayHost_(std::move(relayHost))
    , serial_(std::move(serial))
    , rtspPort_(std::move(rtspPort))
    , logLevel_(std::move(logLevel))
    , bufferSize_(std::move(bufferSize))
{
    exitEvent_
        = platform::NamedEvent::open(names.exitEvent, platform::ResetMode::Auto, platform::InitialState::NonSignalled);
    stopEvent_ = platform::NamedEvent::open(
        names.stopEvent, platform::ResetMode::Manual, platform::InitialState::NonSignalled);
    if (!exitEvent_ || !stopEvent_)
        platform::logf(
            platform::LogLevel::Error, "supervisor", "cannot open its named events: %s", std::strerror(errno));
    http_.slot = 0;
    http_.words = httpTunnelWords();
    rtsp_.slot = 1;
    rtsp_.words = rtspTunnelWords();
    // Clients left over from an earlier run (one that crashed, say) end
    // now. Held long enough for a client that only looks now and then; the
    // closing pulse also releases anyone who began waiting before it.
    if (stopEvent_) {
        stopEvent_->set();
        std::this_thread::sleep_for(std::chrono::milliseconds(kStaleStopHoldMs));
        stopEvent_->pulse();
    }
}

TunnelSupervisor::~TunnelSupervisor()
{
    if (monitor_.joinable()) {
        requestStop();
        monitor_.join();
    }
    // No listener call after this.
    watch_.reset();
}

std::vector<std::string> TunnelSupervisor::httpTunnelWords() const
{
    return { "localhost", "62000", relayHost_, "5000", serial_, logLevel_, bufferSize_ };
}

std::vector<std::string> TunnelSupervisor::rtspTunnelWords() const
{
    return { "localhost", rtspPort_, relayHost_, "5010", serial_, logLevel_, bufferSize_ };
}

void TunnelSupervisor::start()
{
    if (started_)
        return;
    started_ = true;
    if (connectionListener_) {
        watch_ = std::make_unique<ConnectionWatch>(2, connectionListener_);
        if (const auto started = watch_->start(); !started) {
            platform::logf(platform::LogLevel::Error, "supervisor", "cannot watch the tunnel connections: %s",
                started.error().c_str());
            watch_.reset();
        }
    }
    launch(http_);
    launch(rtsp_);
    try {
        monitor_ = std::thread([this] {
            platform::nameThisThread("tunnel-monitor");
            monitor();
        });
    } catch (const std::system_error& error) {
        platform::logf(platform::LogLevel::Error, "supervisor", "cannot start the monitor thread: %s", error.what());
        // Nobody would ever clear it, and the shutdown would wait forever.
        std::lock_guard guard(exitLock_);
        exitEvent_.reset();
        monitoring_ = false;
    }
}

void TunnelSupervisor::requestStop()
{
    std::lock_guard guard(exitLock_);
    if (!started_) {
        // No monitor will ever clear the exit event; a shutdown polling
        // isMonitoring would wait forever.
        exitEvent_.reset();
        monitoring_ = false;
        return;
    }
    if (exitEvent_)
        exitEvent_->set();
    // Also seen by a monitor that could not open the exit event.
    stopRequested_ = true;
}

bool TunnelSupervisor::isMonitoring() const
{
    return monitoring_;
}

void TunnelSupervisor::launch(Tunnel& tunnel)
{
    platform::UniqueFd stateRead;
    platform::UniqueFd stateWrite;
    if (watch_) {
        // Close-on-exec: only this client gets the write end, as its
        // passed descriptor; any other child of the program would keep the
        // pipe open after this client ends.
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
            stateRead.reset(ends[0]);
            stateWrite.reset(ends[1]);
        } else {
            platform::logf(
                platform::LogLevel::Error, "supervisor", "no state pipe for a tunnel client: %s", std::strerror(errno));
        }
    }
    platform::ProcessOptions options;
    options.passedFd = stateWrite.get();
    // Empty when there is no pipe, so a variable of our own environment
    // cannot send the client to a descriptor it does not have.
    options.environment = { std::string(tunnel::kStateFdVariable) + "="
        + (stateWrite ? std::to_string(platform::Process::kPassedFd) : std::string()) };
    tunnel.process = platform::Process::start(clientProgram_, tunnel.words, options);
    // The client now holds the write end alone, so the pipe ends with it.
    stateWrite.reset();
    if (watch_)
        watch_->watch(tunnel.slot, tunnel.process ? std::move(stateRead) : platform::UniqueFd());
    // Also a pause that notices a client failing at once.
    if (tunnel.process)
        tunnel.process->waitFor(kLaunchPauseMs);
}

void TunnelSupervisor::check(Tunnel& tunnel)
{
    if (!tunnel.process) {
        std::fputs("\n KIVO Client is not monitored anymore", stdout);
        std::fflush(stdout);
        return;
    }
    if (tunnel.process->exitCode())
        launch(tunnel);
}

void TunnelSupervisor::monitor() noexcept
{
    bool stopping = false;
    while (!stopping) {
        bool exitSignalled = false;
        if (exitEvent_)
            exitSignalled = exitEvent_->wait(kMonitorPeriodMs) == platform::WaitResult::Signalled;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(kMonitorPeriodMs));
        exitSignalled = exitSignalled || stopRequested_;
        if (exitSignalled) {
            if (stopEvent_)
                stopEvent_->set();
            stopping = true;
        }
        try {
            check(http_);
            check(rtsp_);
        } catch (const std::exception&) {
            // Only allocation can throw while relaunching; the next round
            // tries again.
        }
    }
    std::lock_guard guard(exitLock_);
    exitEvent_.reset();
    monitoring_ = false;
}

} // namespace supervisor
