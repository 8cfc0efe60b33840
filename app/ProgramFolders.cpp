#include "app/ProgramFolders.h"

#include "http/HttpServer.h"
#include "supervisor/TunnelSupervisor.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace app {
namespace {

std::optional<fs::path> absoluteFolder(const std::optional<std::string>& value)
{
    if (!value || value->empty())
        return std::nullopt;
    const fs::path folder(*value);
    if (!folder.is_absolute())
        return std::nullopt;
    return folder.lexically_normal();
}

std::string clientProgramName()
{
    return fs::path(supervisor::kClientProgram).filename().string();
}

bool endsWith(std::string_view text, std::string_view tail)
{
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The names the program and its helpers open by relative path in the
// working directory and that come with the program: the document root, the
// tunnel client, and every shared object (CGI modules are loaded by name
// from there; the libraries beside them keep "$ORIGIN" lookups of a linked
// module working).
std::vector<std::string> programFileNames(const fs::path& programFolder)
{
    std::vector<std::string> names { http::kDocumentRoot, clientProgramName() };
    std::error_code ec;
    for (fs::directory_iterator it(programFolder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (endsWith(name, ".so") && it->is_regular_file(ec))
            names.push_back(name);
    }
    return names;
}

bool isProgramFileName(const std::string& name)
{
    return name == http::kDocumentRoot || name == clientProgramName() || endsWith(name, ".so");
}

// Points `link` at `target` unless a file of the user's own stands there.
// A link is replaced through a rename, so it never goes missing meanwhile.
platform::Result<void> renewLink(const fs::path& link, const fs::path& target)
{
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(link, ec);
    if (fs::exists(status) && !fs::is_symlink(status))
        return {}; // the user's own file wins
    if (fs::is_symlink(status) && fs::read_symlink(link, ec) == target && !ec)
        return {};
    const fs::path fresh = link.string() + ".new";
    fs::remove(fresh, ec);
    fs::create_symlink(target, fresh, ec);
    if (!ec)
        fs::rename(fresh, link, ec);
    if (ec) {
        // The reason before the clean-up overwrites it.
        const std::string reason = ec.message();
        fs::remove(fresh, ec);
        return platform::Failure { "cannot link " + link.string() + " to " + target.string() + ": " + reason };
    }
    return {};
}

// Links of ours whose target has gone (a program file dropped by an update,
// a program folder moved away) would only mislead.
void removeDeadLinks(const fs::path& folder)
{
    std::error_code ec;
    std::vector<fs::path> dead;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code statusError;
        if (it->is_symlink(statusError) && !fs::exists(it->path(), statusError)
            && isProgramFileName(it->path().filename().string()))
            dead.push_back(it->path());
    }
    for (const auto& path : dead)
        fs::remove(path, ec);
}

// Creates `folder` and missing parents; a folder created here is the user's
// alone (0700), an existing one keeps its mode.
platform::Result<void> createUserFolder(const fs::path& folder)
{
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return platform::Failure { "cannot create " + folder.string() + ": " + std::strerror(errno) };
    if (!fs::is_directory(folder, ec))
        return platform::Failure { folder.string() + " is not a folder" };
    return {};
}

} // namespace

EnvironmentLookup systemEnvironment()
{
    return [](std::string_view name) -> std::optional<std::string> {
        const std::string key(name);
        if (const char* value = std::getenv(key.c_str()))
            return std::string(value);
        if (key != "HOME")
            return std::nullopt;
        // A service manager may start the program without HOME.
        long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
        passwd entry {};
        passwd* found = nullptr;
        if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
            return std::nullopt;
        return std::string(found->pw_dir);
    };
}

std::optional<fs::path> userConfigFolder(const EnvironmentLookup& environment)
{
    if (const auto config = absoluteFolder(environment("XDG_CONFIG_HOME")))
        return *config / kUserFolderName;
    if (const auto home = absoluteFolder(environment("HOME")))
        return *home / ".config" / kUserFolderName;
    return std::nullopt;
}

bool folderIsWritable(const fs::path& folder)
{
    std::error_code ec;
    return fs::is_directory(folder, ec) && ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

std::optional<ProgramFolders> chooseProgramFolders(
    const fs::path& programFolder, bool programFolderWritable, const EnvironmentLookup& environment)
{
    if (programFolderWritable)
        return ProgramFolders { programFolder, programFolder, programFolder / kCoreConfigName,
            programFolder / kUserConfigName };
    const auto userFolder = userConfigFolder(environment);
    if (!userFolder)
        return std::nullopt;
    std::error_code ec;
    const fs::path userCore = *userFolder / kCoreConfigName;
    return ProgramFolders { programFolder, *userFolder,
        fs::is_regular_file(userCore, ec) ? userCore : programFolder / kCoreConfigName, *userFolder / kUserConfigName };
}

platform::Result<void> enterWorkingFolder(const ProgramFolders& folders)
{
    if (folders.usesUserFolder()) {
        if (auto created = createUserFolder(folders.workingFolder); !created)
            return created;
        std::error_code ec;
        for (const auto& name : programFileNames(folders.programFolder)) {
            const fs::path target = folders.programFolder / name;
            if (!fs::exists(target, ec))
                continue;
            if (auto linked = renewLink(folders.workingFolder / name, target); !linked)
                return linked;
        }
        removeDeadLinks(folders.workingFolder);
    }
    if (::chdir(folders.workingFolder.c_str()) != 0)
        return platform::Failure { "cannot change to " + folders.workingFolder.string() + ": " + std::strerror(errno) };
    return {};
}

std::string describeProgramFolders(const ProgramFolders& folders)
{
    std::string text = "  program folder      " + folders.programFolder.string();
    if (folders.usesUserFolder()) {
        text += " (not writable)\n  user folder         " + folders.workingFolder.string() + " (the working folder)\n";
    } else {
        text += " (writable: the working folder)\n";
    }
    text += "  CORE configuration  " + folders.coreConfigPath.string() + "\n";
    text += "  user configuration  " + folders.userConfigPath.string() + "\n";
    return text;
}

} // namespace app
