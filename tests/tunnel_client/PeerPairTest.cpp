#include "tunnel_client/PeerPair.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>

#include "tests/support/ScratchFolder.h"
#include "tests/tunnel_client/FakeRelay.h"
#include "tunnel_client/TunnelLog.h"

namespace tunnel {
namespace {

using sentrel::testing::Clock;
using sentrel::testing::readBytes;
using sentrel::testing::readToEnd;
using sentrel::testing::writeBytes;

// A pair whose far ends the test holds: `relay` stands for the relay side of
// the data connection, `server` for the internal server.
class PumpedPair : public ::testing::Test {
protected:
    void SetUp() override
    {
        int data[2];
        int internal[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, data), 0);
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, internal), 0);
        pair_.dataSocket.reset(data[0]);
        relay_.reset(data[1]);
        pair_.internalSocket.reset(internal[0]);
        server_.reset(internal[1]);
        log_ = std::make_shared<TunnelLog>(TunnelLog::open(folder_ / "log_", 4));
    }
    std::string logText() { return sentrel::testing::readFile(folder_ / "log_" / "LOG.txt"); }

    sentrel::testing::ScratchFolder folder_;
    PeerPair pair_;
    platform::UniqueFd relay_;
    platform::UniqueFd server_;
    std::shared_ptr<TunnelLog> log_;
};

std::string pattern(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + seed) % 253);
    return bytes;
}

TEST_F(PumpedPair, CarriesBothDirectionsByteForByteThroughASmallBuffer)
{
    ASSERT_TRUE(startPump(std::move(pair_), 1024, log_));
    const std::string request = pattern(3 << 20, 1);
    const std::string answer = pattern(5 << 20, 2);
    // Both ends write and read at once, as a relay and a server do: one
    // pump thread serves both directions and blocks while a reader lags.
    std::string atServer;
    std::string atRelay;
    std::thread relayWriter([&] { writeBytes(relay_.get(), request); });
    std::thread serverWriter([&] { writeBytes(server_.get(), answer); });
    std::thread serverReader([&] { atServer = readBytes(server_.get(), request.size(), 60000); });
    atRelay = readBytes(relay_.get(), answer.size(), 60000);
    serverReader.join();
    relayWriter.join();
    serverWriter.join();
    EXPECT_TRUE(atServer == request) << atServer.size();
    EXPECT_TRUE(atRelay == answer) << atRelay.size();

    // The server closing ends the pair: the relay side is closed too.
    server_.reset();
    std::string rest;
    EXPECT_TRUE(readToEnd(relay_.get(), rest, 10000));
    EXPECT_EQ(rest, "");
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (logText().find("Data pump thread exited ...") == std::string::npos && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string log = logText();
    EXPECT_NE(log.find("\tConnection closed by peer \n"), std::string::npos) << log;
    EXPECT_LT(log.find("Pumping data on LL data/internal server connection"),
        log.find("Done pumping data on LL data/internal server connection"));
}

// Moves `fd` to a descriptor number at or above `floor`.
platform::UniqueFd raiseDescriptor(platform::UniqueFd fd, int floor)
{
    return platform::UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, floor));
}

TEST_F(PumpedPair, WorksWithDescriptorNumbersAbove1023)
{
    rlimit limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 2100) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
        if (limit.rlim_cur < 2100 || ::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            GTEST_SKIP() << "cannot open descriptors above 2100 here";
    }
    pair_.dataSocket = raiseDescriptor(std::move(pair_.dataSocket), 2000);
    pair_.internalSocket = raiseDescriptor(std::move(pair_.internalSocket), 2050);
    ASSERT_GE(pair_.dataSocket.get(), 2000);
    ASSERT_GE(pair_.internalSocket.get(), 2050);
    ASSERT_TRUE(startPump(std::move(pair_), 1024, log_));
    const std::string request = pattern(100000, 3);
    ASSERT_TRUE(writeBytes(relay_.get(), request));
    EXPECT_TRUE(readBytes(server_.get(), request.size(), 10000) == request);
    ASSERT_TRUE(writeBytes(server_.get(), "answer"));
    EXPECT_EQ(readBytes(relay_.get(), 6, 10000), "answer");
    relay_.reset();
    std::string rest;
    EXPECT_TRUE(readToEnd(server_.get(), rest, 10000));
}

