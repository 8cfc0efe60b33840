#include "app/MonitoringCore.h"

#include "app/CameraIdentity.h"
#include "app/CameraSelection.h"
#include "app/CoreConfig.h"
#include "app/ServiceReport.h"
#include "app/StatusServer.h"
#include "capture/CameraCapture.h"
#include "capture/CameraDevices.h"
#include "http/HttpServer.h"
#include "onvif/OnvifServer.h"
#include "onvif/OnvifSettings.h"
#include "platform/Event.h"
#include "platform/IniFile.h"
#include "platform/Log.h"
#include "platform/Mutex.h"
#include "platform/NamedEvent.h"
#include "platform/ServiceNotifier.h"
#include "platform/ThreadName.h"
#include "platform/TickCount.h"
#include "record_module/ClipFiles.h"
#include "streaming/RtspThread.h"
#include "streaming/StreamName.h"
#include "supervisor/TunnelSupervisor.h"
#include "wsdiscovery/DiscoveryResponder.h"

#include <cassert>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace app {

// The board as the worker threads reach it. A capture thread that missed
// the shutdown's wait outlives the core: from then on it reports into
// nothing.
struct StatusLink {
    explicit StatusLink(StatusBoard& board)
        : board_(&board)
    {
    }

    void update(const std::function<void(ProgramStatus&)>& change)
    {
        std::lock_guard lock(lock_);
        if (board_)
            board_->update(change);
    }
    void cut()
    {
        std::lock_guard lock(lock_);
        board_ = nullptr;
    }

private:
    std::mutex lock_;
    StatusBoard* board_; // guarded by lock_
};

namespace {

constexpr std::uint32_t kUploadWatchPeriodMs = 1000;

// The clip module's record of its last upload, as the board holds it.
std::optional<UploadReport> uploadReport(const FrameStore::UploadOutcome& outcome)
{
    if (outcome.unixTime == 0)
        return std::nullopt;
    UploadReport report;
    report.when = static_cast<std::time_t>(outcome.unixTime);
    report.succeeded = outcome.succeeded;
    report.detail.assign(outcome.detail, ::strnlen(outcome.detail, sizeof outcome.detail));
    return report;
}

// What the HTTP server reads per request, from the program's objects.
class ServerOwner : public http::HttpServerOwner {
public:
    ServerOwner(CCoreConfig& config, UserConfigTable& table)
        : config_(config)
        , table_(table)
    {
    }
    std::string cameraSerial() override { return config_.cameraSerial(); }
    std::string uploadLink() override { return config_.uploadLink(); }
    http::CameraCredentials cameraCredentials() override
    {
        auto stored = storedCameraCredentials(table_);
        return { std::move(stored.user), std::move(stored.password) };
    }

private:
    CCoreConfig& config_;
    UserConfigTable& table_;
};

// The tunnel clients take another stop event name from the environment
// (tests, a second installation); the supervisor must signal that one.
supervisor::SupervisorEventNames tunnelEventNames()
{
    supervisor::SupervisorEventNames events;
    if (const char* name = std::getenv("SENTREL_KIVO_EVENT"); name && *name) {
        events.stopEvent = name;
        events.exitEvent = std::string(name) + "-EXIT";
    }
    return events;
}

std::string joined(const std::vector<std::string>& names, char separator)
{
    std::string out;
    for (const auto& name : names) {
        if (!out.empty())
            out.push_back(separator);
        out += name;
    }
    return out;
}

} // namespace

MonitoringCore::MonitoringCore(MonitorUi& ui, Options options)
    : ui_(ui)
    , options_(std::move(options))
    , tunnelEvents_(tunnelEventNames())
    , frameLock_(std::make_shared<platform::Mutex>())
    , scriptStopEvent_(
          std::make_unique<platform::Event>(platform::ResetMode::Manual, platform::InitialState::NonSignalled))
    , statusLink_(std::make_shared<StatusLink>(status_))
    , uploadWatchStop_(
          std::make_unique<platform::Event>(platform::ResetMode::Manual, platform::InitialState::NonSignalled))
{
}

void MonitoringCore::answerStatusQueries(platform::SingleInstance& instance)
{
    assert(!statusServer_);
    statusServer_ = std::make_unique<StatusServer>(instance, status_);
}

