// The folder rule: a writable program folder keeps everything; a read-only
// (installed) one sends the user's files and the run-time files to
// $XDG_CONFIG_HOME/sentrel-revuvorad, linked to the program files.

#include "app/ProgramFolders.h"
#include "tests/support/ScratchFolder.h"

#include <gtest/gtest.h>

#include <map>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using sentrel::testing::ScratchFolder;
using sentrel::testing::WorkingDirectoryGuard;
using sentrel::testing::writeFile;

// Used as both the group id and the user id when the child gives up root.
constexpr uid_t kNobody = 65534;

// Replaces the real environment with a fixed map, so folder choice is tested without touching this
// process's variables; an absent name gives nullopt, a present one gives its value even when it is
// empty.
app::EnvironmentLookup environmentOf(std::map<std::string, std::string> variables)
{
    // The map is moved into the lambda, so the lookup owns its variables and stays usable after
    // the caller's map is gone.
    return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
        const auto found = variables.find(std::string(name));
        return found == variables.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
}

// Whether `folder` counts as writable for an ordinary user: this process
// when it is one, else a child that has become "nobody".
bool writableForOrdinaryUser(const fs::path& folder)
{
    if (::geteuid() != 0)
        return app::folderIsWritable(folder);
    // The id change happens in a forked child, because a process that gives up root with setuid
    // cannot regain it, and this test process must stay root afterwards.
    const pid_t child = ::fork();
    if (child == 0) {
        // setgid comes first, since after setuid has dropped root the group can no longer be
        // changed; exit code 3 marks a failed switch.
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(3);
        ::_exit(app::folderIsWritable(folder) ? 0 : 1);
    }
    // Exit 0 means writable and 1 not writable; 3, another code or a signal fails the expectation
    // and counts as not writable.
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) < 2) << "the check as nobody did not run";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ProgramFolders, UserFolderFollowsXdgThenHome)
{
    struct Case {
        std::map<std::string, std::string> environment;
        std::optional<fs::path> expected;
    };
    // A trailing slash is dropped; an empty or relative XDG_CONFIG_HOME falls back to
    // HOME/.config; HOME must itself be absolute and non-empty, otherwise no user folder exists.
    const Case cases[] = {
        { { { "XDG_CONFIG_HOME", "/x/config" }, { "HOME", "/home/u" } }, "/x/config/sentrel-revuvorad" },
        { { { "XDG_CONFIG_HOME", "/x/config/" }, { "HOME", "/home/u" } }, "/x/config/sentrel-revuvorad" },
        { { { "XDG_CONFIG_HOME", "" }, { "HOME", "/home/u" } }, "/home/u/.config/sentrel-revuvorad" },
        // A relative XDG_CONFIG_HOME is invalid and ignored.
        { { { "XDG_CONFIG_HOME", "config" }, { "HOME", "/home/u" } }, "/home/u/.config/sentrel-revuvorad" },
        { { { "HOME", "/home/u/" } }, "/home/u/.config/sentrel-revuvorad" },
        { { { "HOME", "home/u" } }, std::nullopt },
        { { { "HOME", "" } }, std::nullopt },
        { {}, std::nullopt },
    };
    // Each case sees only its own variables; the message shows the folder obtained, or "none".
    for (const auto& c : cases) {
        const auto folder = app::userConfigFolder(environmentOf(c.environment));
        EXPECT_EQ(folder, c.expected) << (folder ? folder->string() : "none");
    }
}

TEST(ProgramFolders, WritableFolderKeepsEverything)
{
    const fs::path folder = "/opt/portable";
    // true marks the folder as writable, which puts both configurations and the working folder in
    // the program folder itself.
    const auto chosen = app::chooseProgramFolders(folder, true, environmentOf({ { "HOME", "/home/u" } }));
    ASSERT_TRUE(chosen);
    EXPECT_FALSE(chosen->usesUserFolder());
    EXPECT_EQ(chosen->workingFolder, folder);
    EXPECT_EQ(chosen->coreConfigPath, folder / "Sentrel_RevUvorad_CORE_Config.ini");
    EXPECT_EQ(chosen->userConfigPath, folder / "Sentrel_RevUvorad_User_Config.ini");
    // Nothing else is needed for a portable copy: not even a home.
    EXPECT_TRUE(app::chooseProgramFolders(folder, true, environmentOf({})));
}

