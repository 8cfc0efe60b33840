// The supervisor with the real client program, in a scratch folder, with
// event names of its own so a real installation is never touched.

#include "supervisor/TunnelSupervisor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "platform/Process.h"
#include "tests/support/ProcessList.h"
#include "tests/support/ScratchFolder.h"
#include "tests/support/WaitUntil.h"
#include "tests/tunnel_client/FakeRelay.h"

namespace supervisor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sentrel::testing::waitUntil;

struct Child {
    pid_t pid;
    std::vector<std::string> args; // after the program name
};

// Our live (not yet ended) children that run `program`.
std::vector<Child> clientChildren(const std::string& program)
{
    std::vector<Child> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = sentrel::testing::readProcFile(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        fields >> state >> parent;
        if (parent != ::getpid() || state == 'Z' || state == 'X')
            continue;
        std::istringstream cmdline(sentrel::testing::readProcFile(entry.path() / "cmdline"));
        std::vector<std::string> words;
        for (std::string word; std::getline(cmdline, word, '\0');)
            words.push_back(word);
        if (words.empty() || words[0] != program)
            continue;
        children.push_back({ static_cast<pid_t>(std::stoi(name)), { words.begin() + 1, words.end() } });
    }
    return children;
}

const std::vector<std::string> kHttpWords = { "localhost", "62000", "", "5000", "SUPSER01", "4", "16" };
const std::vector<std::string> kRtspWords = { "localhost", "2134", "", "5010", "SUPSER01", "4", "16" };

class Supervision : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::current_path(folder_.path());
        static std::atomic<int> counter = 0;
        const std::string suffix = std::to_string(::getpid()) + "-" + std::to_string(counter++);
        names_.stopEvent = "KIVO-CLIENT-HANDLE-TEST-" + suffix;
        names_.exitEvent = "EXIT-HANDLE-TEST-" + suffix;
        // The clients read the stop event's name from their environment.
        ::setenv("SENTREL_KIVO_EVENT", names_.stopEvent.c_str(), 1);
    }

    // An empty relay host: the clients start and keep failing to connect.
    std::unique_ptr<TunnelSupervisor> makeSupervisor(std::string program = KIVO_CLIENT)
    {
        return std::make_unique<TunnelSupervisor>("", "SUPSER01", "2134", "4", "16", std::move(program), names_);
    }

    sentrel::testing::ScratchFolder folder_;
    sentrel::testing::WorkingDirectoryGuard workingDirectory_;
    SupervisorEventNames names_;
};

bool hasWords(const std::vector<Child>& children, const std::vector<std::string>& words)
{
    return std::any_of(children.begin(), children.end(), [&](const Child& c) { return c.args == words; });
}

TEST_F(Supervision, StartsBothClientsWithTheirWordsAndStopEndsThem)
{
    auto supervisor = makeSupervisor();
    EXPECT_EQ(supervisor->httpTunnelWords(), kHttpWords);
    EXPECT_EQ(supervisor->rtspTunnelWords(), kRtspWords);
    EXPECT_TRUE(clientChildren(KIVO_CLIENT).empty());
    supervisor->start();
    const auto children = clientChildren(KIVO_CLIENT);
    ASSERT_EQ(children.size(), 2u);
    EXPECT_TRUE(hasWords(children, kHttpWords));
    EXPECT_TRUE(hasWords(children, kRtspWords));
    EXPECT_TRUE(supervisor->isMonitoring());

    // The launch pause is over; both are still running, retrying the relay.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(clientChildren(KIVO_CLIENT).size(), 2u);

    const auto stopAt = Clock::now();
    supervisor->requestStop();
    EXPECT_TRUE(waitUntil([&] { return !supervisor->isMonitoring(); }, 12s));
    EXPECT_TRUE(waitUntil([&] { return clientChildren(KIVO_CLIENT).empty(); }, 5s));
    EXPECT_LE(std::chrono::duration<double>(Clock::now() - stopAt).count(), 11.0);
}

TEST_F(Supervision, AKilledClientIsBackWithinAbout10SecondsWithTheSameWords)
{
    auto supervisor = makeSupervisor();
    supervisor->start();
    auto children = clientChildren(KIVO_CLIENT);
    ASSERT_EQ(children.size(), 2u);
    const auto killed
        = std::find_if(children.begin(), children.end(), [](const Child& c) { return c.args == kHttpWords; });
    ASSERT_NE(killed, children.end());
    const pid_t killedPid = killed->pid;
    ASSERT_EQ(::kill(killedPid, SIGKILL), 0);
    const auto killedAt = Clock::now();

    EXPECT_TRUE(waitUntil(
        [&] {
            const auto now = clientChildren(KIVO_CLIENT);
            return now.size() == 2 && hasWords(now, kHttpWords) && hasWords(now, kRtspWords)
                && std::none_of(now.begin(), now.end(), [&](const Child& c) { return c.pid == killedPid; });
        },
        15s));
    EXPECT_LE(std::chrono::duration<double>(Clock::now() - killedAt).count(), 12.0);

    supervisor->requestStop();
    EXPECT_TRUE(waitUntil([&] { return !supervisor->isMonitoring(); }, 12s));
    EXPECT_TRUE(waitUntil([&] { return clientChildren(KIVO_CLIENT).empty(); }, 5s));
}

