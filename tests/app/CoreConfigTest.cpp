// CCoreConfig: the CORE keys and their defaults, the service wrappers and
// the camera registration, against the fake service.

#include "app/CoreConfig.h"

#include "app/UserConfig.h"
#include "tests/service/FakeSoapServer.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/ScratchFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace app {
namespace {

using sentrel::testing::FakeSoapServer;
using sentrel::testing::ScratchFolder;
using sentrel::testing::soapResponse;
using sentrel::testing::writeFile;

// The SOAP return element for an integer answer, which the fake server wraps into a full response.
std::string intReturn(int value)
{
    return "<return xsi:type=\"xsd:int\">" + std::to_string(value) + "</return>";
}

// Reads one string parameter from a request body: "<absent>" when the tag with
// xsi:type="xsd:string" is missing, "" for a self-closing element, else the text up to the closing
// tag.
std::string tagValue(const std::string& body, const std::string& tag)
{
    const auto open = body.find("<" + tag + " xsi:type=\"xsd:string\"");
    if (open == std::string::npos)
        return "<absent>";
    const auto close = body.find('>', open);
    if (body[close - 1] == '/')
        return "";
    return body.substr(close + 1, body.find("</" + tag + ">", close) - close - 1);
}

class CoreConfigTest : public ::testing::Test {
protected:
    CCoreConfig::Environment environment(unsigned seed = 1)
    {
        CCoreConfig::Environment env;
        env.adapters = [] {
            return std::vector<platform::NetworkAdapter> { { "eth0", { 0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E },
                "192.168.1.5", "192.168.1.1" } };
        };
        env.randomSeed = [seed] { return seed; };
        env.showMessage = [this](const std::string& text) { messages.push_back(text); };
        env.serviceTimeout = std::chrono::seconds(2);
        return env;
    }
    std::string corePath() const { return (folder / "Sentrel_RevUvorad_CORE_Config.ini").string(); }
    // Keys go under the one section the config reads; the other-section case shows keys elsewhere
    // are ignored.
    void writeCore(const std::string& keys) { writeFile(corePath(), "[SentrelCore]\n" + keys); }

