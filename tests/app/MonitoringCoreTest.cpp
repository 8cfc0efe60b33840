// The program's core with a scripted user interface against the fake
// service: the stored sign-in, the account flow, --login, a shutdown that
// begins inside a dialog or a notice, the camera choice after a first
// registration, and a capture thread that outlives the shutdown's wait.
// Each case runs the whole core (capture, HTTP, RTSP, supervisor) on
// loopback ports of its own.

#include "app/MonitoringCore.h"
#include "capture/FrameStore.h"
#include "platform/IniFile.h"
#include "platform/Mutex.h"
#include "tests/app/FakeServiceManager.h"
#include "tests/service/FakeSoapServer.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/ScratchFolder.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::AccountInput;
using app::Notice;
using app::noticeText;
using sentrel::testing::FakeSoapServer;
using sentrel::testing::ScratchFolder;
using sentrel::testing::soapResponse;
using sentrel::testing::waitUntil;

constexpr const char* kLiveScene
    = "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=10/1 ! videoconvert ! appsink";

// What a scripted user does at each question; every call is also logged.
// A flow that keeps asking after the script has run out fails the test
// instead of spinning for ever.
class ScriptedUi : public app::MonitorUi {
public:
    // Answers to the sign-in dialog, in order (nullopt: closed). Past the
    // end: closed.
    std::deque<std::optional<AccountInput>> accounts;
    // The exit confirmation's answer.
    bool confirmExit = true;
    // Runs inside the dialog or notice named by its log text (e.g. "ask",
    // "notice:Authentication Failed..."), as the tray's "Exit" or a signal
    // does in a nested event loop.
    std::string interruptAt;
    std::function<void()> interrupt;

    std::vector<std::string> log;
    int closed = 0;

    bool showNotice(const app::NoticeText& notice) override
    {
        record("notice:" + notice.text);
        if (notice.buttons == app::NoticeButtons::OkCancel)
            return confirmExit;
        return true;
    }
    std::optional<AccountInput> askAccount(const std::string& user, const std::string&) override
    {
        record("ask:" + user);
        if (accounts.empty())
            return std::nullopt;
        auto answer = accounts.front();
        accounts.pop_front();
        return answer;
    }
    void setBusy(bool) override { }
    void showCameraList(const std::vector<std::string>&, const std::optional<std::string>&) override { }
    void openPage(const std::string& url) override { log.push_back("page:" + url); }
    void closeProgram() override { ++closed; }
    void post(std::function<void()> task) override { task(); }

private:
    void record(const std::string& entry)
    {
        log.push_back(entry);
        if (log.size() > 30)
            throw std::runtime_error("the account flow does not end");
        if (interrupt && entry.rfind(interruptAt, 0) == 0)
            std::exchange(interrupt, nullptr)();
    }
};

std::string authenticateAnswer(const FakeSoapServer& service, int result)
{
    return soapResponse(
        "authenticate", "<return xsi:type=\"xsd:int\">" + std::to_string(result) + "</return>", service.endpoint());
}
std::string addCameraAnswer(const FakeSoapServer& service, int result)
{
    return soapResponse(
        "addCamera", "<return xsi:type=\"xsd:int\">" + std::to_string(result) + "</return>", service.endpoint());
}
std::string tokenAnswer(const FakeSoapServer& service)
{
    return soapResponse("getUserToken", "<return xsi:type=\"xsd:string\">T0KEN</return>", service.endpoint());
}

// The operation and the account name of each request the service received,
// e.g. "authenticate:bob", "addCamera", "getUserToken".
std::vector<std::string> operations(const FakeSoapServer& service)
{
    std::vector<std::string> out;
    for (const auto& request : service.requests()) {
        std::string name;
        for (const char* op : { "authenticate", "addCamera", "getUserToken" })
            if (request.body.find(std::string(":") + op + ">") != std::string::npos
                || request.body.find(std::string(":") + op + " ") != std::string::npos)
                name = op;
        if (name == "authenticate") {
            for (const char* user : { "bob", "alice" })
                if (request.body.find(std::string(">") + user + "<") != std::string::npos)
                    name += std::string(":") + user;
        }
        out.push_back(name.empty() ? "?" : name);
    }
    return out;
}