TEST_F(Supervision, ConstructionEndsEveryClientLeftOverFromAnEarlierRun)
{
    // Clients of an "earlier run": some wait between connection attempts,
    // some are connected to a relay and look at the stop event only between
    // their reads.
    sentrel::testing::Listener relay;
    ASSERT_TRUE(relay.valid());
    const std::vector<std::string> waitingWords = kHttpWords;
    const std::vector<std::string> connectedWords
        = { "localhost", "62000", "127.0.0.1", std::to_string(relay.port()), "SUPSER01", "4", "16" };
    constexpr int kEach = 3;
    std::vector<platform::Process> stale;
    // None outlives the test, whatever it finds.
    struct KillLeftovers {
        std::vector<platform::Process>& processes;
        ~KillLeftovers()
        {
            for (auto& process : processes)
                process.kill();
        }
    } killLeftovers { stale };
    std::vector<platform::UniqueFd> controls;
    for (int i = 0; i < kEach; ++i) {
        for (const auto* words : { &waitingWords, &connectedWords }) {
            auto process = platform::Process::start(KIVO_CLIENT, *words);
            ASSERT_TRUE(process);
            stale.push_back(std::move(*process));
        }
        platform::UniqueFd control = relay.accept(10000);
        ASSERT_TRUE(control) << "a stale client did not connect";
        controls.push_back(std::move(control));
    }
    // Past the first attempt of the waiting ones.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (auto& process : stale)
        ASSERT_TRUE(process.isRunning());

    auto supervisor = makeSupervisor();
    for (std::size_t i = 0; i < stale.size(); ++i) {
        EXPECT_TRUE(stale[i].waitFor(3000))
            << "stale client " << i << (i % 2 ? " (connected)" : " (waiting)") << " still runs";
        EXPECT_EQ(stale[i].exitCode(), 0);
    }
}

TEST_F(Supervision, AClientThatCannotBeLaunchedIsReportedEveryRound)
{
    auto supervisor = makeSupervisor((folder_ / "no-such-client").string());
    ::testing::internal::CaptureStdout();
    supervisor->start();
    EXPECT_TRUE(supervisor->isMonitoring());
    std::this_thread::sleep_for(std::chrono::milliseconds(10500));
    supervisor->requestStop();
    const bool ended = waitUntil([&] { return !supervisor->isMonitoring(); }, 12s);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ended);
    // Two rounds (the timed one and the stopping one), two tunnels each.
    std::size_t count = 0;
    for (auto at = printed.find("\n KIVO Client is not monitored anymore"); at != std::string::npos;
         at = printed.find("\n KIVO Client is not monitored anymore", at + 1))
        ++count;
    EXPECT_EQ(count, 4u) << printed;
}

TEST_F(Supervision, StopBeforeStartEndsMonitoringAtOnce)
{
    auto supervisor = makeSupervisor();
    EXPECT_TRUE(supervisor->isMonitoring());
    supervisor->requestStop();
    EXPECT_FALSE(supervisor->isMonitoring());
    EXPECT_TRUE(clientChildren(KIVO_CLIENT).empty());
}

TEST_F(Supervision, DestructionWithoutStopStillEndsTheClients)
{
    {
        auto supervisor = makeSupervisor();
        supervisor->start();
        ASSERT_EQ(clientChildren(KIVO_CLIENT).size(), 2u);
    }
    // The supervisor's process records are gone, so the ended children are
    // reaped by the platform layer; only live ones would be listed.
    EXPECT_TRUE(waitUntil([&] { return clientChildren(KIVO_CLIENT).empty(); }, 5s));
}

// A relay for both clients on one port (config.txt points them there): it
// accepts control connections, keeps them alive with pings and closes one
// on request.
class RelayStub {
public:
    RelayStub()
    {
        thread_ = std::thread([this] { serve(); });
    }
    ~RelayStub()
    {
        stop_ = true;
        thread_.join();
    }
    RelayStub(const RelayStub&) = delete;
    RelayStub& operator=(const RelayStub&) = delete;

    bool valid() const { return listener_.valid(); }
    std::uint16_t port() const { return listener_.port(); }

    // Closes the oldest open control connection; false when there is none.
    bool closeOne()
    {
        std::lock_guard guard(lock_);
        if (controls_.empty())
            return false;
        controls_.erase(controls_.begin());
        return true;
    }

private:
    void serve()
    {
        auto lastPing = Clock::now();
        while (!stop_) {
            platform::UniqueFd control = listener_.accept(100);
            std::lock_guard guard(lock_);
            if (control)
                controls_.push_back(std::move(control));
            if (Clock::now() - lastPing > std::chrono::seconds(2)) {
                for (const auto& open : controls_) {
                    sentrel::testing::writeBytes(open.get(), sentrel::testing::relayMessage('P'));
                    // What the clients sent (identification, pings) is of no interest.
                    char ignored[512];
                    while (::recv(open.get(), ignored, sizeof ignored, MSG_DONTWAIT) > 0) { }
                }
                lastPing = Clock::now();
            }
        }
    }

