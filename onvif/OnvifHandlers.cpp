// The operations the generated dispatch calls (namespace onvif_soap). Every
// answer is built from the settings and the address the client reached;
// nothing is ever changed.

#include "onvif/OnvifInternal.h"
#include "onvif/OnvifProfile.h"
#include "platform/Owned.h"

#include "onvif_soapH.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstdio>
#include <ctime>

namespace onvif_soap {
namespace {

using onvif::authorize;
using onvif::requestState;

std::string serviceAddress(soap* context, const char* path)
{
    const auto& state = requestState(context);
    return "http://" + state.host + ":" + std::to_string(state.settings->port) + path;
}

tt__Profile* makeProfile(soap* context);

// Optional boolean fields are pointers, so each flag gets its own bool allocated in the context.
// It lives as long as the context's other allocations and is never shared between fields.
bool* flag(soap* context, bool value)
{
    bool* result = soap_new_bool(context);
    *result = value;
    return result;
}

// A read-only camera: no filter, DNS, backup or upgrade; tokens, not HTTP
// Digest.
tds__DeviceServiceCapabilities* deviceServiceCapabilities(soap* context)
{
    auto* result = soap_new_tds__DeviceServiceCapabilities(context);
    result->Network = soap_new_tds__NetworkCapabilities(context);
    result->Network->IPFilter = flag(context, false);
    result->Network->ZeroConfiguration = flag(context, false);
    result->Network->IPVersion6 = flag(context, false);
    result->Network->DynDNS = flag(context, false);
    result->Security = soap_new_tds__SecurityCapabilities(context);
    result->Security->UsernameToken = flag(context, true);
    result->Security->HttpDigest = flag(context, false);
    result->System = soap_new_tds__SystemCapabilities(context);
    // Resolve and Bye are advertised only when discovery is switched on in the settings. Both
    // follow the same setting.
    result->System->DiscoveryResolve = flag(context, requestState(context).settings->discovery);
    result->System->DiscoveryBye = flag(context, requestState(context).settings->discovery);
    result->System->RemoteDiscovery = flag(context, false);
    result->System->SystemBackup = flag(context, false);
    result->System->SystemLogging = flag(context, false);
    result->System->FirmwareUpgrade = flag(context, false);
    return result;
}

// One profile, streamed by RTSP over TCP (interleaved or in HTTP), never
// multicast; a snapshot address.
trt__Capabilities* mediaServiceCapabilities(soap* context)
{
    auto* result = soap_new_trt__Capabilities(context);
    result->SnapshotUri = flag(context, true);
    result->Rotation = flag(context, false);
    result->ProfileCapabilities = soap_new_trt__ProfileCapabilities(context);
    // Reported as exactly one, matching checkProfile, which accepts only kProfileToken.
    result->ProfileCapabilities->MaximumNumberOfProfiles = soap_new_int(context);
    *result->ProfileCapabilities->MaximumNumberOfProfiles = 1;
    result->StreamingCapabilities = soap_new_trt__StreamingCapabilities(context);
    result->StreamingCapabilities->RTPMulticast = flag(context, false);
    result->StreamingCapabilities->RTP_USCORETCP = flag(context, true);
    result->StreamingCapabilities->RTP_USCORERTSP_USCORETCP = flag(context, true);
    result->StreamingCapabilities->NoRTSPStreaming = flag(context, false);
    return result;
}

// Shared by the video source and the encoder configuration so both always report the same picture
// size.
tt__VideoResolution* resolution(soap* context)
{
    auto* result = soap_new_tt__VideoResolution(context);
    result->Width = onvif::kVideoWidth;
    result->Height = onvif::kVideoHeight;
    return result;
}

// The bounds cover the whole picture, from 0,0 to the full width and height. The source token ties
// this configuration to the single video source that GetVideoSources reports.
tt__VideoSourceConfiguration* sourceConfiguration(soap* context)
{
    auto* result = soap_new_tt__VideoSourceConfiguration(context);
    result->Name = "Camera";
    result->UseCount = 1;
    result->SourceToken = onvif::kVideoSourceToken;
    result->token = onvif::kSourceConfigurationToken;
    result->Bounds = soap_new_tt__IntRectangle(context);
    result->Bounds->x = 0;
    result->Bounds->y = 0;
    result->Bounds->width = onvif::kVideoWidth;
    result->Bounds->height = onvif::kVideoHeight;
    return result;
}

// Every value is fixed and comes from the profile constants. The multicast block is filled with an
// all-zero IPv4 address, port 0, TTL 0 and AutoStart off, which agrees with RTPMulticast being
// reported false everywhere. SessionTimeout is the ISO 8601 duration of 65 seconds.
tt__VideoEncoderConfiguration* encoderConfiguration(soap* context)
{
    auto* result = soap_new_tt__VideoEncoderConfiguration(context);
    result->Name = "H264";
    result->UseCount = 1;
    result->token = onvif::kEncoderConfigurationToken;
    result->Encoding = tt__VideoEncoding__H264;
    result->Resolution = resolution(context);
    result->Quality = 5;
    result->RateControl = soap_new_tt__VideoRateControl(context);
    result->RateControl->FrameRateLimit = onvif::kFrameRate;
    result->RateControl->EncodingInterval = 1;
    result->RateControl->BitrateLimit = onvif::kBitrateKbps;
    result->H264 = soap_new_tt__H264Configuration(context);
    result->H264->GovLength = onvif::kGovLength;
    result->H264->H264Profile = tt__H264Profile__Baseline;
    result->Multicast = soap_new_tt__MulticastConfiguration(context);
    result->Multicast->Address = soap_new_tt__IPAddress(context);
    result->Multicast->Address->Type = tt__IPType__IPv4;
    result->Multicast->Address->IPv4Address = soap_new_std__string(context);
    *result->Multicast->Address->IPv4Address = "0.0.0.0";
    result->Multicast->Port = 0;
    result->Multicast->TTL = 0;
    result->Multicast->AutoStart = false;
    result->SessionTimeout = "PT65S";
    return result;
}

// Each call builds a fresh profile in the context. It is marked fixed, which in ONVIF means
// clients may not delete it.
tt__Profile* makeProfile(soap* context)
{
    auto* profile = soap_new_tt__Profile(context);
    profile->Name = "MainStream";
    profile->token = onvif::kProfileToken;
    profile->fixed = soap_new_bool(context);
    *profile->fixed = true;
    profile->VideoSourceConfiguration = sourceConfiguration(context);
    profile->VideoEncoderConfiguration = encoderConfiguration(context);
    return profile;
}

// Converts std::tm to the ONVIF fields. tm_year counts from 1900 and tm_mon from 0, so 1900 is
// added to the year and 1 to the month (tm_mon 0 becomes Month 1).
tt__DateTime* dateTime(soap* context, const std::tm& parts)
{
    auto* result = soap_new_tt__DateTime(context);
    result->Time = soap_new_tt__Time(context);
    result->Time->Hour = parts.tm_hour;
    result->Time->Minute = parts.tm_min;
    result->Time->Second = parts.tm_sec;
    result->Date = soap_new_tt__Date(context);
    result->Date->Year = parts.tm_year + 1900;
    result->Date->Month = parts.tm_mon + 1;
    result->Date->Day = parts.tm_mday;
    return result;
}

// The URI is reported as valid before and after connecting and across reboots. A zero Timeout
// means it does not expire.
tt__MediaUri* mediaUri(soap* context, std::string uri)
{
    auto* result = soap_new_tt__MediaUri(context);
    result->Uri = std::move(uri);
    result->InvalidAfterConnect = false;
    result->InvalidAfterReboot = false;
    result->Timeout = "PT0S";
    return result;
}

// Returns SOAP_OK, or the fault code, which callers hand straight back to the dispatch so the
// fault is sent.
int checkProfile(soap* context, const std::string& token)
{
    if (token == onvif::kProfileToken)
        return SOAP_OK;
    return onvif::senderFault(context, "ter:NoProfile", "The requested profile token does not exist");
}

// The prefix length of an adapter's IPv4 address, from the system's list.
int prefixLength(const std::string& adapter, const std::string& address)
{
    // If the system list cannot be read, 32 is returned, i.e. a single-host prefix.
    ifaddrs* first = nullptr;
    if (::getifaddrs(&first) != 0)
        return 32;
    // Owned frees the list on every return path, including the early return from inside the loop.
    const platform::Owned<ifaddrs, ::freeifaddrs> list(first);
    for (const ifaddrs* entry = list.get(); entry; entry = entry->ifa_next) {
        // Skips entries without an address or mask, non-IPv4 entries, and entries of other
        // adapters.
        if (!entry->ifa_addr || !entry->ifa_netmask || entry->ifa_addr->sa_family != AF_INET
            || adapter != entry->ifa_name)
            continue;
        char text[INET_ADDRSTRLEN] = "";
        const auto* ip = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (::inet_ntop(AF_INET, &ip->sin_addr, text, sizeof text) && address == text) {
            const auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
            return __builtin_popcount(mask->sin_addr.s_addr);
        }
    }
    // No entry matched both adapter and address, so 32 is reported.
    return 32;
}

tt__Scope* scope(soap* context, std::string item)
{
    auto* result = soap_new_tt__Scope(context);
    result->ScopeDef = tt__ScopeDefinition__Fixed;
    result->ScopeItem = std::move(item);
    return result;
}

// Each byte that is not an ASCII letter, digit, '-', '_' or '.' becomes '_'. This includes every
// byte of a multi-byte character. For example, "My Cam/1" becomes "My_Cam_1".
std::string scopeText(const std::string& text)
{
    // Scope items are URIs: keep letters, digits and a few safe marks.
    std::string out;
    for (const char c : text) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
            || c == '_' || c == '.';
        out.push_back(safe ? c : '_');
    }
    return out;
}

} // namespace

