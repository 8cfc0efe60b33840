/*
 * Builds the camera's identity from plain inputs. queryAdapter turns the first qualifying network
 * adapter into a dash-separated hex serial and a LAN address, or falls back to a random serial.
 * determineIdentity strips the dashes, and a stored SERIAL, a LAN IP setting and the stored
 * credentials take precedence over the detected values. prepareRegistration fills the record with
 * generated credentials only when its serial, user name or password is missing. All random values
 * come from the CrtRandom that is passed in, so the same seed gives the same fallback serial and
 * the same credentials. discoveryEndpoint hashes the serial into a URN that stays the same across
 * runs.
 */
#include "app/CameraIdentity.h"

#include "app/UserConfig.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace app {

AdapterQueryResult queryAdapter(const std::vector<platform::NetworkAdapter>& adapters, platform::CrtRandom& random)
{
    std::string fallback = "RA";
    // Ten draws are taken on every call, before any adapter is looked at. They give "RA" followed
    // by five dash-led pairs.
    for (int pair = 0; pair < 5; ++pair) {
        fallback += '-';
        for (int i = 0; i < 2; ++i)
            fallback += kSerialCharacters[static_cast<std::size_t>(random.next() % kSerialCharactersUsed)];
    }

    AdapterQueryResult result { fallback, std::string(kNoAddress), false };
    for (const auto& adapter : adapters) {
        // An adapter without a hardware address (a tunnel) would give an
        // empty serial, so it does not qualify either.
        if (adapter.ipv4Address.empty() || adapter.ipv4Address == kNoAddress || adapter.defaultGateway.empty()
            || adapter.hardwareAddress.empty())
            continue;
        std::string serial;
        for (std::uint8_t byte : adapter.hardwareAddress) {
            char digits[3];
            // digits holds two upper-case hex digits plus the terminator, so bytes 0x00 and 0x1A
            // give "00-1A".
            std::snprintf(digits, sizeof digits, "%02X", byte);
            if (!serial.empty())
                serial += '-';
            serial += digits;
        }
        // The first qualifying adapter wins: later adapters are not looked at, and the fallback
        // serial is dropped.
        return { serial, adapter.ipv4Address, true };
    }
    return result;
}

CameraCredentials generateCameraCredentials(platform::CrtRandom& random)
{
    static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz";
    CameraCredentials credentials;
    // next() % 6 gives 0 to 5, so the user name is 6 to 11 letters long.
    const int length = 6 + random.next() % 6;
    for (int i = 0; i < length; ++i) {
        // Scaled by 25, so "z" is never drawn.
        const auto index = static_cast<std::size_t>(random.next() * 25 / 32768.0);
        credentials.user += kLetters[index];
    }
    // The draw is widened to 64 bits before multiplying, because 32767 * 100000 does not fit in 32
    // bits. A draw of 32767 gives 99996, so the password runs from "100000" to "199996".
    const std::int64_t scaled = static_cast<std::int64_t>(random.next()) * 100000 / 32768;
    credentials.password = std::to_string(100000 + scaled);
    return credentials;
}

CameraCredentials storedCameraCredentials(const UserConfigTable& userConfig)
{
    std::lock_guard lock(userConfig.lock());
    return { userConfig.value("CAMERA_USERNAME"), userConfig.value("CAMERA_PASSWORD") };
}

void determineIdentity(SentrelCoreService::CameraRecord& camera, const AdapterQueryResult& adapter,
    std::string_view lanIpSetting, const UserConfigTable& userConfig)
{
    std::string detectedSerial = adapter.serial;
    // "00-1A-2B-3C-4D-5E" becomes "001A2B3C4D5E", and the fallback serial loses its dashes the
    // same way.
    std::erase(detectedSerial, '-');

    camera.lanIp = lanIpSetting.empty() ? adapter.lanAddress : std::string(lanIpSetting);
    // A stored SERIAL takes precedence over the detected serial even when it is empty.
    camera.serial = userConfig.find("SERIAL").value_or(detectedSerial);
    auto stored = storedCameraCredentials(userConfig);
    camera.username = std::move(stored.user);
    camera.password = std::move(stored.password);
    camera.wanPort = kCameraPort;
    camera.lanPort = kCameraPort;
    camera.name.clear();
    camera.type = kCameraType;
}

bool prepareRegistration(
    SentrelCoreService::CameraRecord& camera, std::string_view name, const CameraCredentials& generated)
{
    if (!camera.serial.empty() && !camera.username.empty() && !camera.password.empty())
        return false;
    // The LAN port that determineIdentity set is cleared here too, along with the WAN fields, the
    // uuid and the location id.
    camera.locationId.clear();
    camera.lanPort.clear();
    camera.wanIp.clear();
    camera.wanPort.clear();
    camera.uuid.clear();
    camera.name = name;
    camera.username = generated.user;
    camera.password = generated.password;
    camera.type = kCameraType;
    camera.description = kCameraDescription;
    return true;
}

std::string discoveryEndpoint(std::string_view serial)
{
    // 128 bits from two FNV-1a passes; marked as a version 8 (custom)
    // UUID of the RFC 4122 variant.
    const auto fnv = [&](std::uint64_t hash) {
        for (const char c : serial) {
            hash ^= static_cast<unsigned char>(c);
            hash *= 0x100000001b3ULL;
        }
        return hash;
    };
    std::uint64_t high = fnv(0xcbf29ce484222325ULL);
    std::uint64_t low = fnv(0x84222325cbf29ce4ULL);
    // Bits 12 to 15 of high become 8, the version nibble of the third group. The top two bits of
    // low become binary 10, the variant.
    high = (high & ~0xF000ULL) | 0x8000ULL;
    low = (low & ~(0x3ULL << 62)) | (0x2ULL << 62);
    char text[64];
    // The 45 characters (a 9-character prefix and a 36-character UUID) fit in text. The groups
    // take high's top 32, middle 16 and low 16 bits, then low's top 16 and bottom 48 bits.
    std::snprintf(text, sizeof text, "urn:uuid:%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(high >> 32),
        static_cast<unsigned>((high >> 16) & 0xFFFF), static_cast<unsigned>(high & 0xFFFF),
        static_cast<unsigned>(low >> 48), static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFULL));
    return text;
}

} // namespace app
