/*
 * Implements the facade by turning each plain record into its generated wire type with a toWire
 * overload and running the generated proxy call through callInto, callInt or callList. callInto is
 * the only place that checks for a proxy, catches exceptions, sets lastError_ and calls endCall.
 * endCall runs after every attempt, so the runtime's memory for that call is released on success,
 * on a fault and after an exception alike. callInt, callList and getUserToken copy the answer out
 * only when the status is SOAP_OK, and list answers are copied before endCall frees them. The
 * singleton is created and deleted under one mutex.
 */
#include "service/SentrelService.h"

#include "service/SoapBinding.h"

#include <cstdio>
#include <new>
#include <utility>

namespace SentrelCoreService {
namespace {

using WireUser = sentrel_soap::ns1__Sentrel_USCORESoap_USCOREComplexType_USCOREUser;
using WireLogEntry = sentrel_soap::ns1__Sentrel_USCORESoap_USCOREComplexType_USCORECameraLogEntry;
using WireProfile = sentrel_soap::ns1__Sentrel_USCORESoap_USCOREComplexType_USCOREWirelessProfile;
using WireAlert = sentrel_soap::ns1__Sentrel_USCORESoap_USCOREComplexType_USCOREAlert;
using WireEvent = sentrel_soap::ns1__Sentrel_USCORESoap_USCOREComplexType_USCOREEvent;
using WireCamera = sentrel_soap::ns1__Sentrel_USCORESoap_USCOREComplexType_USCORECamera;
using WireLocation = sentrel_soap::ns1__Sentrel_USCORESoap_USCOREComplexType_USCORELocation;
using WireService = sentrel_soap::ns1__Sentrel_USCORESoap_USCOREComplexType_USCOREService;
using WireCameras = sentrel_soap::ns1__ArrayOfSentrel_USCORESoap_USCOREComplexType_USCORECamera;
using WireLocations = sentrel_soap::ns1__ArrayOfSentrel_USCORESoap_USCOREComplexType_USCORELocation;
using WireProfiles = sentrel_soap::ns1__ArrayOfSentrel_USCORESoap_USCOREComplexType_USCOREWirelessProfile;

// Orders creation and deletion of theInstance only. Calls made on the object through a pointer
// that instance() handed out are not covered by this lock.
std::mutex instanceLock;
CSentrelService* theInstance = nullptr; // guarded by instanceLock

// Each toWire and fromWire copies fields one by one and must name the same members as
// WireFields<Record>::kList. A member left out here is not carried, and the wire field keeps its
// default.
WireUser toWire(const UserRecord& r)
{
    WireUser w;
    w._USCOREfirstname = r.firstname;
    w._USCORElastname = r.lastname;
    w._USCOREemail = r.email;
    w._USCOREpassword = r.password;
    return w;
}

// Log entries, users, alerts, events and services have only toWire, because no operation here
// returns them.
WireLogEntry toWire(const CameraLogEntryRecord& r)
{
    WireLogEntry w;
    w._USCOREcamera_USCOREid = r.cameraId;
    w._USCORElog_USCOREtype = r.logType;
    w._USCORElog_USCOREdetails = r.logDetails;
    w._USCORElog_USCOREdescription = r.logDescription;
    w._USCOREtimestamp = r.timestamp;
    return w;
}

WireProfile toWire(const WirelessProfileRecord& r)
{
    WireProfile w;
    w._USCOREprofile_USCOREid = r.profileId;
    w._USCOREcamera_USCOREid = r.cameraId;
    w._USCOREname = r.name;
    w._USCOREssid = r.ssid;
    w._USCOREnetwork_USCOREtype = r.networkType;
    w._USCOREsecurity = r.security;
    w._USCOREkey_USCOREtype = r.keyType;
    w._USCOREkey_USCORElength = r.keyLength;
    w._USCOREauth_USCOREtype = r.authType;
    w._USCOREactive_USCOREkey = r.activeKey;
    w._USCOREw_USCOREkey = r.wKey;
    w._USCOREpassphrase = r.passphrase;
    w._USCOREpre_USCOREshared = r.preShared;
    return w;
}

// appendAll picks this overload from the element type of WireProfiles. A list operation needs a
// fromWire for its element type, or it does not compile.
WirelessProfileRecord fromWire(const WireProfile& w)
{
    WirelessProfileRecord r;
    r.profileId = w._USCOREprofile_USCOREid;
    r.cameraId = w._USCOREcamera_USCOREid;
    r.name = w._USCOREname;
    r.ssid = w._USCOREssid;
    r.networkType = w._USCOREnetwork_USCOREtype;
    r.security = w._USCOREsecurity;
    r.keyType = w._USCOREkey_USCOREtype;
    r.keyLength = w._USCOREkey_USCORElength;
    r.authType = w._USCOREauth_USCOREtype;
    r.activeKey = w._USCOREactive_USCOREkey;
    r.wKey = w._USCOREw_USCOREkey;
    r.passphrase = w._USCOREpassphrase;
    r.preShared = w._USCOREpre_USCOREshared;
    return r;
}

WireAlert toWire(const AlertRecord& r)
{
    WireAlert w;
    w._USCOREalertUuid = r.alertUuid;
    w._USCOREalertType = r.alertType;
    w._USCOREalertTimestamp = r.alertTimestamp;
    w._USCOREcameraId = r.cameraId;
    w._USCOREsequenceId = r.sequenceId;
    w._USCOREkeyframeFileName = r.keyframeFileName;
    w._USCOREvideoSequenceFileName = r.videoSequenceFileName;
    return w;
}

WireEvent toWire(const EventRecord& r)
{
    WireEvent w;
    w._USCOREcomponentId = r.componentId;
    w._USCOREeventType = r.eventType;
    w._USCOREeventTimestamp = r.eventTimestamp;
    w._USCOREeventDetails = r.eventDetails;
    return w;
}

WireCamera toWire(const CameraRecord& r)
{
    WireCamera w;
    w._USCORElocation_USCOREid = r.locationId;
    w._USCOREuuid = r.uuid;
    w._USCOREtype = r.type;
    w._USCOREserial = r.serial;
    w._USCOREname = r.name;
    w._USCOREdescription = r.description;
    w._USCOREvisibility = r.visibility;
    w._USCORElan_USCOREip = r.lanIp;
    w._USCORElan_USCOREport = r.lanPort;
    w._USCOREwan_USCOREip = r.wanIp;
    w._USCOREwan_USCOREport = r.wanPort;
    w._USCOREusername = r.username;
    w._USCOREpassword = r.password;
    return w;
}

// Reached through appendAll for getCameraList answers, one CameraRecord per array member.
CameraRecord fromWire(const WireCamera& w)
{
    CameraRecord r;
    r.locationId = w._USCORElocation_USCOREid;
    r.uuid = w._USCOREuuid;
    r.type = w._USCOREtype;
    r.serial = w._USCOREserial;
    r.name = w._USCOREname;
    r.description = w._USCOREdescription;
    r.visibility = w._USCOREvisibility;
    r.lanIp = w._USCORElan_USCOREip;
    r.lanPort = w._USCORElan_USCOREport;
    r.wanIp = w._USCOREwan_USCOREip;
    r.wanPort = w._USCOREwan_USCOREport;
    r.username = w._USCOREusername;
    r.password = w._USCOREpassword;
    return r;
}

WireLocation toWire(const LocationRecord& r)
{
    WireLocation w;
    w._USCOREname = r.name;
    w._USCOREstatus = r.status;
    return w;
}

// reserved is never set here, so a LocationRecord read from the service always has it empty.
LocationRecord fromWire(const WireLocation& w)
{
    LocationRecord r;
    r.name = w._USCOREname;
    r.status = w._USCOREstatus;
    return r;
}

WireService toWire(const ServiceRecord& r)
{
    WireService w;
    w._USCOREuuid = r.uuid;
    w._USCOREtype = r.type;
    w._USCOREstatus = r.status;
    w._USCORElan_USCOREip = r.lanIp;
    w._USCORElan_USCOREport = r.lanPort;
    w._USCOREwan_USCOREip = r.wanIp;
    w._USCOREwan_USCOREport = r.wanPort;
    return w;
}

// Appends one element per array member. A negative size or a null array
// from a malformed answer counts as empty.
template <class List, class WireArray> void appendAll(List& list, const WireArray& array)
{
    if (!array.__ptr || array.__size <= 0)
        return;
    // The record type is taken from the return type of list.at(0) with const and reference
    // removed, so const LocationRecord& gives LocationRecord. at(0) sits only inside decltype and
    // is never run, so an empty list is no problem.
    for (int i = 0; i < array.__size; ++i)
        list.add(std::make_unique<typename std::remove_cvref_t<decltype(list.at(0))>>(fromWire(array.__ptr[i])));
}

} // namespace

// std::nothrow makes a failed allocation return null instead of throwing. The next call then tries
// again, so callers must check for null.
CSentrelService* CSentrelService::instance()
{
    std::lock_guard lock(instanceLock);
    if (!theInstance)
        theInstance = new (std::nothrow) CSentrelService();
    return theInstance;
}

// Any pointer obtained earlier from instance() must not be used after this. The lock orders only
// creation and deletion, not calls in progress.
void CSentrelService::destroyInstance()
{
    std::lock_guard lock(instanceLock);
    delete theInstance;
    theInstance = nullptr;
}

CSentrelService::CSentrelService() = default;
CSentrelService::~CSentrelService() = default;

// Empty in the base class, so a plain object keeps the runtime exactly as SoapBinding set it up.
void CSentrelService::prepareRuntime(struct soap&) { }

bool CSentrelService::connect(const std::string& endpoint, std::chrono::seconds timeout)
{
    try {
        // The old proxy is dropped first. A connect that fails therefore leaves isConnected()
        // false rather than still pointing at the previous endpoint.
        proxy_.reset();
        auto proxy = std::make_unique<SoapBinding>(endpoint, timeout);
        if (!proxy->valid()) {
            lastError_ = "cannot create the SOAP runtime";
            return false;
        }
        // Runs before proxy_ is set, so an override sees the runtime before any call. If it
        // throws, the new proxy is discarded and lastError_ holds the exception's text.
        prepareRuntime(*proxy->soap);
        proxy_ = std::move(proxy);
        lastError_.clear();
        return true;
    } catch (const std::exception& e) {
        lastError_ = e.what();
        return false;
    }
}

// Results must be copied out inside `call`: endCall afterwards releases what the runtime
// deserialised. callList and getUserToken do this inside their lambdas.
template <class Call> bool CSentrelService::callInto(Call&& call)
{
    if (!proxy_) {
        lastError_ = "not connected";
        return false;
    }
    bool ok = false;
    try {
        const int status = call(*proxy_);
        ok = status == SOAP_OK;
        // A SOAP_OK status clears lastError_, matching the header's "" after a call that got its
        // answer. Otherwise the runtime's fault text is kept, read here before endCall.
        lastError_ = ok ? std::string() : proxy_->errorText();
    } catch (const std::exception& e) {
        ok = false;
        lastError_ = e.what();
    } catch (...) {
        ok = false;
        lastError_ = "unexpected failure";
    }
    // Reached on every path once a proxy exists, including after a caught exception, so each call
    // leaves the runtime emptied for the next one.
    proxy_->endCall();
    return ok;
}

// answer is kept apart from result, so a value the runtime wrote before failing is not returned.
// For example, a fault after answer became 5 still yields 0.
template <class Call> int CSentrelService::callInt(Call&& call)
{
    int result = 0;
    int answer = 0;
    if (callInto([&](SoapBinding& p) { return call(p, answer); }))
        result = answer;
    return result;
}

// appendAll runs only on SOAP_OK, inside the call, so before endCall frees the wire array. If
// something throws partway through appendAll, `filled` may hold some elements. The fresh empty
// list returned on failure keeps a partial list from reaching the caller.
template <class List, class WireArray, class Call> std::unique_ptr<List> CSentrelService::callList(Call&& call)
{
    auto filled = std::make_unique<List>();
    if (callInto([&](SoapBinding& p) {
            WireArray answer;
            const int status = call(p, answer);
            if (status == SOAP_OK)
                appendAll(*filled, answer);
            return status;
        }))
        return filled;
    return std::make_unique<List>();
}

int CSentrelService::authenticate(const std::string& user, const std::string& pass)
{
    // This check is repeated here because callInt would give 0 when not connected, while
    // authenticate promises -1 in that case. A connected call that fails still gives 0.
    if (!proxy_) {
        lastError_ = "not connected";
        return -1;
    }
    return callInt([&](SoapBinding& p, int& r) { return p.ns2__authenticate(user, pass, r); });
}

int CSentrelService::registerService(const ServiceRecord& service)
{
    return callInt([&](SoapBinding& p, int& r) {
        // The wire struct is built inside the lambda, so the address passed to the proxy stays
        // valid for the whole call. Every record-taking operation below follows the same pattern.
        auto wire = toWire(service);
        return p.ns2__register(&wire, r);
    });
}

std::unique_ptr<CSentrelLocationList> CSentrelService::getLocationList()
{
    return callList<CSentrelLocationList, WireLocations>(
        [&](SoapBinding& p, WireLocations& answer) { return p.ns2__getLocationList(answer); });
}

int CSentrelService::addLocation(const LocationRecord& newLocation)
{
    return callInt([&](SoapBinding& p, int& r) {
        auto wire = toWire(newLocation);
        return p.ns2__addLocation(&wire, r);
    });
}

int CSentrelService::addCamera(const CameraRecord& newCamera)
{
    return callInt([&](SoapBinding& p, int& r) {
        auto wire = toWire(newCamera);
        return p.ns2__addCamera(&wire, r);
    });
}

int CSentrelService::removeCamera(const std::string& camIdentifier)
{
    return callInt([&](SoapBinding& p, int& r) { return p.ns2__removeCamera(camIdentifier, r); });
}

std::unique_ptr<CSentrelCameraList> CSentrelService::getCameraList(const std::string& locationID)
{
    return callList<CSentrelCameraList, WireCameras>(
        [&](SoapBinding& p, WireCameras& answer) { return p.ns2__getCameraList(locationID, answer); });
}

int CSentrelService::updateRecordingStatus(
    const std::string& cameraId, const std::string& state, const std::string& description)
{
    return callInt(
        [&](SoapBinding& p, int& r) { return p.ns2__updateRecordingStatus(cameraId, state, description, r); });
}

int CSentrelService::processEvent(const EventRecord& event)
{
    return callInt([&](SoapBinding& p, int& r) {
        auto wire = toWire(event);
        return p.ns2__processEvent(&wire, r);
    });
}

int CSentrelService::processAlert(const AlertRecord& alert)
{
    return callInt([&](SoapBinding& p, int& r) {
        auto wire = toWire(alert);
        return p.ns2__processAlert(&wire, r);
    });
}

int CSentrelService::verifyCamera(const std::string& camIdentifier)
{
    return callInt([&](SoapBinding& p, int& r) { return p.ns2__verifyCamera(camIdentifier, r); });
}

int CSentrelService::addWirelessProfile(const WirelessProfileRecord& wp)
{
    return callInt([&](SoapBinding& p, int& r) {
        auto wire = toWire(wp);
        return p.ns2__addWirelessProfile(&wire, r);
    });
}

std::unique_ptr<CSentrelWirelessProfileList> CSentrelService::getWirelessProfiles(const std::string& camId)
{
    return callList<CSentrelWirelessProfileList, WireProfiles>(
        [&](SoapBinding& p, WireProfiles& answer) { return p.ns2__getWirelessProfiles(camId, answer); });
}

int CSentrelService::addCameraLogEntry(const CameraLogEntryRecord& cle)
{
    return callInt([&](SoapBinding& p, int& r) {
        auto wire = toWire(cle);
        return p.ns2__addCameraLogEntry(&wire, r);
    });
}

int CSentrelService::updateCamNetInfo(const std::string& camId, const std::string& networkString)
{
    return callInt([&](SoapBinding& p, int& r) { return p.ns2__updateCamNetInfo(camId, networkString, r); });
}

int CSentrelService::cameraExistsById(const std::string& identifier)
{
    return callInt([&](SoapBinding& p, int& r) { return p.ns2__cameraExistsById(identifier, r); });
}

int CSentrelService::registerUser(const std::string& token, const UserRecord& user)
{
    return callInt([&](SoapBinding& p, int& r) {
        auto wire = toWire(user);
        return p.ns2__registerUser(token, &wire, r);
    });
}

int CSentrelService::updateUser(const UserRecord& user)
{
    return callInt([&](SoapBinding& p, int& r) {
        auto wire = toWire(user);
        return p.ns2__updateUser(&wire, r);
    });
}

int CSentrelService::setUserPackage(const std::string& email, const std::string& package)
{
    return callInt([&](SoapBinding& p, int& r) { return p.ns2__setUserPackage(email, package, r); });
}

int CSentrelService::checkEmail(const std::string& token, const std::string& email)
{
    return callInt([&](SoapBinding& p, int& r) { return p.ns2__checkEmail(token, email, r); });
}

int CSentrelService::checkUserCredentials(const std::string& username, const std::string& password)
{
    return callInt([&](SoapBinding& p, int& r) { return p.ns2__checkUserCredentials(username, password, r); });
}

// Works like callInt but for text: answer is moved into token only on success, so a failed call
// returns an empty string even if the runtime had written part of an answer.
std::string CSentrelService::getUserToken()
{
    std::string token;
    std::string answer;
    if (callInto([&](SoapBinding& p) { return p.ns2__getUserToken(answer); }))
        token = std::move(answer);
    return token;
}

} // namespace SentrelCoreService
