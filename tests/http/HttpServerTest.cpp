// The HTTP server over raw sockets: static files, authentication of script
// paths, CGI modules, and the requests that get no answer at all.

#include "http/HttpServer.h"
#include "cipher/Base64.h"
#include "http/HttpResponses.h"
#include "http/OrviSocket.h"
#include "platform/Event.h"
#include "platform/Mutex.h"
#include "platform/SendAll.h"
#include "platform/UniqueFd.h"
#include "tests/support/ScratchFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sentrel::testing::ScratchFolder;
using sentrel::testing::writeFile;

class FakeOwner : public http::HttpServerOwner {
public:
    std::string cameraSerial() override { return "SERIAL42"; }
    std::string uploadLink() override { return "https://upload.example"; }
    http::CameraCredentials cameraCredentials() override
    {
        std::lock_guard lock(mutex);
        return credentials;
    }
    std::mutex mutex;
    http::CameraCredentials credentials { "user", "pass" };
};

std::string basic(std::string_view userColonPassword)
{
    return "Authorization: Basic " + cipher::base64Encode(userColonPassword) + "\r\n";
}

// A client connection to 127.0.0.1:port; invalid when it cannot be made.
// A receive buffer size, when given, is set before the connect so the
// window offered matches it.
platform::UniqueFd connectTo(int port, int receiveBufferBytes = 0)
{
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return fd;
    if (receiveBufferBytes > 0)
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        fd.reset();
    return fd;
}

void sendAll(int fd, std::string_view bytes)
{
    platform::sendAll(fd, bytes);
}

// Everything the server sends until it closes (or `timeoutSec` of silence).
std::string readToEnd(int fd, int timeoutSec = 20)
{
    timeval tv { timeoutSec, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(n));
    return answer;
}

// A server running on its own thread on a free port, until stopAndDestroy().
class RunningServer {
public:
    RunningServer(http::HttpServerOwner& owner, platform::Mutex& frameLock, platform::Event& stopEvent,
        http::HttpServer::Limits limits)
        : server_(std::make_unique<http::HttpServer>("public_html", owner, frameLock, stopEvent, limits))
    {
        server_->registerAlias("axis-cgi", "public_html/axis-cgi");
        server_->registerAlias("scripts", "public_html/scripts");
        std::promise<int> port;
        thread_ = std::thread([this, &port] {
            try {
                server_->run(0, [&](int p) { port.set_value(p); });
            } catch (const char* text) {
                failure_ = text;
            }
            runEnded_ = true;
        });
        port_ = port.get_future().get();
    }
    ~RunningServer() { stopAndDestroy(); }
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;

    int port() const { return port_; }
    bool runEnded() const { return runEnded_; }
    // What run() threw, if it did; read after stopAndDestroy().
    const std::string& failure() const { return failure_; }

    // stop(), run() returning and the destructor; how long that took.
    Clock::duration stopAndDestroy()
    {
        const auto started = Clock::now();
        if (server_) {
            server_->stop();
            thread_.join();
            server_.reset();
        }
        return Clock::now() - started;
    }

private:
    std::unique_ptr<http::HttpServer> server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<bool> runEnded_ { false };
    std::string failure_;
};

class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::current_path(folder_.path());
        fs::copy_file(HTTP_ECHO_MODULE, "echo.cgi.so");
        fs::create_directories("public_html/sub");
        writeFile("public_html/index.html", "<html>root</html>");
        writeFile("public_html/sub/index.html", "sub index");
        writeFile("public_html/data.bin", std::string("\0\1\2\xff", 4));
        fs::create_directories("public_html/AXIS-CGI");
        writeFile("public_html/AXIS-CGI/file.txt", "not a script");
        writeFile("secret.txt", "outside the root");
        fs::create_symlink(folder_.path() / "secret.txt", "public_html/link.txt");

        server_ = std::make_unique<RunningServer>(
            owner_, frameLock_, stopEvent_, http::HttpServer::Limits { 1000, 64 * 1024, 256, 64 });
        port_ = server_->port();
    }

    void TearDown() override { server_.reset(); }

    // Sends `request` and returns everything the server sent until it closed.
    std::string exchange(std::string_view request, int port = 0)
    {
        const platform::UniqueFd fd = connectTo(port ? port : port_);
        if (!fd)
            return "(connect failed)";
        sendAll(fd.get(), request);
        return readToEnd(fd.get());
    }

    sentrel::testing::WorkingDirectoryGuard cwd_;
    ScratchFolder folder_;
    FakeOwner owner_;
    platform::Mutex frameLock_;
    platform::Event stopEvent_ { platform::ResetMode::Manual, platform::InitialState::NonSignalled };
    std::unique_ptr<RunningServer> server_;
    int port_ = 0;
};

