#include "platform/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/WaitTypes.h"

extern char** environ;

namespace platform {

namespace {

// Spawn attributes and file actions are C objects with init/destroy pairs.
class SpawnSetup {
public:
    SpawnSetup()
    {
        posix_spawnattr_init(&attributes_);
        posix_spawn_file_actions_init(&actions_);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // Returns 0 or an errno value.
    int prepare(int passedFd)
    {
        int firstClosed = STDERR_FILENO + 1;
        if (passedFd >= 0) {
            // Before POSIX.1-2024 a dup2 onto itself may leave close-on-exec
            // set (older C libraries do), so a descriptor that already has
            // the child's number goes through a copy first.
            if (passedFd == Process::kPassedFd) {
                copy_.reset(::fcntl(passedFd, F_DUPFD_CLOEXEC, Process::kPassedFd + 1));
                if (!copy_)
                    return errno;
                passedFd = copy_.get();
            }
            if (int error = posix_spawn_file_actions_adddup2(&actions_, passedFd, Process::kPassedFd))
                return error;
            firstClosed = Process::kPassedFd + 1;
        }
        // A child gets no other handle of ours: a descriptor carrying a lock
        // (a named event's holder lock, the single-instance lock) would make
        // the child count as a holder.
        if (int error = posix_spawn_file_actions_addclosefrom_np(&actions_, firstClosed))
            return error;
        // Ignored signals and the blocked mask survive exec; the child should
        // not inherit ours (an ignored SIGPIPE, say).
        sigset_t all;
        sigset_t none;
        sigfillset(&all);
        sigemptyset(&none);
        if (int error = posix_spawnattr_setsigdefault(&attributes_, &all))
            return error;
        if (int error = posix_spawnattr_setsigmask(&attributes_, &none))
            return error;
        return posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }

    const posix_spawnattr_t* attributes() const { return &attributes_; }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }

private:
    posix_spawnattr_t attributes_;
    posix_spawn_file_actions_t actions_;
    UniqueFd copy_; // the passed descriptor under another number, when needed
};

// Our environment with `additions` put in, each replacing an inherited entry
// of its name. The pointers refer into `additions` and the environment.
std::vector<char*> childEnvironment(const std::vector<std::string>& additions)
{
    const auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    std::vector<char*> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view name = nameOf(*entry);
        bool replaced = false;
        for (const std::string& addition : additions)
            replaced = replaced || nameOf(addition) == name;
        if (!replaced)
            entries.push_back(*entry);
    }
    for (const std::string& addition : additions)
        entries.push_back(const_cast<char*>(addition.c_str()));
    entries.push_back(nullptr);
    return entries;
}

int exitCodeOf(int status)
{
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

} // namespace

std::optional<Process> Process::start(
    const std::string& programPath, const std::vector<std::string>& args, const ProcessOptions& options)
{
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(programPath.c_str()));
    for (const std::string& word : args)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);

    SpawnSetup setup;
    if (int error = setup.prepare(options.passedFd)) {
        errno = error;
        return std::nullopt;
    }
    std::vector<char*> environment;
    if (!options.environment.empty())
        environment = childEnvironment(options.environment);
    // glibc's posix_spawn waits until the exec has happened and reports a
    // failed exec as its own error, so a missing program is a failed start
    // rather than a child that exits with 127.
    pid_t pid = -1;
    if (int error = posix_spawn(&pid, programPath.c_str(), setup.actions(), setup.attributes(), argv.data(),
            environment.empty() ? environ : environment.data())) {
        errno = error;
        return std::nullopt;
    }
    // The child is not reaped yet, so its pid cannot have been reused.
    // Through syscall(): this glibc's <sys/pidfd.h> lacks C linkage for C++.
    UniqueFd pidFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (!pidFd) {
        const int error = errno;
        ::kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
        errno = error;
        return std::nullopt;
    }
    return Process(pid, std::move(pidFd));
}

Process::Process(pid_t pid, UniqueFd pidFd)
    : pid_(pid)
    , pidFd_(std::move(pidFd))
{
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1))
    , pidFd_(std::move(other.pidFd_))
    , exitCode_(std::exchange(other.exitCode_, std::nullopt))
{
}

Process& Process::operator=(Process&& other) noexcept
{
    if (this != &other) {
        abandon();
        pid_ = std::exchange(other.pid_, -1);
        pidFd_ = std::move(other.pidFd_);
        exitCode_ = std::exchange(other.exitCode_, std::nullopt);
    }
    return *this;
}

Process::~Process()
{
    abandon();
}

void Process::abandon() noexcept
{
    if (pid_ < 0 || exitCode_ || collect())
        return;
    // The child outlives this object (a tunnel client left to end by its stop
    // event). Someone still has to collect its exit status, or it stays a
    // zombie until this process ends.
    try {
        std::thread([pid = pid_] {
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
        }).detach();
    } catch (const std::exception&) {
        // No thread to spare: the zombie lasts until this process ends.
    }
}

bool Process::collect()
{
    if (exitCode_)
        return true;
    int status = 0;
    pid_t result;
    while ((result = waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) { }
    if (result < 0 && errno == ECHILD) {
        // Collected elsewhere (SIGCHLD set to be ignored, say): it has ended,
        // but how is lost.
        exitCode_ = kLostExitCode;
    } else if (result == pid_) {
        exitCode_ = exitCodeOf(status);
    } else {
        return false;
    }
    pidFd_.reset();
    return true;
}

bool Process::isRunning()
{
    return !collect();
}

std::optional<int> Process::exitCode()
{
    collect();
    return exitCode_;
}

bool Process::waitFor(std::uint32_t timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!collect()) {
        int pollMs = -1;
        if (timeoutMs != kInfinite) {
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero())
                return false;
            // Rounded up, so the wait never ends before the deadline.
            pollMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        }
        // The pid file descriptor becomes readable when the child ends.
        pollfd watch { pidFd_.get(), POLLIN, 0 };
        if (poll(&watch, 1, pollMs) < 0 && errno != EINTR)
            return collect();
    }
    return true;
}

bool Process::terminate()
{
    return signal(SIGTERM);
}

bool Process::kill()
{
    return signal(SIGKILL);
}

bool Process::signal(int number)
{
    if (collect())
        return false;
    // Not reaped, so the pid is still this child's (at worst a zombie).
    return ::kill(pid_, number) == 0;
}

} // namespace platform
