// The whole program, headless, with a stock ONVIF client (the npm package
// "onvif", run by Node): it signs in with the camera credentials, reads the
// device information, lists the profile, plays the stream URI with ffprobe,
// fetches the snapshot URI with curl, and is refused with a wrong password.
// SIGTERM still ends the program in time.

#include "cipher/StoredValue.h"
#include "platform/IniFile.h"
#include "tests/app/HeadlessProgram.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/PrivateLoopback.h"
#include "tests/support/RunCommand.h"
#include "tests/support/ScratchFolder.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <sstream>

#include <netinet/in.h>
#include <sys/socket.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sentrel::testing::runCommand;
using sentrel::testing::waitUntil;

std::map<std::string, std::string> findings(const std::string& output)
{
    std::map<std::string, std::string> result;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (const auto equals = line.find('='); equals != std::string::npos)
            result[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return result;
}

// Port 62000 and the single-instance claim of this test program's own, and
// a loopback that multicast may be sent on.
[[maybe_unused]] testing::Environment* const privateLoopback
    = testing::AddGlobalTestEnvironment(new sentrel::testing::PrivateLoopback);

// A recorder's Probe, written apart from the program's code: the XAddrs of
// the first ProbeMatch within 3 s, or "NONE".
constexpr const char* kProbe = R"(
import socket, sys, uuid
probe = ('<?xml version="1.0" encoding="UTF-8"?>'
  '<e:Envelope xmlns:e="http://www.w3.org/2003/05/soap-envelope"'
  ' xmlns:w="http://schemas.xmlsoap.org/ws/2004/08/addressing"'
  ' xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery"'
  ' xmlns:dn="http://www.onvif.org/ver10/network/wsdl">'
  '<e:Header><w:MessageID>urn:uuid:%s</w:MessageID>'
  '<w:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To>'
  '<w:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</w:Action></e:Header>'
  '<e:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe></e:Body></e:Envelope>') % uuid.uuid4()
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton('127.0.0.1'))
s.settimeout(3)
s.sendto(probe.encode(), ('239.255.255.250', 3702))
try:
    answer = s.recv(65536).decode()
    start = answer.index('XAddrs>') + 7
    print(answer[start:answer.index('<', start)])
except (socket.timeout, ValueError):
    print('NONE')
)";

// With ONVIF_DISCOVERY=1 the running program answers a recorder's Probe
// with its device service. Only inside this test's own network namespace:
// nothing may be multicast on a real network.
TEST(OnvifProgram, DiscoveryAnswersAProbeWithTheDeviceService)
{
    if (!sentrel::testing::PrivateLoopback::active())
        GTEST_SKIP() << "no network namespace of the test's own: no multicast is sent";
    const auto route = runCommand("ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo 2>&1");
    ASSERT_EQ(route.exitCode, 0) << route.output;

    sentrel::testing::FakeSoapServer service;
    sentrel::testing::HeadlessProgram program(service);
    const int onvifPort = sentrel::testing::unusedLoopbackPort();
    const platform::IniFile core((program.folder / "Sentrel_RevUvorad_CORE_Config.ini").string());
    core.writeString("SentrelCore", "ONVIF_PORT", std::to_string(onvifPort));
    core.writeString("SentrelCore", "ONVIF_DISCOVERY", "1");
    ASSERT_TRUE(program.start());
    ASSERT_TRUE(program.waitUntilServing()) << program.log();

    // The responder starts after the HTTP service, with the ONVIF one.
    ASSERT_TRUE(waitUntil([&] { return program.log().find("wsdiscovery: announcing") != std::string::npos; }))
        << program.log();
    const fs::path script = program.folder / "probe.py";
    sentrel::testing::writeFile(script, kProbe);
    const auto probe = runCommand("python3 '" + script.string() + "' 2>&1");
    EXPECT_EQ(probe.output, "http://127.0.0.1:" + std::to_string(onvifPort) + "/onvif/device_service\n")
        << program.log();

    ASSERT_EQ(::kill(program.process->pid(), SIGTERM), 0);
    EXPECT_TRUE(program.process->waitFor(10000)) << program.log();
    EXPECT_EQ(program.process->exitCode(), 0) << program.log();
}

