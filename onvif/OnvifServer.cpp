/*
 * Runs the ONVIF SOAP service: run accepts TCP connections on one thread and gives each connection
 * its own worker thread, at most kMaxConnections at a time. The workers list, the active count and
 * the stopping flag are shared under lock_, and slotFreed_ wakes run when a worker ends or stop is
 * called. Each worker calls serveConnection, which sizes the request, sets up a gSOAP context with
 * limited reads and token checking, and answers one request. stop can come from any thread; the
 * destructor stops and then joins every worker.
 */
#include "onvif/OnvifServer.h"

#include "onvif/OnvifInternal.h"
#include "onvif/OnvifProfile.h"
#include "onvif/RequestReader.h"
#include "onvif/SoapContext.h"
#include "onvif/TokenCheck.h"
#include "platform/Log.h"
#include "platform/SendAll.h"

#include "onvif_soapH.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace onvif {
namespace {

constexpr int kSendTimeoutSeconds = 10;
// One budget for the whole request, counted from the start of serveConnection and covering header
// and body.
constexpr auto kRequestTime = std::chrono::seconds(20);
constexpr unsigned kMaxXmlLevels = 32;
constexpr std::size_t kMaxListItems = 64;

// Reads no further than the announced request, and only until its
// deadline.
std::size_t limitedReceive(soap* context, char* buffer, std::size_t size)
{
    RequestState& state = requestState(context);
    // Returning 0 tells the runtime that input has ended. Here that happens once the announced
    // size is reached, so nothing past it is read.
    if (state.receivedBytes >= state.expectedBytes)
        return 0;
    const auto left
        = std::chrono::duration_cast<std::chrono::seconds>(state.deadline - std::chrono::steady_clock::now());
    // Truncated to whole seconds, so less than one second left already ends the read.
    if (left.count() <= 0)
        return 0;
    context->recv_timeout = static_cast<int>(left.count());
    // For example, with 1000 bytes expected and 900 received, a 4096-byte buffer gets at most 100
    // bytes.
    const std::size_t got = state.receive(context, buffer, std::min(size, state.expectedBytes - state.receivedBytes));
    state.receivedBytes += got;
    return got;
}

// The socket is ours (UniqueFd): the runtime must never close it.
int keepSocket(soap*)
{
    // Returning success without closing leaves the descriptor to its owner.
    return SOAP_OK;
}

// Headers the envelope does not model (WS-Addressing of other versions) are
// not needed; clients mark them mustUnderstand.
int skipElement(soap*, const char*)
{
    // Returns success for every element passed here, so parsing goes on past it.
    return SOAP_OK;
}

std::string localAddress(int fd)
{
    sockaddr_in address {};
    socklen_t length = sizeof address;
    char text[INET_ADDRSTRLEN] = "";
    // A failed lookup or a non-IPv4 socket falls back to the loopback address.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET
        || !::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text))
        return "127.0.0.1";
    return text;
}

bool knownPath(const char* path)
{
    const std::string_view text = path ? path : "";
    return text == kDevicePath || text == kMediaPath;
}

} // namespace

platform::Result<std::unique_ptr<OnvifServer>> OnvifServer::create(OnvifSettings settings)
{
    platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    platform::UniqueFd stopFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!listener || !stopFd)
        return platform::Failure { std::string("cannot create a socket: ") + std::strerror(errno) };
    const int yes = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(settings.port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        if (error == EADDRINUSE)
            return platform::Failure { "port " + std::to_string(settings.port) + " is in use" };
        return platform::Failure { "cannot bind port " + std::to_string(settings.port) + ": " + std::strerror(error) };
    }
    if (::listen(listener.get(), 16) != 0)
        return platform::Failure { std::string("cannot listen: ") + std::strerror(errno) };
    socklen_t length = sizeof address;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
    // With port 0, the kernel picks the port, and it is written back so settings and service
    // addresses show the real one.
    settings.port = ntohs(address.sin_port);
    return std::unique_ptr<OnvifServer>(new OnvifServer(std::move(settings), std::move(listener), std::move(stopFd)));
}

OnvifServer::OnvifServer(OnvifSettings settings, platform::UniqueFd listener, platform::UniqueFd stopFd)
    : settings_(std::move(settings))
    , listener_(std::move(listener))
    , stopFd_(std::move(stopFd))
{
}

OnvifServer::~OnvifServer()
{
    stop();
    joinAll();
}

void OnvifServer::stop()
{
    {
        std::lock_guard guard(lock_);
        // The flag is set under the lock before notifying, so a waiting run cannot miss it. The
        // eventfd write then wakes a run blocked in poll.
        stopping_ = true;
    }
    slotFreed_.notify_all();
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(stopFd_.get(), &one, sizeof one);
}

