/*
 * Answers WS-Discovery on a thread of its own over one DiscoverySocket, one DiscoveryMessages and
 * an eventfd used to stop it. start checks the options, opens the socket and the message context,
 * sends Hello on each joined interface and only then starts the thread. From then on only the
 * thread uses the socket and the messages, until the destructor has joined it and sends Bye.
 * handle queues each matching answer with a random due time, sendDueReplies sends and drops the
 * due ones, and waitMs gives poll the time left until the earliest one.
 */
#include "wsdiscovery/DiscoveryResponder.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <random>
#include <thread>

#include "WsddSoap.h"
#include "platform/Log.h"
#include "platform/UniqueFd.h"
#include "wsdiscovery/DiscoveryMatch.h"
#include "wsdiscovery/DiscoveryMessages.h"
#include "wsdiscovery/DiscoverySocket.h"

namespace wsdiscovery {
namespace {

using Clock = std::chrono::steady_clock;

// Replies wait a whole number of milliseconds drawn uniformly from 0 to this, both ends included.
constexpr int kMaxReplyDelayMs = 500;
// Answers waiting for their delay; a flood of Probes beyond this is not
// answered rather than queued.
constexpr std::size_t kMaxPendingReplies = 64;
// Upper bound on the datagrams read per wake; after it the stop descriptor and the due replies get
// their turn.
constexpr int kDatagramsPerWake = 32;

// to is the asker's address; source is the local address the request came in on, used as the
// reply's source.
struct PendingReply {
    Clock::time_point due;
    std::string bytes;
    sockaddr_in to {};
    in_addr source {};
};

std::string addressText(in_addr address)
{
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

std::string joined(const std::vector<std::string>& words)
{
    std::string out;
    for (const auto& word : words)
        out += (out.empty() ? "" : " ") + word;
    return out;
}

} // namespace

struct DiscoveryResponder::Impl {
    DiscoveryResponder::Options options;
    DiscoverySocket socket;
    DiscoveryMessages messages;
    platform::UniqueFd stopFd;
    std::mt19937 random { std::random_device {}() };
    std::vector<PendingReply> pending;
    std::thread thread;

    Impl(DiscoveryResponder::Options o, DiscoverySocket s, DiscoveryMessages m, platform::UniqueFd stop)
        : options(std::move(o))
        , socket(std::move(s))
        , messages(std::move(m))
        , stopFd(std::move(stop))
    {
    }

    Announcement announcement(in_addr local) const
    {
        Announcement self;
        self.endpointUuid = options.endpointUuid;
        self.types = std::string(kDeviceTypes);
        self.scopes = joined(options.scopes);
        if (local.s_addr != 0)
            self.xaddrs = "http://" + addressText(local) + ":" + std::to_string(options.deviceServicePort)
                + "/onvif/device_service";
        return self;
    }

    // Sends one message per joined interface, each carrying that interface's address; a failed
    // build or send is logged and the rest still go out.
    void announce(bool hello)
    {
        for (const auto& out : socket.interfaces()) {
            Announcement self = announcement(hello ? out.address : in_addr {});
            std::string bytes = hello ? messages.hello(self) : messages.bye(self);
            if (bytes.empty() || !socket.sendToGroup(bytes, out))
                platform::logf(platform::LogLevel::Warning, "wsdiscovery", "cannot send %s on %s",
                    hello ? "Hello" : "Bye", out.name.c_str());
        }
    }

    void handle(const Datagram& datagram)
    {
        // Checked before parsing, so while the queue is full, datagrams cost no parse work and are
        // dropped rather than kept for later.
        if (pending.size() >= kMaxPendingReplies)
            return;
        std::optional<DiscoveryRequest> request = messages.parse(datagram.bytes);
        if (!request)
            return;
        // Built for the local address the request arrived on, so each interface advertises its own
        // XAddrs.
        Announcement self = announcement(datagram.local);
        std::string reply;
        if (request->kind == DiscoveryRequest::Kind::Probe) {
            if (!typesMatch(request->types, self.types)
                || !scopesMatch(request->scopes, request->matchBy, options.scopes))
                return;
            reply = messages.probeMatches(self, request->messageId);
        } else {
            // A Resolve is answered only for exactly our endpoint uuid, compared as plain strings.
            if (request->endpointReference != options.endpointUuid)
                return;
            reply = messages.resolveMatches(self, request->messageId);
        }
        if (reply.empty())
            return;
        std::uniform_int_distribution<int> delayMs(0, kMaxReplyDelayMs);
        pending.push_back({ Clock::now() + std::chrono::milliseconds(delayMs(random)), std::move(reply), datagram.from,
            datagram.local });
    }

