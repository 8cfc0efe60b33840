// The main program run whole and headless on loopback, against the fake
// service: it signs in, registers the camera, fetches the token, serves HTTP
// and RTSP, runs both tunnel clients, and SIGTERM ends all of it.

#include "cipher/StoredValue.h"
#include "tests/app/HeadlessProgram.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sentrel::testing::processesOf;
using sentrel::testing::runCommand;
using sentrel::testing::waitUntil;

TEST(ProgramHeadless, SignsInServesAndShutsDownOnSigterm)
{
    sentrel::testing::FakeSoapServer service;
    sentrel::testing::HeadlessProgram program(service);
    ASSERT_TRUE(program.start());
    auto& process = program.process;
    auto log = [&] { return program.log(); };
    const fs::path client = program.client();
    const int rtspPort = program.rtspPort;

    EXPECT_TRUE(waitUntil([&] { return service.requests().size() >= 3; }, 30s)) << log();
    const auto requests = service.requests();
    ASSERT_GE(requests.size(), 3u) << log();
    EXPECT_NE(requests[0].body.find("authenticate"), std::string::npos);
    EXPECT_NE(requests[0].body.find(">bob<"), std::string::npos);
    EXPECT_NE(requests[1].body.find("addCamera"), std::string::npos);
    EXPECT_NE(requests[1].body.find(">ORVI<"), std::string::npos);
    EXPECT_NE(requests[2].body.find("getUserToken"), std::string::npos);

    // The account and the camera's identity are stored.
    EXPECT_EQ(program.userValue("REGISTERED"), "1");
    EXPECT_EQ(program.userValue("USERNAME"), "bob");
    EXPECT_EQ(program.userValue("PASSWORD").find_first_not_of("0123456789ABCDEF"), std::string::npos);

    // HTTP, RTSP and both tunnel clients.
    EXPECT_TRUE(
        waitUntil([&] { return runCommand("curl -s -m 5 http://127.0.0.1:62000/").output == "camera home"; }, 20s))
        << log();
    // The stream asks for the camera credentials the registration stored.
    const std::string camUser = cipher::decipherStoredValue(program.userValue("CAMERA_USERNAME"));
    const std::string camPass = cipher::decipherStoredValue(program.userValue("CAMERA_PASSWORD"));
    ASSERT_FALSE(camUser.empty());
    const std::string probe = runCommand("ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name,width "
                                         "-of csv=p=0 rtsp://"
        + camUser + ":" + camPass + "@127.0.0.1:" + std::to_string(rtspPort) + "/ 2>&1")
                                  .output;
    EXPECT_NE(probe.find("h264,320"), std::string::npos) << probe << log();
    EXPECT_TRUE(waitUntil([&] { return processesOf(client).size() == 2; }, 20s));
    for (const auto& [pid, parent] : processesOf(client))
        EXPECT_EQ(parent, process->pid());

    // A second copy says so and leaves the first alone.
    const std::string second
        = runCommand("\"" + program.program().string() + "\" --headless 2>&1; echo \"exit $?\"").output;
    EXPECT_NE(second.find("Another instance of Sentrel RevUvorad is already running"), std::string::npos) << second;
    EXPECT_NE(second.find("exit 1"), std::string::npos) << second;
    EXPECT_TRUE(process->isRunning());

    ASSERT_EQ(::kill(process->pid(), SIGTERM), 0);
    EXPECT_TRUE(process->waitFor(40000)) << log();
    EXPECT_EQ(process->exitCode(), 0) << log();
    EXPECT_TRUE(waitUntil([&] { return processesOf(client).empty(); }, 10s)) << "no tunnel client is left";
}

} // namespace

// --login on a registered installation, refused by the service: the run ends
// with exit code 1 and the notice, and the stored account stays.
TEST(ProgramHeadless, ARefusedLoginExitsOneAndKeepsTheStoredAccount)
{
    sentrel::testing::FakeSoapServer service;
    service.answer(
        sentrel::testing::soapResponse("authenticate", "<return xsi:type=\"xsd:int\">0</return>", service.endpoint()));
    sentrel::testing::HeadlessProgram program(service);
    {
        const platform::IniFile user((program.folder / "Sentrel_RevUvorad_User_Config.ini").string());
        user.writeString("Configurations", "REGISTERED", "1");
        user.writeString("Configurations", "USERNAME", "alice");
    }
    ASSERT_TRUE(program.start());
    ASSERT_TRUE(program.process->waitFor(30000)) << program.log();
    EXPECT_EQ(program.process->exitCode(), 1) << program.log();
    EXPECT_NE(program.log().find("Authentication Failed."), std::string::npos) << program.log();
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u) << program.log();
    EXPECT_NE(requests[0].body.find(">bob<"), std::string::npos) << "the given account is the one asked for";
    EXPECT_EQ(program.userValue("USERNAME"), "alice");
    EXPECT_EQ(program.userValue("REGISTERED"), "1");
}
