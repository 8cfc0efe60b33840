// The media upload against the fake upload service over HTTPS.

#include "record_module/MediaUpload.h"
#include "platform/Event.h"
#include "platform/UniqueFd.h"
#include "tests/record_module/RecordTestSupport.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

namespace {

namespace fs = std::filesystem;
using record_module::uploadMedia;
using record_module::UploadOptions;
using sentrel::testing::ScratchFolder;

// The default 60 s limit is long enough for the local server; verbose is turned off.
UploadOptions quiet(std::chrono::milliseconds timeout = std::chrono::seconds(60))
{
    UploadOptions options;
    options.timeout = timeout;
    options.verbose = false;
    return options;
}

// Binary content larger than 1 KiB, so that libcurl would otherwise ask for
// a 100-continue.
std::string clipBytes()
{
    std::string bytes;
    // 7919 is odd, so i * 7919 runs through all 256 byte values every 256 steps (i = 1 gives 239),
    // including zero and high bytes.
    for (int i = 0; i < 70000; ++i)
        bytes.push_back(static_cast<char>((i * 7919) % 256));
    return bytes;
}

// A TCP port on 127.0.0.1; listening (and never accepting) or closed.
struct LocalPort {
    platform::UniqueFd socket;
    int port = 0;
};

// The address has port 0, so bind picks a free port, which getsockname reads back; if either call
// fails, port stays 0 and the callers' ASSERT_GT stops the test.
LocalPort localPort(bool listening)
{
    LocalPort result;
    result.socket.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(result.socket.get(), reinterpret_cast<sockaddr*>(&address), length) != 0
        || ::getsockname(result.socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return result;
    result.port = ntohs(address.sin_port);
    // A listening socket that never accepts still completes connections in its backlog, yet
    // nothing ever answers, which makes the time-out case. Resetting the closed socket frees the
    // port, so a connection to it is refused.
    if (listening)
        ::listen(result.socket.get(), 4);
    else
        result.socket.reset();
    return result;
}

TEST(MediaUpload, FormPartsArriveInOrderWithExactNamesAndValues)
{
    ScratchFolder folder;
    sentrel::testing::UploadServer server(folder / "server");
    ASSERT_GT(server.port(), 0);
    const auto clip = folder / "prebuffer_9-5-30_7.mp4";
    const std::string bytes = clipBytes();
    sentrel::testing::writeFile(clip, bytes);

    // The token holds '/', '+' and '=', which must arrive unchanged; the rate 7.33333 is expected
    // to arrive as "7.333".
    const auto result = uploadMedia(clip.string(), "T0k3n/+=", server.url(), 7.33333f, quiet());
    EXPECT_TRUE(result.transferred) << result.error;
    EXPECT_EQ(result.httpStatus, 200);
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.reason, "");
    EXPECT_FALSE(fs::exists(clip));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.requestLine, "POST /media/upload.php HTTP/1.1");
    EXPECT_FALSE(request.header("expect")) << "no 100-continue expectation";
    ASSERT_TRUE(request.header("content-type"));
    // rfind with position 0 only matches at the start, so this checks that the header begins with
    // the multipart prefix.
    EXPECT_EQ(request.header("content-type")->rfind("multipart/form-data; boundary=", 0), 0u);

    const auto parts = request.formParts();
    ASSERT_EQ(parts.size(), 5u);
    struct Expected {
        const char* name;
        std::string content;
    };
    const Expected kExpected[] = {
        { "media[]", bytes },
        { "fps", "7.333" },
        { "token", "T0k3n/+=" },
        { "action", "uploadMedia" },
        { "mediaType", "VIDEO" },
    };
    for (std::size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(parts[i].name, kExpected[i].name) << "part " << i;
        // Comparing with == inside EXPECT_TRUE keeps a failure from printing the 70000-byte
        // content.
        EXPECT_TRUE(parts[i].content == kExpected[i].content) << "part " << i << " content differs";
        EXPECT_EQ(parts[i].fileName.has_value(), i == 0) << "part " << i;
    }
    // Only the file's base name is sent, not the scratch folder path.
    EXPECT_EQ(parts[0].fileName.value_or(""), "prebuffer_9-5-30_7.mp4");
}

TEST(MediaUpload, FpsTextIsGeneralNotationCutToFiveCharacters)
{
    struct Case {
        float rate;
        const char* text;
    };
    // General notation gives "12.3456", which is cut (not rounded) to "12.34"; 123456789 comes out
    // in exponent form, and its first five characters are "1.234".
    constexpr Case kCases[] = {
        { 10.0f, "10" },
        { 1.0f, "1" },
        { 7.5f, "7.5" },
        { 12.3456f, "12.34" },
        { 1.0f / 3, "0.333" },
        { 123456789.0f, "1.234" },
        { 100000.0f, "10000" },
        { 0.0f, "0" },
    };
    for (const Case& c : kCases)
        EXPECT_EQ(record_module::fpsText(c.rate), c.text) << c.rate;
}

