// The HTTP server over raw sockets: static files, authentication of script
// paths, CGI modules, and the requests that get no answer at all.

#include "http/HttpServer.h"
#include "http/HttpResponses.h"
#include "http/OrviSocket.h"
#include "platform/UniqueFd.h"
#include "cipher/Base64.h"
#include "platform/Event.h"
#include "platform/Mutex.h"
#include "tests/support/ScratchFolder.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::ScratchFolder;
using platform::testing::writeFile;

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
    http::CameraCredentials credentials{"user", "pass"};
};

std::string basic(std::string_view userColonPassword)
{
    return "Authorization: Basic " + cipher::base64Encode(userColonPassword) + "\r\n";
}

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

        server_ = std::make_unique<http::HttpServer>("public_html", owner_, frameLock_, stopEvent_,
                                                     http::HttpServer::Limits{1000, 64 * 1024, 256, 64});
        server_->registerAlias("axis-cgi", "public_html/axis-cgi");
        server_->registerAlias("scripts", "public_html/scripts");
        std::promise<int> port;
        thread_ = std::thread([&] { server_->run(0, [&](int p) { port.set_value(p); }); });
        port_ = port.get_future().get();
    }

    void TearDown() override
    {
        server_->stop();
        thread_.join();
        server_.reset();
    }

    // Sends `request` and returns everything the server sent until it closed.
    std::string exchange(std::string_view request)
    {
        platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return "(connect failed)";
        timeval tv{20, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
        std::string answer;
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0;)
            answer.append(buffer, static_cast<std::size_t>(n));
        return answer;
    }

    platform::testing::WorkingDirectoryGuard cwd_;
    ScratchFolder folder_;
    FakeOwner owner_;
    platform::Mutex frameLock_;
    platform::Event stopEvent_{platform::ResetMode::Manual, platform::InitialState::NonSignalled};
    std::unique_ptr<http::HttpServer> server_;
    std::thread thread_;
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
        {"GET / HTTP/1.1\r\n\r\n", http::staticFileHead(index.size()) + index},
        {"GET /index.html HTTP/1.0\r\nHost: cam\r\n\r\n", http::staticFileHead(index.size()) + index},
        {"GET /sub/ HTTP/1.1\r\n\r\n", http::staticFileHead(9) + "sub index"},
        {"GET /sub HTTP/1.1\r\n\r\n", http::staticFileHead(9) + "sub index"},
        {"GET /data.bin?x=1 HTTP/1.1\r\n\r\n", http::staticFileHead(4) + std::string("\0\1\2\xff", 4)},
        {"GET /AXIS-CGI/file.txt HTTP/1.1\r\n\r\n", http::staticFileHead(12) + "not a script"},
        {"GET /missing.html HTTP/1.1\r\n\r\n", ""},
        {"GET /\r\n\r\n", ""},
        {"HEAD / HTTP/1.1\r\n\r\n", ""},
        {"GET /index.html?a=1&b HTTP/1.1\r\n\r\n", ""},
        {"GET /../secret.txt HTTP/1.1\r\n\r\n", ""},
        {"GET /sub/../../secret.txt HTTP/1.1\r\n\r\n", ""},
        {"GET /link.txt HTTP/1.1\r\n\r\n", ""}, // a link that leads outside the root
        {"GET / HTTP/1.1\r\n", ""},             // the connection ends before the blank line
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
        {basic("user:pass"), true},
        {basic("user:pass:extra"), true}, // a third token is ignored
        {basic("user::pass"), true},      // empty tokens vanish
        {basic("user"), false},
        {basic("user:wrong"), false},
        {basic("USER:pass"), false},
        {"", false},
        {"Authorization: Basic !!!\r\n", false},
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

    EXPECT_EQ(exchange("POST /axis-cgi/echo.cgi?ContentData=q HTTP/1.1\r\n" + auth
                       + "Content-Length: 5\r\n\r\nhello"),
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
    EXPECT_EQ(exchange("POST /axis-cgi/echo.cgi HTTP/1.1\r\n" + auth + "Content-Length: 65\r\n\r\n" + longest + "b"),
              "");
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

TEST(HttpServerThread, PortInUseReportsTheSocketFailure)
{
    platform::testing::WorkingDirectoryGuard cwd;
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
    platform::testing::WorkingDirectoryGuard cwd;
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
