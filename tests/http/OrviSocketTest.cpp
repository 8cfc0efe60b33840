// The socket layer on loopback: line and byte reads, line writes, graceful
// close, and the texts thrown on failure.

#include "http/OrviSocket.h"
#include "http/RequestReader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Connects a new TCP socket to the loopback port. A failed connect is recorded as a test failure,
// but the descriptor is still returned.
platform::UniqueFd connectTo(int port)
{
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

// Members are built in declaration order, and that order is needed. The server listens first, the
// peer then connects to its port, and only after that does accept take the connection already
// waiting.
struct Pair {
    http::SocketServer server { 0, 5, 0 };
    platform::UniqueFd peer = connectTo(server.port());
    std::unique_ptr<http::OrviSocket> socket = server.accept();

    void peerSends(std::string_view bytes)
    {
        ASSERT_EQ(::send(peer.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    // Reads until count bytes have come, or until recv reports the close (0) or an error. The
    // string is then cut to what arrived, so a peer that closed with nothing queued yields "".
    std::string peerReads(std::size_t count)
    {
        std::string out(count, '\0');
        std::size_t got = 0;
        while (got < count) {
            const ssize_t n = ::recv(peer.get(), out.data() + got, count - got, 0);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        out.resize(got);
        return out;
    }
};

TEST(OrviSocket, ReceiveLineKeepsItsLineEnd)
{
    Pair p;
    // The first line ends in CRLF and the second in a bare LF; each comes back with its own line
    // end intact.
    p.peerSends("GET / HTTP/1.1\r\nHost: x\n");
    std::string line;
    ASSERT_TRUE(p.socket->receiveLine(line));
    EXPECT_EQ(line, "GET / HTTP/1.1\r\n");
    line.clear();
    ASSERT_TRUE(p.socket->receiveLine(line));
    EXPECT_EQ(line, "Host: x\n");

    p.peerSends("partial");
    // Closing the peer mid-line ends the read with no line end. receiveLine then returns false,
    // yet the bytes it took stay in line.
    p.peer.reset();
    line.clear();
    EXPECT_FALSE(p.socket->receiveLine(line));
    EXPECT_EQ(line, "partial") << "what arrived stays";
}

// Waits until `bytes` have arrived at the socket, so a test can tell what a
// read left unread.
int waitUntilArrived(const http::OrviSocket& socket, int bytes)
{
    // FIONREAD reports bytes queued but not yet read. It is polled at most 500 times, 10 ms apart,
    // about five seconds in all, and the last count is returned, which stays below bytes if they
    // never all came.
    int waiting = 0;
    for (int i = 0; i < 500 && waiting < bytes; ++i) {
        ::ioctl(socket.handle(), FIONREAD, &waiting);
        if (waiting < bytes)
            std::this_thread::sleep_for(10ms);
    }
    return waiting;
}

TEST(OrviSocket, ReceiveLineStopsAtItsLimitAndLeavesTheRestUnread)
{
    Pair p;
    p.peerSends("abcdef\n" + std::string(5000, 'x'));
    // The 7 bytes of the line plus 5000 of x make 5007. Waiting for all of them means the second
    // read can only be ended by its limit, not by data still in flight.
    ASSERT_EQ(waitUntilArrived(*p.socket, 5007), 5007);
    std::string line;
    ASSERT_TRUE(p.socket->receiveLine(line, 7)) << "a line of exactly the limit fits";
    EXPECT_EQ(line, "abcdef\n");
    line.clear();
    // The peer stays connected: only the limit can end this read.
    EXPECT_FALSE(p.socket->receiveLine(line, 3000));
    // 3000 of the 5000 x are taken, so 2000 must still be queued; that proves the read took
    // nothing past its limit.
    EXPECT_EQ(line, std::string(3000, 'x'));
    EXPECT_EQ(waitUntilArrived(*p.socket, 2000), 2000);
}

TEST(RequestReader, EndlessHeaderLineIsRefusedAtTheLimit)
{
    struct Case {
        std::string sent;
        bool complete;
    };
    // The request line "GET / HTTP/1.1\r\n" is 16 bytes and "X: " is 3. In the third case 16 + 3 +
    // 4075 + 2 + 2 = 4098, so the whole header with its blank line is exactly the 4096 limit plus
    // 2 and must be read complete. The first two cases pass the limit before any blank line.
    const Case cases[] = {
        { "GET / HTTP/1.1\r\nX: " + std::string(20000, 'a'), false }, // no line end at all
        { "GET / HTTP/1.1\r\n" + std::string(20000, 'b') + "\r\n\r\n", false },
        { "GET / HTTP/1.1\r\nX: " + std::string(4096 - 21, 'c') + "\r\n\r\n" + std::string(20000, 'd'), true },
    };
    for (const auto& c : cases) {
        Pair p;
        p.socket->setReceiveTimeout(2000); // without the limit the read would end only here
        p.peerSends(c.sent);
        // Every byte is waited for first, so what stays queued afterwards is what readHeader left,
        // not what had not yet arrived.
        ASSERT_EQ(waitUntilArrived(*p.socket, static_cast<int>(c.sent.size())), static_cast<int>(c.sent.size()));
        std::string header;
        EXPECT_EQ(http::readHeader(*p.socket, 4096, header), c.complete) << c.sent.substr(0, 40);
        EXPECT_LE(header.size(), 4096u + 2);
        // What lies past the limit was never read, whatever the peer sends.
        EXPECT_GE(waitUntilArrived(*p.socket, 1), 20000 - 4096) << c.sent.substr(0, 40);
    }
}

TEST(OrviSocket, ReceiveBytesTakesWhatHasArrivedWithoutWaiting)
{
    Pair p;
    std::string out = "x";
    // With nothing queued the call returns true instead of waiting, and leaves out as it was.
    EXPECT_TRUE(p.socket->receiveBytes(out));
    EXPECT_EQ(out, "x") << "nothing waiting: unchanged";

    const std::string payload(3000, 'b');
    p.peerSends(payload);
    // The pause lets the 3000 bytes reach the socket, since receiveBytes takes only what is
    // already there.
    std::this_thread::sleep_for(100ms);
    out.clear();
    EXPECT_TRUE(p.socket->receiveBytes(out));
    EXPECT_EQ(out, payload);
}

TEST(OrviSocket, SendLineAndBytes)
{
    Pair p;
    // sendLine adds a bare LF, not CRLF, so four bytes reach the peer.
    p.socket->sendLine("abc");
    EXPECT_EQ(p.peerReads(4), "abc\n");
    EXPECT_EQ(p.socket->sendBytes(std::string(100000, 'z')), 100000);
    EXPECT_EQ(p.peerReads(100000), std::string(100000, 'z'));
}

TEST(OrviSocket, ReceiveTimeoutEndsAStalledRead)
{
    Pair p;
    p.socket->setReceiveTimeout(200);
    std::string line;
    const auto start = Clock::now();
    // With no data coming, only the receive timeout set above can end this read; the 5 s bound
    // catches a read that ignored it.
    EXPECT_FALSE(p.socket->receiveLine(line));
    EXPECT_LT(Clock::now() - start, 5s);
}

TEST(OrviSocket, GracefulCloseWaitsForTheQuietPeer)
{
    {
        Pair p; // a peer that closes: no wait
        p.peer.reset();
        const auto start = Clock::now();
        http::gracefulClose(p.socket->handle());
        EXPECT_LT(Clock::now() - start, 3s);
    }
    {
        Pair p; // a peer that talks then closes: its bytes are drained
        p.peerSends("trailing bytes");
        // The peer's bytes stay unread and the peer closes only after 300 ms. gracefulClose must
        // drain those bytes and then see the close, all within the 4 s bound.
        std::thread closer([&] {
            std::this_thread::sleep_for(300ms);
            p.peer.reset();
        });
        const auto start = Clock::now();
        http::gracefulClose(p.socket->handle());
        EXPECT_LT(Clock::now() - start, 4s);
        closer.join();
    }
    {
        Pair p; // a silent peer: five seconds, then give up
        const auto start = Clock::now();
        http::gracefulClose(p.socket->handle());
        const auto waited = Clock::now() - start;
        // A peer that neither sends nor closes holds gracefulClose for its whole wait, which is
        // bounded here between 4900 ms and 15 s.
        EXPECT_GE(waited, 4900ms);
        EXPECT_LT(waited, 15s);
        EXPECT_EQ(p.peerReads(1), "") << "the peer sees the end of our sending";
    }
}

TEST(SocketServer, ThrowsTextsOnFailure)
{
    http::SocketServer first(0, 5, 0);
    try {
        // Binding the port that first already holds fails. The failure arrives as a thrown C
        // string, which only a catch of const char* can take.
        http::SocketServer second(first.port(), 5, 0);
        FAIL() << "bound a port twice";
    } catch (const char* text) {
        EXPECT_STREQ(text, "INVALID_SOCKET");
    }

    // Built with 1 as its last argument, this server is expected to return nullptr from accept
    // while no client waits, rather than block.
    http::SocketServer nonBlocking(0, 5, 1);
    EXPECT_EQ(nonBlocking.accept(), nullptr) << "nothing waiting";

    first.shutdown();
    try {
        first.accept();
        FAIL() << "accepted on a shut-down socket";
    } catch (const char* text) {
        EXPECT_STREQ(text, "Invalid Socket");
    }
}

// Only a listening socket that is really gone may end the server: errors of
// one connection and shortages that pass are tried again.
TEST(SocketServer, AcceptErrorsThatEndTheServerAndThoseThatDoNot)
{
    using http::AcceptFailure;
    struct Case {
        int error;
        AcceptFailure failure;
    };
    // EAGAIN alone means nothing is waiting. Errors of one connection or of the network, such as
    // EINTR, ECONNABORTED and EPROTO, are Retry. Shortages of descriptors, buffers or memory are
    // RetryAfterPause. Errors about the listening descriptor itself, and 0, are ListenerGone.
    constexpr Case kCases[] = {
        { EAGAIN, AcceptFailure::NothingWaiting },
        { EINTR, AcceptFailure::Retry },
        { ECONNABORTED, AcceptFailure::Retry },
        { EPERM, AcceptFailure::Retry },
        { ENETDOWN, AcceptFailure::Retry },
        { EPROTO, AcceptFailure::Retry },
        { ENOPROTOOPT, AcceptFailure::Retry },
        { EHOSTDOWN, AcceptFailure::Retry },
        { ENONET, AcceptFailure::Retry },
        { EHOSTUNREACH, AcceptFailure::Retry },
        { EOPNOTSUPP, AcceptFailure::Retry },
        { ENETUNREACH, AcceptFailure::Retry },
        { EMFILE, AcceptFailure::RetryAfterPause },
        { ENFILE, AcceptFailure::RetryAfterPause },
        { ENOBUFS, AcceptFailure::RetryAfterPause },
        { ENOMEM, AcceptFailure::RetryAfterPause },
        { EBADF, AcceptFailure::ListenerGone },
        { EINVAL, AcceptFailure::ListenerGone },
        { ENOTSOCK, AcceptFailure::ListenerGone },
        { EFAULT, AcceptFailure::ListenerGone },
        { 0, AcceptFailure::ListenerGone },
    };
    for (const Case& c : kCases)
        EXPECT_EQ(http::classifyAcceptError(c.error), c.failure) << std::strerror(c.error);
}

} // namespace