MonitoringCore::~MonitoringCore()
{
    shutdown();
    statusLink_->cut();
    serviceReport_.reset();
    statusServer_.reset();
    supervisor_.reset();
    coreConfig_.reset();
    // A capture thread that outlived the shutdown's wait holds its own
    // references and lets go of them as it ends.
    capture_.reset();
}

void MonitoringCore::initialise()
{
    // Clips of a run killed while encoding or uploading them; no request
    // runs yet, so every clip file in the working folder is such a one.
    if (const int removed = record_module::removeLeftoverClips("."); removed > 0)
        platform::logf(
            platform::LogLevel::Info, "app", "removed %d leftover clip file%s", removed, removed == 1 ? "" : "s");
    userConfig_.load(options_.userConfigPath);
    capture_ = std::make_shared<capture::CameraCapture>(*frameLock_);
    // Capture thread: short, it only updates the board.
    capture_->setCameraStateListener([link = statusLink_](const capture::CameraStateChange& change) {
        link->update([&change](ProgramStatus& status) {
            status.camera = change.live ? CameraState::Live : CameraState::Gone;
            if (change.live)
                status.cameraName = change.name;
        });
    });
    // Further camera sources (files, URLs, pipelines) for machines without
    // a webcam.
    const platform::IniFile core(options_.coreConfigPath);
    capture_->setExtraSources(capture::parseCameraSources(core.readString(kCoreSection, "CAMERA_SOURCES", "", 4096)));

    coreConfig_ = std::make_unique<CCoreConfig>(options_.coreConfigPath, userConfig_);
    supervisor_ = std::make_unique<supervisor::TunnelSupervisor>(coreConfig_->kivoLink(), coreConfig_->cameraSerial(),
        coreConfig_->rtspPort(), coreConfig_->kivoLogLevel(), coreConfig_->kivoBufferSize(), supervisor::kClientProgram,
        tunnelEvents_);
    supervisor_->setConnectionListener([link = statusLink_](int connected) {
        link->update([connected](ProgramStatus& status) { status.tunnelsConnected = connected; });
    });
    rebuildCameraList();
    registered_ = userConfig_.find("REGISTERED") == std::optional<std::string>("1");
    ui_.showCameraList(cameraEntries_, shownCamera());

    if (auto notifier = platform::ServiceNotifier::fromEnvironment())
        serviceReport_ = std::make_unique<ServiceReport>(*notifier, status_, [this] { return captureSilenceMs(); });
}

void MonitoringCore::rebuildCameraList()
{
    std::vector<std::string> deviceNames;
    cameraCount_ = capture_->countDevices(deviceNames);
    cameraEntries_ = cameraEntryNames(cameraCount_);
}

void MonitoringCore::refreshCameraList()
{
    rebuildCameraList();
    ui_.showCameraList(cameraEntries_, shownCamera());
}

std::optional<std::string> MonitoringCore::shownCamera() const
{
    return cameraDisplayTarget(registered_, userConfig_.find("SELECTED_CAMERA"), cameraCount_);
}

int MonitoringCore::selectedCameraIndex() const
{
    return app::selectedCameraIndex(registered_, userConfig_.find("SELECTED_CAMERA"), cameraCount_);
}

bool MonitoringCore::startUp()
{
    if (shutDown_)
        return false;
    if (cameraCount_ == 0) {
        ui_.showNotice(noticeText(Notice::NoCamera));
        shutdown();
        return false;
    }
    if (loginAccount_) {
        const AccountInput account = std::move(*loginAccount_);
        loginAccount_.reset();
        if (!signInWithGivenAccount(account))
            return false;
    } else if (registered_) {
        AccountInput stored;
        {
            std::lock_guard lock(userConfig_.lock());
            stored.user = userConfig_.value("USERNAME");
            stored.password = userConfig_.value("PASSWORD");
        }
        if (!authenticate(stored)) {
            ui_.showNotice(noticeText(Notice::AuthenticationFailed));
            if (shutDown_)
                return false;
            userConfig_.set("REGISTERED", "0");
            if (!accountFlow())
                return false;
        }
    } else if (!accountFlow()) {
        return false;
    }
    startMonitoring();
    return true;
}