TEST_F(PumpedPair, AnIdlePairIsTornDownAfter20Seconds)
{
    ASSERT_TRUE(writeBytes(relay_.get(), "ping"));
    const auto start = Clock::now();
    std::thread pump([&] { pumpPair(std::move(pair_), 1024, *log_); });
    EXPECT_EQ(readBytes(server_.get(), 4, 5000), "ping");
    std::string rest;
    EXPECT_TRUE(readToEnd(relay_.get(), rest, 30000));
    pump.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GE(seconds, 19.5);
    EXPECT_LE(seconds, 25.0);
    EXPECT_TRUE(readToEnd(server_.get(), rest, 1000));
    EXPECT_NE(logText().find("Timed out waiting on data to be pumped, terminating data/peer connection pair"),
        std::string::npos);
}

// Two ends of a TCP connection on loopback, as the client's sockets are.
std::pair<platform::UniqueFd, platform::UniqueFd> loopbackConnection()
{
    sentrel::testing::Listener listener;
    platform::UniqueFd near(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(listener.port());
    if (!listener.valid() || ::connect(near.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return {};
    return { std::move(near), listener.accept(5000) };
}

// The client's kernel buffers for its sockets, and its pump buffer. Not
// smaller: on loopback one segment can carry 64 KiB, and a receive buffer
// of that size makes the kernel drop segments and back off for seconds,
// which looks like a stalled pump. Still far below the pieces the tests
// send, so the buffers cannot hide a pump that waits on itself.
constexpr int kBufferBytes = 256 * 1024;

void setClientBuffers(int fd)
{
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kBufferBytes, sizeof kBufferBytes);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kBufferBytes, sizeof kBufferBytes);
}

// A pair between loopback connections whose far ends the test holds.
struct LoopbackPair {
    PeerPair pair;
    platform::UniqueFd relay;
    platform::UniqueFd server;

    static std::optional<LoopbackPair> make()
    {
        auto data = loopbackConnection();
        auto internal = loopbackConnection();
        if (!data.first || !data.second || !internal.first || !internal.second)
            return std::nullopt;
        LoopbackPair result;
        result.relay = std::move(data.first);
        result.pair.dataSocket = std::move(data.second);
        result.pair.internalSocket = std::move(internal.first);
        result.server = std::move(internal.second);
        setClientBuffers(result.pair.dataSocket.get());
        setClientBuffers(result.pair.internalSocket.get());
        return result;
    }
};

std::size_t entriesIn(const char* folder)
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
        ++count;
    return count;
}

// Both ends of the pump busy at once: the relay side writes without end
// while the local server answers in pieces of several MiB and reads nothing
// while it writes. A pump whose directions wait on each other stops for good
// once the server's piece fills the buffers.
TEST(PumpBothWays, CarriesEverythingBackThroughAServerThatDoesNotReadWhileItWrites)
{
    constexpr std::size_t kTotal = 256u << 20;
    constexpr std::size_t kPiece = 16u << 20;
    constexpr auto kStallLimit = std::chrono::seconds(15);
    // The stream is this block over and over.
    const std::string block = pattern(kPiece, 5);
    sentrel::testing::ScratchFolder folder;
    auto log = std::make_shared<TunnelLog>(TunnelLog::open(folder / "log_", 0));

    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        auto ends = LoopbackPair::make();
        ASSERT_TRUE(ends);
        ASSERT_TRUE(startPump(std::move(ends->pair), kBufferBytes, log));
        const int relay = ends->relay.get();
        const int server = ends->server.get();
        // A fixed send buffer, so the kernel cannot soak up a whole piece
        // for the server (its send buffer and the pump's receive buffer,
        // at most 6 MiB, hold less than a piece) and hide a stalled pump.
        // The receive buffer stays the kernel's: a small fixed one makes
        // loopback drop 64 KiB segments, and the retransmission back-off
        // then stalls the pair for many seconds whatever the pump does.
        const int serverBufferBytes = 256 * 1024;
        ::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &serverBufferBytes, sizeof serverBufferBytes);
        std::atomic<std::size_t> echoed = 0;

        std::thread localServer([&] {
            std::string piece(kPiece, '\0');
            while (echoed < kTotal) {
                std::size_t got = 0;
                while (got < kPiece) {
                    const ssize_t n = ::recv(server, piece.data() + got, kPiece - got, 0);
                    if (n <= 0)
                        return;
                    got += static_cast<std::size_t>(n);
                }
                if (!writeBytes(server, piece))
                    return;
                echoed += kPiece;
            }
        });
        std::thread relayWriter([&] {
            for (std::size_t sent = 0; sent < kTotal; sent += block.size())
                if (!writeBytes(relay, block))
                    return;
        });

        std::string in(1 << 20, '\0');
        std::size_t received = 0;
        bool intact = true;
        auto lastProgress = Clock::now();
        while (received < kTotal && Clock::now() - lastProgress < kStallLimit) {
            pollfd entry { relay, POLLIN, 0 };
            if (::poll(&entry, 1, 1000) != 1)
                continue;
            const ssize_t n = ::recv(relay, in.data(), std::min(in.size(), kTotal - received), 0);
            if (n <= 0)
                break;
            // A received piece may straddle the end of the block.
            for (std::size_t done = 0; done < static_cast<std::size_t>(n);) {
                const std::size_t at = (received + done) % block.size();
                const std::size_t length = std::min(static_cast<std::size_t>(n) - done, block.size() - at);
                intact = intact && std::memcmp(in.data() + done, block.data() + at, length) == 0;
                done += length;
            }
            received += static_cast<std::size_t>(n);
            lastProgress = Clock::now();
        }
        // Wakes whatever still waits, when the pair stalled.
        ::shutdown(relay, SHUT_RDWR);
        ::shutdown(server, SHUT_RDWR);
        relayWriter.join();
        localServer.join();
        EXPECT_EQ(received, kTotal) << "the pair stalled; the server had echoed " << echoed << " bytes";
        EXPECT_TRUE(intact);
        if (received != kTotal)
            break;
    }
}