TEST_F(HttpServerTest, StaticFilesAndRequestsThatGetNoAnswer)
{
    struct Case {
        std::string request;
        std::string answer;
    };
    const std::string index = "<html>root</html>";
    const Case kCases[] = {
        { "GET / HTTP/1.1\r\n\r\n", http::staticFileHead(index.size()) + index },
        { "GET /index.html HTTP/1.0\r\nHost: cam\r\n\r\n", http::staticFileHead(index.size()) + index },
        { "GET /sub/ HTTP/1.1\r\n\r\n", http::staticFileHead(9) + "sub index" },
        { "GET /sub HTTP/1.1\r\n\r\n", http::staticFileHead(9) + "sub index" },
        { "GET /data.bin?x=1 HTTP/1.1\r\n\r\n", http::staticFileHead(4) + std::string("\0\1\2\xff", 4) },
        { "GET /AXIS-CGI/file.txt HTTP/1.1\r\n\r\n", http::staticFileHead(12) + "not a script" },
        { "GET /missing.html HTTP/1.1\r\n\r\n", "" }, { "GET /\r\n\r\n", "" }, { "HEAD / HTTP/1.1\r\n\r\n", "" },
        { "GET /index.html?a=1&b HTTP/1.1\r\n\r\n", "" }, { "GET /../secret.txt HTTP/1.1\r\n\r\n", "" },
        { "GET /sub/../../secret.txt HTTP/1.1\r\n\r\n", "" },
        { "GET /link.txt HTTP/1.1\r\n\r\n", "" }, // a link that leads outside the root
        { "GET / HTTP/1.1\r\n", "" }, // the connection ends before the blank line
    };
    for (const auto& c : kCases)
        EXPECT_EQ(exchange(c.request), c.answer) << c.request;
}

TEST_F(HttpServerTest, ScriptPathsNeedTheCameraCredentials)
{
    const std::string script = "GET /axis-cgi/echo.cgi?length=3 HTTP/1.1\r\n";
    struct Case {
        std::string credentials; // the header line, or empty
        bool passes;
    };
    const Case kCases[] = {
        { basic("user:pass"), true },
        { basic("user:pass:extra"), true }, // a third token is ignored
        { basic("user::pass"), true }, // empty tokens vanish
        { basic("user"), false },
        { basic("user:wrong"), false },
        { basic("USER:pass"), false },
        { "", false },
        { "Authorization: Basic !!!\r\n", false },
    };
    for (const auto& c : kCases) {
        const std::string answer = exchange(script + c.credentials + "\r\n");
        if (c.passes)
            EXPECT_EQ(answer.substr(0, 5), "ECHO\n") << c.credentials;
        else
            EXPECT_EQ(answer, http::kUnauthorizedResponse) << c.credentials;
    }

    {
        std::lock_guard lock(owner_.mutex);
        owner_.credentials = {};
    }
    EXPECT_EQ(exchange(script + "\r\n").substr(0, 5), "ECHO\n") << "no credentials configured, none needed";
    EXPECT_EQ(exchange("GET /scripts/echo.cgi HTTP/1.1\r\n\r\n").substr(0, 5), "ECHO\n")
        << "both script folders reach the same module";
}