// The shutdown may begin inside any dialog or notice (the tray's "Exit", a
// signal): after each one the flow looks whether it has, and then gives up.
bool MonitoringCore::accountFlow()
{
    for (;;) {
        if (shutDown_)
            return false;
        if (userConfig_.find("REGISTERED") == std::optional<std::string>("1"))
            return true;
        const auto input = ui_.askAccount(userConfig_.value("USERNAME"), userConfig_.value("PASSWORD"));
        if (shutDown_)
            return false;
        if (!input) {
            if (ui_.showNotice(noticeText(Notice::ExitConfirmation))) {
                shutdown();
                return false;
            }
            continue;
        }
        if (signedInAndRegistered(*input))
            return !shutDown_;
    }
}

bool MonitoringCore::authenticate(const AccountInput& input)
{
    ui_.setBusy(true);
    const bool authenticated = coreConfig_->authenticate(input.user, input.password);
    ui_.setBusy(false);
    if (authenticated)
        status_.update([&input](ProgramStatus& status) { status.account = input.user; });
    return authenticated;
}

bool MonitoringCore::signedInAndRegistered(const AccountInput& input)
{
    // Stored before the service is asked: after a refusal the dialog shows
    // what was typed last.
    userConfig_.set("USERNAME", input.user);
    userConfig_.set("PASSWORD", input.password);
    saveUserConfig();

    if (!authenticate(input)) {
        ui_.showNotice(noticeText(Notice::AuthenticationFailed));
        return false;
    }
    registerCamera();
    // Monitoring starts even when the camera could not be added.
    return true;
}

bool MonitoringCore::signInWithGivenAccount(const AccountInput& input)
{
    if (!authenticate(input)) {
        // The stored account stays exactly as it was.
        ui_.showNotice(noticeText(Notice::AuthenticationFailed));
        shutdown();
        return false;
    }
    userConfig_.set("USERNAME", input.user);
    userConfig_.set("PASSWORD", input.password);
    saveUserConfig();
    registerCamera();
    return !shutDown_;
}

void MonitoringCore::registerCamera()
{
    ui_.setBusy(true);
    if (coreConfig_->registerCamera(kCameraName) == kCameraAdded) {
        userConfig_.set("REGISTERED", "1");
        saveUserConfig();
        if (cameraCount_ == 0 && !registered_)
            ui_.showNotice(noticeText(Notice::NoCameraAfterRegistration));
        // From here on this run is a registered one: the saved camera
        // choice counts.
        registered_ = true;
        ui_.showCameraList(cameraEntries_, shownCamera());
    }
    ui_.setBusy(false);
}

void MonitoringCore::saveUserConfig()
{
    if (!userConfig_.save(options_.userConfigPath))
        platform::logf(platform::LogLevel::Error, "app", "the user configuration could not be saved to %s",
            options_.userConfigPath.c_str());
}

void MonitoringCore::startCapture()
{
    captureEndEvent_
        = std::make_shared<platform::Event>(platform::ResetMode::Auto, platform::InitialState::NonSignalled);
    capture_->setCaptureEndEvent(captureEndEvent_.get());
    capture_->prepareRun();
    // The new run reports its camera once it has opened it; until then, and
    // for good when it has none, there is no camera.
    status_.update([](ProgramStatus& status) {
        status.camera = CameraState::None;
        status.cameraName.clear();
    });
    captureRunStart_ = platform::getTickCount();
    captureExpected_ = true;
    // The thread holds what it uses: if it misses a stop wait it is left
    // behind, and these must outlive this object. The capture object may be
    // the last to go and locks the frame lock as it does, so it goes first.
    captureThread_ = std::thread(
        [capture = capture_, lock = frameLock_, end = captureEndEvent_, index = selectedCameraIndex()]() mutable {
            platform::nameThisThread("capture");
            capture->captureLoop(index);
            capture.reset();
        });
}

void MonitoringCore::stopCapture(std::uint32_t waitMs)
{
    if (!captureEndEvent_)
        return;
    capture_->stop();
    if (captureEndEvent_->wait(waitMs) == platform::WaitResult::Signalled) {
        captureThread_.join();
        captureEndEvent_.reset();
    } else {
        // Not ended in time: the shutdown goes on without it.
        platform::logf(platform::LogLevel::Warning, "app",
            "the capture thread did not end within %u ms; going on without it", waitMs);
        captureThread_.detach();
    }
}

