// Sending whole buffers to slow, stalled, closed and cancelled peers, and the
// log line's form, level threshold and journal priority.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/Log.h"
#include "platform/SendAll.h"
#include "platform/UniqueFd.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct SocketPair {
    // Each end is closed by its UniqueFd.
    UniqueFd ours, theirs;
};

// Only our end is made non-blocking: the peer reads as a plain client would.
SocketPair makePair(bool nonBlocking)
{
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    if (nonBlocking)
        EXPECT_EQ(::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK), 0);
    return { UniqueFd(fds[0]), UniqueFd(fds[1]) };
}

// Reads until end of file or an error, so it returns only after every writer has closed its end.
std::string readAll(int fd)
{
    std::string bytes;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        bytes.append(buffer, static_cast<std::size_t>(n));
    return bytes;
}

// Each byte depends on its index, so a lost, repeated or reordered chunk changes the comparison.
std::string pattern(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i * 131 + i / 7919);
    return bytes;
}

TEST(SendAll, DeliversEveryByteInOrderToASlowReader)
{
    for (bool nonBlocking : { false, true }) {
        SCOPED_TRACE(nonBlocking ? "non-blocking" : "blocking");
        auto pair = makePair(nonBlocking);
        // 8 MiB is more than the socket buffer holds, so sendAll must handle partial writes and,
        // on the non-blocking end, wait for room.
        const std::string sent = pattern(8 << 20);
        std::string received;
        std::thread reader([&] {
            std::this_thread::sleep_for(50ms); // let the sender fill the buffer first
            received = readAll(pair.theirs.get());
        });
        EXPECT_EQ(sendAll(pair.ours.get(), sent), sent.size());
        // Closing our end gives the reader end of file, so readAll can return.
        pair.ours.reset();
        reader.join();
        // EXPECT_TRUE keeps a failure from printing both 8 MiB strings.
        EXPECT_TRUE(received == sent);
    }
}

TEST(SendAll, WritesToPipesAndFiles)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    // 14 is the length of "through a pipe".
    EXPECT_EQ(sendAll(writeEnd.get(), "through a pipe"), 14u);
    writeEnd.reset();
    EXPECT_EQ(readAll(readEnd.get()), "through a pipe");
}

TEST(SendAll, GivesUpOnAStalledPeer)
{
    struct Case {
        const char* name;
        bool cancel;
        int expectedErrno;
    };
    // A blocking socket too: a connection's socket usually is one.
    for (const Case& c : { Case { "deadline", false, ETIMEDOUT }, Case { "cancelled", true, ECANCELED } })
        for (bool nonBlocking : { true, false }) {
            SCOPED_TRACE(std::string(c.name) + (nonBlocking ? ", non-blocking" : ", blocking"));
            auto pair = makePair(nonBlocking);
            // Writing the eventfd counter value 1 makes it readable, which is the cancel signal.
            UniqueFd cancel(::eventfd(0, EFD_NONBLOCK));
            SendWait wait;
            if (c.cancel) {
                wait.cancelFd = cancel.get();
                std::thread([fd = cancel.get()] {
                    std::this_thread::sleep_for(200ms);
                    const std::uint64_t one = 1;
                    (void)!::write(fd, &one, sizeof one);
                }).detach();
            } else {
                wait.deadline = Clock::now() + 200ms;
            }
            const auto start = Clock::now();
            // No one reads, so the buffer fills and sendAll must stop either at the 200 ms
            // deadline with ETIMEDOUT or at the cancel with ECANCELED.
            const std::string bytes = pattern(16 << 20); // more than any socket buffer
            const std::size_t sent = sendAll(pair.ours.get(), bytes, wait);
            // Saved at once, before any other call can change errno.
            const int error = errno;
            EXPECT_LT(sent, bytes.size());
            EXPECT_EQ(error, c.expectedErrno);
            // It must not give up well before 200 ms, nor hang.
            EXPECT_GE(Clock::now() - start, 150ms);
            EXPECT_LT(Clock::now() - start, 10s);
        }
}

