#pragma once
// The main program without its windows: it owns every long-lived object
// (user configuration, capture, CCoreConfig, tunnel supervisor) and runs
// start-up, the account flow, monitoring start, camera changes and the
// shutdown sequence, talking to the user through MonitorUi. Lives on the UI
// thread; the worker threads (capture, HTTP server, RTSP, ONVIF, supervisor)
// are started and stopped here.

#include "app/MonitorUi.h"
#include "app/ProgramStatus.h"
#include "app/UserConfig.h"
#include "supervisor/TunnelSupervisor.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace capture {
class CameraCapture;
}
namespace http {
class HttpServer;
}
namespace wsdiscovery {
class DiscoveryResponder;
}
namespace onvif {
class OnvifServer;
}
namespace platform {
class Event;
class Mutex;
class SingleInstance;
} // namespace platform
namespace streaming {
struct RtspParameterBlock;
}

namespace app {

class CCoreConfig;
class ServiceReport;
class StatusServer;
struct StatusLink;

inline constexpr const char* kHelpPage = "http://www.sentrel.example/help";
inline constexpr const char* kCameraName = "ORVI";

class MonitoringCore {
public:
    struct Options {
        std::string coreConfigPath = ".\\Sentrel_RevUvorad_CORE_Config.ini";
        std::string userConfigPath = std::string(UserConfigTable::kFileName);
        int httpPort = 62000;
    };

    MonitoringCore(MonitorUi& ui, Options options);
    // Runs the shutdown sequence if it has not run, then deletes the
    // supervisor, CCoreConfig and the capture object, in this order.
    ~MonitoringCore();
    MonitoringCore(const MonitoringCore&) = delete;
    MonitoringCore& operator=(const MonitoringCore&) = delete;

    // Answers other processes of the user that ask for the status line
    // (`--status`) on the program's claim to run once, from a thread of its
    // own, until the core goes. `instance` must hold its name and outlive
    // the core. Once.
    void answerStatusQueries(platform::SingleInstance& instance);
    // Loads the user configuration, builds the capture object, CCoreConfig
    // and the supervisor, lists the cameras and reads REGISTERED. Started
    // by a service manager that listens (NOTIFY_SOCKET), it keeps that one
    // informed from here on (ServiceReport).
    void initialise();
    // An account given on the command line: startUp signs in with it instead
    // of the stored one. The stored account is replaced only once the
    // service has accepted it; when it refuses, the program shuts down.
    void setLoginAccount(AccountInput account) { loginAccount_ = std::move(account); }
    // The start-up check two seconds after start: a camera, then the given,
    // the stored account or the account flow, then monitoring. False when
    // the program is shutting down instead.
    bool startUp();
    // The account flow; false when the user chose to exit (shutdown has run).
    bool accountFlow();
    // Starts capture, the HTTP server, RTSP and the supervisor, fetches the
    // user token and opens the login page.
    void startMonitoring();
    // The user picked another row of the camera list.
    void changeCamera(int row);
    // Refills the camera list (the list was opened).
    void refreshCameraList();
    // Stops the supervisor (and with it the tunnel clients), the HTTP server,
    // RTSP and capture, then closes the program. Runs once. Ends within
    // about 10 s whatever the connections and the camera do.
    void shutdown();
    // For a process about to end at once (a second shutdown signal): tells
    // the tunnel clients to stop through their stop event, nothing else.
    // Any thread.
    void stopTunnelClients() noexcept;

    void openLoginPage();
    void openHelpPage();
    void openRegistrationPage();

    std::string loginPageUrl() const;
    bool registered() const { return registered_; }
    int cameraCount() const { return cameraCount_; }
    bool isShutDown() const { return shutDown_; }
    // The program's status line and who hears of its changes. Any thread.
    StatusBoard& statusBoard() { return status_; }
    // How long the capture thread has given no sign of life, in ms; empty
    // while no capture run is meant to be going (before monitoring, and
    // once the shutdown has begun). Any thread.
    std::optional<std::uint32_t> captureSilenceMs() const;
    // Guards the frame store (the current picture for a preview).
    platform::Mutex& frameLock() { return *frameLock_; }
    // The camera the current capture run opened (-10: none, or not yet).
    int captureDeviceIndex() const;
    UserConfigTable& userConfig() { return userConfig_; }

private:
    void rebuildCameraList();
    std::optional<std::string> shownCamera() const;
    int selectedCameraIndex() const;
    void startCapture();
    void stopCapture(std::uint32_t waitMs);
    void startUploadWatch();
    void startOnvif();
    void watchUploads();
    bool signedInAndRegistered(const AccountInput& input);
    bool signInWithGivenAccount(const AccountInput& input);
    bool authenticate(const AccountInput& input);
    void registerCamera();
    void saveUserConfig();

    MonitorUi& ui_;
    Options options_;
    const supervisor::SupervisorEventNames tunnelEvents_;
    UserConfigTable userConfig_;
    // The capture thread shares the frame lock, the capture object and its
    // end event: a thread that misses the shutdown's wait keeps them alive
    // until it ends.
    std::shared_ptr<platform::Mutex> frameLock_;
    std::unique_ptr<platform::Event> scriptStopEvent_;
    std::shared_ptr<capture::CameraCapture> capture_;
    std::unique_ptr<CCoreConfig> coreConfig_;
    std::unique_ptr<supervisor::TunnelSupervisor> supervisor_;
    std::vector<std::string> cameraEntries_;
    int cameraCount_ = 0;
    bool registered_ = false;
    std::optional<AccountInput> loginAccount_;
    std::string userToken_;
    StatusBoard status_;
    // What the worker threads report into the board through; cut when the
    // core goes, as a capture thread left running may still report.
    std::shared_ptr<StatusLink> statusLink_;
    std::unique_ptr<StatusServer> statusServer_;
    std::unique_ptr<ServiceReport> serviceReport_; // while a service manager listens

    std::shared_ptr<platform::Event> captureEndEvent_; // the current capture run's, or null
    std::atomic<bool> captureExpected_ { false };
    std::atomic<std::uint32_t> captureRunStart_ { 0 }; // tick count
    // Copies the clip module's last upload outcome onto the board, once a
    // second while monitoring.
    std::thread uploadWatchThread_;
    std::unique_ptr<platform::Event> uploadWatchStop_;
    std::thread captureThread_;
    std::thread httpThread_;
    std::mutex httpServerLock_;
    http::HttpServer* httpServer_ = nullptr; // while it runs; guarded by httpServerLock_
    std::thread rtspThread_;
    std::unique_ptr<streaming::RtspParameterBlock> rtspBlock_;
    std::atomic<unsigned char> rtspStopFlag_ { 0 };
    // The ONVIF service (ONVIF_PORT), while monitoring; run on onvifThread_.
    std::unique_ptr<onvif::OnvifServer> onvifServer_;
    std::thread onvifThread_;
    // WS-Discovery for it (ONVIF_DISCOVERY=1); its Bye goes before the
    // service stops.
    std::unique_ptr<wsdiscovery::DiscoveryResponder> discovery_;
    bool supervisorRunning_ = false;
    std::atomic<bool> shutDown_ { false };
};

} // namespace app