TEST_F(HttpServerTest, ModulesReceiveParametersBodyAndTheOwnersTexts)
{
    const std::string auth = basic("user:pass");
    EXPECT_EQ(exchange("GET /axis-cgi/echo.cgi?b=2&a=1&a=9 HTTP/1.1\r\n" + auth + "\r\n"),
        "ECHO\na=1\nb=2\nupload=https://upload.example\nserial=SERIAL42\nhandles=yes\n");

    EXPECT_EQ(exchange("POST /axis-cgi/echo.cgi?ContentData=q HTTP/1.1\r\n" + auth + "Content-Length: 5\r\n\r\nhello"),
        "ECHO\nContentData=hello\nupload=https://upload.example\nserial=SERIAL42\nhandles=yes\n");

    // A header name in other letters is not Content-Length: no body is read.
    EXPECT_EQ(exchange("POST /axis-cgi/echo.cgi HTTP/1.1\r\n" + auth + "content-length: 5\r\n\r\nhello"),
        "ECHO\nupload=https://upload.example\nserial=SERIAL42\nhandles=yes\n");

    // A body cut short, a missing module, a path that names no plain module.
    EXPECT_EQ(exchange("POST /axis-cgi/echo.cgi HTTP/1.1\r\n" + auth + "Content-Length: 50\r\n\r\nshort"), "");
    // The body limit is 64 bytes here: one byte more is refused even when it all arrives.
    const std::string longest(64, 'b');
    EXPECT_EQ(exchange("POST /axis-cgi/echo.cgi HTTP/1.1\r\n" + auth + "Content-Length: 64\r\n\r\n" + longest),
        "ECHO\nContentData=" + longest + "\nupload=https://upload.example\nserial=SERIAL42\nhandles=yes\n");
    EXPECT_EQ(
        exchange("POST /axis-cgi/echo.cgi HTTP/1.1\r\n" + auth + "Content-Length: 65\r\n\r\n" + longest + "b"), "");
    EXPECT_EQ(exchange("GET /axis-cgi/missing.cgi HTTP/1.1\r\n" + auth + "\r\n"), "");
    EXPECT_EQ(exchange("GET /axis-cgi/.. HTTP/1.1\r\n" + auth + "\r\n"), "");
    writeFile("broken.cgi.so", "not a shared object");
    EXPECT_EQ(exchange("GET /axis-cgi/broken.cgi HTTP/1.1\r\n" + auth + "\r\n"), "");
}

TEST_F(HttpServerTest, StalledAndOversizedRequestsAreClosed)
{
    // The idle limit is one second here.
    EXPECT_EQ(exchange("GET / HTTP/1.1\r\nHost: x\r\n"), "");
    EXPECT_EQ(exchange("GET / HTTP/1.1\r\nX: " + std::string(70 * 1024, 'a') + "\r\n\r\n"), "");
    const std::string index = "<html>root</html>";
    EXPECT_EQ(exchange("GET / HTTP/1.1\r\n\r\n"), http::staticFileHead(index.size()) + index)
        << "and the server still answers";
}

TEST_F(HttpServerTest, ManyConcurrentClientsAllServed)
{
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < 40; ++i)
        answers.push_back(std::async(std::launch::async, [&] { return exchange("GET /sub/ HTTP/1.1\r\n\r\n"); }));
    for (auto& a : answers)
        EXPECT_EQ(a.get(), http::staticFileHead(9) + "sub index");
}