// A core in a folder of its own: the CORE file points at the fake service,
// the cameras are test scenes, every port is a free loopback one.
class CoreFixture {
public:
    explicit CoreFixture(const std::string& cameraSources = kLiveScene)
    {
        ::setenv("SENTREL_KIVO_EVENT", ("SENTREL-CORE-TEST-" + std::to_string(::getpid())).c_str(), 1);
        fs::current_path(folder_.path());
        const platform::IniFile core(coreFile());
        core.writeString("SentrelCore", "SentrelCoreLink", service.baseLink());
        core.writeString("SentrelCore", "SentrelCoreKIVOLink", "127.0.0.1");
        core.writeString("SentrelCore", "SentrelCoreUpload", "https://localhost:9");
        core.writeString("SentrelCore", "RTSP_PORT", std::to_string(sentrel::testing::unusedLoopbackPort()));
        core.writeString("SentrelCore", "CAMERA_SOURCES", cameraSources);
    }
    ~CoreFixture() { fs::current_path(saved_); }

    // An installation that has signed in as `user` before.
    void storeAccount(const std::string& user, const std::string& password, const std::string& selectedCamera = "")
    {
        app::UserConfigTable table;
        table.set("USERNAME", user);
        table.set("PASSWORD", password);
        table.set("REGISTERED", "1");
        if (!selectedCamera.empty())
            table.set("SELECTED_CAMERA", selectedCamera);
        ASSERT_TRUE(table.save(userFile()));
    }

    std::unique_ptr<app::MonitoringCore> makeCore()
    {
        app::MonitoringCore::Options options;
        options.coreConfigPath = coreFile();
        options.userConfigPath = userFile();
        options.httpPort = sentrel::testing::unusedLoopbackPort();
        auto core = std::make_unique<app::MonitoringCore>(ui, options);
        core->initialise();
        return core;
    }

    std::string stored(const char* key) const
    {
        app::UserConfigTable table;
        table.load(userFile());
        return table.value(key);
    }
    std::string userFileBytes() const { return sentrel::testing::readFile(userFile()); }

    FakeSoapServer service;
    ScriptedUi ui;

private:
    std::string coreFile() const { return (folder_ / "Sentrel_RevUvorad_CORE_Config.ini").string(); }
    std::string userFile() const { return (folder_ / "Sentrel_RevUvorad_User_Config.ini").string(); }

    ScratchFolder folder_;
    fs::path saved_ = fs::current_path();
};

struct FlowCase {
    const char* name;
    bool storedAccount; // registered before as bob/old
    std::optional<AccountInput> login; // --login
    std::vector<int> authenticate; // the service's answers, in order (-1: no answer, a fault)
    std::vector<int> addCamera;
    std::vector<std::optional<AccountInput>> dialog;
    bool confirmExit;
    const char* interruptAt; // a shutdown begins inside this dialog or notice ("" none)
    bool monitoring; // startUp's result
    std::vector<std::string> service; // what the service was asked
    std::vector<std::string> ui; // what the user saw
    const char* storedUser; // USERNAME afterwards
    const char* registeredAfter; // REGISTERED afterwards
};

const std::string kAuthFailed = "notice:" + noticeText(Notice::AuthenticationFailed).text;
const std::string kExitConfirmation = "notice:" + noticeText(Notice::ExitConfirmation).text;
const AccountInput kAlice { "alice", "new" };

const FlowCase kFlowCases[] = {
    { "StoredSignInWorks", true, {}, { 1 }, {}, {}, true, "", true, { "authenticate:bob", "getUserToken" }, {}, "bob",
        "1" },
    { "StoredSignInRefusedThenAnotherAccount", true, {}, { 0, 1 }, { 10 }, { kAlice }, true, "", true,
        { "authenticate:bob", "authenticate:alice", "addCamera", "getUserToken" }, { kAuthFailed, "ask:bob" }, "alice",
        "1" },
    { "ServiceDownThenExit", true, {}, { -1 }, {}, {}, true, "", false, { "authenticate:bob" },
        { kAuthFailed, "ask:bob", kExitConfirmation }, "bob", "1" },
    { "DialogClosedCancelThenSignIn", false, {}, { 1 }, { 10 }, { std::nullopt, kAlice }, false, "", true,
        { "authenticate:alice", "addCamera", "getUserToken" }, { "ask:", kExitConfirmation, "ask:" }, "alice", "1" },
    { "RefusedSignInShowsDialogAgain", false, {}, { 0, 1 }, { 10 }, { AccountInput { "bob", "typo" }, kAlice }, true,
        "", true, { "authenticate:bob", "authenticate:alice", "addCamera", "getUserToken" },
        { "ask:", kAuthFailed, "ask:bob" }, "alice", "1" },
    { "CameraNotAddedStillMonitors", false, {}, { 1 }, { 3 }, { kAlice }, true, "", true,
        { "authenticate:alice", "addCamera", "getUserToken" }, { "ask:" }, "alice", "" },
    { "ExitDuringTheDialog", false, {}, {}, {}, {}, false, "ask", false, {}, { "ask:" }, "", "" },
    { "ExitDuringTheRefusalNotice", true, {}, { 0 }, {}, {}, false, "notice:Authentication", false,
        { "authenticate:bob" }, { kAuthFailed }, "bob", "1" },
    { "LoginOnRegisteredInstallation", true, kAlice, { 1 }, { 10 }, {}, true, "", true,
        { "authenticate:alice", "addCamera", "getUserToken" }, {}, "alice", "1" },
    { "LoginOnFreshInstallation", false, kAlice, { 1 }, { 10 }, {}, true, "", true,
        { "authenticate:alice", "addCamera", "getUserToken" }, {}, "alice", "1" },
    { "LoginRefusedEndsTheRun", true, kAlice, { 0 }, {}, {}, true, "", false, { "authenticate:alice" }, { kAuthFailed },
        "bob", "1" },
};

