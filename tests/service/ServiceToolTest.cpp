// The diagnostic client bin/sentrel-service, run as a real process against
// the fake service.

#include "tests/service/FakeSoapServer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// The spawned tool gets the test's own environment through this pointer.
extern char** environ;

namespace {

using sentrel::testing::FakeSoapServer;
using sentrel::testing::soapResponse;

// Holds the result of one run of the tool. exitCode keeps -1 when the spawn fails, the wait fails
// or the child ends by a signal, so a broken run never reads as success or as a usage error.
struct ToolRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, which is what
// a run that never started produces.
std::string slurp(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
}

// Runs the tool with `args`, its standard output and error going to files in
// a fresh temporary folder.
ToolRun runTool(const std::vector<std::string>& args)
{
    // mkdtemp rewrites the trailing XXXXXX in place, which is why the name is a mutable
    // std::string passed by data().
    std::string folder = (std::filesystem::temp_directory_path() / "sentrel-tool-XXXXXX").string();
    // Without a folder no output can be captured, so the run comes back with exitCode -1 and empty
    // text, which fails the callers' expectations.
    if (!::mkdtemp(folder.data()))
        return {};
    const std::string outPath = folder + "/out";
    const std::string errPath = folder + "/err";

    // argv[0] is the tool's path. posix_spawn (not posix_spawnp) uses it as given, without a PATH
    // search.
    std::vector<std::string> words { SENTREL_SERVICE_TOOL };
    words.insert(words.end(), args.begin(), args.end());
    // These pointers point into `words`, so `words` must not change until the spawn is done.
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, descriptors 1 and 2 are opened on the two files. Standard input stays
    // inherited.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);

    ToolRun run;
    int status = 0;
    // The exit code is set only when the child exited normally. Anything else leaves -1.
    if (spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        run.exitCode = WEXITSTATUS(status);
    // Both files are read even after a failed spawn. They are then missing, so the text comes back
    // empty.
    run.out = slurp(outPath);
    run.err = slurp(errPath);
    std::filesystem::remove_all(folder);
    return run;
}

TEST(ServiceTool, AddCameraTakesWireFieldNamesAndPrintsTheResult)
{
    FakeSoapServer server;
    // The reply the fake server gives to the tool's single call: an int 10, which the tool should
    // print as "10".
    server.answer(soapResponse("addCamera", "<return xsi:type=\"xsd:int\">10</return>"));
    const auto run = runTool(
        { "--endpoint", server.endpoint(), "addCamera", "serial=ABC", "name=ORVI", "lan_port=62000", "password=a=b" });
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "10\n");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& body = requests[0].body;
    // Fields go on the wire with a leading underscore and in a fixed order. The type field was not
    // given on the command line, so it is sent as an empty element just before serial.
    EXPECT_NE(body.find("<_type xsi:type=\"xsd:string\"/><_serial xsi:type=\"xsd:string\">ABC</_serial>"
                        "<_name xsi:type=\"xsd:string\">ORVI</_name>"),
        std::string::npos)
        << body;
    EXPECT_NE(body.find("<_lan_port xsi:type=\"xsd:string\">62000</_lan_port>"), std::string::npos);
    EXPECT_NE(body.find("<_password xsi:type=\"xsd:string\">a=b</_password>"), std::string::npos);
}

TEST(ServiceTool, TextParametersAndTextResult)
{
    FakeSoapServer server;
    // Two answers, one for each of the two runs below. The expectations rely on them being used in
    // this order.
    server.answer(soapResponse("authenticate", "<return xsi:type=\"xsd:int\">1</return>"));
    server.answer(soapResponse("getUserToken", "<return xsi:type=\"xsd:string\">abc123</return>"));
    // "user one" reaches the tool as a single argv word because no shell is involved. Positional
    // arguments fill user and pass in turn.
    auto run = runTool({ "--endpoint", server.endpoint(), "authenticate", "user one", "secret" });
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "1\n");
    run = runTool({ "--endpoint", server.endpoint(), "getUserToken" });
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "abc123\n");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].body.find(
                  "<user xsi:type=\"xsd:string\">user one</user><pass xsi:type=\"xsd:string\">secret</pass>"),
        std::string::npos);
}

