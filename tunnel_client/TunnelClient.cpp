#include "tunnel_client/TunnelClient.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "cipher/DecimalText.h"
#include "tunnel_client/ControlMessage.h"
#include "tunnel_client/PeerPair.h"
#include "tunnel_client/StopWatcher.h"
#include "tunnel_client/TunnelLog.h"
#include "tunnel_client/TunnelSocket.h"

namespace tunnel {

// What the control loop and its data-request threads share.
struct DataRequests {
    // Readable while refusals wait for the control loop.
    platform::UniqueFd refused { ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) };
    // Readable once the client has ended: pending connects give up.
    platform::UniqueFd cancelled { ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) };
    std::mutex lock;
    // The control connections whose "O" could not be paired; guarded by
    // lock.
    std::vector<std::uint64_t> refusals;

    void refuse(std::uint64_t connection)
    {
        std::lock_guard guard(lock);
        refusals.push_back(connection);
        signal(refused.get());
    }

    std::vector<std::uint64_t> take()
    {
        std::lock_guard guard(lock);
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t read = ::read(refused.get(), &count, sizeof count);
        return std::exchange(refusals, {});
    }

    void cancel() { signal(cancelled.get()); }

    static void signal(int fd)
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
    }
};

namespace {

// How often the receive loop looks at the ping clock.
constexpr int kPingCheckMs = 1000;
constexpr auto kMessageTimeout = std::chrono::milliseconds(kMessageTimeoutMs);

// Whole seconds of a clock that wall-clock changes cannot move.
long long nowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
}

// What a data-request thread needs; copied, as the thread may outlive the
// client.
struct DataRequest {
    TunnelSettings settings;
    std::uint16_t dataPort = 0;
    std::string encryptedSerial;
    std::uint64_t connection = 0;
    std::shared_ptr<DataRequests> requests;
    std::shared_ptr<TunnelLog> log;
};

// Connects both sides, greets the relay and pumps the pair, on its own
// thread; a failure before the pair exists is handed to the control loop
// as a refusal.
void pairDataConnection(DataRequest request)
{
    TunnelLog& log = *request.log;
    const TunnelSettings& settings = request.settings;
    const std::string& serial = settings.serial;
    const int cancel = request.requests->cancelled.get();
    const auto refuse = [&request] { request.requests->refuse(request.connection); };

    PeerPair pair;
    ConnectFailure failure = ConnectFailure::Connect;
    pair.internalSocket = connectTo(settings.internalHost, settings.internalPort, settings.bufferBytes, log,
        Clock::now() + kConnectTimeout, cancel, &failure);
    if (!pair.internalSocket) {
        if (failure == ConnectFailure::Cancelled)
            return;
        log.log(2, "Failed connecting to internal server on", settings.internalHost, serial, settings.internalPort);
        return refuse();
    }
    log.log(3, "Connected to internal server on", settings.internalHost, serial, settings.internalPort);

    pair.dataSocket = connectTo(settings.relayHost, request.dataPort, settings.bufferBytes, log,
        Clock::now() + kConnectTimeout, cancel, &failure);
    if (!pair.dataSocket) {
        if (failure == ConnectFailure::Cancelled)
            return;
        log.log(2, "Failed connecting to LL on data, closing down internal server connection", settings.relayHost,
            serial, request.dataPort);
        pair.internalSocket.reset();
        return refuse();
    }
    log.log(3, "Connected to LL on data", settings.relayHost, serial, request.dataPort);

    if (!sendMessage(pair.dataSocket.get(), ControlMessage::make('S', request.encryptedSerial),
            Clock::now() + kConnectTimeout, cancel)) {
        log.log(2, "Failed sending serial number to LL on data", settings.relayHost, serial, request.dataPort);
        log.log(3, "Closing down internal server connection", std::nullopt, serial);
        pair.internalSocket.reset();
        log.log(3, "Closing down data connection", std::nullopt, serial);
        pair.dataSocket.reset();
        return refuse();
    }

    log.log(3, "Data and internal server connections paired", std::nullopt, serial);
    pumpPair(std::move(pair), settings.bufferBytes, log);
}

} // namespace

