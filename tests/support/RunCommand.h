#pragma once
// Runs a shell command (ffprobe, ffmpeg, curl, ...) and keeps what it printed.

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace sentrel::testing {

struct CommandResult {
    int exitCode = -1; // -1 when it could not run or ended by a signal
    std::string output; // its standard output
};

inline CommandResult runCommand(const std::string& command)
{
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return result;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        result.output.append(chunk, n);
    const int status = ::pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

} // namespace sentrel::testing