// The relay side keeps sending a byte now and then but never reads, while
// the server sends without end: the pair is not idle, yet one of its peers
// takes nothing. It ends about 20 s after that peer stopped taking bytes.
TEST(PumpStuckPeer, APeerThatStopsReadingEndsItsPairAndItsThreadAndDescriptorsGo)
{
    sentrel::testing::ScratchFolder folder;
    auto log = std::make_shared<TunnelLog>(TunnelLog::open(folder / "log_", 4));
    // A sanitizer starts its own helper thread with the first thread; it
    // must be there before counting.
    std::thread([] {}).join();
    const std::size_t threadsBefore = entriesIn("/proc/self/task");
    const std::size_t descriptorsBefore = entriesIn("/proc/self/fd");
    auto ends = LoopbackPair::make();
    ASSERT_TRUE(ends);
    const std::size_t descriptorsWithPair = entriesIn("/proc/self/fd");
    const auto start = Clock::now();
    ASSERT_TRUE(startPump(std::move(ends->pair), kBufferBytes, log));

    std::atomic<bool> stop = false;
    std::atomic<double> serverFailedAfter = -1;
    std::thread server([&] {
        const std::string chunk = pattern(64 * 1024, 6);
        while (!stop && writeBytes(ends->server.get(), chunk)) { }
        serverFailedAfter = std::chrono::duration<double>(Clock::now() - start).count();
    });
    std::thread relay([&] {
        while (!stop && writeBytes(ends->relay.get(), "r"))
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
    });
    const auto deadline = Clock::now() + std::chrono::seconds(40);
    while (serverFailedAfter < 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double endedAfter = serverFailedAfter;
    stop = true;
    // Unblocks the server thread when the pair never ended.
    ::shutdown(ends->server.get(), SHUT_RDWR);
    server.join();
    relay.join();
    EXPECT_GE(endedAfter, 18.0) << "the pair ended too early";
    EXPECT_LE(endedAfter, 30.0) << "the pair did not end (-1) or ended late";
    const std::string text = sentrel::testing::readFile(folder / "log_" / "LOG.txt");
    EXPECT_NE(text.find("Timed out waiting for the peer to take pumped data, terminating data/peer connection pair"),
        std::string::npos)
        << text;

    // The pump's thread, its sockets and its pipes are gone; only the
    // test's own ends are still open.
    const auto settled = Clock::now() + std::chrono::seconds(5);
    while ((entriesIn("/proc/self/task") != threadsBefore || entriesIn("/proc/self/fd") != descriptorsWithPair - 2)
        && Clock::now() < settled)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(entriesIn("/proc/self/task"), threadsBefore);
    EXPECT_EQ(entriesIn("/proc/self/fd"), descriptorsWithPair - 2);
    ends.reset();
    EXPECT_EQ(entriesIn("/proc/self/fd"), descriptorsBefore);
}

} // namespace
} // namespace tunnel
