/*
 * Each record is a plain aggregate of std::string members, and its defaulted == compares every
 * member in declaration order. Each record is paired with a WireFields specialisation. Generic
 * code can then reach a field by its wire name through the member pointer: for "lan_ip",
 * record.*member is lanIp. Every kList has an array size written out, which must equal its entry
 * count. A larger size still compiles, but the trailing entries get an empty name and a null
 * member pointer. More entries than the size do not compile.
 */
#pragma once
// Plain records the facade takes and gives: the service's complex types with
// their fields in wire order. No SOAP here; the rest of the program and the
// diagnostic tool use these.
//
// WireFields<Record>::kList names every field as the service's type does,
// without the leading underscore of its element ("location_id"), in wire
// order, with a pointer to the member that holds it.

#include <array>
#include <string>
#include <string_view>

namespace SentrelCoreService {

// wireName views a string literal, so it stays valid for the whole program. member is applied as
// record.*member to read or write that one string.
template <class Record> struct RecordField {
    std::string_view wireName;
    std::string Record::*member;
};

// Declared but never defined, so WireFields of a record with no specialisation fails to compile
// rather than yielding an empty list.
template <class Record> struct WireFields; // specialised below for every record

// The service's Camera type; also the camera's own description in CCoreConfig.
struct CameraRecord {
    // Ids, ports and key lengths are all text here, as in the wire types they are copied to.
    // Nothing in these records parses or checks them.
    std::string locationId;
    std::string uuid;
    std::string type;
    std::string serial;
    std::string name;
    std::string description;
    std::string visibility;
    std::string lanIp;
    std::string lanPort;
    std::string wanIp;
    std::string wanPort;
    std::string username;
    std::string password;
    // Compares all thirteen members, password included, so two cameras differing only in password
    // are unequal.
    bool operator==(const CameraRecord&) const = default;
};

// The service's Location type; `reserved` has no wire field and stays empty.
struct LocationRecord {
    std::string name;
    std::string status;
    // The defaulted == also compares reserved. Two locations read from the service therefore
    // compare by name and status alone only while reserved stays empty.
    std::string reserved;
    bool operator==(const LocationRecord&) const = default;
};

struct WirelessProfileRecord {
    std::string profileId;
    std::string cameraId;
    std::string name;
    std::string ssid;
    std::string networkType;
    std::string security;
    std::string keyType;
    std::string keyLength;
    std::string authType;
    std::string activeKey;
    std::string wKey;
    std::string passphrase;
    std::string preShared;
    bool operator==(const WirelessProfileRecord&) const = default;
};

struct ServiceRecord {
    std::string uuid;
    std::string type;
    std::string status;
    std::string lanIp;
    std::string lanPort;
    std::string wanIp;
    std::string wanPort;
    bool operator==(const ServiceRecord&) const = default;
};

struct UserRecord {
    std::string firstname;
    std::string lastname;
    std::string email;
    std::string password;
    bool operator==(const UserRecord&) const = default;
};

struct CameraLogEntryRecord {
    std::string cameraId;
    std::string logType;
    std::string logDetails;
    std::string logDescription;
    std::string timestamp;
    bool operator==(const CameraLogEntryRecord&) const = default;
};

struct AlertRecord {
    std::string alertUuid;
    std::string alertType;
    std::string alertTimestamp;
    std::string cameraId;
    std::string sequenceId;
    std::string keyframeFileName;
    std::string videoSequenceFileName;
    bool operator==(const AlertRecord&) const = default;
};

struct EventRecord {
    std::string componentId;
    std::string eventType;
    std::string eventTimestamp;
    std::string eventDetails;
    bool operator==(const EventRecord&) const = default;
};

template <> struct WireFields<CameraRecord> {
    using R = CameraRecord;
    // Thirteen entries in member order, matching the camera's toWire and fromWire in the facade.
    static constexpr std::array<RecordField<R>, 13> kList { {
        { "location_id", &R::locationId },
        { "uuid", &R::uuid },
        { "type", &R::type },
        { "serial", &R::serial },
        { "name", &R::name },
        { "description", &R::description },
        { "visibility", &R::visibility },
        { "lan_ip", &R::lanIp },
        { "lan_port", &R::lanPort },
        { "wan_ip", &R::wanIp },
        { "wan_port", &R::wanPort },
        { "username", &R::username },
        { "password", &R::password },
    } };
};

template <> struct WireFields<LocationRecord> {
    using R = LocationRecord;
    // Only two entries, leaving reserved out, so code driven by kList never reads or writes it.
    static constexpr std::array<RecordField<R>, 2> kList { {
        { "name", &R::name },
        { "status", &R::status },
    } };
};

template <> struct WireFields<WirelessProfileRecord> {
    using R = WirelessProfileRecord;
    static constexpr std::array<RecordField<R>, 13> kList { {
        { "profile_id", &R::profileId },
        { "camera_id", &R::cameraId },
        { "name", &R::name },
        { "ssid", &R::ssid },
        { "network_type", &R::networkType },
        { "security", &R::security },
        { "key_type", &R::keyType },
        { "key_length", &R::keyLength },
        { "auth_type", &R::authType },
        { "active_key", &R::activeKey },
        { "w_key", &R::wKey },
        { "passphrase", &R::passphrase },
        { "pre_shared", &R::preShared },
    } };
};

template <> struct WireFields<ServiceRecord> {
    using R = ServiceRecord;
    // Uses the same wire names as the camera for its lan and wan fields, so a lookup by name alone
    // cannot tell which record a field belongs to.
    static constexpr std::array<RecordField<R>, 7> kList { {
        { "uuid", &R::uuid },
        { "type", &R::type },
        { "status", &R::status },
        { "lan_ip", &R::lanIp },
        { "lan_port", &R::lanPort },
        { "wan_ip", &R::wanIp },
        { "wan_port", &R::wanPort },
    } };
};

template <> struct WireFields<UserRecord> {
    using R = UserRecord;
    static constexpr std::array<RecordField<R>, 4> kList { {
        { "firstname", &R::firstname },
        { "lastname", &R::lastname },
        { "email", &R::email },
        { "password", &R::password },
    } };
};

template <> struct WireFields<CameraLogEntryRecord> {
    using R = CameraLogEntryRecord;
    static constexpr std::array<RecordField<R>, 5> kList { {
        { "camera_id", &R::cameraId },
        { "log_type", &R::logType },
        { "log_details", &R::logDetails },
        { "log_description", &R::logDescription },
        { "timestamp", &R::timestamp },
    } };
};

template <> struct WireFields<AlertRecord> {
    using R = AlertRecord;
    // Alert and event names are camelCase, unlike the underscore names of the other records. A
    // lookup must use the exact spelling: "alert_uuid" matches no entry.
    static constexpr std::array<RecordField<R>, 7> kList { {
        { "alertUuid", &R::alertUuid },
        { "alertType", &R::alertType },
        { "alertTimestamp", &R::alertTimestamp },
        { "cameraId", &R::cameraId },
        { "sequenceId", &R::sequenceId },
        { "keyframeFileName", &R::keyframeFileName },
        { "videoSequenceFileName", &R::videoSequenceFileName },
    } };
};

template <> struct WireFields<EventRecord> {
    using R = EventRecord;
    static constexpr std::array<RecordField<R>, 4> kList { {
        { "componentId", &R::componentId },
        { "eventType", &R::eventType },
        { "eventTimestamp", &R::eventTimestamp },
        { "eventDetails", &R::eventDetails },
    } };
};

} // namespace SentrelCoreService