TEST(OnvifProgram, StockClientFindsStreamsAndIsRefusedWithWrongPassword)
{
    sentrel::testing::FakeSoapServer service;
    sentrel::testing::HeadlessProgram program(service);
    const int onvifPort = sentrel::testing::unusedLoopbackPort();
    const platform::IniFile core((program.folder / "Sentrel_RevUvorad_CORE_Config.ini").string());
    core.writeString("SentrelCore", "ONVIF_PORT", std::to_string(onvifPort));
    fs::copy_file(IMAGE_CGI_MODULE, program.folder / "image.cgi.so");
    ASSERT_TRUE(program.start());
    ASSERT_TRUE(program.waitUntilServing()) << program.log();
    EXPECT_NE(program.log().find("onvif: listening on port " + std::to_string(onvifPort)), std::string::npos)
        << program.log();

    const std::string user = cipher::decipherStoredValue(program.userValue("CAMERA_USERNAME"));
    const std::string password = cipher::decipherStoredValue(program.userValue("CAMERA_PASSWORD"));
    ASSERT_FALSE(user.empty());
    const auto client = runCommand("NODE_PATH=" ONVIF_NODE_MODULES " timeout 90 node " ONVIF_CLIENT_SCRIPT " 127.0.0.1 "
        + std::to_string(onvifPort) + " '" + user + "' '" + password + "' 'not-" + password + "' 2>&1");
    std::printf("%s", client.output.c_str());
    auto found = findings(client.output);
    EXPECT_EQ(found["error"], "") << client.output;
    EXPECT_EQ(found["manufacturer"], "Sentrel") << client.output;
    EXPECT_EQ(found["firmware"], SENTREL_VERSION);
    EXPECT_EQ(found["serial"], program.userValue("SERIAL"));
    // The client learns that a token is the way in, not HTTP Digest.
    EXPECT_EQ(found["security"], R"({"UsernameToken":true,"HttpDigest":false})");
    EXPECT_EQ(found["profiles"], "1");
    EXPECT_EQ(found["encoding"], "H264 320x240 10fps");
    const std::string rtsp = "rtsp://127.0.0.1:" + std::to_string(program.rtspPort) + "/";
    EXPECT_EQ(found["stream"], rtsp);
    EXPECT_EQ(found["snapshot"], "http://127.0.0.1:62000/axis-cgi/jpg/image.cgi");
    EXPECT_EQ(found["wrong"].rfind("refused", 0), 0u) << client.output;

    // The stream URI plays; the camera credentials go where the client puts them.
    if (found["stream"].rfind("rtsp://", 0) == 0) {
        const std::string withCredentials = "rtsp://" + user + ":" + password + "@" + found["stream"].substr(7);
        const std::string probe = runCommand("timeout 60 ffprobe -v error -rtsp_transport tcp -show_entries "
                                             "stream=codec_name,width,height -of csv=p=0 '"
            + withCredentials + "' 2>&1")
                                      .output;
        EXPECT_EQ(probe, "h264,320,240\n") << probe;
    }
    const std::string jpeg = runCommand(
        "curl -s -m 20 -u '" + user + ":" + password + "' '" + found["snapshot"] + "' | head -c 3 | od -An -tx1")
                                 .output;
    EXPECT_NE(jpeg.find("ff d8 ff"), std::string::npos) << jpeg;

    // A silent ONVIF client holds no part of the shutdown.
    platform::UniqueFd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(onvifPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(silent.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::send(silent.get(), "POST /onvif/device_service HTTP/1.1\r\n", 36, MSG_NOSIGNAL);

    ASSERT_EQ(::kill(program.process->pid(), SIGTERM), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(program.process->waitFor(10000)) << program.log();
    const auto took = std::chrono::steady_clock::now() - start;
    std::printf("exit %lld ms after SIGTERM\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, 10s);
    EXPECT_EQ(program.process->exitCode(), 0) << program.log();
}

TEST(OnvifProgram, PortInUseLeavesTheRestRunning)
{
    sentrel::testing::FakeSoapServer service;
    sentrel::testing::HeadlessProgram program(service);
    std::uint16_t busyPort = 0;
    const auto busy = sentrel::testing::listenOnLoopback(1, busyPort);
    ASSERT_TRUE(busy);
    const platform::IniFile core((program.folder / "Sentrel_RevUvorad_CORE_Config.ini").string());
    core.writeString("SentrelCore", "ONVIF_PORT", std::to_string(busyPort));
    ASSERT_TRUE(program.start());
    ASSERT_TRUE(program.waitUntilServing()) << program.log();
    EXPECT_NE(
        program.log().find("onvif: not started: port " + std::to_string(busyPort) + " is in use"), std::string::npos)
        << program.log();
    ASSERT_EQ(::kill(program.process->pid(), SIGTERM), 0);
    EXPECT_TRUE(program.process->waitFor(10000)) << program.log();
    EXPECT_EQ(program.process->exitCode(), 0) << program.log();
}

} // namespace
