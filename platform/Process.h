#pragma once
// A child process started from a program file with a list of argument words:
// it inherits the working directory and the environment, but no open file
// descriptor beyond standard input, output and error (and at most one the
// caller passes on purpose), and starts with default signal handling. The object can watch, wait for, and stop the
// child, and never leaves it a zombie, not even when the object is destroyed
// while the child still runs (the child then runs on, unwatched).
//
// Movable, not copyable. One thread at a time per object.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/UniqueFd.h"

namespace platform {

// What a child gets beyond the inherited environment and standard streams.
struct ProcessOptions {
    // A descriptor of the caller's that the child receives as
    // Process::kPassedFd, open across the exec; -1: none. The caller keeps
    // its own copy (and closes it once the child is started, so the child
    // alone holds the other end of a pipe, say).
    int passedFd = -1;
    // "NAME=value" entries added to the inherited environment; an entry
    // replaces an inherited variable of the same name.
    std::vector<std::string> environment;
};

class Process {
public:
    static constexpr int kLostExitCode = -1;
    // The number a passed descriptor has in the child: the first after
    // standard error.
    static constexpr int kPassedFd = 3;

    // Starts `programPath` (a path; without a '/' it is taken relative to
    // the working directory, not searched for) with `args` as its argument
    // words after the program name. Returns nullopt with errno set when the
    // program cannot be run (ENOENT, EACCES, ENOEXEC...).
    static std::optional<Process> start(
        const std::string& programPath, const std::vector<std::string>& args, const ProcessOptions& options = {});

    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    ~Process();

    pid_t pid() const { return pid_; }

    // Whether the child has not ended yet.
    bool isRunning();

    // How the child ended: its exit status, or 128 + the signal that killed
    // it, or kLostExitCode when something else collected it. nullopt while it
    // runs.
    std::optional<int> exitCode();

    // Blocks until the child has ended (true) or `timeoutMs` has passed
    // (false; kInfinite: never).
    bool waitFor(std::uint32_t timeoutMs);

    // Ask the child to end (SIGTERM), or end it at once (SIGKILL). Return
    // false when the child had already ended.
    bool terminate();
    bool kill();

private:
    Process(pid_t pid, UniqueFd pidFd);
    // Collects the exit status if the child has ended, without blocking.
    bool collect();
    bool signal(int number);
    void abandon() noexcept;

    pid_t pid_ = -1; // -1 once moved from
    UniqueFd pidFd_; // readable once the child has ended
    std::optional<int> exitCode_; // set once the child is reaped
};

} // namespace platform