TEST(ProgramFolders, ReadOnlyFolderUsesTheUserFolderAndItsCoreFileWhenPresent)
{
    ScratchFolder scratch;
    const fs::path program = scratch / "opt";
    const fs::path user = scratch / "config" / "sentrel-revuvorad";
    const auto environment = environmentOf({ { "XDG_CONFIG_HOME", (scratch / "config").string() } });

    // false marks the folder as read-only: the working folder and user configuration move to the
    // user folder, while the CORE configuration is still read from the program folder.
    auto chosen = app::chooseProgramFolders(program, false, environment);
    ASSERT_TRUE(chosen);
    EXPECT_TRUE(chosen->usesUserFolder());
    EXPECT_EQ(chosen->programFolder, program);
    EXPECT_EQ(chosen->workingFolder, user);
    EXPECT_EQ(chosen->userConfigPath, user / "Sentrel_RevUvorad_User_Config.ini");
    EXPECT_EQ(chosen->coreConfigPath, program / "Sentrel_RevUvorad_CORE_Config.ini");
    EXPECT_FALSE(fs::exists(user)) << "choosing creates nothing";

    fs::create_directories(user);
    // Once a CORE configuration exists in the user folder it is chosen over the program folder's;
    // its content is only a section header.
    writeFile(user / "Sentrel_RevUvorad_CORE_Config.ini", "[SentrelCore]\n");
    chosen = app::chooseProgramFolders(program, false, environment);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->coreConfigPath, user / "Sentrel_RevUvorad_CORE_Config.ini");

    // Without XDG_CONFIG_HOME and HOME there is no user folder, so a read-only program folder
    // yields no choice at all.
    EXPECT_FALSE(app::chooseProgramFolders(program, false, environmentOf({}))) << "no home, no user folder";
}

TEST(ProgramFolders, WritabilityIsTheUsersNotTheFoldersOwners)
{
    ScratchFolder scratch;
    // 0755 lets nobody pass through scratch to reach the two folders below it.
    fs::permissions(scratch.path(), fs::perms(0755));
    const fs::path readOnly = scratch / "read-only";
    const fs::path open = scratch / "open";
    fs::create_directory(readOnly);
    fs::create_directory(open);
    fs::permissions(readOnly, fs::perms(0555));
    fs::permissions(open, fs::perms(0777));
    writeFile(scratch / "file", "");

    // Both modes are checked as an ordinary user because root would find either folder writable;
    // the plain calls below run as this process, and a missing path or a regular file counts as
    // not writable.
    EXPECT_FALSE(writableForOrdinaryUser(readOnly));
    EXPECT_TRUE(writableForOrdinaryUser(open));
    EXPECT_TRUE(app::folderIsWritable(scratch.path())) << "our own folder";
    EXPECT_FALSE(app::folderIsWritable(scratch / "missing"));
    EXPECT_FALSE(app::folderIsWritable(scratch / "file"));
    // Write access comes back so the read-only folder can be removed with the scratch folder.
    fs::permissions(readOnly, fs::perms(0755));
}

// A read-only program folder with the kinds of files it holds.
struct InstalledFolder {
    // Members are initialized in declaration order: scratch exists before program and user are
    // derived from it, and both paths exist before folders uses them.
    ScratchFolder scratch;
    fs::path program = scratch / "opt";
    fs::path user = scratch / "home" / ".config" / "sentrel-revuvorad";
    // The order is program folder, working folder, CORE path, user path, so the working folder
    // here is the user folder.
    app::ProgramFolders folders { program, user, program / "Sentrel_RevUvorad_CORE_Config.ini",
        user / "Sentrel_RevUvorad_User_Config.ini" };

    InstalledFolder()
    {
        // Each file holds its own name as content, so a read through a link shows which file it
        // reached.
        fs::create_directories(program / "public_html");
        for (const char* name : { "Sentrel_RevUvorad", "Sentrel_RevUvorad_kivo_client", "fetchReel.cgi.so",
                 "libx264orvi.so", "libsentrel_platform.so", "Sentrel_RevUvorad_CORE_Config.ini", "notes.txt" })
            writeFile(program / name, name);
    }
};

TEST(ProgramFolders, EnteringTheUserFolderLinksTheProgramFiles)
{
    // enterWorkingFolder changes the current directory; the guard restores it so later tests start
    // where they expect.
    WorkingDirectoryGuard restore;
    InstalledFolder installed;
    const auto entered = app::enterWorkingFolder(installed.folders);
    ASSERT_TRUE(entered.ok()) << entered.error();

    // equivalent compares the files themselves, not their spellings, so a resolved or differently
    // written current path still matches.
    EXPECT_TRUE(fs::equivalent(fs::current_path(), installed.user));
    // A folder the call creates gets mode 0700.
    EXPECT_EQ(fs::status(installed.user).permissions() & fs::perms::all, fs::perms(0700)) << "the user's alone";
    for (const char* name : { "public_html", "Sentrel_RevUvorad_kivo_client", "fetchReel.cgi.so", "libx264orvi.so",
             "libsentrel_platform.so" }) {
        EXPECT_TRUE(fs::is_symlink(installed.user / name)) << name;
        EXPECT_EQ(fs::read_symlink(installed.user / name), installed.program / name) << name;
    }
    // Only what the program reaches by relative name in its working folder;
    // the configuration is read where it lies.
    for (const char* name : { "Sentrel_RevUvorad", "Sentrel_RevUvorad_CORE_Config.ini", "notes.txt" })
        EXPECT_FALSE(fs::exists(fs::symlink_status(installed.user / name))) << name;
    // Relative opens now reach the program files.
    EXPECT_EQ(sentrel::testing::readFile("fetchReel.cgi.so"), "fetchReel.cgi.so");
    EXPECT_TRUE(fs::is_directory("public_html"));
}

