#include "app/StatusServer.h"

#include "app/StatusQuery.h"
#include "platform/Log.h"
#include "platform/SingleInstance.h"
#include "platform/ThreadName.h"

#include <cerrno>
#include <cstdint>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace app {
namespace {

constexpr int kRetryMs = 200;

} // namespace

StatusServer::StatusServer(platform::SingleInstance& instance, const StatusBoard& board)
    : instance_(instance)
    , board_(board)
    , wake_(::eventfd(0, EFD_CLOEXEC))
{
    if (!instance_.listen() || !wake_) {
        platform::log(
            platform::LogLevel::Error, "app", "cannot answer status queries (the instance socket does not listen)");
        return;
    }
    thread_ = std::thread([this] {
        platform::nameThisThread("status");
        run();
    });
}

StatusServer::~StatusServer()
{
    if (!thread_.joinable())
        return;
    const std::uint64_t one = 1;
    if (::write(wake_.get(), &one, sizeof one) != sizeof one)
        platform::log(platform::LogLevel::Error, "app", "cannot stop the status answers");
    thread_.join();
}

void StatusServer::run()
{
    for (;;) {
        pollfd waits[] = { { instance_.listeningSocket(), POLLIN, 0 }, { wake_.get(), POLLIN, 0 } };
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            platform::log(platform::LogLevel::Error, "app", "status answers end: poll failed");
            return;
        }
        if (waits[1].revents != 0)
            return;
        bool accepted = false;
        while (auto peer = instance_.acceptPeer()) {
            accepted = true;
            // Another user may see our account and camera only as root.
            if (peer->uid == ::geteuid() || peer->uid == 0)
                answer(std::move(peer->socket));
        }
        // A peer waits but cannot be taken (out of descriptors): try again
        // a little later rather than spin.
        if (!accepted && waits[0].revents != 0) {
            pollfd stop { wake_.get(), POLLIN, 0 };
            if (::poll(&stop, 1, kRetryMs) > 0)
                return;
        }
    }
}

void StatusServer::answer(platform::UniqueFd peer) const
{
    const std::string text = statusAnswer(board_.snapshot());
    // Far less than a socket's buffer, so this never waits for the peer; a
    // peer already gone simply gets nothing.
    (void)::send(peer.get(), text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

} // namespace app