void MonitoringCore::startMonitoring()
{
    if (shutDown_)
        return;
    stopCapture(1000);
    {
        std::lock_guard lock(*frameLock_);
        FrameStore::instance();
    }
    if (!captureEndEvent_)
        startCapture();

    if (!httpThread_.joinable()) {
        httpThread_ = std::thread([this] {
            platform::nameThisThread("http");
            ServerOwner owner(*coreConfig_, userConfig_);
            http::runHttpServerThread(
                owner, *frameLock_, *scriptStopEvent_, options_.httpPort,
                [this] {
                    ui_.post([this] {
                        ui_.showNotice(noticeText(Notice::SocketError));
                        shutdown();
                    });
                },
                [this](http::HttpServer* server) {
                    std::lock_guard lock(httpServerLock_);
                    httpServer_ = server;
                    if (server && shutDown_)
                        server->stop();
                });
        });
    }

    rtspStopFlag_ = 0;
    if (!rtspThread_.joinable()) {
        rtspBlock_ = std::make_unique<streaming::RtspParameterBlock>();
        rtspBlock_->cameraCredentials = [this] {
            auto stored = storedCameraCredentials(userConfig_);
            return streaming::CameraCredentials { std::move(stored.user), std::move(stored.password) };
        };
        rtspBlock_->rtspPort = coreConfig_->rtspPort();
        rtspBlock_->stopFlag = &rtspStopFlag_;
        rtspBlock_->frameLock = frameLock_.get();
        rtspThread_ = std::thread([this] {
            platform::nameThisThread("rtsp");
            streaming::rtspThread(rtspBlock_.get(), [this](std::string_view title, std::string_view text) {
                ui_.post([this,
                             notice = NoticeText { std::string(title), std::string(text), NoticeButtons::Ok,
                                 NoticeIcon::Warning }] { ui_.showNotice(notice); });
            });
        });
    }

    startOnvif();
    if (!supervisorRunning_) {
        supervisor_->start();
        supervisorRunning_ = true;
    }
    startUploadWatch();
    userToken_ = coreConfig_->getUserToken();
    openLoginPage();
    if (!shutDown_)
        status_.update([](ProgramStatus& status) { status.monitoring = true; });
}

void MonitoringCore::startOnvif()
{
    const int port = coreConfig_->onvifPort();
    if (onvifThread_.joinable() || port == 0)
        return;
    onvif::OnvifSettings settings;
    settings.port = port;
    settings.firmwareVersion = SENTREL_VERSION;
    settings.serialNumber = coreConfig_->cameraSerial();
    settings.rtspPort = streaming::rtspPortFromText(coreConfig_->rtspPort());
    settings.httpPort = options_.httpPort;
    settings.discovery = coreConfig_->onvifDiscovery();
    settings.credentials = [this] {
        auto stored = storedCameraCredentials(userConfig_);
        return onvif::CameraCredentials { std::move(stored.user), std::move(stored.password) };
    };
    settings.adapters = [] { return platform::networkAdapters(); };
    const std::vector<std::string> scopes = onvif::deviceScopes(settings);
    auto created = onvif::OnvifServer::create(std::move(settings));
    if (!created.ok()) {
        // The camera works without it; the user is told why.
        platform::logf(platform::LogLevel::Warning, "onvif", "not started: %s (ONVIF_PORT in %s)",
            created.error().c_str(), "Sentrel_RevUvorad_CORE_Config.ini");
        return;
    }
    onvifServer_ = std::move(created.value());
    platform::logf(platform::LogLevel::Info, "onvif", "listening on port %d", onvifServer_->port());
    onvifThread_ = std::thread([server = onvifServer_.get()] { server->run(); });

    if (coreConfig_->onvifDiscovery()) {
        wsdiscovery::DiscoveryResponder::Options options;
        options.endpointUuid = app::discoveryEndpoint(coreConfig_->cameraSerial());
        options.deviceServicePort = onvifServer_->port();
        options.scopes = scopes;
        // A failure is logged by the responder; the camera goes on without it.
        auto responder = wsdiscovery::DiscoveryResponder::start(std::move(options));
        if (responder.ok())
            discovery_ = std::move(responder.value());
    }
}

