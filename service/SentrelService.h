#pragma once
// CSentrelService: the program's only way to the Sentrel service. One method
// per service operation, with plain arguments and plain results; SOAP stays
// behind it. Transport failures, HTTP errors, SOAP faults, time-outs and
// malformed answers never surface as exceptions: each method then gives its
// neutral result (0, empty text, an empty list; authenticate gives -1 when
// not connected).
//
// Not safe for parallel calls: one call at a time per object (CCoreConfig's
// service lock serialises the program's calls).

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "service/SentrelLists.h"
#include "service/ServiceRecords.h"

struct soap;

namespace SentrelCoreService {

class SoapBinding;

class CSentrelService {
public:
    // Connect, send and receive limits of one call; a service that accepts
    // the connection and never answers costs this long, then the call fails.
    static constexpr std::chrono::seconds kDefaultTimeout { 20 };

    // The process-wide facade, created unconnected on the first request.
    // Any thread.
    static CSentrelService* instance();
    // Deletes the process-wide facade (CCoreConfig does, at exit); a later
    // instance() creates a new one.
    static void destroyInstance();

    CSentrelService();
    virtual ~CSentrelService();
    CSentrelService(const CSentrelService&) = delete;
    CSentrelService& operator=(const CSentrelService&) = delete;

    // Creates the proxy for `endpoint` (replacing an earlier one); contacts
    // nobody. True when the proxy exists.
    bool connect(const std::string& endpoint, std::chrono::seconds timeout = kDefaultTimeout);
    bool isConnected() const noexcept { return proxy_ != nullptr; }

    // Why the last call gave its neutral result ("" after a call that got its
    // answer); for diagnosis only.
    const std::string& lastError() const noexcept { return lastError_; }

    int authenticate(const std::string& user, const std::string& pass);
    int registerService(const ServiceRecord& service); // the operation "register"
    std::unique_ptr<CSentrelLocationList> getLocationList();
    int addLocation(const LocationRecord& newLocation);
    int addCamera(const CameraRecord& newCamera);
    int removeCamera(const std::string& camIdentifier);
    std::unique_ptr<CSentrelCameraList> getCameraList(const std::string& locationID);
    int updateRecordingStatus(const std::string& cameraId, const std::string& state, const std::string& description);
    int processEvent(const EventRecord& event);
    int processAlert(const AlertRecord& alert);
    int verifyCamera(const std::string& camIdentifier);
    int addWirelessProfile(const WirelessProfileRecord& wp);
    std::unique_ptr<CSentrelWirelessProfileList> getWirelessProfiles(const std::string& camId);
    int addCameraLogEntry(const CameraLogEntryRecord& cle);
    int updateCamNetInfo(const std::string& camId, const std::string& networkString);
    int cameraExistsById(const std::string& identifier);
    int registerUser(const std::string& token, const UserRecord& user);
    int updateUser(const UserRecord& user);
    int setUserPackage(const std::string& email, const std::string& package);
    int checkEmail(const std::string& token, const std::string& email);
    int checkUserCredentials(const std::string& username, const std::string& password);
    std::string getUserToken();

protected:
    // Called by connect() with the new proxy's runtime before any call; the
    // place to replace its transport (tests feed recorded answers through
    // it). Does nothing here.
    virtual void prepareRuntime(struct soap& runtime);

private:
    // Runs one integer operation: `call(proxy, result)` returns the runtime's
    // status; anything but success gives `neutral`.
    template <class Call> int callInt(Call&& call);
    // Runs one operation that fills `out`; false (and `out` untouched by a
    // half answer) when it failed.
    template <class Call> bool callInto(Call&& call);
    // Runs one list operation: `call(proxy, answer)` fills the wire array
    // `WireArray`; any failure gives an empty list, never part of one.
    template <class List, class WireArray, class Call> std::unique_ptr<List> callList(Call&& call);

    std::unique_ptr<SoapBinding> proxy_; // null until connected
    std::string lastError_;
};

} // namespace SentrelCoreService
