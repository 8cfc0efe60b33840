#pragma once
// `--status`: another process asks the running program for its status line
// over the single-instance socket. The running program answers each peer at
// once with one line, "<state> <status line>\n" (state: "monitoring" or
// "idle"), and closes; the asking side sends nothing.

#include "app/ProgramStatus.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace app {

// What the running program sends for `status`.
std::string statusAnswer(const ProgramStatus& status);

struct StatusReply {
    bool monitoring = false;
    std::string line;
};
// Reads an answer; empty when `answer` is not one (cut short, unknown state).
std::optional<StatusReply> parseStatusAnswer(std::string_view answer);

struct StatusQueryResult {
    enum class Outcome {
        NotRunning, // nobody holds the instance name (or listens on it)
        NoAnswer, // an instance runs but gave no answer in time
        Answered,
    };
    Outcome outcome = Outcome::NotRunning;
    StatusReply reply; // when Answered
};

// Asks the holder of `instanceName` (platform::SingleInstance), waiting at
// most `limit` in all. Never claims the name.
StatusQueryResult queryRunningInstance(std::string_view instanceName, std::chrono::milliseconds limit);

} // namespace app