    sentrel::testing::Listener listener_;
    std::atomic<bool> stop_ = false;
    std::mutex lock_;
    std::vector<platform::UniqueFd> controls_; // guarded by lock_
    std::thread thread_;
};

// What the connection listener was told, in order.
class CountRecord {
public:
    void add(int count)
    {
        std::lock_guard guard(lock_);
        counts_.push_back(count);
    }
    std::vector<int> counts() const
    {
        std::lock_guard guard(lock_);
        return counts_;
    }
    std::optional<int> last() const
    {
        std::lock_guard guard(lock_);
        return counts_.empty() ? std::nullopt : std::optional<int>(counts_.back());
    }

private:
    mutable std::mutex lock_;
    std::vector<int> counts_;
};

// Every call told a change, within 0..2.
void expectOnlyChanges(const std::vector<int>& counts)
{
    int previous = 0;
    for (const int count : counts) {
        EXPECT_NE(count, previous) << ::testing::PrintToString(counts);
        EXPECT_GE(count, 0);
        EXPECT_LE(count, 2);
        previous = count;
    }
}

// The pipes a process holds open beyond its standard streams (which the
// test runner may well share with every child), by inode ("pipe:[123]").
std::set<std::string> pipesOf(pid_t pid)
{
    std::set<std::string> pipes;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        if (std::stoi(entry.path().filename().string()) <= STDERR_FILENO)
            continue;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (target.rfind("pipe:", 0) == 0)
            pipes.insert(target);
    }
    return pipes;
}

class ConnectionCount : public Supervision {
protected:
    void SetUp() override
    {
        Supervision::SetUp();
        ASSERT_TRUE(relay_.valid());
        // Both clients read it from the working directory.
        sentrel::testing::writeFile("config.txt", "-H 127.0.0.1 -P " + std::to_string(relay_.port()));
        supervisor_ = makeSupervisor();
        supervisor_->setConnectionListener([this](int count) { record_.add(count); });
    }

    void TearDown() override
    {
        if (!supervisor_)
            return;
        supervisor_->requestStop();
        EXPECT_TRUE(waitUntil([&] { return !supervisor_->isMonitoring(); }, 15s));
        // The clients end on the stop event; their pipes with them.
        EXPECT_TRUE(waitUntil([&] { return record_.last().value_or(0) == 0; }, 15s))
            << ::testing::PrintToString(record_.counts());
        supervisor_.reset();
        expectOnlyChanges(record_.counts());
    }

    bool countBecomes(int count, int timeoutMs)
    {
        return waitUntil([&] { return record_.last() == count; }, std::chrono::milliseconds(timeoutMs));
    }

    RelayStub relay_;
    CountRecord record_; // outlives the supervisor, which calls into it
    std::unique_ptr<TunnelSupervisor> supervisor_;
};

TEST_F(ConnectionCount, BothClientsConnectedThenOneClosedByTheRelayAndBackAfterItsReconnect)
{
    supervisor_->start();
    ASSERT_TRUE(countBecomes(2, 30000)) << ::testing::PrintToString(record_.counts());
    EXPECT_EQ(record_.counts(), (std::vector<int> { 1, 2 }));

    // Each client holds its own state pipe and none of the other's.
    const auto children = clientChildren(KIVO_CLIENT);
    ASSERT_EQ(children.size(), 2u);
    const auto first = pipesOf(children[0].pid);
    const auto second = pipesOf(children[1].pid);
    EXPECT_FALSE(first.empty());
    EXPECT_FALSE(second.empty());
    for (const auto& pipe : first)
        EXPECT_EQ(second.count(pipe), 0u) << pipe << " is held by both clients";

    ASSERT_TRUE(relay_.closeOne());
    EXPECT_TRUE(countBecomes(1, 10000)) << ::testing::PrintToString(record_.counts());
    // The client waits 20 s before it reconnects.
    EXPECT_TRUE(countBecomes(2, 45000)) << ::testing::PrintToString(record_.counts());
}

TEST_F(ConnectionCount, AKilledClientCountsAsGoneAtOnceAndItsSuccessorConnects)
{
    supervisor_->start();
    ASSERT_TRUE(countBecomes(2, 30000)) << ::testing::PrintToString(record_.counts());
    const auto children = clientChildren(KIVO_CLIENT);
    ASSERT_EQ(children.size(), 2u);
    ASSERT_EQ(::kill(children[0].pid, SIGKILL), 0);
    // Long before the monitor's next round notices it.
    EXPECT_TRUE(countBecomes(1, 5000)) << ::testing::PrintToString(record_.counts());
    // Relaunched within a round (10 s), it connects at once.
    EXPECT_TRUE(countBecomes(2, 30000)) << ::testing::PrintToString(record_.counts());
}

} // namespace
} // namespace supervisor
