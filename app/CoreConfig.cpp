/*
 * Loads the CORE file and the camera identity once, at construction, then serves them to several
 * threads. Settings and the camera record are copied out under settingsLock_, while the links are
 * never written again and are read without a lock. Every call into the process-wide service facade
 * goes through serviceLock_. registerCamera fills the record under the settings lock, sends a copy
 * under the service lock, then writes the user configuration table under its own lock, so no two
 * of these locks are ever nested.
 */
#include "app/CoreConfig.h"

#include "app/CameraIdentity.h"
#include "app/UserConfig.h"
#include "platform/CrtRandom.h"
#include "platform/IniFile.h"
#include "platform/Log.h"

#include <ctime>

namespace app {
namespace {

// The size limit passed to the INI reader for each value.
constexpr std::size_t kValueBytes = 250;
constexpr std::size_t kLanAddressBytes = 100;
constexpr std::string_view kSoapPath = "/soap";

// A port number 0..65535 (0: off); anything else keeps the default, logged.
int onvifPortFromText(const std::string& text)
{
    // Allowing at most five digits keeps stoi within int. "65536" therefore reaches the range test
    // and falls back to 8899, while "080" gives 80. A sign, a blank or an empty text never reaches
    // stoi.
    const bool digits = !text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos;
    if (digits && std::stoi(text) <= 65535)
        return std::stoi(text);
    platform::logf(platform::LogLevel::Warning, "app", "ONVIF_PORT \"%s\" is not a port number; using %d", text.c_str(),
        kDefaultOnvifPort);
    return kDefaultOnvifPort;
}

} // namespace

CCoreConfig::Environment CCoreConfig::systemEnvironment()
{
    Environment environment;
    environment.adapters = [] { return platform::networkAdapters(); };
    // The seed changes only once a second, so two generators made in the same second draw the same
    // values.
    environment.randomSeed = [] { return static_cast<unsigned>(std::time(nullptr)); };
    environment.showMessage = [](const std::string& text) { platform::log(platform::LogLevel::Warning, "app", text); };
    return environment;
}

CCoreConfig::CCoreConfig(std::string_view coreFilePath, UserConfigTable& userConfig, Environment environment)
    : userConfig_(userConfig)
    , environment_(std::move(environment))
{
    const platform::IniFile core(coreFilePath);

    // The identity comes first: it reads LAN_IP_Address itself.
    {
        platform::CrtRandom random(environment_.randomSeed());
        const AdapterQueryResult adapter = queryAdapter(environment_.adapters(), random);
        // LAN_IP_Address is read with an empty default, so a missing or empty key lets the
        // adapter's address be used.
        const std::string lanIp = core.readString(kCoreSection, "LAN_IP_Address", "", kLanAddressBytes);
        // Filled outside the settings lock: the two locks are never held together.
        SentrelCoreService::CameraRecord camera;
        determineIdentity(camera, adapter, lanIp, userConfig_);
        // Only the move takes the settings lock. determineIdentity takes the user-config lock
        // through storedCameraCredentials.
        std::lock_guard guard(settingsLock_);
        camera_ = std::move(camera);
    }

    // A missing or empty key keeps its default; values are not checked, so a
    // core link ending in "/" gives "//soap".
    auto read = [&](std::string_view key, std::string_view fallback) {
        return core.readStringOr(kCoreSection, key, fallback, kValueBytes);
    };
    coreLink_ = read("SentrelCoreLink", kDefaultCoreLink);
    serviceEndpoint_ = coreLink_ + std::string(kSoapPath);
    regLink_ = read("SentrelRegLink", kDefaultRegLink);
    kivoLink_ = read("SentrelCoreKIVOLink", kDefaultKivoLink);
    uploadLink_ = read("SentrelCoreUpload", kDefaultUploadLink);
    {
        std::lock_guard guard(settingsLock_);
        rtspPort_ = read("RTSP_PORT", kDefaultRtspPort);
        kivoLogLevel_ = read("KIVO_LOG_LEVEL", kDefaultKivoLogLevel);
        kivoBufferSize_ = read("KIVO_BUFFER_SIZE", kDefaultKivoBufferSize);
        onvifPort_ = onvifPortFromText(read("ONVIF_PORT", std::to_string(kDefaultOnvifPort)));
        // Only the exact text "1" turns discovery on; "yes" or "true" leave it off.
        onvifDiscovery_ = read("ONVIF_DISCOVERY", "0") == "1";
    }

    // A missing instance or a failed connect is only reported. When the instance is missing,
    // service_ stays null and the service methods answer false, "" or 0.
    service_ = SentrelCoreService::CSentrelService::instance();
    if (!service_) {
        environment_.showMessage("Cannot get an instance of SentrelCore");
    } else if (!service_->connect(serviceEndpoint_, environment_.serviceTimeout)) {
        environment_.showMessage("Link to SentrelCore could not be established, check the value SentrelCoreLink "
                                 "parameter in Sentrel_RevUvorad_CORE_Config.ini file");
    }
}

CCoreConfig::~CCoreConfig()
{
    // This runs even when instance() gave null.
    SentrelCoreService::CSentrelService::destroyInstance();
}

std::string CCoreConfig::cameraSerial() const
{
    std::lock_guard guard(settingsLock_);
    return camera_.serial;
}

std::string CCoreConfig::rtspPort() const
{
    std::lock_guard guard(settingsLock_);
    return rtspPort_;
}

std::string CCoreConfig::kivoLogLevel() const
{
    std::lock_guard guard(settingsLock_);
    return kivoLogLevel_;
}

std::string CCoreConfig::kivoBufferSize() const
{
    std::lock_guard guard(settingsLock_);
    return kivoBufferSize_;
}

int CCoreConfig::onvifPort() const
{
    std::lock_guard guard(settingsLock_);
    return onvifPort_;
}

bool CCoreConfig::onvifDiscovery() const
{
    std::lock_guard guard(settingsLock_);
    return onvifDiscovery_;
}

SentrelCoreService::CameraRecord CCoreConfig::cameraRecord() const
{
    std::lock_guard guard(settingsLock_);
    return camera_;
}

bool CCoreConfig::authenticate(const std::string& user, const std::string& pass)
{
    std::lock_guard guard(serviceLock_);
    // A null facade counts as a failed sign-in.
    return service_ && service_->authenticate(user, pass) > 0;
}

std::string CCoreConfig::getUserToken()
{
    std::lock_guard guard(serviceLock_);
    return service_ ? service_->getUserToken() : std::string();
}

int CCoreConfig::registerCamera(const std::string& name)
{
    // Credentials are drawn on every call, though prepareRegistration uses them only when the
    // record lacks a serial, user name or password.
    platform::CrtRandom random(environment_.randomSeed());
    const CameraCredentials generated = generateCameraCredentials(random);

    SentrelCoreService::CameraRecord sent;
    {
        std::lock_guard guard(settingsLock_);
        // A failed add leaves the generated credentials in camera_. When the serial is set, the
        // next attempt therefore finds the record complete and sends the same credentials again.
        prepareRegistration(camera_, name, generated);
        sent = camera_;
    }

    // The service lock here too: the facade takes one call at a time, and
    // nothing keeps another thread from authenticating meanwhile.
    int result = 0;
    {
        std::lock_guard guard(serviceLock_);
        if (service_)
            result = service_->addCamera(sent);
    }

    // Only an added camera changes the table. Any other answer, including 0 when there is no
    // facade, leaves SERIAL and the stored credentials as they were.
    if (result == kCameraAdded) {
        // What was sent is what the record holds; the table is written
        // outside the settings lock so that the two locks never nest.
        std::lock_guard tableGuard(userConfig_.lock());
        userConfig_.set("SERIAL", sent.serial);
        userConfig_.set("CAMERA_USERNAME", sent.username);
        userConfig_.set("CAMERA_PASSWORD", sent.password);
    }
    return result;
}

} // namespace app
