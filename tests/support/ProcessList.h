#pragma once
// The running processes of a program, read from /proc.

#include "tests/support/ScratchFolder.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace sentrel::testing {

// A file of /proc/PID, or "" when the process ended meanwhile (its read then
// fails with ESRCH, which the stream buffer throws).
inline std::string readProcFile(const std::filesystem::path& path)
{
    try {
        return readFile(path);
    } catch (const std::ios_base::failure&) {
        return {};
    }
}

// The live processes whose program file is `program`, with their parents.
inline std::vector<std::pair<pid_t, pid_t>> processesOf(const std::filesystem::path& program)
{
    namespace fs = std::filesystem;
    std::vector<std::pair<pid_t, pid_t>> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code ec;
        if (fs::read_symlink(entry.path() / "exe", ec) != program)
            continue;
        const std::string stat = readProcFile(entry.path() / "stat");
        const auto close = stat.rfind(')');
        char state = 0;
        int parent = 0;
        if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2
            && state != 'Z' && state != 'X')
            found.emplace_back(std::stoi(name), parent);
    }
    return found;
}

} // namespace sentrel::testing
