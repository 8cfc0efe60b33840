/*
 * Turns the diagnostic tool's command line into one call of the CSentrelService facade.
 * runServiceCommand reads the leading option pairs, looks the operation name up in the table that
 * operations() builds, connects, and passes the remaining words to that operation's Runner. The
 * Runner checks the words, builds text or record arguments, calls the facade and prints the
 * answer. Records are parsed, printed and listed in the usage text through
 * WireFields<Record>::kList, so all three follow the same field order. Argument mistakes end as
 * kUsageError; a failed connection or call, seen through lastError(), ends as kCallFailed.
 */
#include "service/tool/ServiceCommand.h"

#include "platform/Log.h"
#include "service/SentrelService.h"

#include <charconv>
#include <functional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string_view>

namespace SentrelCoreService::tool {
namespace {

constexpr std::string_view kDefaultEndpoint = "http://core.sentrel.example/soap";

// Kept apart from other exceptions so that only argument mistakes become kUsageError; any other
// exception leaves runServiceCommand.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using Words = std::span<const std::string>;
using Runner = std::function<void(CSentrelService&, Words, std::ostream&)>;

struct Operation {
    std::string_view name;
    std::string_view arguments; // for the usage text
    Runner run;
};

// The count must match exactly; no operation here has optional words.
void requireCount(Words words, std::size_t count)
{
    if (words.size() != count)
        throw UsageError("expects " + std::to_string(count) + " argument(s), got " + std::to_string(words.size()));
}

// Joins the wire names with single spaces, e.g. fields a and b give "a b", for the usage text and
// error messages.
template <class Record> std::string fieldNames()
{
    std::string names;
    for (const auto& field : WireFields<Record>::kList) {
        if (!names.empty())
            names += ' ';
        names += field.wireName;
    }
    return names;
}

// Each word is split at its first '=', so a value may contain '=': "name=a=b" sets name to "a=b".
// A repeated field keeps its last value, and fields not given keep the value a default-constructed
// Record has.
template <class Record> Record recordFrom(Words words)
{
    Record record;
    for (const std::string& word : words) {
        const auto equals = word.find('=');
        if (equals == std::string::npos)
            throw UsageError("\"" + word + "\" is not field=value; fields: " + fieldNames<Record>());
        const std::string_view name = std::string_view(word).substr(0, equals);
        bool known = false;
        for (const auto& field : WireFields<Record>::kList) {
            if (field.wireName == name) {
                // Writes through the field's member pointer, so one loop serves every record type.
                record.*field.member = word.substr(equals + 1);
                known = true;
                break;
            }
        }
        if (!known)
            throw UsageError("unknown field \"" + std::string(name) + "\"; fields: " + fieldNames<Record>());
    }
    return record;
}

template <class Record> void printRecord(std::ostream& out, const Record& record)
{
    for (const auto& field : WireFields<Record>::kList)
        out << field.wireName << '=' << record.*field.member << '\n';
}

// elements() yields pointers, which are dereferenced; each record is followed by an empty line, so
// an empty list prints nothing.
template <class List> void printList(std::ostream& out, const List& list)
{
    for (const auto& element : list.elements()) {
        printRecord(out, *element);
        out << '\n';
    }
}

// An integer operation with n text parameters.
template <std::size_t N, class Method> Runner texts(Method method)
{
    // The lambda keeps its own copy of the member pointer. N chooses at compile time how many
    // words are passed, and requireCount throws before the facade is called if the count differs.
    return [method](CSentrelService& service, Words words, std::ostream& out) {
        requireCount(words, N);
        int result = 0;
        if constexpr (N == 1)
            result = (service.*method)(words[0]);
        else if constexpr (N == 2)
            result = (service.*method)(words[0], words[1]);
        else
            result = (service.*method)(words[0], words[1], words[2]);
        out << result << '\n';
    };
}

// An integer operation with one record parameter.
template <class Record> Runner record(int (CSentrelService::*method)(const Record&))
{
    // No count check: any number of field=value words, including none, makes a record.
    return [method](CSentrelService& service, Words words, std::ostream& out) {
        out << (service.*method)(recordFrom<Record>(words)) << '\n';
    };
}

// Built again on each call, so printUsage and runServiceCommand each hold their own copy; the
// order here is the order in the usage text.
std::vector<Operation> operations()
{
    using S = CSentrelService;
    return {
        { "authenticate", "user pass", texts<2>(&S::authenticate) },
        { "register", "service fields", record<ServiceRecord>(&S::registerService) },
        { "getLocationList", "",
            [](S& service, Words words, std::ostream& out) {
                requireCount(words, 0);
                printList(out, *service.getLocationList());
            } },
        { "addLocation", "location fields", record<LocationRecord>(&S::addLocation) },
        { "addCamera", "camera fields", record<CameraRecord>(&S::addCamera) },
        { "removeCamera", "camIdentifier", texts<1>(&S::removeCamera) },
        { "getCameraList", "locationID",
            [](S& service, Words words, std::ostream& out) {
                requireCount(words, 1);
                printList(out, *service.getCameraList(words[0]));
            } },
        { "updateRecordingStatus", "cameraId state description", texts<3>(&S::updateRecordingStatus) },
        { "processEvent", "event fields", record<EventRecord>(&S::processEvent) },
        { "processAlert", "alert fields", record<AlertRecord>(&S::processAlert) },
        { "verifyCamera", "camIdentifier", texts<1>(&S::verifyCamera) },
        { "addWirelessProfile", "wireless profile fields", record<WirelessProfileRecord>(&S::addWirelessProfile) },
        { "getWirelessProfiles", "camId",
            [](S& service, Words words, std::ostream& out) {
                requireCount(words, 1);
                printList(out, *service.getWirelessProfiles(words[0]));
            } },
        { "addCameraLogEntry", "camera log entry fields", record<CameraLogEntryRecord>(&S::addCameraLogEntry) },
        { "updateCamNetInfo", "camId networkString", texts<2>(&S::updateCamNetInfo) },
        { "cameraExistsById", "identifier", texts<1>(&S::cameraExistsById) },
        { "registerUser", "token user fields",
            [](S& service, Words words, std::ostream& out) {
                // The one operation that mixes a text and a record: the first word is the token,
                // and every later word is a user field.
                if (words.empty())
                    throw UsageError("expects the token, then user fields");
                out << service.registerUser(words[0], recordFrom<UserRecord>(words.subspan(1))) << '\n';
            } },
        { "updateUser", "user fields", record<UserRecord>(&S::updateUser) },
        { "setUserPackage", "email package", texts<2>(&S::setUserPackage) },
        { "checkEmail", "token email", texts<2>(&S::checkEmail) },
        { "checkUserCredentials", "username password", texts<2>(&S::checkUserCredentials) },
        { "getUserToken", "",
            [](S& service, Words words, std::ostream& out) {
                requireCount(words, 0);
                out << service.getUserToken() << '\n';
            } },
    };
}

void printUsage(std::ostream& out)
{
    out << "usage: sentrel-service [--endpoint URL] [--timeout SECONDS] OPERATION [ARGUMENTS...]\n"
           "Calls one operation of the Sentrel service and prints its result.\n"
           "Default endpoint: "
        << kDefaultEndpoint << "\n\nOperations:\n";
    for (const auto& operation : operations())
        out << "  " << operation.name << (operation.arguments.empty() ? "" : " ") << operation.arguments << '\n';
    out << "\nRecord fields (as field=value words):\n"
        << "  service: " << fieldNames<ServiceRecord>() << '\n'
        << "  location: " << fieldNames<LocationRecord>() << '\n'
        << "  camera: " << fieldNames<CameraRecord>() << '\n'
        << "  event: " << fieldNames<EventRecord>() << '\n'
        << "  alert: " << fieldNames<AlertRecord>() << '\n'
        << "  wireless profile: " << fieldNames<WirelessProfileRecord>() << '\n'
        << "  camera log entry: " << fieldNames<CameraLogEntryRecord>() << '\n'
        << "  user: " << fieldNames<UserRecord>() << '\n';
}

} // namespace

int runServiceCommand(const std::vector<std::string>& args, std::ostream& out)
{
    std::string endpoint(kDefaultEndpoint);
    std::chrono::seconds timeout = CSentrelService::kDefaultTimeout;
    std::size_t next = 0;
    try {
        // Options count only before the operation name; a "--" word after the name goes to the
        // operation as an argument.
        while (next < args.size() && args[next].starts_with("--")) {
            const std::string& option = args[next];
            // Answers without connecting, even when other options come before it.
            if (option == "--help") {
                printUsage(out);
                return kAnswered;
            }
            // Every other option takes the next word as its value, so the loop advances by two.
            if (next + 1 >= args.size())
                throw UsageError(option + " needs a value");
            const std::string& value = args[next + 1];
            if (option == "--endpoint") {
                endpoint = value;
            } else if (option == "--timeout") {
                int seconds = 0;
                // from_chars accepts no leading spaces or '+', and the end check rejects trailing
                // text: "30s" stops at 's' and fails, and "0" fails the positive check.
                const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
                if (error != std::errc {} || end != value.data() + value.size() || seconds <= 0)
                    throw UsageError("--timeout takes a positive number of seconds");
                timeout = std::chrono::seconds(seconds);
            } else {
                throw UsageError("unknown option " + option);
            }
            next += 2;
        }
        if (next >= args.size())
            throw UsageError("no operation given");

        const std::string& name = args[next];
        // operation points into all, so all must outlive it.
        const auto all = operations();
        const Operation* operation = nullptr;
        // There is no break, so the last entry with a matching name is used.
        for (const auto& candidate : all)
            if (candidate.name == name)
                operation = &candidate;
        if (!operation)
            throw UsageError("unknown operation \"" + name + "\"");

        // A proxy that cannot be created ends the run before any operation is called.
        CSentrelService service;
        if (!service.connect(endpoint, timeout)) {
            platform::log(platform::LogLevel::Error, "service", "cannot create the SOAP proxy: " + service.lastError());
            return kCallFailed;
        }
        try {
            operation->run(service, Words(args).subspan(next + 1), out);
        } catch (const UsageError& e) {
            throw UsageError(name + " " + e.what());
        }
        // Operations return no failure of their own. The facade's lastError after the call decides
        // the exit code, and whatever the operation printed stays on out.
        if (!service.lastError().empty()) {
            platform::log(platform::LogLevel::Error, "service", name + " failed: " + service.lastError());
            return kCallFailed;
        }
        return kAnswered;
    } catch (const UsageError& e) {
        platform::logf(platform::LogLevel::Error, "service", "%s (see sentrel-service --help)", e.what());
        return kUsageError;
    }
}

} // namespace SentrelCoreService::tool
