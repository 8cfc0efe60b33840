#pragma once
// The main program run whole and headless in a folder of its own, against
// the fake service: a copy of the program with the files it starts and
// loads, a CORE file pointing at loopback, a test scene as its camera, and
// tunnel clients that answer to a stop event of this test process only.

#include "platform/IniFile.h"
#include "platform/Process.h"
#include "tests/service/FakeSoapServer.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/ProcessList.h"
#include "tests/support/RunCommand.h"
#include "tests/support/ScratchFolder.h"
#include "tests/support/WaitUntil.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <csignal>

#include <unistd.h>

namespace sentrel::testing {

inline constexpr const char* kLiveCameraScene
    = "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=10/1 ! videoconvert ! appsink";

class HeadlessProgram {
public:
    // Queues the answers of a first sign-in (authenticate, addCamera,
    // getUserToken) on `service`.
    explicit HeadlessProgram(FakeSoapServer& service, const std::string& cameraSources = kLiveCameraScene)
        : stopEvent_("SENTREL-TEST-KIVO-" + std::to_string(::getpid()))
    {
        namespace fs = std::filesystem;
        for (const char* file : { PROGRAM, KIVO_CLIENT, FETCH_REEL_MODULE })
            fs::copy_file(file, folder.path() / fs::path(file).filename());
        fs::create_directories(folder / "public_html");
        sentrel::testing::writeFile(folder / "public_html" / "index.html", "camera home");

        service.answer(soapResponse("authenticate", "<return xsi:type=\"xsd:int\">1</return>", service.endpoint()));
        service.answer(soapResponse("addCamera", "<return xsi:type=\"xsd:int\">10</return>", service.endpoint()));
        service.answer(
            soapResponse("getUserToken", "<return xsi:type=\"xsd:string\">T0KEN</return>", service.endpoint()));

        const platform::IniFile core((folder / "Sentrel_RevUvorad_CORE_Config.ini").string());
        core.writeString("SentrelCore", "SentrelCoreLink", service.baseLink());
        core.writeString("SentrelCore", "SentrelCoreKIVOLink", "127.0.0.1");
        core.writeString("SentrelCore", "SentrelCoreUpload", "https://localhost:9");
        core.writeString("SentrelCore", "RTSP_PORT", std::to_string(rtspPort));
        core.writeString("SentrelCore", "CAMERA_SOURCES", cameraSources);
        sentrel::testing::writeFile(folder / "password", "secret\n");
        ::setenv("SENTREL_KIVO_EVENT", stopEvent_.c_str(), 1);
    }
    ~HeadlessProgram()
    {
        if (process && process->isRunning()) {
            process->kill();
            process->waitFor(5000);
        }
        for (const auto& [pid, parent] : processesOf(client()))
            ::kill(pid, SIGKILL);
        ::unsetenv("SENTREL_KIVO_EVENT");
    }

    // Starts `--headless --login bob`, the password on standard input, the
    // output into program.log. `shellPrefix` runs first in the same shell
    // (e.g. "ulimit -n 192; "); `mode` "" starts it windowed.
    bool start(const std::string& shellPrefix = "", const std::string& mode = "--headless")
    {
        process = platform::Process::start("/bin/sh",
            { "-c", shellPrefix + "exec \"$0\" " + mode + " --login bob < \"$1\" > \"$2\" 2>&1", program().string(),
                (folder / "password").string(), (folder / "program.log").string() });
        return process.has_value();
    }

    // Waits until the HTTP server answers and both tunnel clients run.
    bool waitUntilServing()
    {
        using namespace std::chrono_literals;
        return waitUntil(
                   [&] { return runCommand("curl -s -m 5 http://127.0.0.1:62000/").output == "camera home"; }, 30s)
            && waitUntil([&] { return processesOf(client()).size() == 2; }, 20s);
    }

    std::filesystem::path program() const { return folder.path() / std::filesystem::path(PROGRAM).filename(); }
    std::filesystem::path client() const { return folder.path() / std::filesystem::path(KIVO_CLIENT).filename(); }
    std::string log() const { return sentrel::testing::readFile(folder / "program.log"); }
    std::string userValue(const char* key) const
    {
        const platform::IniFile user((folder / "Sentrel_RevUvorad_User_Config.ini").string());
        return user.readString("Configurations", key, "", 200);
    }

    sentrel::testing::ScratchFolder folder;
    const int rtspPort = sentrel::testing::unusedLoopbackPort();
    std::optional<platform::Process> process;

private:
    std::string stopEvent_;
};

} // namespace sentrel::testing