TEST(ServiceTool, ListsPrintOneFieldPerLineAndAnEmptyLineAfterEachRecord)
{
    FakeSoapServer server;
    // The reply is an array of two records with two fields each.
    server.answer(soapResponse("getLocationList",
        "<return SOAP-ENC:arrayType=\"ns1:Sentrel_Soap_ComplexType_Location[2]\" xsi:type=\"SOAP-ENC:Array\">"
        "<item><_name>Home</_name><_status>on</_status></item>"
        "<item><_name>Shop</_name><_status>off</_status></item></return>",
        server.endpoint()));
    const auto run = runTool({ "--endpoint", server.endpoint(), "getLocationList" });
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // Record fields print as name=value without the wire underscore, and a blank line closes each
    // record, including the last.
    EXPECT_EQ(run.out, "name=Home\nstatus=on\n\nname=Shop\nstatus=off\n\n");
}

TEST(ServiceTool, UsageErrorsSayWhatIsWrongAndCallNobody)
{
    FakeSoapServer server;
    struct Case {
        std::vector<std::string> args;
        std::string_view message;
    };
    // In every case the exit code must be 2, the message must appear on standard error and
    // standard output must stay empty.
    const Case cases[] = {
        { { "--endpoint", server.endpoint(), "noSuchOperation" }, "unknown operation \"noSuchOperation\"" },
        { { "--endpoint", server.endpoint(), "addCamera", "colour=red" }, "unknown field \"colour\"" },
        { { "--endpoint", server.endpoint(), "addCamera", "serial" }, "is not field=value" },
        { { "--endpoint", server.endpoint(), "authenticate", "onlyone" }, "expects 2 argument(s), got 1" },
        { { "--endpoint" }, "--endpoint needs a value" },
        { { "--timeout", "0", "getUserToken" }, "--timeout takes a positive number" },
        { {}, "no operation given" },
    };
    for (const auto& c : cases) {
        const auto run = runTool(c.args);
        EXPECT_EQ(run.exitCode, 2) << c.message;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
    // The cases that name this server's endpoint are rejected before any request is sent.
    EXPECT_TRUE(server.requests().empty());
}

TEST(ServiceTool, FailedCallPrintsTheNeutralResultAndTheReason)
{
    FakeSoapServer server;
    // The fault is served with HTTP status 500.
    server.answer(sentrel::testing::soapFault("SOAP-ENV:Server", "camera refused"), 500);
    const auto run = runTool({ "--endpoint", server.endpoint(), "verifyCamera", "X" });
    // A failed call exits with 1, which keeps it apart from the 2 of a usage error. Standard
    // output still carries the neutral result "0".
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "0\n");
    EXPECT_NE(run.err.find("camera refused"), std::string::npos) << run.err;
}

TEST(ServiceTool, HelpListsEveryOperation)
{
    const auto run = runTool({ "--help" });
    EXPECT_EQ(run.exitCode, 0);
    // Each operation must start its own help line, indented by two spaces.
    for (const char* name : { "authenticate", "register", "getLocationList", "addLocation", "addCamera", "removeCamera",
             "getCameraList", "updateRecordingStatus", "processEvent", "processAlert", "verifyCamera",
             "addWirelessProfile", "getWirelessProfiles", "addCameraLogEntry", "updateCamNetInfo", "cameraExistsById",
             "registerUser", "updateUser", "setUserPackage", "checkEmail", "checkUserCredentials", "getUserToken" })
        EXPECT_NE(run.out.find(std::string("\n  ") + name), std::string::npos) << name;
}

} // namespace
