// The main program killed outright and started again: the tunnel clients of
// the killed run, connected to a relay, must end, so that exactly the two
// clients of the new run are left.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/IniFile.h"
#include "platform/Process.h"
#include "platform/UniqueFd.h"
#include "tests/service/FakeSoapServer.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/ProcessList.h"
#include "tests/support/ScratchFolder.h"
#include "tests/support/WaitUntil.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::UniqueFd;
using sentrel::testing::processesOf;
using sentrel::testing::soapResponse;
using sentrel::testing::waitUntil;

// The relay's control ports on loopback: accepts the clients' control
// connections and keeps them open (answering nothing), so every client sits
// in its receive loop.
class HoldingRelay {
public:
    // If any socket, bind or listen fails, the constructor returns before the thread starts, and
    // valid() then reports false.
    explicit HoldingRelay(std::vector<std::uint16_t> ports)
    {
        for (const std::uint16_t port : ports) {
            UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            const int on = 1;
            ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(port);
            if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
                || ::listen(fd.get(), 16) != 0)
                return;
            listeners_.push_back(std::move(fd));
        }
        // The thread starts only after every listener has been added, because serve() reads
        // listeners_ without a lock.
        thread_ = std::thread([this] { serve(); });
    }
    ~HoldingRelay()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }

    // True only when every port was bound and serve() is running.
    bool valid() const { return thread_.joinable(); }

    // Control connections the peer has not closed.
    std::size_t openConnections()
    {
        std::lock_guard guard(lock_);
        return open_;
    }

private:
    void serve()
    {
        // Accepted connections are owned by the serving thread alone and close when serve()
        // returns.
        std::vector<UniqueFd> connections;
        while (!stop_) {
            // The poll set is rebuilt each round: the first listeners_.size() entries are
            // listeners, and entry i beyond them is connections[i - listeners_.size()].
            std::vector<pollfd> entries;
            for (const auto& listener : listeners_)
                entries.push_back({ listener.get(), POLLIN, 0 });
            for (const auto& connection : connections)
                entries.push_back({ connection.get(), POLLIN, 0 });
            // A timeout or error starts the next round, which rechecks stop_ within 100 ms; open_
            // is not updated then.
            if (::poll(entries.data(), entries.size(), 100) <= 0)
                continue;
            for (std::size_t i = 0; i < entries.size(); ++i) {
                if (entries[i].revents == 0)
                    continue;
                if (i < listeners_.size()) {
                    UniqueFd accepted(::accept4(entries[i].fd, nullptr, nullptr, SOCK_CLOEXEC));
                    if (accepted)
                        connections.push_back(std::move(accepted));
                    continue;
                }
                char bytes[256];
                // With MSG_DONTWAIT, 0 means only that the peer closed; data is discarded, and
                // errors or EAGAIN leave the connection open.
                if (::recv(entries[i].fd, bytes, sizeof bytes, MSG_DONTWAIT) == 0)
                    connections[i - listeners_.size()].reset();
            }
            std::erase_if(connections, [](const UniqueFd& fd) { return !fd; });
            std::lock_guard guard(lock_);
            open_ = connections.size();
        }
    }

    std::vector<UniqueFd> listeners_;
    std::atomic<bool> stop_ = false;
    std::mutex lock_;
    std::size_t open_ = 0; // guarded by lock_
    std::thread thread_;
};