void PrintTo(const FlowCase& c, std::ostream* out)
{
    *out << c.name;
}

class AccountFlow : public testing::TestWithParam<FlowCase> { };

TEST_P(AccountFlow, Case)
{
    const FlowCase& c = GetParam();
    CoreFixture fixture;
    if (c.storedAccount)
        fixture.storeAccount("bob", "old");
    const std::string storedBefore = fixture.userFileBytes();
    for (int answer : c.authenticate) {
        if (answer < 0)
            fixture.service.answer(sentrel::testing::soapFault("SOAP-ENV:Server", "down"), 500);
        else
            fixture.service.answer(authenticateAnswer(fixture.service, answer));
    }
    for (int answer : c.addCamera)
        fixture.service.answer(addCameraAnswer(fixture.service, answer));
    fixture.service.answer(tokenAnswer(fixture.service));
    fixture.ui.accounts.assign(c.dialog.begin(), c.dialog.end());
    fixture.ui.confirmExit = c.confirmExit;

    auto core = fixture.makeCore();
    if (c.login)
        core->setLoginAccount(*c.login);
    if (*c.interruptAt) {
        fixture.ui.interruptAt = c.interruptAt;
        fixture.ui.interrupt = [&core] { core->shutdown(); };
    }

    EXPECT_EQ(core->startUp(), c.monitoring);
    EXPECT_EQ(core->isShutDown(), !c.monitoring);
    EXPECT_EQ(fixture.ui.closed, c.monitoring ? 0 : 1);
    EXPECT_EQ(operations(fixture.service), c.service);
    std::vector<std::string> seen;
    for (const auto& entry : fixture.ui.log)
        if (entry.rfind("page:", 0) != 0)
            seen.push_back(entry);
    EXPECT_EQ(seen, c.ui);
    EXPECT_EQ(fixture.stored("USERNAME"), c.storedUser);
    EXPECT_EQ(fixture.stored("REGISTERED"), c.registeredAfter);
    if (c.login && !c.monitoring) {
        EXPECT_EQ(fixture.userFileBytes(), storedBefore) << "a refused --login leaves the stored account alone";
    }
    core.reset();
    EXPECT_EQ(fixture.ui.closed, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, AccountFlow, testing::ValuesIn(kFlowCases),
    [](const testing::TestParamInfo<FlowCase>& info) { return std::string(info.param.name); });

// Clips left by a run killed while encoding or uploading are removed when
// the program starts, and the count is logged; other files stay.
TEST(MonitoringCore, StartRemovesLeftoverClipFiles)
{
    CoreFixture fixture;
    const fs::path folder = fs::current_path();
    const char* leftovers[] = { "prebuffer_9-5-30_7.mp4", "prebuffer_23-59-59_999_2.mp4" };
    const char* kept[] = { "prebuffer_notes.txt", "my_prebuffer_1-2-3_4.mp4", "prebuffer_1-2-3_4.mp4.txt" };
    for (const char* name : leftovers)
        sentrel::testing::writeFile(folder / name, "clip");
    for (const char* name : kept)
        sentrel::testing::writeFile(folder / name, "keep");

    ::testing::internal::CaptureStderr();
    auto core = fixture.makeCore();
    const std::string log = ::testing::internal::GetCapturedStderr();

    for (const char* name : leftovers)
        EXPECT_FALSE(fs::exists(folder / name)) << name;
    for (const char* name : kept)
        EXPECT_TRUE(fs::exists(folder / name)) << name;
    EXPECT_NE(log.find("app: removed 2 leftover clip files"), std::string::npos) << log;
}

// The camera picked in the list counts from the first registration on, not
// only after the next start.
TEST(MonitoringCore, CameraChangeAfterFirstRegistrationOpensThePickedCamera)
{
    CoreFixture fixture(std::string(kLiveScene) + ";" + kLiveScene);
    fixture.service.answer(authenticateAnswer(fixture.service, 1));
    fixture.service.answer(addCameraAnswer(fixture.service, 10));
    fixture.service.answer(tokenAnswer(fixture.service));
    fixture.ui.accounts = { kAlice };
    auto core = fixture.makeCore();
    ASSERT_TRUE(core->startUp());
    ASSERT_TRUE(waitUntil([&] { return core->captureDeviceIndex() == 0; }, 20s));

    core->changeCamera(1);
    EXPECT_TRUE(waitUntil([&] { return core->captureDeviceIndex() == 1; }, 20s))
        << "device " << core->captureDeviceIndex();
}

// Every status the board told its listeners of, in order.
class BoardRecord {
public:
    void attach(app::StatusBoard& board)
    {
        board.subscribe([this](const app::ProgramStatus& status) {
            std::lock_guard lock(lock_);
            seen_.push_back(status);
        });
    }
    std::vector<app::ProgramStatus> seen() const
    {
        std::lock_guard lock(lock_);
        return seen_;
    }
    // The camera states in the order they came, repeats folded.
    std::vector<std::pair<app::CameraState, std::string>> cameras() const
    {
        std::vector<std::pair<app::CameraState, std::string>> out;
        for (const auto& status : seen()) {
            const std::pair state { status.camera, status.cameraName };
            if (out.empty() || out.back() != state)
                out.push_back(state);
        }
        return out;
    }

private:
    mutable std::mutex lock_;
    std::vector<app::ProgramStatus> seen_;
};

// The clip module's note of its last upload, as a module writes it.
void noteUpload(platform::Mutex& frameLock, std::int64_t unixTime, bool succeeded, const char* detail)
{
    std::lock_guard lock(frameLock);
    auto& outcome = FrameStore::instance()->lastUpload;
    outcome.unixTime = unixTime;
    outcome.succeeded = succeeded;
    std::strncpy(outcome.detail, detail, sizeof outcome.detail - 1);
}

constexpr const char* kBallScene = "videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=240,"
                                   "framerate=10/1 ! videoconvert ! appsink";

TEST(MonitoringCoreStatus, FollowsTheSignInMonitoringTheCameraAndItsChangeAndTheLastUpload)
{
    CoreFixture fixture(std::string(kLiveScene) + ";" + kBallScene);
    fixture.storeAccount("bob", "old", "0");
    fixture.service.answer(authenticateAnswer(fixture.service, 1));
    fixture.service.answer(tokenAnswer(fixture.service));
    BoardRecord record;
    auto core = fixture.makeCore();
    record.attach(core->statusBoard());
    EXPECT_EQ(core->statusBoard().snapshot(), app::ProgramStatus {}) << "nobody signed in, nothing runs";

    ASSERT_TRUE(core->startUp());
    auto status = [&] { return core->statusBoard().snapshot(); };
    EXPECT_EQ(status().account, "bob");
    EXPECT_TRUE(status().monitoring);
    EXPECT_TRUE(waitUntil([&] { return status().camera == app::CameraState::Live; }, 20s));
    EXPECT_EQ(status().cameraName, kLiveScene);
    EXPECT_FALSE(status().lastUpload) << "no upload yet";

    noteUpload(core->frameLock(), 1'800'000'000, false, "HTTP 500");
    EXPECT_TRUE(waitUntil([&] { return status().lastUpload.has_value(); }, 10s));
    EXPECT_EQ(status().lastUpload, (app::UploadReport { 1'800'000'000, false, "HTTP 500" }));
    noteUpload(core->frameLock(), 1'800'000'060, true, "");
    EXPECT_TRUE(waitUntil([&] { return status().lastUpload == app::UploadReport { 1'800'000'060, true, "" }; }, 10s));

    // Another camera: a new run, with no camera until it has opened its own.
    core->changeCamera(1);
    EXPECT_TRUE(waitUntil([&] { return status().cameraName == kBallScene; }, 20s));
    using State = app::CameraState;
    const std::vector<std::pair<State, std::string>> cameras
        = { { State::None, "" }, { State::Live, kLiveScene }, { State::None, "" }, { State::Live, kBallScene } };
    EXPECT_EQ(record.cameras(), cameras);

    core->shutdown();
    EXPECT_FALSE(status().monitoring);
    EXPECT_EQ(status().account, "bob");
    noteUpload(core->frameLock(), 0, false, "");
}

TEST(MonitoringCoreStatus, ACameraThatStopsGivingPicturesIsGone)
{
    CoreFixture fixture("videotestsrc num-buffers=20 is-live=true ! video/x-raw,width=320,height=240,"
                        "framerate=10/1 ! videoconvert ! appsink");
    fixture.storeAccount("bob", "old");
    fixture.service.answer(authenticateAnswer(fixture.service, 1));
    fixture.service.answer(tokenAnswer(fixture.service));
    auto core = fixture.makeCore();
    ASSERT_TRUE(core->startUp());
    auto camera = [&] { return core->statusBoard().snapshot().camera; };
    EXPECT_TRUE(waitUntil([&] { return camera() == app::CameraState::Gone; }, 30s));
}

// Under systemd with a watchdog of 1 s: a capture thread stuck (here on the
// frame lock the test holds) gets no pings sent for it, and they come back
// with it.
TEST(MonitoringCoreStatus, AHungCaptureThreadStarvesTheWatchdog)
{
    sentrel::testing::FakeServiceManager manager;
    ::setenv("NOTIFY_SOCKET", manager.path().c_str(), 1);
    ::setenv("WATCHDOG_USEC", "1000000", 1);
    struct Unset {
        ~Unset()
        {
            ::unsetenv("NOTIFY_SOCKET");
            ::unsetenv("WATCHDOG_USEC");
        }
    } unset;
    CoreFixture fixture;
    fixture.storeAccount("bob", "old");
    fixture.service.answer(authenticateAnswer(fixture.service, 1));
    fixture.service.answer(tokenAnswer(fixture.service));
    auto core = fixture.makeCore();
    EXPECT_FALSE(core->captureSilenceMs()) << "no capture run before monitoring";
    ASSERT_TRUE(core->startUp());
    ASSERT_TRUE(waitUntil([&] { return manager.received("READY=1"); }, 20s));
    auto pings = [&] { return manager.linesStarting("WATCHDOG=1").size(); };
    const auto before = pings();
    EXPECT_TRUE(waitUntil([&] { return pings() >= before + 3; }, 20s));
    EXPECT_LT(core->captureSilenceMs().value_or(99'999), 10'000u);

    std::size_t starved = 0;
    {
        std::lock_guard hold(core->frameLock());
        EXPECT_TRUE(waitUntil([&] { return core->captureSilenceMs().value_or(0) > 11'000; }, 30s));
        std::this_thread::sleep_for(1s); // a ping already on its way may still come
        starved = pings();
        std::this_thread::sleep_for(2500ms);
        EXPECT_EQ(pings(), starved) << "pings go on for a capture thread stuck " << core->captureSilenceMs().value_or(0)
                                    << " ms";
    }
    EXPECT_TRUE(waitUntil([&] { return pings() >= starved + 2; }, 20s)) << "pings resume with the capture thread";

    core->shutdown();
    EXPECT_FALSE(core->captureSilenceMs()) << "the shutdown stops capture: its silence counts no more";
    EXPECT_TRUE(waitUntil([&] { return manager.received("STOPPING=1"); }, 10s));
}

// A camera whose every frame takes 6.5 s: its reader is still inside a read
// when the core goes, and wakes after it. What the capture thread and its
// readers use must still be there (AddressSanitizer reports the use after
// free otherwise), and the core must not wait for them.
TEST(MonitoringCore, CaptureThreadThatMissesTheStopWaitKeepsWhatItUses)
{
    CoreFixture fixture("videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=10/1 "
                        "! identity sleep-time=6500000 ! videoconvert ! appsink");
    fixture.storeAccount("bob", "old");
    fixture.service.answer(authenticateAnswer(fixture.service, 1));
    fixture.service.answer(tokenAnswer(fixture.service));
    auto core = fixture.makeCore();
    ASSERT_TRUE(core->startUp());
    std::this_thread::sleep_for(7s); // past the first frame: the thread is inside the next read

    const auto started = std::chrono::steady_clock::now();
    core.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 9s);
    // The left reader wakes from its read and ends.
    std::this_thread::sleep_for(5s);
}

} // namespace