void MonitoringCore::startUploadWatch()
{
    if (!uploadWatchThread_.joinable())
        uploadWatchThread_ = std::thread([this] {
            platform::nameThisThread("upload-watch");
            watchUploads();
        });
}

void MonitoringCore::watchUploads()
{
    do {
        std::optional<UploadReport> report;
        {
            std::lock_guard lock(*frameLock_);
            report = uploadReport(FrameStore::instance()->lastUpload);
        }
        if (report)
            status_.update([&report](ProgramStatus& status) { status.lastUpload = std::move(report); });
    } while (uploadWatchStop_->wait(kUploadWatchPeriodMs) == platform::WaitResult::Timeout);
}

std::optional<std::uint32_t> MonitoringCore::captureSilenceMs() const
{
    if (!captureExpected_)
        return std::nullopt;
    return app::captureSilenceMs(platform::getTickCount(), captureRunStart_, capture_->heartbeat());
}

void MonitoringCore::changeCamera(int row)
{
    if (row < 0 || shutDown_)
        return;
    userConfig_.set("SELECTED_CAMERA", std::to_string(row).substr(0, 8));
    userConfig_.set("CAMERAS", joined(cameraEntries_, ';'));
    saveUserConfig();
    if (!captureEndEvent_)
        return; // not monitoring yet: the start picks the new camera
    stopCapture(platform::kInfinite);
    startCapture();
}

void MonitoringCore::shutdown()
{
    if (shutDown_)
        return;
    shutDown_ = true;
    if (serviceReport_)
        serviceReport_->stopping();
    captureExpected_ = false;
    status_.update([](ProgramStatus& status) { status.monitoring = false; });

    // Every worker is asked to stop first, so their waits below overlap and
    // the whole sequence stays within about 10 s.
    if (supervisorRunning_)
        supervisor_->requestStop();
    if (httpThread_.joinable()) {
        // Modules waiting for a clip's future part, encoding or uploading
        // give up; the server shuts down what is still open after a grace.
        scriptStopEvent_->set();
        // Under the lock: the server thread clears the pointer under it
        // before the server goes.
        std::lock_guard lock(httpServerLock_);
        if (httpServer_)
            httpServer_->stop();
    }
    if (rtspThread_.joinable())
        rtspStopFlag_ = 0x61;
    discovery_.reset(); // its Bye, while the service still answers
    if (onvifServer_)
        onvifServer_->stop();
    if (captureEndEvent_)
        capture_->stop();
    uploadWatchStop_->set();

    if (supervisorRunning_) {
        while (supervisor_->isMonitoring())
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if (httpThread_.joinable())
        httpThread_.join();
    if (rtspThread_.joinable())
        rtspThread_.join();
    if (onvifThread_.joinable())
        onvifThread_.join();
    onvifServer_.reset();
    if (uploadWatchThread_.joinable())
        uploadWatchThread_.join();
    stopCapture(5000);
    ui_.closeProgram();
}

void MonitoringCore::stopTunnelClients() noexcept
{
    try {
        if (auto event = platform::NamedEvent::open(
                tunnelEvents_.stopEvent, platform::ResetMode::Manual, platform::InitialState::NonSignalled))
            event->set();
    } catch (...) {
        // Nothing more can be done by a process that is ending.
    }
}

int MonitoringCore::captureDeviceIndex() const
{
    return capture_ ? capture_->deviceIndex() : capture::kNoCamera;
}

std::string MonitoringCore::loginPageUrl() const
{
    const std::string& link = coreConfig_->coreLink();
    return userToken_.size() > 2 ? link + "/login/" + userToken_ : link;
}

void MonitoringCore::openLoginPage()
{
    ui_.openPage(loginPageUrl());
}

void MonitoringCore::openHelpPage()
{
    ui_.openPage(kHelpPage);
}

void MonitoringCore::openRegistrationPage()
{
    ui_.openPage(coreConfig_->regLink());
}

} // namespace app
