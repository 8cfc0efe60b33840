// The main program run whole and headless on loopback, against the fake
// service: it signs in, registers the camera, fetches the token, serves HTTP
// and RTSP, runs both tunnel clients, and SIGTERM ends all of it.

#include "cipher/StoredValue.h"
#include "platform/IniFile.h"
#include "platform/Process.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/ScratchFolder.h"
#include "tests/service/FakeSoapServer.h"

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
using platform::testing::ScratchFolder;
using platform::testing::writeFile;
using sentrel::testing::soapResponse;

// The processes whose program file is `program`, and their parents.
std::vector<std::pair<pid_t, pid_t>> processesOf(const fs::path& program)
{
    std::vector<std::pair<pid_t, pid_t>> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code ec;
        if (fs::read_symlink(entry.path() / "exe", ec) != program)
            continue;
        std::string stat = platform::testing::readFile(entry.path() / "stat");
        const auto close = stat.rfind(')');
        char state = 0;
        int ppid = 0;
        if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && state != 'Z')
            found.emplace_back(std::stoi(name), ppid);
    }
    return found;
}

std::string run(const std::string& command)
{
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

template <class Condition>
bool eventually(Condition condition, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(200ms);
    }
    return condition();
}

TEST(ProgramHeadless, SignsInServesAndShutsDownOnSigterm)
{
    ScratchFolder folder;
    for (const char* file : {PROGRAM, KIVO_CLIENT, FETCH_REEL_MODULE})
        fs::copy_file(file, folder.path() / fs::path(file).filename());
    const fs::path program = folder.path() / fs::path(PROGRAM).filename();
    const fs::path client = folder.path() / fs::path(KIVO_CLIENT).filename();
    fs::create_directories(folder / "public_html");
    writeFile(folder / "public_html" / "index.html", "camera home");

    sentrel::testing::FakeSoapServer service;
    service.answer(soapResponse("authenticate", "<return xsi:type=\"xsd:int\">1</return>", service.endpoint()));
    service.answer(soapResponse("addCamera", "<return xsi:type=\"xsd:int\">10</return>", service.endpoint()));
    service.answer(soapResponse("getUserToken", "<return xsi:type=\"xsd:string\">T0KEN</return>", service.endpoint()));

    const int rtspPort = testsupport::unusedLoopbackPort();
    const platform::IniFile core((folder / "Sentrel_RevUvorad_CORE_Config.ini").string());
    core.writeString("SentrelCore", "SentrelCoreLink", service.baseLink());
    core.writeString("SentrelCore", "SentrelCoreKIVOLink", "127.0.0.1");
    core.writeString("SentrelCore", "SentrelCoreUpload", "https://localhost:9");
    core.writeString("SentrelCore", "RTSP_PORT", std::to_string(rtspPort));
    core.writeString("SentrelCore", "CAMERA_SOURCES",
                     "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=10/1 ! videoconvert ! appsink");
    writeFile(folder / "password", "secret\n");

    const std::string stopEvent = "SENTREL-TEST-KIVO-" + std::to_string(::getpid());
    ::setenv("SENTREL_KIVO_EVENT", stopEvent.c_str(), 1);
    auto process = platform::Process::start(
        "/bin/sh", {"-c", "exec \"$0\" --headless --login bob < \"$1\" > \"$2\" 2>&1", program.string(),
                    (folder / "password").string(), (folder / "program.log").string()});
    ASSERT_TRUE(process);
    auto log = [&] { return platform::testing::readFile(folder / "program.log"); };

    EXPECT_TRUE(eventually([&] { return service.requests().size() >= 3; }, 30s)) << log();
    const auto requests = service.requests();
    ASSERT_GE(requests.size(), 3u) << log();
    EXPECT_NE(requests[0].body.find("authenticate"), std::string::npos);
    EXPECT_NE(requests[0].body.find(">bob<"), std::string::npos);
    EXPECT_NE(requests[1].body.find("addCamera"), std::string::npos);
    EXPECT_NE(requests[1].body.find(">ORVI<"), std::string::npos);
    EXPECT_NE(requests[2].body.find("getUserToken"), std::string::npos);

    // The account and the camera's identity are stored.
    const platform::IniFile user((folder / "Sentrel_RevUvorad_User_Config.ini").string());
    EXPECT_EQ(user.readString("Configurations", "REGISTERED", "", 100), "1");
    EXPECT_EQ(user.readString("Configurations", "USERNAME", "", 100), "bob");
    EXPECT_EQ(user.readString("Configurations", "PASSWORD", "", 100).find_first_not_of("0123456789ABCDEF"),
              std::string::npos);

    // HTTP, RTSP and both tunnel clients.
    EXPECT_TRUE(eventually([&] { return run("curl -s -m 5 http://127.0.0.1:62000/") == "camera home"; }, 20s)) << log();
    // The stream asks for the camera credentials the registration stored.
    const std::string camUser = cipher::decipherStoredValue(user.readString("Configurations", "CAMERA_USERNAME", "", 200));
    const std::string camPass = cipher::decipherStoredValue(user.readString("Configurations", "CAMERA_PASSWORD", "", 200));
    ASSERT_FALSE(camUser.empty());
    const std::string probe = run("ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name,width "
                                  "-of csv=p=0 rtsp://" + camUser + ":" + camPass + "@127.0.0.1:"
                                  + std::to_string(rtspPort) + "/ 2>&1");
    EXPECT_NE(probe.find("h264,320"), std::string::npos) << probe << log();
    EXPECT_TRUE(eventually([&] { return processesOf(client).size() == 2; }, 20s));
    for (const auto& [pid, parent] : processesOf(client))
        EXPECT_EQ(parent, process->pid());

    // A second copy says so and leaves the first alone.
    const std::string second = run("\"" + program.string() + "\" --headless 2>&1; echo \"exit $?\"");
    EXPECT_NE(second.find("Another instance of Sentrel RevUvorad is already running"), std::string::npos) << second;
    EXPECT_NE(second.find("exit 1"), std::string::npos) << second;
    EXPECT_TRUE(process->isRunning());

    ASSERT_EQ(::kill(process->pid(), SIGTERM), 0);
    EXPECT_TRUE(process->waitFor(40000)) << log();
    EXPECT_EQ(process->exitCode(), 0) << log();
    EXPECT_TRUE(eventually([&] { return processesOf(client).empty(); }, 10s)) << "no tunnel client is left";
    ::unsetenv("SENTREL_KIVO_EVENT");
}

} // namespace