// Skips authorize because, as the comment inside says, clients read the clock first to date their
// tokens. The time zone is fixed as UTC0, so the local time is built from the same UTC parts.
int __tds__GetSystemDateAndTime(soap* context, _tds__GetSystemDateAndTime*, _tds__GetSystemDateAndTimeResponse& out)
{
    // Unauthenticated: clients read the clock first to date their tokens.
    const std::time_t now = std::time(nullptr);
    std::tm utc {};
    ::gmtime_r(&now, &utc);
    auto* result = soap_new_tt__SystemDateTime(context);
    result->DateTimeType = tt__SetDateTimeType__NTP;
    result->DaylightSavings = false;
    result->TimeZone = soap_new_tt__TimeZone(context);
    result->TimeZone->TZ = "UTC0";
    result->UTCDateTime = dateTime(context, utc);
    result->LocalDateTime = dateTime(context, utc);
    out.SystemDateAndTime = result;
    return SOAP_OK;
}

int __tds__GetDeviceInformation(soap* context, _tds__GetDeviceInformation*, _tds__GetDeviceInformationResponse& out)
{
    // A nonzero result is the fault code already set by authorize. Returning it makes the dispatch
    // send that fault instead of an answer. Every handler below follows this pattern.
    if (const int error = authorize(context))
        return error;
    const auto& settings = *requestState(context).settings;
    out.Manufacturer = settings.manufacturer;
    out.Model = settings.model;
    out.FirmwareVersion = settings.firmwareVersion;
    out.SerialNumber = settings.serialNumber;
    out.HardwareId = settings.hardwareId;
    return SOAP_OK;
}

