// The client's side of the state pipe, in process: which descriptor it takes
// from the environment, one line per change, and a pipe that can never hold
// the control loop up.

#include "tunnel_client/StateReporter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "tunnel_client/StateChannel.h"

namespace tunnel {
namespace {

using platform::UniqueFd;

struct Pipe {
    UniqueFd readEnd;
    UniqueFd writeEnd;
};

Pipe makePipe()
{
    int ends[2] = { -1, -1 };
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    return { UniqueFd(ends[0]), UniqueFd(ends[1]) };
}

// Whatever the pipe holds right now.
std::string pending(int readFd)
{
    const int flags = ::fcntl(readFd, F_GETFL);
    ::fcntl(readFd, F_SETFL, flags | O_NONBLOCK);
    std::string bytes;
    char buffer[4096];
    for (ssize_t n; (n = ::read(readFd, buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, static_cast<std::size_t>(n));
    return bytes;
}

// Restores (or removes) the variable at the end of a test.
class StateVariableGuard {
public:
    StateVariableGuard()
    {
        if (const char* value = std::getenv(kStateFdVariable))
            saved_ = value;
    }
    ~StateVariableGuard()
    {
        if (saved_.empty())
            ::unsetenv(kStateFdVariable);
        else
            ::setenv(kStateFdVariable, saved_.c_str(), 1);
    }

private:
    std::string saved_;
};

TEST(StateReporter, TakesOnlyAnOpenDescriptorAboveStandardError)
{
    StateVariableGuard guard;
    Pipe pipe = makePipe();
    const int closedFd = ::dup(pipe.writeEnd.get());
    ::close(closedFd);
    const std::string open = std::to_string(pipe.writeEnd.get());

    struct Case {
        const char* what;
        std::optional<std::string> value; // nullopt: not set
        bool active;
    };
    const Case kCases[] = {
        { "not set (started by hand)", std::nullopt, false },
        { "empty", "", false },
        { "not a number", "three", false },
        { "number with a tail", open + "x", false },
        { "standard output", "1", false },
        { "standard error", "2", false },
        { "negative", "-4", false },
        { "closed descriptor", std::to_string(closedFd), false },
        { "open pipe", open, true },
    };
    for (const Case& c : kCases) {
        if (c.value)
            ::setenv(kStateFdVariable, c.value->c_str(), 1);
        else
            ::unsetenv(kStateFdVariable);
        StateReporter reporter = StateReporter::fromEnvironment();
        EXPECT_EQ(reporter.active(), c.active) << c.what;
        if (reporter.active()) {
            reporter.report(ControlConnection::Up);
            EXPECT_EQ(pending(pipe.readEnd.get()), kConnectedLine) << c.what;
            // It owns what it took.
            pipe.writeEnd.release();
        }
    }
}

TEST(StateReporter, WritesALineOnlyWhenTheStateChanges)
{
    Pipe pipe = makePipe();
    StateReporter reporter(std::move(pipe.writeEnd));
    ASSERT_TRUE(reporter.active());
    for (const ControlConnection state : { ControlConnection::Down, ControlConnection::Up, ControlConnection::Up,
             ControlConnection::Down, ControlConnection::Down, ControlConnection::Up })
        reporter.report(state);
    EXPECT_EQ(pending(pipe.readEnd.get()), "disconnected\nconnected\ndisconnected\nconnected\n");

    // Silent without a descriptor.
    StateReporter silent;
    EXPECT_FALSE(silent.active());
    silent.report(ControlConnection::Up);
}

TEST(StateReporter, AFullPipeNeverBlocksAndTheNextChangeIsWrittenOnceThereIsRoom)
{
    Pipe pipe = makePipe();
    // Shares the open file, and so the non-blocking mode the reporter sets.
    UniqueFd filler(::dup(pipe.writeEnd.get()));
    StateReporter reporter(std::move(pipe.writeEnd));
    reporter.report(ControlConnection::Up);
    const std::string block(4096, 'f');
    std::size_t filled = 0;
    for (ssize_t n; (n = ::write(filler.get(), block.data(), block.size())) > 0;)
        filled += static_cast<std::size_t>(n);
    ASSERT_EQ(errno, EAGAIN) << "the reporter's descriptor blocks";

    // Would hang here if it blocked.
    reporter.report(ControlConnection::Down);
    reporter.report(ControlConnection::Up);
    const std::string held = pending(pipe.readEnd.get());
    EXPECT_EQ(held.size(), kConnectedLine.size() + filled);
    EXPECT_EQ(held.substr(0, kConnectedLine.size()), kConnectedLine);

    // The lost lines left the state unknown: the current one goes out again.
    reporter.report(ControlConnection::Up);
    EXPECT_EQ(pending(pipe.readEnd.get()), kConnectedLine);
}

TEST(StateReporter, APipeNobodyReadsIsGivenUp)
{
    // As in the client, which ignores SIGPIPE.
    struct sigaction ignore { };
    struct sigaction previous { };
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    Pipe pipe = makePipe();
    StateReporter reporter(std::move(pipe.writeEnd));
    pipe.readEnd.reset();
    reporter.report(ControlConnection::Up);
    EXPECT_FALSE(reporter.active());
    reporter.report(ControlConnection::Down);
    ::sigaction(SIGPIPE, &previous, nullptr);
}

} // namespace
} // namespace tunnel