    ScratchFolder folder;
    UserConfigTable userConfig;
    std::vector<std::string> messages;
};

TEST_F(CoreConfigTest, CoreKeysAndDefaults)
{
    struct Case {
        std::string_view what;
        std::optional<std::string> file; // nullopt: no file at all
        std::string coreLink, endpoint, regLink, kivoLink, upload, rtsp, logLevel, bufferSize;
    };
    // Empty or blank values keep the default, and the endpoint is the link plus "/soap" with no
    // slash handling, so a trailing slash gives "//soap".
    const Case cases[] = {
        { "missing file", std::nullopt, "http://core.sentrel.example", "http://core.sentrel.example/soap",
            "http://www.sentrel.example/register", "relay.sentrel.example", "https://upload.sentrel.example", "2134",
            "2", "2" },
        { "empty values keep defaults", "SentrelCoreLink=\nRTSP_PORT=\nKIVO_LOG_LEVEL=  \n",
            "http://core.sentrel.example", "http://core.sentrel.example/soap", "http://www.sentrel.example/register",
            "relay.sentrel.example", "https://upload.sentrel.example", "2134", "2", "2" },
        { "every key set",
            "SentrelCoreLink=http://svc.test:8080\nSentrelRegLink=http://reg.test/"
            "register\nSentrelCoreKIVOLink=relay.test\n"
            "SentrelCoreUpload=https://up.test\nRTSP_PORT=5554\nKIVO_LOG_LEVEL=4\nKIVO_BUFFER_SIZE=16\n",
            "http://svc.test:8080", "http://svc.test:8080/soap", "http://reg.test/register", "relay.test",
            "https://up.test", "5554", "4", "16" },
        { "trailing slash doubles", "SentrelCoreLink=http://svc.test/\n", "http://svc.test/", "http://svc.test//soap",
            "http://www.sentrel.example/register", "relay.sentrel.example", "https://upload.sentrel.example", "2134",
            "2", "2" },
        { "other section ignored", "[Elsewhere]\nRTSP_PORT=1\n", "http://core.sentrel.example",
            "http://core.sentrel.example/soap", "http://www.sentrel.example/register", "relay.sentrel.example",
            "https://upload.sentrel.example", "2134", "2", "2" },
    };
    for (const auto& c : cases) {
        // Removed first, so a case without a file does not read the previous case's file.
        std::filesystem::remove(corePath());
        if (c.file)
            writeCore(*c.file);
        const CCoreConfig config(corePath(), userConfig, environment());
        EXPECT_EQ(config.coreLink(), c.coreLink) << c.what;
        EXPECT_EQ(config.serviceEndpoint(), c.endpoint) << c.what;
        EXPECT_EQ(config.regLink(), c.regLink) << c.what;
        EXPECT_EQ(config.kivoLink(), c.kivoLink) << c.what;
        EXPECT_EQ(config.uploadLink(), c.upload) << c.what;
        EXPECT_EQ(config.rtspPort(), c.rtsp) << c.what;
        EXPECT_EQ(config.kivoLogLevel(), c.logLevel) << c.what;
        EXPECT_EQ(config.kivoBufferSize(), c.bufferSize) << c.what;
    }
    // No case, not even the missing file, shows a message.
    EXPECT_TRUE(messages.empty());
}

TEST_F(CoreConfigTest, OnvifPortIsAPortNumberOrTheDefault)
{
    struct Case {
        std::optional<std::string> value; // nullopt: no key
        int port;
    };
    // Only whole numbers from 0 to 65535 are taken, 0 included; out-of-range, negative, trailing
    // text, empty or absent all give 8899.
    const Case cases[] = {
        { std::nullopt, 8899 },
        { "", 8899 },
        { "0", 0 },
        { "9000", 9000 },
        { "65535", 65535 },
        { "65536", 8899 },
        { "-1", 8899 },
        { "80x", 8899 },
    };
    for (const auto& c : cases) {
        writeCore(c.value ? "ONVIF_PORT=" + *c.value + "\n" : "");
        const CCoreConfig config(corePath(), userConfig, environment());
        EXPECT_EQ(config.onvifPort(), c.port) << (c.value ? *c.value : "(none)");
    }
}

TEST_F(CoreConfigTest, DiscoveryIsOnOnlyWithOne)
{
    // Only the exact text "1" turns discovery on; "yes" does not.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        { std::nullopt, false },
        { "", false },
        { "0", false },
        { "yes", false },
        { "1", true },
    };
    for (const auto& [value, on] : cases) {
        writeCore(value ? "ONVIF_DISCOVERY=" + *value + "\n" : "");
        const CCoreConfig config(corePath(), userConfig, environment());
        EXPECT_EQ(config.onvifDiscovery(), on) << (value ? *value : "(none)");
    }
}

TEST_F(CoreConfigTest, IdentityComesFromAdaptersUserConfigAndLanSetting)
{
    // The LAN address comes from the file and the username from the user table; the serial is the
    // adapter's hardware address without dashes until SERIAL is stored, and a config built after
    // that takes the stored one.
    writeCore("LAN_IP_Address=10.9.8.7\n");
    userConfig.set("CAMERA_USERNAME", "stored");
    {
        const CCoreConfig config(corePath(), userConfig, environment());
        EXPECT_EQ(config.cameraSerial(), "001A2B3C4D5E");
        const auto camera = config.cameraRecord();
        EXPECT_EQ(camera.lanIp, "10.9.8.7");
        EXPECT_EQ(camera.username, "stored");
        EXPECT_EQ(camera.lanPort, "62000");
    }
    userConfig.set("SERIAL", "FROMFILE");
    const CCoreConfig config(corePath(), userConfig, environment());
    EXPECT_EQ(config.cameraSerial(), "FROMFILE");
}