int __tds__GetCapabilities(soap* context, _tds__GetCapabilities* in, _tds__GetCapabilitiesResponse& out)
{
    if (const int error = authorize(context))
        return error;
    // An empty Category list means every category. Otherwise each entry can turn a section on:
    // ["Media"] gives only Media, ["All"] gives both, and ["Analytics"] gives neither, which is
    // refused below.
    bool device = in->Category.empty();
    bool media = in->Category.empty();
    for (const auto& category : in->Category) {
        device = device || category == "All" || category == "Device";
        media = media || category == "All" || category == "Media";
    }
    if (!device && !media)
        return onvif::senderFault(context, "ter:NoSuchService", "The requested category is not supported");
    out.Capabilities = soap_new_tt__Capabilities(context);
    if (device) {
        auto* capabilities = soap_new_tt__DeviceCapabilities(context);
        capabilities->XAddr = serviceAddress(context, onvif::kDevicePath);
        capabilities->System = soap_new_tt__SystemCapabilities(context);
        auto* version = soap_new_tt__OnvifVersion(context);
        // Both sections and services report ONVIF version 2.0.
        version->Major = 2;
        version->Minor = 0;
        capabilities->System->SupportedVersions.push_back(version);
        out.Capabilities->Device = capabilities;
    }
    if (media) {
        auto* capabilities = soap_new_tt__MediaCapabilities(context);
        capabilities->XAddr = serviceAddress(context, onvif::kMediaPath);
        capabilities->StreamingCapabilities = soap_new_tt__RealTimeStreamingCapabilities(context);
        capabilities->StreamingCapabilities->RTPMulticast = flag(context, false);
        capabilities->StreamingCapabilities->RTP_USCORETCP = flag(context, true);
        capabilities->StreamingCapabilities->RTP_USCORERTSP_USCORETCP = flag(context, true);
        out.Capabilities->Media = capabilities;
    }
    return SOAP_OK;
}

