#include "tunnel_client/PeerPair.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <thread>

#include "tests/support/ScratchFolder.h"
#include "tests/tunnel_client/FakeRelay.h"
#include "tunnel_client/TunnelLog.h"

namespace tunnel {
namespace {

using testing::Clock;
using testing::readBytes;
using testing::readToEnd;
using testing::writeBytes;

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
    std::string logText() { return platform::testing::readFile(folder_ / "log_" / "LOG.txt"); }

    platform::testing::ScratchFolder folder_;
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

} // namespace
} // namespace tunnel