void OnvifServer::run()
{
    for (;;) {
        {
            std::unique_lock guard(lock_);
            // New connections are not accepted while all slots are busy.
            slotFreed_.wait(guard, [this] { return stopping_ || active_ < kMaxConnections; });
            if (stopping_)
                break;
        }
        pollfd fds[] = { { listener_.get(), POLLIN, 0 }, { stopFd_.get(), POLLIN, 0 } };
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            platform::logf(platform::LogLevel::Error, "onvif", "poll: %s", std::strerror(errno));
            break;
        }
        if (fds[1].revents)
            break;
        platform::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) {
            // On descriptor or memory exhaustion the listener stays readable, so a short sleep
            // keeps the loop from spinning.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        std::lock_guard guard(lock_);
        reapFinished();
        // workers_ is a std::list, so this reference stays valid while other entries are added or
        // erased.
        Worker& worker = workers_.emplace_back();
        worker.fd = connection.get();
        ++active_;
        try {
            // The descriptor is released into the lambda before the thread starts, so if the
            // thread cannot start, it is closed through worker.fd below.
            worker.thread = std::thread(
                [this, &worker, fd = connection.release()]() mutable { serve(worker, platform::UniqueFd(fd)); });
        } catch (const std::system_error& error) {
            // The connection is lost, not the server.
            ::close(worker.fd);
            workers_.pop_back();
            --active_;
            platform::logf(platform::LogLevel::Warning, "onvif", "cannot start a connection thread: %s", error.what());
        }
    }
    joinAll();
}

void OnvifServer::reapFinished()
{
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->done) {
            // done is set as serve's last step under this lock, so the join only waits for the
            // thread to exit.
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

void OnvifServer::joinAll()
{
    std::list<Worker> workers;
    {
        std::lock_guard guard(lock_);
        // Blocked reads and sends fail at once.
        for (auto& worker : workers_) {
            // Finished workers have fd -1 and are skipped.
            if (!worker.done)
                ::shutdown(worker.fd, SHUT_RDWR);
        }
        // Threads are joined outside the lock because each serve needs lock_ to finish.
        workers.splice(workers.end(), workers_);
    }
    for (auto& worker : workers) {
        if (worker.thread.joinable())
            worker.thread.join();
    }
}

void OnvifServer::serve(Worker& worker, platform::UniqueFd connection)
{
    try {
        serveConnection(connection.get(), settings_);
    } catch (const std::exception& error) {
        platform::logf(platform::LogLevel::Warning, "onvif", "connection: %s", error.what());
    }
    std::lock_guard guard(lock_);
    // The socket is closed before fd is cleared under the lock, so joinAll never shuts down a
    // descriptor number that may already be reused.
    connection.reset();
    worker.fd = -1;
    worker.done = true;
    --active_;
    slotFreed_.notify_all();
}

void serveConnection(int fd, const OnvifSettings& settings)
{
    RequestState state;
    state.settings = &settings;
    state.host = localAddress(fd);
    state.deadline = std::chrono::steady_clock::now() + kRequestTime;
    // peekRequestSize sets both the outcome and the total size that limitedReceive later enforces.
    const RequestSize request = peekRequestSize(fd, state.deadline, kMaxRequestBytes);
    state.expectedBytes = request.totalBytes;
    // A context is created only for a complete request; if the token plugin cannot be registered,
    // no request is served.
    SoapContext context(request.outcome == ReadOutcome::Complete ? soap_new1(SOAP_C_UTFSTRING) : nullptr);
    if (context && !registerTokenPlugin(context.get()))
        context.reset();
    if (const std::string refusal = refusalResponse(request.outcome); !refusal.empty()) {
        platform::SendWait wait;
        wait.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kSendTimeoutSeconds);
        platform::sendAll(fd, refusal, wait);
    }
    if (context) {
        soap* s = context.get();
        soap_set_namespaces(s, kNamespaces);
        s->user = &state;
        s->socket = fd;
        s->send_timeout = kSendTimeoutSeconds;
        s->recv_maxlength = kMaxRequestBytes;
        s->maxlevel = kMaxXmlLevels;
        s->maxoccurs = kMaxListItems;
        // The runtime's own receive is saved in state first, because limitedReceive calls it.
        state.receive = s->frecv;
        s->frecv = limitedReceive;
        s->fclose = keepSocket;
        s->fignore = skipElement;
        s->fheader = readToken;
        const int begun = soap_begin_serve(s);
        // SOAP_POST here means a POST whose body is not XML, answered with 415.
        if (begun == SOAP_POST) {
            soap_send_empty_response(s, 415); // a body that is not XML
        } else if (begun == SOAP_OK) {
            if (!knownPath(s->path)) {
                soap_send_empty_response(s, 404);
            } else if (onvif_soap::soap_serve_request(s) != SOAP_OK) {
                // An unknown operation becomes the ONVIF ActionNotSupported fault. Faults are sent
                // only for error codes below SOAP_STOP.
                if (s->error == SOAP_NO_METHOD)
                    soap_receiver_fault_subcode(
                        s, "ter:ActionNotSupported", "The requested action is not supported", nullptr);
                if (s->error < SOAP_STOP)
                    soap_send_fault(s);
            }
        }
        // Detaches the descriptor so the context never touches it after this point. The half-close
        // then signals the end of the answer, and the caller closes the descriptor.
        s->socket = SOAP_INVALID_SOCKET;
    }
    ::shutdown(fd, SHUT_WR);
}

} // namespace onvif