int __tds__GetServices(soap* context, _tds__GetServices* in, _tds__GetServicesResponse& out)
{
    if (const int error = authorize(context))
        return error;
    // IncludeCapability is optional; when it is absent it counts as false.
    const bool withCapabilities = in->IncludeCapability && *in->IncludeCapability;
    // Appends one service and returns it so the caller can attach capabilities. The Capabilities
    // wrapper is allocated only when requested, and the calls below dereference it only under the
    // same condition.
    auto add = [&](const char* ns, const char* path) {
        auto* service = soap_new_tds__Service(context);
        service->Namespace = ns;
        service->XAddr = serviceAddress(context, path);
        service->Version = soap_new_tt__OnvifVersion(context);
        service->Version->Major = 2;
        service->Version->Minor = 0;
        if (withCapabilities)
            service->Capabilities = soap_new__tds__Service_Capabilities(context);
        out.Service.push_back(service);
        return service;
    };
    // The init-statement runs add in every case; only the capability assignment depends on
    // withCapabilities.
    if (auto* device = add("http://www.onvif.org/ver10/device/wsdl", onvif::kDevicePath); withCapabilities)
        device->Capabilities->tds__Capabilities = deviceServiceCapabilities(context);
    if (auto* media = add("http://www.onvif.org/ver10/media/wsdl", onvif::kMediaPath); withCapabilities)
        media->Capabilities->trt__Capabilities_ = mediaServiceCapabilities(context);
    return SOAP_OK;
}

int __tds__GetServiceCapabilities(
    soap* context, _tds__GetServiceCapabilities*, _tds__GetServiceCapabilitiesResponse& out)
{
    if (const int error = authorize(context))
        return error;
    out.Capabilities = deviceServiceCapabilities(context);
    return SOAP_OK;
}

int __tds__GetScopes(soap* context, _tds__GetScopes*, _tds__GetScopesResponse& out)
{
    if (const int error = authorize(context))
        return error;
    // The same list that deviceScopes builds, each item marked as a fixed scope.
    for (const std::string& item : onvif::deviceScopes(*requestState(context).settings))
        out.Scopes.push_back(scope(context, item));
    return SOAP_OK;
}

