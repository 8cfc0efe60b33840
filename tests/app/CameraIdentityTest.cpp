// The camera identity: adapter choice, fallback serial, generated
// credentials and the record at start.

#include "app/CameraIdentity.h"

#include "app/UserConfig.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace app {
namespace {

using platform::NetworkAdapter;

// "RA" and five groups of "-" and two characters of the table's first 71.
bool isFallbackSerial(const std::string& serial)
{
    // The length check comes first: "RA" plus five groups of three characters (a dash and two
    // others) gives 2 + 5 × 3 = 17, so every index the loop reads exists.
    if (serial.size() != 17 || !serial.starts_with("RA"))
        return false;
    // i takes the values 2, 5, 8, 11 and 14, each the place of a group's dash; that group's two
    // characters sit at i + 1 and i + 2, so the last one checked is index 16.
    for (std::size_t i = 2; i < serial.size(); i += 3) {
        if (serial[i] != '-')
            return false;
        // Each character is looked up only in the first kSerialCharactersUsed characters of the
        // table, so a character from the rest of the table fails the check.
        for (std::size_t k = i + 1; k <= i + 2; ++k)
            if (kSerialCharacters.substr(0, kSerialCharactersUsed).find(serial[k]) == std::string_view::npos)
                return false;
    }
    return true;
}

// The default hardware address is the one the good cases expect back as "00-1A-2B-3C-4D-5E";
// passing {} gives an adapter without one.
NetworkAdapter adapter(
    std::string ip, std::string gateway, std::vector<std::uint8_t> mac = { 0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E })
{
    return { "eth", std::move(mac), std::move(ip), std::move(gateway) };
}

TEST(AdapterQuery, ChoosesTheFirstAdapterWithAddressGatewayAndHardwareAddress)
{
    struct Case {
        std::string_view what;
        std::vector<NetworkAdapter> adapters;
        std::string serial; // "" = the fallback
        std::string address;
    };
    const Case cases[] = {
        { "no adapters", {}, "", "0.0.0.0" },
        { "only adapter lacks a gateway", { adapter("192.168.1.5", "") }, "", "0.0.0.0" },
        { "address 0.0.0.0", { adapter("0.0.0.0", "192.168.1.1") }, "", "0.0.0.0" },
        { "no IPv4 address", { adapter("", "192.168.1.1") }, "", "0.0.0.0" },
        { "no hardware address", { adapter("10.8.0.2", "10.8.0.1", {}) }, "", "0.0.0.0" },
        { "good one", { adapter("192.168.1.5", "192.168.1.1") }, "00-1A-2B-3C-4D-5E", "192.168.1.5" },
        { "first passed over",
            { adapter("10.0.0.9", ""), adapter("192.168.2.7", "192.168.2.1", { 0xFF, 0x01, 0x02, 0x03, 0x04, 0xA0 }),
                adapter("172.16.0.3", "172.16.0.1") },
            "FF-01-02-03-04-A0", "192.168.2.7" },
    };
    for (const auto& c : cases) {
        // A fresh generator with the same seed for each case, so a fallback serial does not depend
        // on the values earlier cases drew.
        platform::CrtRandom random(7);
        const auto result = queryAdapter(c.adapters, random);
        EXPECT_EQ(result.lanAddress, c.address) << c.what;
        // found is expected true exactly when the case names a serial, that is, when an adapter
        // qualified.
        EXPECT_EQ(result.found, !c.serial.empty()) << c.what;
        if (c.serial.empty())
            EXPECT_TRUE(isFallbackSerial(result.serial)) << c.what << ": " << result.serial;
        else
            EXPECT_EQ(result.serial, c.serial) << c.what;
    }
}

TEST(AdapterQuery, FallbackSerialFollowsTheRuntimeGenerator)
{
    // The runtime generator seeded with 1 starts 41, 18467, 6334, ...;
    // each value modulo 71 indexes the character table.
    platform::CrtRandom random(1);
    // This value holds only for seed 1; it changes if queryAdapter draws a different number of
    // values or maps them to characters differently.
    EXPECT_EQ(queryAdapter({}, random).serial, "RA-4C-Fg-zm-79-to");

    // Only the first 71 table characters occur: never the final "Z".
    for (unsigned seed = 0; seed < 3000; ++seed) {
        platform::CrtRandom r(seed);
        const std::string serial = queryAdapter({}, r).serial;
        // ASSERT ends the loop at the first seed that breaks the shape, so the failure names that
        // serial.
        ASSERT_TRUE(isFallbackSerial(serial)) << serial;
        ASSERT_EQ(serial.find('Z'), std::string::npos) << seed;
    }
}

TEST(CameraCredentials, FollowTheGeneratorAndStayInRange)
{
    platform::CrtRandom first(1);
    // Seed 1 pins both the order in which generateCameraCredentials draws its values and how it
    // turns them into text.
    const auto known = generateCameraCredentials(first);
    EXPECT_EQ(known.user, "oeuoliwusev");
    EXPECT_EQ(known.password, "171047");

    for (unsigned seed = 0; seed < 5000; ++seed) {
        platform::CrtRandom random(seed);
        const auto credentials = generateCameraCredentials(random);
        const auto& name = credentials.user;
        // For every seed tried, the name has 6 to 11 letters from 'a' to 'y' and the password is a
        // number from 100000 to 199996; std::stoi throws on text that is no number, which also
        // fails the test.
        ASSERT_TRUE(name.size() >= 6 && name.size() <= 11) << name;
        ASSERT_TRUE(std::all_of(name.begin(), name.end(), [](char c) { return c >= 'a' && c <= 'y'; })) << name;
        const int password = std::stoi(credentials.password);
        ASSERT_GE(password, 100000);
        ASSERT_LE(password, 199996);
    }
}

TEST(Identity, RecordAtStartTakesStoredValuesFirst)
{
    // The detected serial keeps its dashes; the record is expected to carry it without them,
    // "001A2B3C4D5E".
    const AdapterQueryResult detected { "00-1A-2B-3C-4D-5E", "192.168.1.5", true };
    struct Case {
        std::string_view what;
        std::vector<std::pair<std::string, std::string>> stored;
        std::string lanSetting;
        std::string serial, lanIp, username, password;
    };
    // A stored SERIAL replaces the detected serial, a non-empty LAN setting replaces the detected
    // address even when it is no address, and stored credentials are copied; without them username
    // and password stay empty.
    const Case cases[] = {
        { "nothing stored", {}, "", "001A2B3C4D5E", "192.168.1.5", "", "" },
        { "stored SERIAL wins", { { "SERIAL", "RAabcdefghij" } }, "", "RAabcdefghij", "192.168.1.5", "", "" },
        { "LAN_IP_Address wins, unchecked", {}, "not-an-address", "001A2B3C4D5E", "not-an-address", "", "" },
        { "stored credentials", { { "CAMERA_USERNAME", "abcdef" }, { "CAMERA_PASSWORD", "123456" } }, "10.1.1.1",
            "001A2B3C4D5E", "10.1.1.1", "abcdef", "123456" },
    };
    for (const auto& c : cases) {
        UserConfigTable table;
        for (const auto& [key, value] : c.stored)
            table.set(key, value);
        SentrelCoreService::CameraRecord camera;
        determineIdentity(camera, detected, c.lanSetting, table);
        // Besides the fields a case varies, every case expects type "ORVI", "62000" in both port
        // fields and every other field empty.
        const SentrelCoreService::CameraRecord expected { "", "", "ORVI", c.serial, "", "", "", c.lanIp, "62000", "",
            "62000", c.username, c.password };
        EXPECT_EQ(camera, expected) << c.what;
    }
}

TEST(Identity, DiscoveryEndpointIsAStableUuidOfTheSerial)
{
    // The same serial gives the same text on each call, and different serials, even "" against
    // "0", give different text.
    const std::string first = app::discoveryEndpoint("02FC00000001");
    EXPECT_EQ(first, app::discoveryEndpoint("02FC00000001")) << "the same on every run";
    EXPECT_NE(first, app::discoveryEndpoint("02FC00000002"));
    EXPECT_NE(app::discoveryEndpoint(""), app::discoveryEndpoint("0"));
    // urn:uuid:xxxxxxxx-xxxx-8xxx-[89ab]xxx-xxxxxxxxxxxx
    ASSERT_EQ(first.size(), 45u) << first;
    EXPECT_EQ(first.substr(0, 9), "urn:uuid:");
    for (std::size_t dash : { 17u, 22u, 27u, 32u })
        EXPECT_EQ(first[dash], '-') << first;
    // Index 23 is the UUID's version digit, 8, and index 28 its variant digit, which must be 8, 9,
    // a or b.
    EXPECT_EQ(first[23], '8') << first;
    EXPECT_NE(std::string("89ab").find(first[28]), std::string::npos) << first;
}

TEST(Identity, FallbackSerialLosesItsDashes)
{
    platform::CrtRandom random(1);
    UserConfigTable table;
    SentrelCoreService::CameraRecord camera;
    determineIdentity(camera, queryAdapter({ adapter("192.168.1.5", "") }, random), "", table);
    EXPECT_EQ(camera.serial, "RA4CFgzm79to");
    EXPECT_EQ(camera.lanIp, "0.0.0.0");
}

TEST(Identity, RegistrationPreparesOnlyARecordMissingSerialOrCredentials)
{
    const CameraCredentials generated { "newuser", "155555" };
    const SentrelCoreService::CameraRecord complete { "L", "U", "ORVI", "SER", "", "", "vis", "10.0.0.2", "62000", "W",
        "62000", "olduser", "111111" };
    auto record = complete;
    // With serial, username and password all present, prepareRegistration returns false and leaves
    // every field as it was.
    EXPECT_FALSE(prepareRegistration(record, "ORVI", generated));
    EXPECT_EQ(record, complete);

    // Each pass blanks one of the three fields through a member pointer; any one of them blank is
    // enough to prepare the whole record.
    for (auto missing : { &SentrelCoreService::CameraRecord::serial, &SentrelCoreService::CameraRecord::username,
             &SentrelCoreService::CameraRecord::password }) {
        record = complete;
        record.*missing = "";
        EXPECT_TRUE(prepareRegistration(record, "ORVI", generated));
        // Preparing sets the name to the given type and the description to "2.3.0", puts in the
        // generated credentials and empties ports, WAN address, uuid and location id, while
        // visibility and LAN address stay.
        EXPECT_EQ(record.name, "ORVI");
        EXPECT_EQ(record.description, "2.3.0");
        EXPECT_EQ(record.username, "newuser");
        EXPECT_EQ(record.password, "155555");
        EXPECT_EQ(record.lanPort, "");
        EXPECT_EQ(record.wanPort, "");
        EXPECT_EQ(record.wanIp, "");
        EXPECT_EQ(record.uuid, "");
        EXPECT_EQ(record.locationId, "");
        EXPECT_EQ(record.visibility, "vis"); // untouched
        EXPECT_EQ(record.lanIp, "10.0.0.2");
    }
}

} // namespace
} // namespace app