TEST(ProgramRestart, AfterKill9AndANewStartExactlyTwoTunnelClientsRun)
{
    sentrel::testing::ScratchFolder folder;
    for (const char* file : { PROGRAM, KIVO_CLIENT, FETCH_REEL_MODULE })
        fs::copy_file(file, folder.path() / fs::path(file).filename());
    const fs::path program = folder.path() / fs::path(PROGRAM).filename();
    const fs::path client = folder.path() / fs::path(KIVO_CLIENT).filename();

    std::optional<platform::Process> first;
    std::optional<platform::Process> second;
    // Whatever goes wrong, nothing this test started runs on.
    struct Cleanup {
        const fs::path& client;
        std::optional<platform::Process>& first;
        std::optional<platform::Process>& second;
        // Runs on every exit, including a failed ASSERT: it kills both program runs, then every
        // process of the copied client, and removes the variable so later tests don't inherit it.
        ~Cleanup()
        {
            for (auto* program : { &first, &second })
                if (*program && (*program)->isRunning())
                    (*program)->kill();
            for (const auto& [pid, parent] : processesOf(client))
                ::kill(pid, SIGKILL);
            ::unsetenv("SENTREL_KIVO_EVENT");
        }
    } cleanup { client, first, second };

    // The relay ports of the HTTP and the RTSP tunnel.
    HoldingRelay relay({ 5000, 5010 });
    // valid() is false when either port could not be bound.
    ASSERT_TRUE(relay.valid()) << "the relay ports 5000 and 5010 on 127.0.0.1 are taken";

    // Two runs, each signing in and registering the camera.
    sentrel::testing::FakeSoapServer service;
    // The fake service answers in order, so three answers are queued per run: token string for
    // getUserToken, int 10 for addCamera, int 1 otherwise.
    for (const char* operation :
        { "authenticate", "addCamera", "getUserToken", "authenticate", "addCamera", "getUserToken" }) {
        const std::string operationName = operation;
        const std::string value = operationName == "getUserToken" ? "<return xsi:type=\"xsd:string\">T0KEN</return>"
            : operationName == "addCamera"                        ? "<return xsi:type=\"xsd:int\">10</return>"
                                                                  : "<return xsi:type=\"xsd:int\">1</return>";
        service.answer(soapResponse(operation, value, service.endpoint()));
    }
    const platform::IniFile core((folder / "Sentrel_RevUvorad_CORE_Config.ini").string());
    core.writeString("SentrelCore", "SentrelCoreLink", service.baseLink());
    core.writeString("SentrelCore", "SentrelCoreKIVOLink", "127.0.0.1");
    core.writeString("SentrelCore", "SentrelCoreUpload", "https://localhost:9");
    // A free loopback port keeps the program's RTSP server clear of others; the camera is a
    // GStreamer test pattern.
    core.writeString("SentrelCore", "RTSP_PORT", std::to_string(sentrel::testing::unusedLoopbackPort()));
    core.writeString("SentrelCore", "CAMERA_SOURCES",
        "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=10/1 ! videoconvert ! appsink");
    sentrel::testing::writeFile(folder / "password", "secret\n");

    // A stop event of the test's own, so no real client is touched.
    const std::string stopEvent = "SENTREL-TEST-KIVO-RESTART-" + std::to_string(::getpid());
    ::setenv("SENTREL_KIVO_EVENT", stopEvent.c_str(), 1);
    // $1: the output file, $2: the password file.
    const auto startProgram = [&](const std::string& arguments, const char* logName) {
        // "$0" is the program and exec replaces the shell, so the started pid is the program's own
        // and its clients list it as parent; stdout and stderr go to the log file named by $1.
        return platform::Process::start("/bin/sh",
            { "-c", "exec \"$0\" " + arguments + " > \"$1\" 2>&1", program.string(), (folder / logName).string(),
                (folder / "password").string() });
    };
    const auto log = [&](const char* name) { return sentrel::testing::readFile(folder / name); };

    first = startProgram("--headless --login bob < \"$2\"", "first.log");
    ASSERT_TRUE(first);
    // Both clients run and sit connected to the relay, and the first run
    // has had all its answers (the fake service answers in order).
    ASSERT_TRUE(waitUntil([&] { return processesOf(client).size() == 2 && relay.openConnections() == 2; }, 40s))
        << log("first.log");
    // Three requests means the first run has taken its three answers, leaving the other three for
    // the second run.
    ASSERT_TRUE(waitUntil([&] { return service.requests().size() >= 3; }, 20s)) << log("first.log");
    std::vector<pid_t> stale;
    for (const auto& [pid, parent] : processesOf(client)) {
        // Both clients must be children of the first run.
        EXPECT_EQ(parent, first->pid());
        stale.push_back(pid);
    }

    ASSERT_TRUE(first->kill());
    ASSERT_TRUE(first->waitFor(10000));
    // Its clients live on, orphaned.
    std::this_thread::sleep_for(500ms);
    // The clients must outlive their killed parent, so the new run has stale clients to deal with.
    ASSERT_EQ(processesOf(client).size(), 2u);

    const auto restartedAt = Clock::now();
    second = startProgram("--headless --login bob < \"$2\"", "second.log");
    ASSERT_TRUE(second);
    // True only when exactly two clients exist and both are children of the second run, so the
    // stale ones have ended and new ones have started.
    const auto onlyNewClients = [&] {
        const auto clients = processesOf(client);
        return clients.size() == 2
            && std::all_of(clients.begin(), clients.end(), [&](const auto& c) { return c.second == second->pid(); });
    };
    // The first 400 characters of each request body, for the failure message.
    const auto requests = [&] {
        std::string lines;
        for (const auto& request : service.requests())
            lines += request.body.substr(0, 400) + "\n";
        return lines;
    };
    EXPECT_TRUE(waitUntil(onlyNewClients, 15s)) << processesOf(client).size() << " clients\n"
                                                << log("second.log") << requests();
    // Allows 0.5 s over the 15 s wait.
    EXPECT_LE(std::chrono::duration<double>(Clock::now() - restartedAt).count(), 15.5);
    // And it stays that way.
    std::this_thread::sleep_for(2s);
    // A second check after 2 s catches a stale client that lingered or an extra client that was
    // started.
    EXPECT_TRUE(onlyNewClients()) << processesOf(client).size() << " clients";

    ::kill(second->pid(), SIGTERM);
    EXPECT_TRUE(second->waitFor(40000)) << log("second.log");
    // Once the program has ended after SIGTERM, its clients must end too.
    EXPECT_TRUE(waitUntil([&] { return processesOf(client).empty(); }, 15s)) << "tunnel clients are left";
}

} // namespace