int __tds__GetNetworkInterfaces(soap* context, _tds__GetNetworkInterfaces*, _tds__GetNetworkInterfacesResponse& out)
{
    if (const int error = authorize(context))
        return error;
    const auto& settings = *requestState(context).settings;
    // Without an adapters callback in the settings, the answer lists no interfaces.
    const auto adapters = settings.adapters ? settings.adapters() : std::vector<platform::NetworkAdapter> {};
    for (const auto& adapter : adapters) {
        auto* item = soap_new_tt__NetworkInterface(context);
        item->token = adapter.name;
        item->Enabled = true;
        item->Info = soap_new_tt__NetworkInterfaceInfo(context);
        item->Info->Name = soap_new_std__string(context);
        *item->Info->Name = adapter.name;
        // Eighteen bytes hold six two-digit hex pairs, five colons and the terminator. Any
        // hardware address not exactly six bytes long is reported as an empty string.
        char hardware[3 * 6] = "";
        if (adapter.hardwareAddress.size() == 6) {
            const auto& a = adapter.hardwareAddress;
            std::snprintf(
                hardware, sizeof hardware, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
        }
        item->Info->HwAddress = hardware;
        if (!adapter.ipv4Address.empty()) {
            item->IPv4 = soap_new_tt__IPv4NetworkInterface(context);
            item->IPv4->Enabled = true;
            item->IPv4->Config = soap_new_tt__IPv4Configuration(context);
            // The address is reported as manually configured with DHCP off, and its prefix is
            // looked up separately from the adapter's name.
            item->IPv4->Config->DHCP = false;
            auto* address = soap_new_tt__PrefixedIPv4Address(context);
            address->Address = adapter.ipv4Address;
            address->PrefixLength = prefixLength(adapter.name, adapter.ipv4Address);
            item->IPv4->Config->Manual.push_back(address);
        }
        out.NetworkInterfaces.push_back(item);
    }
    return SOAP_OK;
}

int __trt__GetProfiles(soap* context, _trt__GetProfiles*, _trt__GetProfilesResponse& out)
{
    if (const int error = authorize(context))
        return error;
    // The list always holds the one profile.
    out.Profiles.push_back(makeProfile(context));
    return SOAP_OK;
}

int __trt__GetProfile(soap* context, _trt__GetProfile* in, _trt__GetProfileResponse& out)
{
    if (const int error = authorize(context))
        return error;
    if (const int error = checkProfile(context, in->ProfileToken))
        return error;
    out.Profile = makeProfile(context);
    return SOAP_OK;
}

int __trt__GetServiceCapabilities(
    soap* context, _trt__GetServiceCapabilities*, _trt__GetServiceCapabilitiesResponse& out)
{
    if (const int error = authorize(context))
        return error;
    out.Capabilities = mediaServiceCapabilities(context);
    return SOAP_OK;
}

int __trt__GetVideoSources(soap* context, _trt__GetVideoSources*, _trt__GetVideoSourcesResponse& out)
{
    if (const int error = authorize(context))
        return error;
    auto* source = soap_new_tt__VideoSource(context);
    source->token = onvif::kVideoSourceToken;
    source->Framerate = onvif::kFrameRate;
    source->Resolution = resolution(context);
    out.VideoSources.push_back(source);
    return SOAP_OK;
}

int __trt__GetVideoSourceConfigurations(
    soap* context, _trt__GetVideoSourceConfigurations*, _trt__GetVideoSourceConfigurationsResponse& out)
{
    if (const int error = authorize(context))
        return error;
    out.Configurations.push_back(sourceConfiguration(context));
    return SOAP_OK;
}

int __trt__GetVideoEncoderConfigurations(
    soap* context, _trt__GetVideoEncoderConfigurations*, _trt__GetVideoEncoderConfigurationsResponse& out)
{
    if (const int error = authorize(context))
        return error;
    out.Configurations.push_back(encoderConfiguration(context));
    return SOAP_OK;
}

int __trt__GetStreamUri(soap* context, _trt__GetStreamUri* in, _trt__GetStreamUriResponse& out)
{
    if (const int error = authorize(context))
        return error;
    if (const int error = checkProfile(context, in->ProfileToken))
        return error;
    // StreamSetup is optional. Only the "RTP-Multicast" stream type is refused; any other type, or
    // none, gets the RTSP address.
    if (in->StreamSetup && in->StreamSetup->Stream == "RTP-Multicast")
        return onvif::senderFault(context, "ter:InvalidArgVal", "Multicast is not supported");
    const auto& state = requestState(context);
    out.MediaUri = mediaUri(context, onvif::streamUri(state.host, state.settings->rtspPort));
    return SOAP_OK;
}

int __trt__GetSnapshotUri(soap* context, _trt__GetSnapshotUri* in, _trt__GetSnapshotUriResponse& out)
{
    if (const int error = authorize(context))
        return error;
    if (const int error = checkProfile(context, in->ProfileToken))
        return error;
    const auto& state = requestState(context);
    // Uses httpPort, not the SOAP port in settings.port.
    out.MediaUri = mediaUri(context, onvif::snapshotUri(state.host, state.settings->httpPort));
    return SOAP_OK;
}

} // namespace onvif_soap

// Four scopes: two fixed ones and two built from the model and hardware id after scopeText has
// replaced unsafe bytes. For example, model "X 1" gives ".../name/X_1".
std::vector<std::string> onvif::deviceScopes(const OnvifSettings& settings)
{
    return { "onvif://www.onvif.org/Profile/Streaming", "onvif://www.onvif.org/type/video_encoder",
        "onvif://www.onvif.org/name/" + onvif_soap::scopeText(settings.model),
        "onvif://www.onvif.org/hardware/" + onvif_soap::scopeText(settings.hardwareId) };
}