TEST_F(CoreConfigTest, AuthenticateIsTrueOnlyAboveZero)
{
    FakeSoapServer server;
    // Pointing the link at the fake server makes the endpoint its /soap path.
    writeCore("SentrelCoreLink=" + server.baseLink() + "\n");
    CCoreConfig config(corePath(), userConfig, environment());
    const std::pair<int, bool> cases[] = { { -1, false }, { 0, false }, { 1, true }, { 7, true } };
    for (const auto& [answer, expected] : cases) {
        server.answer(soapResponse("authenticate", intReturn(answer)));
        EXPECT_EQ(config.authenticate("bob", "pw"), expected) << answer;
    }
    server.answer(soapResponse("getUserToken", "<return xsi:type=\"xsd:string\">T0KEN</return>"));
    EXPECT_EQ(config.getUserToken(), "T0KEN");
    const auto requests = server.requests();
    // Four authenticate calls and one token call make 5 requests, each a POST to the endpoint
    // path.
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].requestLine(), "POST /soap HTTP/1.1");
}

TEST_F(CoreConfigTest, UnreachableServiceGivesFalseEmptyTokenAndZero)
{
    // Nothing listens on this port, so each call fails and returns its default, and a failed
    // registration stores nothing.
    writeCore("SentrelCoreLink=http://127.0.0.1:" + std::to_string(sentrel::testing::unusedLoopbackPort()) + "\n");

    CCoreConfig config(corePath(), userConfig, environment());
    EXPECT_TRUE(messages.empty()); // connecting contacts nobody
    EXPECT_FALSE(config.authenticate("bob", "pw"));
    EXPECT_EQ(config.getUserToken(), "");
    EXPECT_EQ(config.registerCamera("ORVI"), 0);
    EXPECT_FALSE(userConfig.contains("SERIAL"));
    EXPECT_FALSE(userConfig.contains("CAMERA_USERNAME"));
}

