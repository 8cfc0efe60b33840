#pragma once
// Runs a program to its end with a given environment and working directory,
// optionally as another user, and collects its exit code and output.
// For short runs (--help, --version, start-up errors): output is read after
// the end, so it must fit the pipe buffers (64 KiB each).

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sentrel::testing {

struct ProgramRun {
    int exitCode = -1; // 128 + signal when killed
    std::string out;
    std::string err;
};

struct RunOptions {
    std::vector<std::string> environment; // "NAME=value" entries; nothing else is passed
    std::string workingDirectory = "/";
    std::optional<uid_t> user; // run as this user (and group) when set; needs root
    std::optional<gid_t> group;
};

inline std::string drain(int fd)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

inline ProgramRun runProgram(const std::vector<std::string>& words, const RunOptions& options)
{
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        return {};
    std::vector<char*> argv, envp;
    for (const auto& w : words)
        argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : options.environment)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        const int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        if (::chdir(options.workingDirectory.c_str()) != 0)
            ::_exit(126);
        if (options.user) {
            const gid_t group = options.group.value_or(*options.user);
            if (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(*options.user) != 0)
                ::_exit(125);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    ProgramRun run;
    run.out = drain(out[0]);
    run.err = drain(err[0]);
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

} // namespace sentrel::testing