TunnelClient::TunnelClient(
    TunnelSettings settings, platform::NamedEvent& stopEvent, std::shared_ptr<TunnelLog> log, StateReporter reporter)
    : settings_(std::move(settings))
    , stopEvent_(stopEvent)
    , log_(std::move(log))
    , reporter_(std::move(reporter))
{
}

TunnelClient::~TunnelClient() = default;

TunnelClient::Stop TunnelClient::closeAndWait(const StopWatcher& stop)
{
    if (!control_)
        return Stop::No;
    log_->log(2, "Closing the control connection with LL");
    control_.reset();
    reporter_.report(ControlConnection::Down);
    return stop.stopped(static_cast<int>(kReconnectDelayMs)) ? Stop::Yes : Stop::No;
}

int TunnelClient::run()
{
    TunnelLog& log = *log_;
    const std::string& serial = settings_.serial;
    requests_ = std::make_shared<DataRequests>();
    // Data requests still connecting give up when the loop ends, however it
    // ends.
    struct CancelRequests {
        DataRequests& requests;
        ~CancelRequests() { requests.cancel(); }
    } cancelRequests { *requests_ };
    // However the loop ends, the connection counts as down from then on.
    struct ReportDown {
        StateReporter& reporter;
        ~ReportDown() { reporter.report(ControlConnection::Down); }
    } reportDown { reporter_ };

    const StopWatcher stop(stopEvent_);
    if (stop.fd() < 0 || !requests_->refused || !requests_->cancelled) {
        // Without these nobody could end the client or hear its refusals;
        // the supervisor starts a new one.
        log.log(1, "Cannot watch the stop event", std::nullopt, serial, errno);
        return 0;
    }
    stopFd_ = stop.fd();

    for (;;) {
        if (closeAndWait(stop) == Stop::Yes)
            return 0;
        for (;;) {
            ConnectFailure failure = ConnectFailure::Connect;
            control_ = connectTo(settings_.relayHost, settings_.relayPort, settings_.bufferBytes, log,
                Clock::now() + kConnectTimeout, stop.fd(), &failure);
            if (control_)
                break;
            if (failure == ConnectFailure::Cancelled)
                return 0;
            log.log(
                1, "Failed establishing control connection to LL on", settings_.relayHost, serial, settings_.relayPort);
            if (stop.stopped(static_cast<int>(kReconnectDelayMs)))
                return 0;
        }
        log.log(2, "Control connection to LL established on", settings_.relayHost, serial, settings_.relayPort);

        // Once per control connection; every data connection reuses it.
        const std::string encryptedSerial = encryptSerial(serial);
        if (!sendMessage(control_.get(), ControlMessage::make('S', encryptedSerial), Clock::now() + kMessageTimeout,
                stop.fd())) {
            if (stop.stopped())
                return 0;
            log.log(1, "Failed sending serial number to LL, reconnecting", std::nullopt, serial);
            continue;
        }
        // Identified: as far as the client can tell, the relay now has it.
        reporter_.report(ControlConnection::Up);
        if (serveControlConnection(encryptedSerial, stop) == Stop::Yes)
            return 0;
    }
}

