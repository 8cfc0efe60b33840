// The main program's --version and --help, and the folder rule as the
// program lives it: a copy in a folder its user cannot write keeps its
// user's files in $XDG_CONFIG_HOME/sentrel-revuvorad and writes nothing
// into its own folder.

#include "tests/app/RunProgram.h"
#include "tests/support/ScratchFolder.h"

#include <gtest/gtest.h>

#include <set>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using sentrel::testing::RunOptions;
using sentrel::testing::runProgram;
using sentrel::testing::ScratchFolder;

// The user id the program is switched to when the test itself runs as root, since root could still
// write into a folder with mode 0555 and the read-only case would never arise.
constexpr uid_t kNobody = 65534;

// A copy of the program with the files it starts and loads.
fs::path copyProgram(const fs::path& folder)
{
    // create_directories accepts a folder that already exists, but copy_file throws when a target
    // file is already there, so each folder can take only one copy; the returned path is the
    // copied program, not the original.
    fs::create_directories(folder);
    for (const char* file : { PROGRAM, KIVO_CLIENT, FETCH_REEL_MODULE })
        fs::copy_file(file, folder / fs::path(file).filename());
    return folder / fs::path(PROGRAM).filename();
}

// Paths are relative to `folder`, so two listings are equal exactly when the same names exist
// below it; contents and modes are not compared.
std::set<std::string> listing(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        names.insert(fs::relative(entry.path(), folder).string());
    return names;
}

// Runs the program as an ordinary user: ourselves, or "nobody" when we are
// root (for whom every folder is writable).
RunOptions asOrdinaryUser(std::vector<std::string> environment, const fs::path& workingDirectory)
{
    // The caller's variables come first, then a fixed PATH and an event name that carries this
    // test's process id, so concurrent test runs use different names.
    RunOptions options;
    options.environment = std::move(environment);
    options.environment.push_back("PATH=/usr/bin:/bin");
    options.environment.push_back("SENTREL_KIVO_EVENT=SENTREL-CMDLINE-TEST-" + std::to_string(::getpid()));
    options.workingDirectory = workingDirectory.string();
    // The effective id decides file access, so it is what is checked, not the real id.
    if (::geteuid() == 0)
        options.user = kNobody;
    return options;
}

// Standard output must be exactly the name, one space, the build's SENTREL_VERSION and a newline.
TEST(ProgramCommandLine, VersionIsThePackageVersion)
{
    const auto run = runProgram({ PROGRAM, "--version" }, {});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, std::string("Sentrel_RevUvorad ") + SENTREL_VERSION + "\n");
}

// An unknown option is a usage error: exit code 2, the offending argument named on standard error,
// and the usage text on standard output.
TEST(ProgramCommandLine, UsageErrorExitsTwoWithTheHelp)
{
    const auto run = runProgram({ PROGRAM, "--no-such-option" }, {});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("unknown argument: --no-such-option"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("usage: Sentrel_RevUvorad"), std::string::npos) << run.out;
}

// The scratch copy is writable by this test, so help must report the program's own folder and put
// the user configuration beside the program; HOME points at a folder that is never created.
TEST(ProgramCommandLine, HelpOfAWritableFolderNamesThatFolder)
{
    ScratchFolder scratch;
    const fs::path folder = scratch / "portable";
    const fs::path program = copyProgram(folder);
    RunOptions options;
    options.environment = { "HOME=" + (scratch / "home").string() };
    const auto run = runProgram({ program.string(), "--help" }, options);
    EXPECT_EQ(run.exitCode, 0);
    // find matches the whole substring, so the column spacing here must equal the help output's.
    EXPECT_NE(run.out.find("program folder      " + folder.string() + " (writable"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("user configuration  " + (folder / "Sentrel_RevUvorad_User_Config.ini").string()),
        std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("$XDG_CONFIG_HOME/sentrel-revuvorad"), std::string::npos) << "the rule is explained";
    for (const char* key : { "ONVIF_PORT", "ONVIF_DISCOVERY=1", "off by default" })
        EXPECT_NE(run.out.find(key), std::string::npos) << key;
}

TEST(ProgramCommandLine, ReadOnlyFolderKeepsTheUsersFilesInTheConfigFolder)
{
    ScratchFolder scratch;
    // 0755 lets an ordinary user, possibly nobody, pass through scratch to reach the program and
    // config folders.
    fs::permissions(scratch.path(), fs::perms(0755));
    const fs::path folder = scratch / "installed";
    const fs::path program = copyProgram(folder);
    // The folder is made read-only only after the copy, which needs write access to it.
    fs::permissions(folder, fs::perms(0555));
    const fs::path config = scratch / "config";
    fs::create_directory(config);
    // 0777 so the ordinary user can create sentrel-revuvorad inside it, whoever owns the scratch
    // folder.
    fs::permissions(config, fs::perms(0777));
    const fs::path user = config / "sentrel-revuvorad";
    // Taken before either run, so the later comparison shows that neither --help nor --headless
    // wrote into the program folder.
    const auto before = listing(folder);
    const auto options = asOrdinaryUser({ "XDG_CONFIG_HOME=" + config.string() }, scratch.path());

    const auto help = runProgram({ program.string(), "--help" }, options);
    EXPECT_EQ(help.exitCode, 0) << help.err;
    EXPECT_NE(help.out.find("program folder      " + folder.string() + " (not writable)"), std::string::npos)
        << help.out;
    EXPECT_NE(help.out.find("user configuration  " + (user / "Sentrel_RevUvorad_User_Config.ini").string()),
        std::string::npos)
        << help.out;
    EXPECT_NE(help.out.find("CORE configuration  " + (folder / "Sentrel_RevUvorad_CORE_Config.ini").string()),
        std::string::npos)
        << help.out;
    EXPECT_FALSE(fs::exists(user)) << "--help creates nothing";

    // A headless start without an account: the configuration error ends it
    // (exit 2), after the user folder has been set up.
    const auto headless = runProgram({ program.string(), "--headless" }, options);
    EXPECT_EQ(headless.exitCode, 2) << headless.err;
    EXPECT_NE(headless.err.find("no stored account"), std::string::npos) << headless.err;
    ASSERT_TRUE(fs::is_directory(user));
    // Masking with perms::all drops set-id and sticky bits, leaving only the permission bits to
    // compare with 0700.
    EXPECT_EQ(fs::status(user).permissions() & fs::perms::all, fs::perms(0700));
    EXPECT_EQ(fs::read_symlink(user / "Sentrel_RevUvorad_kivo_client"), folder / "Sentrel_RevUvorad_kivo_client");
    EXPECT_EQ(fs::read_symlink(user / "fetchReel.cgi.so"), folder / "fetchReel.cgi.so");
    EXPECT_EQ(listing(folder), before) << "nothing is written into the program's folder";
    // With mode 0555 no entry in the folder can be unlinked, so write access is given back before
    // the scratch folder goes away.
    fs::permissions(folder, fs::perms(0755));
}

} // namespace