// A file many times the socket buffers, to a client that takes nothing for
// longer than the idle limit and then reads in small pieces: the server's
// sends wait for it and lose no byte.
TEST_F(HttpServerTest, LargeFileReachesASlowReaderWhole)
{
    std::string content(8 << 20, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>((i * 7919) >> 5);
    writeFile("public_html/large.bin", content);
    const platform::UniqueFd fd = connectTo(port_, 4096);
    ASSERT_TRUE(fd);
    sendAll(fd.get(), "GET /large.bin HTTP/1.1\r\n\r\n");
    std::this_thread::sleep_for(1500ms);
    timeval tv { 20, 0 };
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string answer;
    char buffer[4096];
    for (int reads = 1;; ++reads) {
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        answer.append(buffer, static_cast<std::size_t>(n));
        if (reads % 16 == 0)
            std::this_thread::sleep_for(1ms);
    }
    const std::string expected = http::staticFileHead(content.size()) + content;
    EXPECT_EQ(answer.size(), expected.size());
    EXPECT_TRUE(answer == expected) << "the bytes differ";
}

// The fixed texts, written out here rather than taken from the server's own
// constants, so a wrong byte in those fails.
TEST_F(HttpServerTest, FixedAnswersByteForByte)
{
    EXPECT_EQ(exchange("GET / HTTP/1.1\r\n\r\n"),
        "HTTP/1.1 200 OK\n"
        "Accept-Ranges: bytes\n"
        "Connection: close\n"
        "Content-Length: 17\n"
        "Content-Type: application/xml\r\n"
        "\n"
        "<html>root</html>");
    EXPECT_EQ(exchange("GET /axis-cgi/echo.cgi HTTP/1.1\r\n" + basic("user:wrong") + "\r\n"),
        "HTTP/1.1 401 Authorization Required\n"
        "WWW-Authenticate: Basic realm=\"USB CAMERA\"\n"
        "Content-Length: 401\n"
        "Keep-Alive: timeout=15, max=100\n"
        "Connection: Keep-Alive\n"
        "Content-Type: text/html; charset=iso-8859-1\n"
        "\r\n"
        "\n"
        "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n"
        "<html><head>\n"
        "<title>401 Authorization Required</title>\n"
        "</head><body>\n"
        "<h1>Authorization Required</h1>\n"
        "<p>This server could not verify that you\n"
        "are authorized to access the document\n"
        "requested.  Either you supplied the wrong\n"
        "credentials (e.g., bad password), or your\n"
        "browser doesn't understand how to supply\n"
        "the credentials required.</p>\n"
        "</body></html>\n");
}

// Waits until at least `count` bytes have arrived, without taking them.
bool bytesWaiting(int fd, std::size_t count)
{
    std::string buffer(count, '\0');
    for (int i = 0; i < 2000; ++i) {
        if (::recv(fd, buffer.data(), count, MSG_PEEK | MSG_DONTWAIT) >= static_cast<ssize_t>(count))
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Connections whose clients could hold the stop for as long as they like.
// The program sets the script stop event before it stops the server, as here;
// the test module ignores it.
TEST_F(HttpServerTest, StopCutsConnectionsAfterTheGrace)
{
    writeFile("public_html/big.bin", std::string(16 * 1024 * 1024, 'b'));
    const std::string auth = basic("user:pass");
    struct Case {
        const char* what;
        std::string request;
        std::size_t answerBytes; // that arrive before the connection stalls
        bool trickle; // then one more header byte every 500 ms
    };
    const Case kCases[] = {
        { "a client trickling its header", "GET / HTTP/1.1\r\nX-Slow: ", 0, true },
        { "a module waiting on its connection", "GET /axis-cgi/echo.cgi?mode=hold HTTP/1.1\r\n" + auth + "\r\n", 8,
            false },
        { "a module writing to a client that does not read",
            "GET /axis-cgi/echo.cgi?mode=flood HTTP/1.1\r\n" + auth + "\r\n", 1024, false },
        { "a large file for a client that does not read", "GET /big.bin HTTP/1.1\r\n\r\n", 1024, false },
    };
    constexpr auto kGrace = 500ms;
    for (const Case& c : kCases) {
        http::HttpServer::Limits limits; // the full 30 s idle limit
        limits.stopGraceMs = static_cast<int>(kGrace.count());
        RunningServer server(owner_, frameLock_, stopEvent_, limits);
        platform::UniqueFd client = connectTo(server.port());
        ASSERT_TRUE(client) << c.what;
        sendAll(client.get(), c.request);

        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
        std::thread trickler;
        if (c.trickle)
            trickler = std::thread([&] {
                std::unique_lock lock(mutex);
                while (!changed.wait_for(lock, 500ms, [&] { return released; }))
                    if (::send(client.get(), "a", 1, MSG_NOSIGNAL) < 0)
                        return;
            });
        if (c.answerBytes > 0)
            EXPECT_TRUE(bytesWaiting(client.get(), c.answerBytes)) << c.what;
        else
            std::this_thread::sleep_for(1200ms);

        stopEvent_.set();
        auto stopped = std::async(std::launch::async, [&] { return server.stopAndDestroy(); });
        EXPECT_EQ(stopped.wait_for(kGrace + 3s), std::future_status::ready) << c.what << ": the stop waited for it";
        // Without the cut the client has to let go before the stop can end.
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
        if (trickler.joinable())
            trickler.join();
        client.reset();
        stopped.wait();
        stopEvent_.reset();
    }
}

// A thread that has just been woken for one connection still counted as
// idle, so a second connection arriving with it waited for the first one's
// whole request. Several rounds, as the two arrive closer or further apart.
TEST_F(HttpServerTest, SecondConnectionIsAnsweredWhileTheFirstRuns)
{
    const std::string auth = basic("user:pass");
    const std::string subIndex = "HTTP/1.1 200 OK\nAccept-Ranges: bytes\nConnection: close\nContent-Length: 9\n"
                                 "Content-Type: application/xml\r\n\nsub index";
    for (int round = 0; round < 5; ++round) {
        RunningServer server(owner_, frameLock_, stopEvent_, http::HttpServer::Limits { 1000, 64 * 1024, 256, 64 });
        // One thread that has served a request and now waits for the next.
        EXPECT_EQ(exchange("GET /sub/ HTTP/1.1\r\n\r\n", server.port()), subIndex);
        std::this_thread::sleep_for(200ms);

        const platform::UniqueFd first = connectTo(server.port());
        const platform::UniqueFd second = connectTo(server.port());
        ASSERT_TRUE(first && second);
        sendAll(first.get(), "GET /axis-cgi/echo.cgi?mode=hold HTTP/1.1\r\n" + auth + "\r\n");
        sendAll(second.get(), "GET /sub/ HTTP/1.1\r\n\r\n");
        EXPECT_EQ(readToEnd(second.get(), 5), subIndex) << "round " << round;
        sendAll(first.get(), "x"); // the first request ends
        EXPECT_EQ(readToEnd(first.get()), "HOLDING\nHELD\n") << "round " << round;
    }
}

// Lowers this process's descriptor limit for a test (ctest runs every test
// in a process of its own), and restores it.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t soft)
    {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = std::min(soft, saved_.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

private:
    rlimit saved_ {};
};

// The descriptor limit that leaves `count` descriptors free (new ones take the
// lowest free number, so only those below the limit count).
rlim_t limitLeavingFree(int count)
{
    std::set<int> open;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
        open.insert(std::atoi(entry.path().filename().c_str()));
    int limit = 0;
    for (int free = 0; free < count; ++limit)
        if (open.count(limit) == 0)
            ++free;
    return static_cast<rlim_t>(limit);
}

// Out of descriptors, accept() fails with EMFILE; the server waits that out
// instead of ending as if its port were lost.
TEST_F(HttpServerTest, RunningOutOfDescriptorsIsWaitedOut)
{
    const std::string index = "HTTP/1.1 200 OK\nAccept-Ranges: bytes\nConnection: close\nContent-Length: 17\n"
                              "Content-Type: application/xml\r\n\n<html>root</html>";
    http::HttpServer::Limits limits; // idle connections stay for 30 s
    RunningServer server(owner_, frameLock_, stopEvent_, limits);
    // Sockets made beforehand, to connect once no descriptor is left.
    std::vector<platform::UniqueFd> late;
    for (int i = 0; i < 3; ++i)
        late.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(server.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<platform::UniqueFd> idle;
    {
        // Each idle connection takes two descriptors, this end's and the server's.
        constexpr int kIdle = 10;
        const DescriptorLimit limit(limitLeavingFree(2 * kIdle));
        for (int i = 0; i < kIdle; ++i) {
            idle.push_back(connectTo(server.port()));
            EXPECT_TRUE(idle.back()) << i;
            std::this_thread::sleep_for(5ms); // keeps the short listen queue from overflowing
        }
        for (const auto& fd : late)
            EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        std::this_thread::sleep_for(500ms); // the server's accept fails meanwhile
        EXPECT_FALSE(server.runEnded()) << "the server ended when descriptors ran out";
    }
    // Descriptors come free: the limit is lifted first (the sanitizers' own
    // checks need a descriptor now and then), then the idle connections end.
    idle.clear();
    for (const auto& fd : late) {
        sendAll(fd.get(), "GET / HTTP/1.1\r\n\r\n");
        EXPECT_EQ(readToEnd(fd.get(), 5), index) << "a connection that waited in the queue";
    }
    EXPECT_EQ(exchange("GET / HTTP/1.1\r\n\r\n", server.port()), index);
    EXPECT_FALSE(server.runEnded());
    server.stopAndDestroy();
    EXPECT_EQ(server.failure(), "");
}

// Runs a server in a folder of its own at the given log level (none: the
// default), sends it one plain and one oversized request, and exits. For a
// child process: the level is read once per process.
[[noreturn]] void serveTwoRequestsAt(const char* level)
{
    if (level)
        ::setenv("SENTREL_LOG_LEVEL", level, 1);
    else
        ::unsetenv("SENTREL_LOG_LEVEL");
    ::unsetenv("JOURNAL_STREAM");
    {
        sentrel::testing::WorkingDirectoryGuard cwd;
        ScratchFolder folder;
        fs::current_path(folder.path());
        FakeOwner owner;
        platform::Mutex frameLock;
        platform::Event stopEvent(platform::ResetMode::Manual, platform::InitialState::NonSignalled);
        RunningServer server(owner, frameLock, stopEvent, http::HttpServer::Limits { 1000, 64 * 1024, 256, 64 });
        for (const std::string_view request :
            { "GET / HTTP/1.1\r\n\r\n", "POST /scripts/x HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" }) {
            const platform::UniqueFd fd = connectTo(server.port());
            sendAll(fd.get(), request);
            readToEnd(fd.get());
        }
    }
    std::_Exit(0);
}

// One line per connection is debug detail; refusals are always written.
TEST(HttpServerLog, ConnectionLineOnlyAtDebugLevel)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    using ::testing::AllOf;
    using ::testing::HasSubstr;
    using ::testing::Not;
    const std::string connection = "http: A connection has been established ...\n";
    const std::string refused = "http: request refused: a body of 100000 bytes is over the 64-byte limit\n";
    EXPECT_EXIT(serveTwoRequestsAt(nullptr), ::testing::ExitedWithCode(0),
        AllOf(Not(HasSubstr(connection)), HasSubstr(refused)));
    EXPECT_EXIT(serveTwoRequestsAt("warning"), ::testing::ExitedWithCode(0),
        AllOf(Not(HasSubstr(connection)), HasSubstr(refused)));
    EXPECT_EXIT(
        serveTwoRequestsAt("debug"), ::testing::ExitedWithCode(0), AllOf(HasSubstr(connection), HasSubstr(refused)));
}

TEST(HttpServerThread, PortInUseReportsTheSocketFailure)
{
    sentrel::testing::WorkingDirectoryGuard cwd;
    ScratchFolder folder;
    fs::current_path(folder.path());
    http::SocketServer taken(0, 5, 0);
    FakeOwner owner;
    platform::Mutex frameLock;
    platform::Event stopEvent(platform::ResetMode::Manual, platform::InitialState::NonSignalled);
    bool failed = false;
    EXPECT_EQ(http::runHttpServerThread(owner, frameLock, stopEvent, taken.port(), [&] { failed = true; }), -1);
    EXPECT_TRUE(failed);
    EXPECT_TRUE(fs::is_directory("public_html/axis-cgi"));
    EXPECT_TRUE(fs::is_directory("public_html/scripts"));
}

TEST(HttpServerThread, DocumentRootThatCannotBeMade)
{
    sentrel::testing::WorkingDirectoryGuard cwd;
    ScratchFolder folder;
    fs::current_path(folder.path());
    writeFile("public_html", "a file where the folder should be");
    FakeOwner owner;
    platform::Mutex frameLock;
    platform::Event stopEvent(platform::ResetMode::Manual, platform::InitialState::NonSignalled);
    try {
        http::HttpServer server("public_html", owner, frameLock, stopEvent);
        FAIL() << "server built without its root";
    } catch (const std::string& text) {
        EXPECT_EQ(text, "public_html cannot be created");
    }
}

} // namespace