TEST(SendAll, AClosedPeerIsAnErrorNotASignal)
{
    auto pair = makePair(false);
    pair.theirs.reset();
    // Without MSG_NOSIGNAL this would end the test program with SIGPIPE.
    EXPECT_EQ(sendAll(pair.ours.get(), pattern(1 << 20)), 0u);
    // Nothing was sent because the peer was closed before the first write.
    EXPECT_EQ(errno, EPIPE);
}

// Runs `body` in a child whose stderr is a pipe, with the given environment,
// and returns what it wrote: the log settings are read once per process.
template <typename Body> std::string stderrOfChild(const char* level, bool journal, Body body)
{
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(writeEnd.get(), STDERR_FILENO);
        if (level)
            ::setenv("SENTREL_LOG_LEVEL", level, 1);
        else
            ::unsetenv("SENTREL_LOG_LEVEL");
        ::unsetenv("JOURNAL_STREAM");
        // JOURNAL_STREAM set to the device and inode of stderr is the systemd sign that stderr
        // goes to the journal, which makes the log prefix each line with its priority.
        if (journal) {
            struct stat status { };
            ::fstat(STDERR_FILENO, &status);
            const std::string stream = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
            ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
        }
        // _exit skips the test program's exit handlers inside the child.
        body();
        ::_exit(0);
    }
    // The parent drops its write end so that readAll sees end of file once the child exits.
    writeEnd.reset();
    std::string output = readAll(readEnd.get());
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return output;
}

TEST(Log, WritesOnePrefixedLinePerCallAtOrAboveTheThreshold)
{
    struct Case {
        const char* threshold; // SENTREL_LOG_LEVEL, null when unset
        bool journal;
        const char* expected;
    };
    // Unset and unknown thresholds both fall back to info. Journal priorities are the syslog
    // numbers: 7 debug, 6 info, 4 warning, 3 error.
    const Case cases[] = {
        { nullptr, false, "http: info 7\nhttp: warning\nhttp: error\n" },
        { "bogus", false, "http: info 7\nhttp: warning\nhttp: error\n" },
        { "debug", false, "http: debug\nhttp: info 7\nhttp: warning\nhttp: error\n" },
        { "warning", false, "http: warning\nhttp: error\n" },
        { "error", false, "http: error\n" },
        { "debug", true, "<7>http: debug\n<6>http: info 7\n<4>http: warning\n<3>http: error\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.threshold ? c.threshold : "(unset)") + (c.journal ? " journal" : ""));
        const std::string output = stderrOfChild(c.threshold, c.journal, [] {
            log(LogLevel::Debug, "http", "debug");
            logf(LogLevel::Info, "http", "info %d", 7);
            log(LogLevel::Warning, "http", "warning\n"); // an ending line feed is not doubled
            log(LogLevel::Error, "http", "error");
        });
        EXPECT_EQ(output, c.expected);
    }
}

TEST(Log, LinesOfManyThreadsNeverInterleave)
{
    const std::string output = stderrOfChild(nullptr, false, [] {
        // Each of 8 threads logs 200 lines of 200 copies of its own letter, 1600 lines in all.
        std::thread writers[8];
        for (int t = 0; t < 8; ++t)
            writers[t] = std::thread([t] {
                const std::string text(200, static_cast<char>('a' + t));
                for (int i = 0; i < 200; ++i)
                    log(LogLevel::Info, "capture", text);
            });
        for (auto& writer : writers)
            writer.join();
    });
    std::size_t lines = 0, start = 0;
    // Counts only text ending in a line feed; a trailing unterminated piece is not a line.
    for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1, ++lines) {
        const std::string line = output.substr(start, end - start);
        // 9 characters of "capture: " plus 200 letters make 209.
        ASSERT_EQ(line.size(), 209u) << line;
        EXPECT_EQ(line.substr(0, 9), "capture: ");
        // Every character after the prefix must equal the first, so two threads never share a
        // line.
        EXPECT_EQ(line.find_first_not_of(line[9], 9), std::string::npos) << line;
    }
    EXPECT_EQ(lines, 1600u);
}

} // namespace
} // namespace platform