TEST_F(CoreConfigTest, ServiceThatNeverAnswersCostsTheTimeoutOnly)
{
    FakeSoapServer server;
    // The server takes the request but never answers; with a 1-second timeout the call returns
    // false after one request, with no retry.
    server.answerNever();
    writeCore("SentrelCoreLink=" + server.baseLink() + "\n");
    auto env = environment();
    env.serviceTimeout = std::chrono::seconds(1);
    CCoreConfig config(corePath(), userConfig, env);
    EXPECT_FALSE(config.authenticate("bob", "pw"));
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(CoreConfigTest, FirstRegistrationSendsNewCredentialsAndStoresThemOnTen)
{
    FakeSoapServer server;
    writeCore("SentrelCoreLink=" + server.baseLink() + "\n");
    // Seed 1 gives the same credentials generateCameraCredentials makes from seed 1, and nothing
    // is stored yet, so the record is prepared before sending.
    CCoreConfig config(corePath(), userConfig, environment(1));
    server.answer(soapResponse("addCamera", intReturn(10)));
    EXPECT_EQ(config.registerCamera("ORVI"), 10);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& body = requests[0].body;
    // The prepared record: name from the type, description "2.3.0", empty ports, LAN address from
    // the adapter, serial from its hardware address and the generated credentials.
    const std::pair<std::string, std::string> expected[] = {
        { "_location_id", "" },
        { "_uuid", "" },
        { "_type", "ORVI" },
        { "_serial", "001A2B3C4D5E" },
        { "_name", "ORVI" },
        { "_description", "2.3.0" },
        { "_visibility", "" },
        { "_lan_ip", "192.168.1.5" },
        { "_lan_port", "" },
        { "_wan_ip", "" },
        { "_wan_port", "" },
        { "_username", "oeuoliwusev" },
        { "_password", "171047" },
    };
    for (const auto& [tag, value] : expected)
        EXPECT_EQ(tagValue(body, tag), value) << tag;

    // An answer of 10 stores serial and credentials in the user table, and the record keeps the
    // new username.
    EXPECT_EQ(userConfig.value("SERIAL"), "001A2B3C4D5E");
    EXPECT_EQ(userConfig.value("CAMERA_USERNAME"), "oeuoliwusev");
    EXPECT_EQ(userConfig.value("CAMERA_PASSWORD"), "171047");
    EXPECT_EQ(config.cameraRecord().username, "oeuoliwusev");
}

TEST_F(CoreConfigTest, RegistrationWithStoredCredentialsSendsTheRecordUnchanged)
{
    FakeSoapServer server;
    writeCore("SentrelCoreLink=" + server.baseLink() + "\n");
    // With serial and both credentials stored nothing is prepared, so name and description stay
    // empty and both ports keep "62000".
    userConfig.set("SERIAL", "RAabcdefghij");
    userConfig.set("CAMERA_USERNAME", "keptuser");
    userConfig.set("CAMERA_PASSWORD", "123456");
    CCoreConfig config(corePath(), userConfig, environment());
    const auto before = config.cameraRecord();

    server.answer(soapResponse("addCamera", intReturn(3)));
    EXPECT_EQ(config.registerCamera("ORVI"), 3);
    EXPECT_EQ(config.cameraRecord(), before);

    const std::string body = server.requests().at(0).body;
    const std::pair<std::string, std::string> expected[] = {
        { "_type", "ORVI" },
        { "_serial", "RAabcdefghij" },
        { "_name", "" },
        { "_description", "" },
        { "_lan_port", "62000" },
        { "_wan_port", "62000" },
        { "_username", "keptuser" },
        { "_password", "123456" },
    };
    for (const auto& [tag, value] : expected)
        EXPECT_EQ(tagValue(body, tag), value) << tag;
    // Any answer but 10 leaves the table alone.
    EXPECT_EQ(userConfig.value("CAMERA_USERNAME"), "keptuser");
    // Only the three entries the test set remain: an answer of 3 added none.
    EXPECT_EQ(userConfig.entries().size(), 3u);
}

// The dialog, the HTTP server threads and the supervisor share the object;
// the service lock keeps their calls from meeting in the one SOAP context.
TEST_F(CoreConfigTest, ConcurrentServiceCallsAreSerialised)
{
    FakeSoapServer server;
    writeCore("SentrelCoreLink=" + server.baseLink() + "\n");
    CCoreConfig config(corePath(), userConfig, environment());
    constexpr int kCallsPerThread = 10;
    // One queued answer per call, twenty in all.
    for (int i = 0; i < 2 * kCallsPerThread; ++i)
        server.answer(soapResponse("authenticate", intReturn(1)));
    std::atomic<int> accepted { 0 };
    auto caller = [&] {
        for (int i = 0; i < kCallsPerThread; ++i)
            if (config.authenticate("bob", "pw"))
                ++accepted;
    };
    std::thread first(caller);
    std::thread second(caller);
    first.join();
    second.join();
    // All twenty accepted and twenty requests seen: no call lost its answer to the other thread.
    EXPECT_EQ(accepted.load(), 2 * kCallsPerThread);
    EXPECT_EQ(server.requests().size(), 2u * kCallsPerThread);
}

TEST_F(CoreConfigTest, DestructionDeletesTheFacadeSingleton)
{
    {
        CCoreConfig config(corePath(), userConfig, environment());
        // Building the config connects the shared service instance; after the config is destroyed
        // instance() reports no connection, and the test then destroys that instance itself.
        EXPECT_TRUE(SentrelCoreService::CSentrelService::instance()->isConnected());
    }
    EXPECT_FALSE(SentrelCoreService::CSentrelService::instance()->isConnected());
    SentrelCoreService::CSentrelService::destroyInstance();
}

} // namespace
} // namespace app
