// The module's answer reaches a client that reads slowly, also on a
// non-blocking descriptor where a send takes only part of it: the real
// module (runCGI without a frame lock) and a refused clip request.

#include "http/CgiInterface.h"
#include "platform/Event.h"
#include "platform/Module.h"
#include "platform/Mutex.h"
#include "platform/UniqueFd.h"
#include "record_module/RecordRequest.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// A connection whose sending side is non-blocking and already full: the
// answer has to wait for the reader, which takes a little at a time.
struct FullConnection {
    platform::UniqueFd sender;
    platform::UniqueFd reader;
    std::size_t prefilled = 0;

    FullConnection()
    {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        sender.reset(fds[0]);
        reader.reset(fds[1]);
        const int small = 4096;
        ::setsockopt(sender.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::fcntl(sender.get(), F_SETFL, ::fcntl(sender.get(), F_GETFL) | O_NONBLOCK);
        const std::string chunk(512, 'x');
        for (;;) {
            const ssize_t n = ::send(sender.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            prefilled += static_cast<std::size_t>(n);
        }
        EXPECT_EQ(errno, EAGAIN);
        timeval tv { 10, 0 };
        ::setsockopt(reader.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    // Everything until the sender closes, 64 bytes every few milliseconds.
    std::string readSlowly()
    {
        std::this_thread::sleep_for(100ms);
        std::string received;
        char buffer[64];
        for (;;) {
            const ssize_t n = ::recv(reader.get(), buffer, sizeof buffer, 0);
            if (n <= 0)
                return received;
            received.append(buffer, static_cast<std::size_t>(n));
            std::this_thread::sleep_for(2ms);
        }
    }
};

TEST(FetchReelAnswer, ArrivesWholeAtASlowReader)
{
    const auto module = platform::Module::load(FETCH_REEL_MODULE);
    ASSERT_TRUE(module);
    auto* runCgi = module->function<RunCgiFunction>(kRunCgiSymbol);
    ASSERT_NE(runCgi, nullptr);
    platform::Mutex frameLock;
    platform::Event stop(platform::ResetMode::Manual, platform::InitialState::NonSignalled);
    FrameStore store;

    struct Case {
        const char* what;
        std::string body;
        std::function<void(int socket)> request;
    };
    const Case cases[] = {
        { "the module without a frame lock", "ERROR_RECORD_FAILURE",
            [&](int socket) { runCgi(socket, nullptr, {}, nullptr, nullptr, "https://up.example", "serial"); } },
        { "a request without a token", "ERROR_INVALID_REQUEST",
            [&](int socket) {
                JpegFrame frame {};
                store.preBuffer.push_back(&frame);
                record_module::handleRecordRequest(
                    socket, frameLock, { { "length", "5" } }, &store, stop, "https://up.example", [](auto&&...) {});
                store.preBuffer.clear();
            } },
    };
    for (const Case& c : cases) {
        FullConnection connection;
        ASSERT_GT(connection.prefilled, 0u) << c.what;
        auto received = std::async(std::launch::async, [&] { return connection.readSlowly(); });
        c.request(connection.sender.get());
        connection.sender.reset();
        ASSERT_EQ(received.wait_for(20s), std::future_status::ready) << c.what;
        const std::string all = received.get();
        ASSERT_GE(all.size(), connection.prefilled) << c.what;
        EXPECT_EQ(all.substr(connection.prefilled), record_module::recordResponse(c.body)) << c.what;
    }
}

} // namespace