TEST(MediaUpload, TheFileIsDeletedWhateverTheOutcome)
{
    ScratchFolder folder;
    sentrel::testing::UploadServer server(folder / "server", 500);
    ASSERT_GT(server.port(), 0);
    const LocalPort closed = localPort(false);
    const LocalPort silent = localPort(true);
    ASSERT_GT(closed.port, 0);
    ASSERT_GT(silent.port, 0);

    struct Case {
        const char* what;
        std::string url;
        bool transferred;
        long status;
        int requestsAfter;
        const char* reason; // what the user is told
    };
    // Only the first case reaches the local server, and the others never do, so the count of its
    // requests stays at one for every case.
    const Case kCases[] = {
        { "server answers 500", server.url(), true, 500, 1, "HTTP 500" },
        { "nobody listens", "https://localhost:" + std::to_string(closed.port) + "/upload", false, 0, 1,
            "could not connect" },
        // The certificate names "localhost" only: host-name verification is on.
        { "host name does not match", server.url("127.0.0.1"), false, 0, 1, "secure connection failed" },
        { "server never answers", "https://localhost:" + std::to_string(silent.port) + "/upload", false, 0, 1,
            "timeout" },
        { "no such host", "https://no-such-host.invalid/upload", false, 0, 1, "host not found" },
        { "not a URL", "::::", false, 0, 1, "bad upload address" },
    };
    for (const Case& c : kCases) {
        const auto clip = folder / "prebuffer_1-2-3_4.mp4";
        sentrel::testing::writeFile(clip, "clip bytes");
        const auto started = std::chrono::steady_clock::now();
        // A 3 s limit keeps the silent-port case short, and the clip is rewritten before each case
        // so that its deletion can be checked again.
        const auto result = uploadMedia(clip.string(), "t", c.url, 10.0f, quiet(std::chrono::seconds(3)));
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(result.transferred, c.transferred) << c.what << ": " << result.error;
        EXPECT_EQ(result.httpStatus, c.status) << c.what;
        // A transport error text is present exactly when nothing was transferred; the 500 answer
        // was transferred, so its error is empty.
        EXPECT_EQ(result.error.empty(), c.transferred) << c.what;
        EXPECT_FALSE(result.succeeded()) << c.what;
        EXPECT_EQ(result.reason, c.reason) << c.what << ": " << result.error;
        EXPECT_FALSE(fs::exists(clip)) << c.what;
        EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(c.requestsAfter)) << c.what;
        // Generous: only shows that the time-out, not the peer, ended the wait.
        EXPECT_LT(took, std::chrono::seconds(30)) << c.what;
    }
}

// A program that shuts down must not wait for an upload (up to its time-out):
// the stop event abandons it, and the clip is dropped.
TEST(MediaUpload, TheStopEventAbandonsAStalledUpload)
{
    ScratchFolder folder;
    sentrel::testing::StalledReceiver receiver;
    ASSERT_GT(receiver.port(), 0);
    const auto clip = folder / "prebuffer_1-2-3_4.mp4";
    // 8 MiB fills the socket buffers of a receiver that does not read, so the send blocks and the
    // upload is still running when the stop event is set.
    sentrel::testing::writeFile(clip, std::string(8 * 1024 * 1024, 'c')); // more than the socket buffers hold
    platform::Event stop(platform::ResetMode::Manual, platform::InitialState::NonSignalled);
    UploadOptions options = quiet(std::chrono::seconds(20));
    options.stopEvent = &stop;

    std::chrono::steady_clock::time_point stoppedAt;
    // stoppedAt is written only by this thread and read only after join, which orders the write
    // before the read.
    std::thread stopper([&] {
        EXPECT_TRUE(receiver.waitForConnection(std::chrono::seconds(20)));
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the upload is under way
        stoppedAt = std::chrono::steady_clock::now();
        stop.set();
    });
    ::testing::internal::CaptureStderr();
    const auto result = uploadMedia(clip.string(), "t", receiver.url(), 10.0f, options);
    const std::string log = ::testing::internal::GetCapturedStderr();
    const auto returnedAt = std::chrono::steady_clock::now();
    stopper.join();

    EXPECT_TRUE(result.stopped);
    EXPECT_FALSE(result.transferred);
    EXPECT_EQ(result.reason, "shutting down");
    // Generous: the upload's own limit is 20 s.
    EXPECT_LT(returnedAt - stoppedAt, std::chrono::seconds(5));
    EXPECT_FALSE(fs::exists(clip));
    EXPECT_NE(log.find("fetchReel.cgi: shutting down: clip prebuffer_1-2-3_4.mp4 dropped\n"), std::string::npos) << log;
}

TEST(MediaUpload, AMissingFileSendsNothing)
{
    ScratchFolder folder;
    sentrel::testing::UploadServer server(folder / "server");
    ASSERT_GT(server.port(), 0);
    // The path does not exist, so no request is sent and the server's list stays empty.
    const auto result = uploadMedia((folder / "gone.mp4").string(), "t", server.url(), 10.0f, quiet());
    EXPECT_FALSE(result.transferred);
    EXPECT_FALSE(result.error.empty());
    EXPECT_EQ(result.reason, "clip file unreadable") << result.error;
    EXPECT_TRUE(server.requests().empty());
}

} // namespace
