#pragma once
// The camera's identity: serial from the network adapter (or a random
// fallback), LAN address, and the credentials that protect the camera's own
// HTTP service. Pure functions over their inputs, so the adapter list and
// the random generator can be given by tests; CCoreConfig calls them with
// the machine's adapters and a generator seeded with the time.

#include <string>
#include <string_view>
#include <vector>

#include "platform/CrtRandom.h"
#include "platform/NetworkAdapters.h"
#include "service/ServiceRecords.h"

namespace app {

class UserConfigTable;

inline constexpr std::string_view kCameraType = "ORVI";
inline constexpr std::string_view kCameraDescription = "2.3.0"; // the program's version
inline constexpr std::string_view kCameraPort = "62000"; // the HTTP service's port
inline constexpr std::string_view kNoAddress = "0.0.0.0";

// The fallback serial draws from the first 71 characters of this table.
inline constexpr std::string_view kSerialCharacters
    = "0aAbB1cCdD1eEf2F2gG3hHiIjJk3K45lLmM9n5N6o4OpPqQ76rRsStT78uUvVwW98xXyY0zZ";
inline constexpr int kSerialCharactersUsed = 71;

struct AdapterQueryResult {
    std::string serial; // "00-1A-2B-3C-4D-5E", or the fallback "RA-xx-xx-xx-xx-xx"
    std::string lanAddress; // first IPv4 address, or "0.0.0.0"
    bool found = false; // whether an adapter qualified
};

// The camera's WS-Discovery endpoint, "urn:uuid:..." made from its serial:
// the same across runs, so recorders know it again.
std::string discoveryEndpoint(std::string_view serial);

// Picks the first adapter with a hardware address, a first IPv4 address
// other than "0.0.0.0" and a default gateway. The fallback serial is drawn
// from `random` first, whether it is needed or not.
AdapterQueryResult queryAdapter(const std::vector<platform::NetworkAdapter>& adapters, platform::CrtRandom& random);

// What clients of the camera's own servers (HTTP scripts, RTSP) present.
struct CameraCredentials {
    std::string user; // generated: 6 to 11 letters "a" to "y"
    std::string password; // generated: "100000" to "199996"
};

CameraCredentials generateCameraCredentials(platform::CrtRandom& random);

// CAMERA_USERNAME and CAMERA_PASSWORD of the table ("" when missing), read
// together under the user-config lock. The one reader of the stored camera
// credentials. Any thread.
CameraCredentials storedCameraCredentials(const UserConfigTable& userConfig);

// Fills `camera` as it stands at start: serial from SERIAL in `userConfig`
// or the adapter's (without "-"), LAN IP from `lanIpSetting` when it is not
// empty (taken as it is) or the adapter's, credentials from CAMERA_USERNAME
// and CAMERA_PASSWORD when present, ports "62000", type "ORVI", empty name.
void determineIdentity(SentrelCoreService::CameraRecord& camera, const AdapterQueryResult& adapter,
    std::string_view lanIpSetting, const UserConfigTable& userConfig);

// Makes `camera` ready for a first registration when its serial, user name
// or password is empty: the generated credentials, the given name, type
// "ORVI", description "2.3.0", and empty location id, uuid, LAN port, WAN IP
// and WAN port. A record with all three leaves unchanged. True when the
// record changed.
bool prepareRegistration(
    SentrelCoreService::CameraRecord& camera, std::string_view name, const CameraCredentials& generated);

} // namespace app
