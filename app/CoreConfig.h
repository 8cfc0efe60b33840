#pragma once
// CCoreConfig: the CORE configuration (service links, ports, tunnel
// settings), the camera's own record, and the program's route into the
// service facade.
//
// Built once by MonitoringCore::initialise on the UI thread, owned by the
// core, after the user configuration table has been loaded; the table must
// outlive it. Shared by the UI thread, the HTTP server threads and the
// tunnel supervisor: the settings
// lock guards the camera record and the settings, the service lock lets one
// service call run at a time. The links never change after construction and
// are read without a lock. The settings lock is never held together with
// the user-config lock.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/NetworkAdapters.h"
#include "service/SentrelService.h"
#include "service/ServiceRecords.h"

namespace app {

class UserConfigTable;

inline constexpr std::string_view kCoreConfigFile = ".\\Sentrel_RevUvorad_CORE_Config.ini";
inline constexpr std::string_view kCoreSection = "SentrelCore";

inline constexpr std::string_view kDefaultCoreLink = "http://core.sentrel.example";
inline constexpr std::string_view kDefaultRegLink = "http://www.sentrel.example/register";
inline constexpr std::string_view kDefaultKivoLink = "relay.sentrel.example";
inline constexpr std::string_view kDefaultUploadLink = "https://upload.sentrel.example";
inline constexpr std::string_view kDefaultRtspPort = "2134";
inline constexpr std::string_view kDefaultKivoLogLevel = "2";
inline constexpr std::string_view kDefaultKivoBufferSize = "2";
inline constexpr int kDefaultOnvifPort = 8899;

// addCamera's answer when the camera was added.
inline constexpr int kCameraAdded = 10;

class CCoreConfig {
public:
    // What construction and registration reach outside the object; tests
    // replace these.
    struct Environment {
        std::function<std::vector<platform::NetworkAdapter>()> adapters;
        std::function<unsigned()> randomSeed; // the time in seconds
        std::function<void(const std::string&)> showMessage; // the user is told
        std::chrono::seconds serviceTimeout = SentrelCoreService::CSentrelService::kDefaultTimeout;
    };
    static Environment systemEnvironment();

    // Reads the CORE file at coreFilePath (defaults for whatever is missing
    // or empty), determines the camera identity from the adapters and
    // userConfig, and connects the service facade to core link + "/soap"
    // without contacting the service. Problems are shown as messages and
    // never stop construction.
    CCoreConfig(
        std::string_view coreFilePath, UserConfigTable& userConfig, Environment environment = systemEnvironment());
    // Deletes the process-wide service facade.
    ~CCoreConfig();
    CCoreConfig(const CCoreConfig&) = delete;
    CCoreConfig& operator=(const CCoreConfig&) = delete;

    // Settings (copies, under the settings lock). Any thread.
    std::string cameraSerial() const;
    std::string rtspPort() const;
    std::string kivoLogLevel() const;
    std::string kivoBufferSize() const;
    // ONVIF_PORT: the ONVIF service's port, 0 when it is off. Any thread.
    int onvifPort() const;
    // ONVIF_DISCOVERY=1: answer WS-Discovery probes (off by default: it
    // sends multicast on every interface). Any thread.
    bool onvifDiscovery() const;
    SentrelCoreService::CameraRecord cameraRecord() const;

    // Links (fixed after construction). Any thread.
    const std::string& coreLink() const noexcept { return coreLink_; }
    const std::string& regLink() const noexcept { return regLink_; }
    const std::string& kivoLink() const noexcept { return kivoLink_; }
    const std::string& uploadLink() const noexcept { return uploadLink_; }
    const std::string& serviceEndpoint() const noexcept { return serviceEndpoint_; }

    // Service calls; block for at most the service time-out.
    // True when the service answers authenticate with a number above 0.
    bool authenticate(const std::string& user, const std::string& pass);
    // The token for the login page; "" when unavailable.
    std::string getUserToken();
    // Registers the camera under `name` (first registration: new
    // credentials) and returns addCamera's answer; on kCameraAdded stores
    // SERIAL, CAMERA_USERNAME and CAMERA_PASSWORD in the user configuration
    // table (the caller saves the file). 0 when the service is unreachable.
    int registerCamera(const std::string& name);

private:
    UserConfigTable& userConfig_;
    Environment environment_;
    SentrelCoreService::CSentrelService* service_ = nullptr; // the process-wide facade; null if none

    mutable std::mutex settingsLock_;
    SentrelCoreService::CameraRecord camera_; // guarded by settingsLock_
    std::string rtspPort_; // guarded by settingsLock_
    std::string kivoLogLevel_; // guarded by settingsLock_
    std::string kivoBufferSize_; // guarded by settingsLock_
    int onvifPort_ = kDefaultOnvifPort; // guarded by settingsLock_
    bool onvifDiscovery_ = false; // guarded by settingsLock_

    std::mutex serviceLock_; // one service call at a time

    std::string coreLink_;
    std::string regLink_;
    std::string serviceEndpoint_;
    std::string kivoLink_;
    std::string uploadLink_;
};

} // namespace app
