// --status end to end inside one process: the answer's wording, a server on
// a claim of its own answering the query, and peers that must not get in
// its way (silent, garbage, another user's).

#include "app/StatusQuery.h"
#include "app/StatusServer.h"
#include "platform/SingleInstance.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using app::ProgramStatus;
using app::StatusQueryResult;
using Outcome = StatusQueryResult::Outcome;

// The pid and the test name keep names apart between tests and between copies of this binary
// running at once.
std::string uniqueName(std::string_view what)
{
    return "Global\\{status-test-" + std::to_string(::getpid()) + "-" + std::string(what) + "}";
}

// A status in which every part of the line is present.
ProgramStatus monitoringAs(std::string user)
{
    ProgramStatus status;
    status.account = std::move(user);
    status.monitoring = true;
    status.camera = app::CameraState::Live;
    status.tunnelsConnected = 2;
    return status;
}

TEST(StatusAnswer, CarriesWhetherMonitoringRunsAndTheLine)
{
    ProgramStatus signingIn;
    // Round trip in both states: monitoring, and a default status that is not.
    for (const ProgramStatus& status : { monitoringAs("alice"), signingIn }) {
        const std::string answer = app::statusAnswer(status);
        const auto reply = app::parseStatusAnswer(answer);
        ASSERT_TRUE(reply) << answer;
        EXPECT_EQ(reply->monitoring, status.monitoring);
        EXPECT_EQ(reply->line, app::statusLine(status));
    }
    // The parsed line keeps the account name at its start.
    EXPECT_EQ(
        app::parseStatusAnswer(app::statusAnswer(monitoringAs("alice")))->line.rfind("Signed in as alice |", 0), 0u);
}

TEST(StatusAnswer, RefusesWhatIsNoAnswer)
{
    const char* const kCases[] = {
        "",
        "monitoring Signed in as alice", // cut short: no line end
        "running Signed in as alice\n", // unknown state
        "monitoring\n", // no line
        "monitoring a\nidle b\n", // two answers
        "HTTP/1.1 200 OK\r\n", // somebody else's protocol
    };
    for (const char* answer : kCases)
        EXPECT_FALSE(app::parseStatusAnswer(answer)) << answer;
    // The accepted form: the word "idle" or "monitoring", a space, the line, then a single
    // newline.
    const auto idle = app::parseStatusAnswer("idle Not signed in | Not monitoring\n");
    ASSERT_TRUE(idle);
    EXPECT_FALSE(idle->monitoring);
    EXPECT_EQ(idle->line, "Not signed in | Not monitoring");
}

class StatusServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test holds a name of its own. If acquiring it fails, the test stops here.
        instance = std::make_unique<platform::SingleInstance>(platform::SingleInstance::acquire(name));
        ASSERT_EQ(instance->status(), platform::SingleInstance::Status::Acquired);
    }

    // Set when the fixture is built, before SetUp uses it to acquire.
    const std::string name = uniqueName(::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::unique_ptr<platform::SingleInstance> instance;
    app::StatusBoard board;
};

TEST_F(StatusServerTest, AnswersWithTheBoardAsItIsNow)
{
    app::StatusServer server(*instance, board);
    // The server reads the board at the moment of each query, as the second query after the update
    // shows.
    auto result = app::queryRunningInstance(name, 5s);
    ASSERT_EQ(result.outcome, Outcome::Answered);
    EXPECT_FALSE(result.reply.monitoring);
    EXPECT_EQ(result.reply.line, "Not signed in | Not monitoring");

    board.update([](ProgramStatus& status) { status = monitoringAs("alice"); });
    result = app::queryRunningInstance(name, 5s);
    ASSERT_EQ(result.outcome, Outcome::Answered);
    EXPECT_TRUE(result.reply.monitoring);
    EXPECT_EQ(result.reply.line, app::statusLine(monitoringAs("alice")));
}

TEST_F(StatusServerTest, NobodyHoldingTheNameIsNotRunning)
{
    // A name nobody acquired gives NotRunning rather than NoAnswer.
    EXPECT_EQ(app::queryRunningInstance(uniqueName("nobody"), 5s).outcome, Outcome::NotRunning);
}

TEST_F(StatusServerTest, AHolderThatDoesNotAnswerIsRunningWithoutAnAnswerWithinTheLimit)
{
    // After listen, a connection can find the holder, but nothing ever replies. With a 1 s limit
    // the query must give NoAnswer, and the 30 s bound only rules out waiting without end.
    ASSERT_TRUE(instance->listen()); // but nobody accepts
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(app::queryRunningInstance(name, 1s).outcome, Outcome::NoAnswer);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST_F(StatusServerTest, SilentAndGarbagePeersHoldUpNobody)
{
    // The server starts before the update, so the state it later reports comes from the board, not
    // from construction.
    app::StatusServer server(*instance, board);
    board.update([](ProgramStatus& status) { status = monitoringAs("alice"); });
    std::vector<platform::UniqueFd> peers;
    for (std::string_view bytes : { std::string_view(), std::string_view("GET / HTTP/1.1\r\nHost: x"),
             std::string_view("\0\xff\x01garbage", 11) }) {
        int error = 0;
        auto peer = platform::SingleInstance::connectToHolder(name, 5s, error);
        ASSERT_TRUE(peer) << error;
        // The instance may have answered and hung up already: sent or not.
        (void)::send(peer.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        peers.push_back(std::move(peer)); // kept open, never read
    }
    // Five queries, each answered while the three peers above stay connected.
    for (int i = 0; i < 5; ++i) {
        const auto result = app::queryRunningInstance(name, 5s);
        ASSERT_EQ(result.outcome, Outcome::Answered) << i;
        EXPECT_TRUE(result.reply.monitoring);
    }
}

// The name is visible to every user of the machine; the status is not.
TEST_F(StatusServerTest, AnotherUsersPeerGetsNothing)
{
    // Switching to uid and gid 65534 needs root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    // The child is made before the server's thread exists and asks once told.
    int go[2];
    int report[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(go[1]);
        ::close(report[0]);
        ::alarm(60);
        // Stays 'x' when the go byte is not read or switching users fails.
        char outcome = 'x';
        char start = 0;
        // The child waits for the go byte so that it asks only once the server exists. It then
        // drops to the other user before it queries.
        if (::read(go[0], &start, 1) == 1 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
            const auto result = app::queryRunningInstance(name, 5s);
            outcome = result.outcome == Outcome::Answered ? 'A' : result.outcome == Outcome::NoAnswer ? 'N' : 'R';
        }
        ::_exit(::write(report[1], &outcome, 1) == 1 ? 0 : 1);
    }
    ::close(go[0]);
    ::close(report[1]);

    {
        // The server lives only in the parent, after the fork. Its scope ends before the pipes
        // close and the child is reaped.
        app::StatusServer server(*instance, board);
        board.update([](ProgramStatus& status) { status = monitoringAs("alice"); });
        EXPECT_EQ(::write(go[1], "g", 1), 1);
        char outcome = 0;
        EXPECT_EQ(::read(report[0], &outcome, 1), 1);
        // 'N' means the other user found the holder but got no answer within 5 s.
        EXPECT_EQ(outcome, 'N') << "A: answered another user; R: saw nobody running; x: could not switch users";
        // Ours still get their answer.
        EXPECT_EQ(app::queryRunningInstance(name, 5s).outcome, Outcome::Answered);
    }
    ::close(go[1]);
    ::close(report[0]);
    ::waitpid(child, nullptr, 0);
}

} // namespace
