// A second process for the cross-process tests. Runs the commands given as
// arguments from left to right:
//   set NAME | reset NAME | pulse NAME     on the named event NAME
//   wait NAME TIMEOUT_MS                   exits 1 if the wait times out
//   spin NAME                              set, wait, reset, pulse NAME forever
//   sleep MS                               sleeps
//   hold                                   sleeps until killed
//   fds                                    exits with the number of open descriptors above 2
//   sigpipe                                exits 1 if SIGPIPE is ignored
//   say VARIABLE TEXT                      writes TEXT to the descriptor whose number
//                                          is in the environment variable VARIABLE;
//                                          exits 3 if it cannot
//   exit N                                 exits with N
// Named events are opened (manual reset, non-signalled if new) at first use
// and held until the peer ends. Exit codes: 0 all done, 1 time-out, 2 an
// event could not be opened, 64 bad command line.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include "platform/NamedEvent.h"

using platform::NamedEvent;

namespace {

constexpr int kTimedOut = 1;
constexpr int kOpenFailed = 2;
constexpr int kCannotSay = 3;
constexpr int kUsage = 64;

std::map<std::string, NamedEvent> events;

NamedEvent& event(const std::string& name)
{
    auto found = events.find(name);
    if (found == events.end()) {
        auto opened = NamedEvent::open(name, platform::ResetMode::Manual, platform::InitialState::NonSignalled);
        if (!opened) {
            std::perror(name.c_str());
            std::exit(kOpenFailed);
        }
        found = events.emplace(name, std::move(*opened)).first;
    }
    return found->second;
}

int openDescriptorsAbove2()
{
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return kUsage;
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        if (fd > 2 && fd != dirfd(dir))
            ++count;
    }
    closedir(dir);
    return count;
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view command = argv[i];
        const auto operand = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs an operand\n", argv[i]);
                std::exit(kUsage);
            }
            return argv[++i];
        };
        if (command == "set") {
            event(operand()).set();
        } else if (command == "reset") {
            event(operand()).reset();
        } else if (command == "pulse") {
            event(operand()).pulse();
        } else if (command == "wait") {
            NamedEvent& waited = event(operand());
            const auto timeoutMs = static_cast<std::uint32_t>(std::stoul(operand()));
            if (waited.wait(timeoutMs) == platform::WaitResult::Timeout)
                return kTimedOut;
        } else if (command == "spin") {
            NamedEvent& spun = event(operand());
            for (;;) {
                spun.set();
                spun.wait(0);
                spun.reset();
                spun.pulse();
            }
        } else if (command == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoul(operand())));
        } else if (command == "hold") {
            for (;;)
                pause();
        } else if (command == "fds") {
            return openDescriptorsAbove2();
        } else if (command == "sigpipe") {
            struct sigaction current { };
            sigaction(SIGPIPE, nullptr, &current);
            return current.sa_handler == SIG_IGN ? 1 : 0;
        } else if (command == "say") {
            const char* number = std::getenv(operand().c_str());
            const std::string text = operand();
            if (!number || !*number)
                return kCannotSay;
            if (::write(std::atoi(number), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
                return kCannotSay;
        } else if (command == "exit") {
            return std::stoi(operand());
        } else {
            std::fprintf(stderr, "unknown command %s\n", argv[i]);
            return kUsage;
        }
    }
    return 0;
}