// The rule shown: links with names the program uses are pointed at the program folder again, dead
// links into the program folder are removed, and other links and real folders stay.
TEST(ProgramFolders, LinksAreRenewedDeadOnesRemovedTheUsersOwnFilesKept)
{
    WorkingDirectoryGuard restore;
    InstalledFolder installed;
    fs::create_directories(installed.user);
    // Created beforehand with 0750 to show that an existing folder keeps its mode.
    fs::permissions(installed.user, fs::perms(0750));
    // From an earlier start: a link into a folder the program left, a module
    // the program no longer has, and the user's own document root.
    fs::create_symlink(
        installed.scratch / "old" / "Sentrel_RevUvorad_kivo_client", installed.user / "Sentrel_RevUvorad_kivo_client");
    // A link into the program folder whose target does not exist there.
    fs::create_symlink(installed.program / "retired.cgi.so", installed.user / "retired.cgi.so");
    fs::create_directory(installed.user / "public_html");
    writeFile(installed.user / "public_html" / "index.html", "mine");
    fs::create_symlink("/nowhere", installed.user / "someone-elses-link");

    const auto entered = app::enterWorkingFolder(installed.folders);
    ASSERT_TRUE(entered.ok()) << entered.error();
    EXPECT_EQ(fs::read_symlink(installed.user / "Sentrel_RevUvorad_kivo_client"),
        installed.program / "Sentrel_RevUvorad_kivo_client");
    EXPECT_FALSE(fs::exists(fs::symlink_status(installed.user / "retired.cgi.so")));
    // symlink_status checks that public_html is still the user's real folder and was not replaced
    // by a link.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(installed.user / "public_html")));
    EXPECT_EQ(sentrel::testing::readFile(installed.user / "public_html" / "index.html"), "mine");
    EXPECT_TRUE(fs::is_symlink(installed.user / "someone-elses-link")) << "not ours to remove";
    EXPECT_EQ(fs::status(installed.user).permissions() & fs::perms::all, fs::perms(0750)) << "an existing mode stays";

    // A second start changes nothing.
    const auto again = app::enterWorkingFolder(installed.folders);
    ASSERT_TRUE(again.ok()) << again.error();
    // A second call succeeds and leaves the links pointing where the first call put them.
    EXPECT_EQ(fs::read_symlink(installed.user / "fetchReel.cgi.so"), installed.program / "fetchReel.cgi.so");
}

TEST(ProgramFolders, PortableFolderIsEnteredAsItIs)
{
    WorkingDirectoryGuard restore;
    InstalledFolder installed;
    // With the working folder equal to the program folder, entering only changes directory and
    // creates nothing in the home.
    const app::ProgramFolders portable { installed.program, installed.program,
        installed.program / "Sentrel_RevUvorad_CORE_Config.ini",
        installed.program / "Sentrel_RevUvorad_User_Config.ini" };
    const auto entered = app::enterWorkingFolder(portable);
    ASSERT_TRUE(entered.ok()) << entered.error();
    EXPECT_TRUE(fs::equivalent(fs::current_path(), installed.program));
    EXPECT_FALSE(fs::exists(installed.scratch / "home"));
}

TEST(ProgramFolders, UnusableUserFolderIsAnErrorNamingIt)
{
    WorkingDirectoryGuard restore;
    InstalledFolder installed;
    fs::create_directories(installed.user.parent_path().parent_path());
    // A regular file where .config should be makes creating the user folder fail.
    writeFile(installed.user.parent_path(), "a file where the folder should be");
    const fs::path before = fs::current_path();
    const auto entered = app::enterWorkingFolder(installed.folders);
    ASSERT_FALSE(entered.ok());
    EXPECT_NE(entered.error().find(installed.user.string()), std::string::npos) << entered.error();
    // A failed entry leaves the current directory where it was.
    EXPECT_EQ(fs::current_path(), before);
}

} // namespace