TunnelClient::Stop TunnelClient::serveControlConnection(const std::string& encryptedSerial, const StopWatcher& stop)
{
    TunnelLog& log = *log_;
    const std::string& serial = settings_.serial;
    ++connection_;
    std::optional<int> dataPort;
    long long lastPingSent = nowSeconds();
    long long lastRelayPing = lastPingSent;
    MessageReader reader;
    // By when the message whose first bytes came in must be whole; max()
    // while no part of one is held.
    Deadline messageDue = Deadline::max();
    for (;;) {
        const int timeoutMs
            = messageDue == Deadline::max() ? kPingCheckMs : std::min(kPingCheckMs, millisecondsUntil(messageDue));
        pollfd entries[3]
            = { { stop.fd(), POLLIN, 0 }, { control_.get(), POLLIN, 0 }, { requests_->refused.get(), POLLIN, 0 } };
        const int ready = ::poll(entries, 3, timeoutMs);
        if (ready < 0 && errno != EINTR) {
            log.log(1, "Error on select", std::nullopt, serial, errno);
            return Stop::No;
        }
        // The control socket is left to the process exit.
        if (ready > 0 && entries[0].revents != 0)
            return Stop::Yes;

        const long long now = nowSeconds();
        if (now > lastPingSent + kPingPeriodSeconds) {
            if (lastPingSent - lastRelayPing > kPingPeriodSeconds) {
                log.log(2, "Ping time elapsed, closing the control connection", std::nullopt, serial);
                return Stop::No;
            }
            if (!sendMessage(control_.get(), ControlMessage::make('P'), Clock::now() + kMessageTimeout, stop.fd())) {
                log.log(2, "Ping failed", std::nullopt, serial);
                return Stop::No;
            }
            lastPingSent = now;
        }

        // Data requests that failed on their threads; those of an earlier
        // control connection are gone with it.
        if (ready > 0 && entries[2].revents != 0) {
            for (const std::uint64_t connection : requests_->take())
                if (connection == connection_ && !refuse())
                    return Stop::No;
        }

        if (ready > 0 && entries[1].revents != 0) {
            char bytes[512];
            const ssize_t n = ::recv(control_.get(), bytes, sizeof bytes, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                log.log(2, "Receiving from LL failed", std::nullopt, serial);
                return Stop::No;
            }
            if (n > 0) {
                reader.append(std::string_view(bytes, static_cast<std::size_t>(n)));
                bool tookOne = false;
                while (const auto message = reader.next()) {
                    tookOne = true;
                    switch (message->command) {
                    case 'D':
                        log.log(3, "Received data connection port from LL", std::nullopt, serial);
                        dataPort = cipher::readDecimalInt(message->payload);
                        break;
                    case 'O':
                        log.log(3, "LL wants a new data connection", std::nullopt, serial);
                        if (!requestDataConnection(dataPort, encryptedSerial))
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
                if (!reader.holdsPart())
                    messageDue = Deadline::max();
                else if (tookOne || messageDue == Deadline::max())
                    messageDue = Clock::now() + kMessageTimeout;
            }
        }
        // One limit for a whole message, however the relay trickles it.
        if (Clock::now() >= messageDue) {
            log.log(2, "Receiving from LL failed", std::nullopt, serial);
            return Stop::No;
        }
    }
}

bool TunnelClient::refuse()
{
    if (sendMessage(control_.get(), ControlMessage::make('T'), Clock::now() + kMessageTimeout, stopFd_))
        return true;
    log_->log(2, "Failed telling LL to close down peer connection", std::nullopt, settings_.serial);
    return false;
}

bool TunnelClient::requestDataConnection(std::optional<int> dataPort, const std::string& encryptedSerial)
{
    if (!dataPort) {
        log_->log(1, "Do not have LL data port, tell LL to close down peer connection", std::nullopt, settings_.serial);
        return refuse();
    }
    DataRequest request { settings_, static_cast<std::uint16_t>(*dataPort), encryptedSerial, connection_, requests_,
        log_ };
    try {
        std::thread([request = std::move(request)]() mutable noexcept {
            try {
                pairDataConnection(std::move(request));
            } catch (const std::exception&) {
                // Only allocation can throw here; the sockets close with
                // their owners.
            }
        }).detach();
    } catch (const std::system_error&) {
        log_->log(1, "Error creating data pump thread");
        return refuse();
    }
    return true;
}

} // namespace tunnel
