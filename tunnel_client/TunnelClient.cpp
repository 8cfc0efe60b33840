#include "tunnel_client/TunnelClient.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "tunnel_client/ControlMessage.h"
#include "tunnel_client/PeerPair.h"
#include "tunnel_client/TunnelLog.h"
#include "tunnel_client/TunnelSocket.h"

namespace tunnel {
namespace {

// How often the receive loop looks at the stop event.
constexpr int kStopCheckMs = 1000;
// A message whose rest does not follow within this time is a failed receive.
constexpr int kStallTimeoutMs = 20000;

// Whole seconds of a clock that wall-clock changes cannot move.
long long nowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

TunnelClient::TunnelClient(TunnelSettings settings, platform::NamedEvent& stopEvent, std::shared_ptr<TunnelLog> log)
    : settings_(std::move(settings))
    , stopEvent_(stopEvent)
    , log_(std::move(log))
{
}

bool TunnelClient::stopSignalled(std::uint32_t timeoutMs)
{
    lastWaitResult_ = stopEvent_.wait(timeoutMs);
    return lastWaitResult_ == platform::WaitResult::Signalled;
}

TunnelClient::Stop TunnelClient::closeAndWait()
{
    if (!control_)
        return Stop::No;
    log_->log(2, "Closing the control connection with LL");
    control_.reset();
    return stopSignalled(kReconnectDelayMs) ? Stop::Yes : Stop::No;
}

int TunnelClient::run()
{
    TunnelLog& log = *log_;
    const std::string& serial = settings_.serial;
    for (;;) {
        if (closeAndWait() == Stop::Yes)
            return 0;
        for (;;) {
            control_ = connectTo(settings_.relayHost, settings_.relayPort, settings_.bufferBytes, log);
            if (control_)
                break;
            log.log(
                1, "Failed establishing control connection to LL on", settings_.relayHost, serial, settings_.relayPort);
            if (stopSignalled(kReconnectDelayMs))
                return 0;
        }
        log.log(2, "Control connection to LL established on", settings_.relayHost, serial, settings_.relayPort);

        // Once per control connection; every data connection reuses it.
        const std::string encryptedSerial = encryptSerial(serial);
        if (!sendMessage(control_.get(), ControlMessage::make('S', encryptedSerial))) {
            log.log(1, "Failed sending serial number to LL, reconnecting", std::nullopt, serial);
            continue;
        }
        if (serveControlConnection(encryptedSerial) == Stop::Yes)
            return 0;
    }
}

TunnelClient::Stop TunnelClient::serveControlConnection(const std::string& encryptedSerial)
{
    TunnelLog& log = *log_;
    const std::string& serial = settings_.serial;
    std::optional<int> dataPort;
    long long lastPingSent = nowSeconds();
    long long lastRelayPing = lastPingSent;
    for (;;) {
        // The control socket is left to the process exit.
        if (stopSignalled(0))
            return Stop::Yes;

        pollfd entry { control_.get(), POLLIN, 0 };
        const int ready = ::poll(&entry, 1, kStopCheckMs);
        if (ready < 0 && errno != EINTR) {
            log.log(1, "Error on select", std::nullopt, serial, errno);
            return Stop::No;
        }

        const long long now = nowSeconds();
        if (now > lastPingSent + kPingPeriodSeconds) {
            if (lastPingSent - lastRelayPing > kPingPeriodSeconds) {
                log.log(2, "Ping time elapsed, closing the control connection", std::nullopt, serial);
                return Stop::No;
            }
            if (!sendMessage(control_.get(), ControlMessage::make('P'))) {
                log.log(2, "Ping failed", std::nullopt, serial);
                return Stop::No;
            }
            lastPingSent = now;
        }

        if (ready <= 0 || (entry.revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            continue;
        const auto message = receiveMessage(control_.get(), kStallTimeoutMs);
        if (!message) {
            log.log(2, "Receiving from LL failed", std::nullopt, serial);
            return Stop::No;
        }
        switch (message->command) {
        case 'D':
            log.log(3, "Received data connection port from LL", std::nullopt, serial);
            dataPort = std::atoi(message->payload.c_str());
            break;
        case 'O':
            log.log(3, "LL wants a new data connection", std::nullopt, serial);
            if (requestDataConnection(dataPort, encryptedSerial) == Request::TellFailed)
                return Stop::No;
            break;
        case 'P':
            lastRelayPing = nowSeconds();
            break;
        default:
            log.log(2, "Unknown command received", std::nullopt, serial);
            return Stop::No;
        }
    }
}

TunnelClient::Request TunnelClient::refuse()
{
    if (sendMessage(control_.get(), ControlMessage::make('T')))
        return Request::Done;
    log_->log(2, "Failed telling LL to close down peer connection", std::nullopt, settings_.serial);
    return Request::TellFailed;
}

TunnelClient::Request TunnelClient::requestDataConnection(
    std::optional<int> dataPort, const std::string& encryptedSerial)
{
    TunnelLog& log = *log_;
    const std::string& serial = settings_.serial;
    if (!dataPort) {
        log.log(1, "Do not have LL data port, tell LL to close down peer connection", std::nullopt, serial);
        return refuse();
    }
    const auto port = static_cast<std::uint16_t>(*dataPort);

    PeerPair pair;
    pair.internalSocket = connectTo(settings_.internalHost, settings_.internalPort, settings_.bufferBytes, log);
    if (!pair.internalSocket) {
        log.log(2, "Failed connecting to internal server on", settings_.internalHost, serial, settings_.internalPort);
        return refuse();
    }
    log.log(3, "Connected to internal server on", settings_.internalHost, serial, settings_.internalPort);

    pair.dataSocket = connectTo(settings_.relayHost, port, settings_.bufferBytes, log);
    if (!pair.dataSocket) {
        log.log(2, "Failed connecting to LL on data, closing down internal server connection", settings_.relayHost,
            serial, port);
        pair.internalSocket.reset();
        return refuse();
    }
    log.log(3, "Connected to LL on data", settings_.relayHost, serial, port);

    if (!sendMessage(pair.dataSocket.get(), ControlMessage::make('S', encryptedSerial))) {
        log.log(2, "Failed sending serial number to LL on data", settings_.relayHost, serial, port);
        log.log(3, "Closing down internal server connection", std::nullopt, serial);
        pair.internalSocket.reset();
        log.log(3, "Closing down data connection", std::nullopt, serial);
        pair.dataSocket.reset();
        return refuse();
    }

    log.log(3, "Data and internal server connections paired", std::nullopt, serial);
    if (!startPump(std::move(pair), settings_.bufferBytes, log_))
        log.log(1, "Error creating data pump thread");
    return Request::Done;
}

} // namespace tunnel