    void sendDueReplies()
    {
        const auto now = Clock::now();
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->due > now) {
                ++it;
                continue;
            }
            // A due reply is erased whether or not it went out; a failure is logged and never
            // retried.
            if (!socket.sendTo(it->bytes, it->to, it->source))
                platform::logf(platform::LogLevel::Debug, "wsdiscovery", "cannot answer %s: %s",
                    addressText(it->to.sin_addr).c_str(), std::strerror(errno));
            it = pending.erase(it);
        }
    }

    // Returns -1 so poll waits without limit while nothing is queued. Otherwise it waits until the
    // earliest due time, rounded up so poll does not wake just short of it and spin; for example,
    // 1.2 ms left gives 2.
    int waitMs() const
    {
        if (pending.empty())
            return -1;
        auto next = pending.front().due;
        for (const auto& reply : pending)
            next = std::min(next, reply.due);
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
        return ms < 0 ? 0 : static_cast<int>(ms);
    }

    // The thread: waits on the socket, the stop descriptor and the next
    // reply's time; nothing else wakes it.
    void run()
    {
        for (;;) {
            pollfd waits[2] = { { socket.fd(), POLLIN, 0 }, { stopFd.get(), POLLIN, 0 } };
            int rc = ::poll(waits, 2, waitMs());
            // An interrupted poll goes round again after sending what is due.
            if (rc < 0 && errno != EINTR) {
                platform::logf(platform::LogLevel::Error, "wsdiscovery", "poll: %s", std::strerror(errno));
                return;
            }
            // Any event on the stop descriptor ends the thread; replies still queued are dropped
            // unsent.
            if (waits[1].revents)
                return;
            // A batch at a time, so a flood cannot hold off the stop.
            for (int n = 0; n < kDatagramsPerWake && (waits[0].revents & POLLIN); ++n) {
                auto datagram = socket.receive(DiscoveryMessages::kMaxDatagramBytes);
                // A socket with nothing left to read, or one that fails, ends the batch early.
                if (!datagram)
                    break;
                handle(*datagram);
            }
            sendDueReplies();
        }
    }
};

platform::Result<std::unique_ptr<DiscoveryResponder>> DiscoveryResponder::start(Options options)
{
    auto fail = [](const std::string& why) -> platform::Result<std::unique_ptr<DiscoveryResponder>> {
        platform::logf(platform::LogLevel::Error, "wsdiscovery", "WS-Discovery is off: %s", why.c_str());
        return platform::Failure { why };
    };
    // Checked before anything is opened, so a bad option leaves nothing to undo.
    if (options.endpointUuid.empty())
        return fail("no endpoint uuid");
    if (options.deviceServicePort < 1 || options.deviceServicePort > 65535)
        return fail("device service port " + std::to_string(options.deviceServicePort) + " is out of range");
    auto socket = DiscoverySocket::open(options.multicastInterface);
    if (!socket)
        return fail(socket.error());
    auto messages = DiscoveryMessages::create();
    if (!messages)
        return fail(messages.error());
    platform::UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop)
        return fail(std::string("eventfd: ") + std::strerror(errno));

    // The plugin numbers its messages per process run.
    soap_wsdd_set_InstanceId(static_cast<unsigned>(std::time(nullptr)));

    auto impl = std::make_unique<Impl>(
        std::move(options), std::move(socket.value()), std::move(messages.value()), std::move(stop));
    // Before the thread: the messages and the socket are the thread's once
    // it runs. Probes the Hello prompts wait in the socket meanwhile.
    impl->announce(true);
    try {
        // The thread holds a raw pointer to Impl, which lives on until the destructor has joined
        // the thread.
        impl->thread = std::thread([raw = impl.get()] { raw->run(); });
    } catch (const std::system_error& error) {
        // The Hello has already gone out, so a Bye withdraws it before the failure is returned.
        impl->announce(false);
        return fail(std::string("cannot start its thread: ") + error.what());
    }
    for (const auto& out : impl->socket.interfaces())
        platform::logf(platform::LogLevel::Info, "wsdiscovery", "announcing %s on %s (%s)",
            impl->options.endpointUuid.c_str(), out.name.c_str(), addressText(out.address).c_str());
    return std::unique_ptr<DiscoveryResponder>(new DiscoveryResponder(std::move(impl)));
}

DiscoveryResponder::DiscoveryResponder(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl))
{
}

DiscoveryResponder::~DiscoveryResponder()
{
    // Writing one to the eventfd makes it readable, which is what poll in run waits for.
    const std::uint64_t one = 1;
    if (::write(impl_->stopFd.get(), &one, sizeof one) < 0)
        platform::logf(platform::LogLevel::Warning, "wsdiscovery", "cannot stop: %s", std::strerror(errno));
    // Joined before the Bye, because the socket and the messages are used by one thread at a time.
    impl_->thread.join();
    impl_->announce(false);
}

} // namespace wsdiscovery
