/*
 * Finds the running program's folder through the /proc/self/exe link and can make it the working
 * directory.
 */
#include "platform/ExecutableFolder.h"

#include <unistd.h>

#include <system_error>

namespace platform {

std::optional<std::filesystem::path> executableFolder()
{
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    // A link that cannot be read or is not absolute counts as unknown.
    if (error || !executable.is_absolute())
        return std::nullopt;
    return executable.parent_path();
}

bool setCurrentDirectoryToExecutableFolder()
{
    const auto folder = executableFolder();
    return folder && ::chdir(folder->c_str()) == 0;
}

} // namespace platform
