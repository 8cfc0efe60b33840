#pragma once
// Where the main program reads and writes its files.
//
// A copy of the program in a folder its user can write (a portable copy)
// keeps everything in that folder and runs there. An installed copy lies in
// a system folder the user cannot write (/opt/sentrel-revuvorad): then the
// user's own folder, $XDG_CONFIG_HOME/sentrel-revuvorad (by default
// ~/.config/sentrel-revuvorad), takes the place of the program folder for
// everything written or provided per user, and the program runs there:
//   - the user configuration and, when present, a CORE configuration that
//     is used instead of the program folder's;
//   - the run-time files the program and its helpers write into their
//     working directory: clips before their upload ("prebuffer_*.mp4"), the
//     tunnel clients' "log_/LOG.txt", a "public_html" created when missing;
//   - what a user may add: "privacy.jpg", the tunnel clients' "config.txt".
// The program files the program reaches by relative name in its working
// directory (the tunnel client, the CGI modules and the libraries beside
// them, "public_html") are symbolic links there into the program folder,
// renewed at every start; the user's own file of such a name wins.
//
// Called once by main() on the start-up thread, before other threads exist.

#include "platform/Result.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace app {

inline constexpr std::string_view kUserFolderName = "sentrel-revuvorad";
inline constexpr std::string_view kCoreConfigName = "Sentrel_RevUvorad_CORE_Config.ini";
inline constexpr std::string_view kUserConfigName = "Sentrel_RevUvorad_User_Config.ini";

struct ProgramFolders {
    std::filesystem::path programFolder; // the executable's folder: program files
    std::filesystem::path workingFolder; // the working directory: the program folder or the user's folder
    std::filesystem::path coreConfigPath;
    std::filesystem::path userConfigPath;

    bool usesUserFolder() const { return workingFolder != programFolder; }
};

// Reads an environment variable; nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment, with HOME taken from the password database when
// the variable is not set (services started without one).
EnvironmentLookup systemEnvironment();

// $XDG_CONFIG_HOME/sentrel-revuvorad, or $HOME/.config/sentrel-revuvorad when
// XDG_CONFIG_HOME is unset, empty or relative (such a value is to be
// ignored); nullopt when neither gives an absolute folder.
std::optional<std::filesystem::path> userConfigFolder(const EnvironmentLookup& environment);

// Whether the effective user may create files in `folder` (false when it
// does not exist).
bool folderIsWritable(const std::filesystem::path& folder);

// The folder rule. `programFolder` is absolute. A writable program folder
// is used for everything; otherwise the user's folder, with the CORE file
// taken from there when the user has one and from the program folder
// otherwise. Looks at the file system but changes nothing; nullopt when the
// program folder is not writable and no user folder is known.
std::optional<ProgramFolders> chooseProgramFolders(
    const std::filesystem::path& programFolder, bool programFolderWritable, const EnvironmentLookup& environment);

// Creates the user's folder when the rule chose it (mode 0700, parents as
// needed), renews its links into the program folder (removing links of
// ours whose target is gone), and makes the working folder the current
// directory. The failure says what could not be done, and why.
platform::Result<void> enterWorkingFolder(const ProgramFolders& folders);

// The lines of --help that say where the files are, for these folders.
std::string describeProgramFolders(const ProgramFolders& folders);

} // namespace app
