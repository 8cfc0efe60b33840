#pragma once
// The folder of the running program, against which the program resolves all
// its relative paths (configuration files, document root, modules).

#include <filesystem>
#include <optional>

namespace platform {

// The absolute folder holding the running executable, without a trailing
// separator; nullopt if the system cannot tell.
std::optional<std::filesystem::path> executableFolder();

// Makes executableFolder() the process's current directory. False when the
// folder is unknown or cannot be entered. Changes the working directory of
// every thread: call it at start-up, before other threads exist.
bool setCurrentDirectoryToExecutableFolder();

} // namespace platform
