#pragma once
// A live video stream the test controls, for a capture source to read: a
// gst-launch-1.0 process offering a test picture on a shared-memory socket.
// The test starts it, ends it as a crash would, or freezes it.

#include "platform/Process.h"
#include "tests/support/WaitUntil.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include <signal.h>

namespace sentrel::testing {

inline constexpr const char* kStreamCaps = "video/x-raw,format=BGR,width=320,height=240,framerate=10/1";

// The full path of `name` found on PATH, else `name`.
inline std::string programOnPath(const std::string& name)
{
    namespace fs = std::filesystem;
    std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin");
    for (std::string folder; std::getline(path, folder, ':');) {
        std::error_code ec;
        if (!folder.empty() && fs::exists(fs::path(folder) / name, ec))
            return (fs::path(folder) / name).string();
    }
    return name;
}

// The capture source (a GStreamer pipeline ending in an appsink) that reads the
// stream offered on `socket`.
inline std::string receiverPipeline(const std::filesystem::path& socket)
{
    return "shmsrc socket-path=" + socket.string() + " is-live=true do-timestamp=true ! " + kStreamCaps
        + " ! videoconvert ! appsink";
}

// Colour bars (never black) at 10 frames a second of 320x240.
class StreamSender {
public:
    explicit StreamSender(std::filesystem::path socket)
        : socket_(std::move(socket))
    {
    }
    ~StreamSender() { stop(); }
    StreamSender(const StreamSender&) = delete;
    StreamSender& operator=(const StreamSender&) = delete;

    // Starts the sender and waits for its socket.
    bool start()
    {
        process_ = platform::Process::start(programOnPath("gst-launch-1.0"),
            { "-q", "videotestsrc", "is-live=true", "!", kStreamCaps, "!", "shmsink", "socket-path=" + socket_.string(),
                "wait-for-connection=false", "shm-size=4000000" });
        return process_
            && waitUntil([&] { return std::filesystem::exists(socket_); }, std::chrono::milliseconds(20000));
    }

    // Ends the sender at once, as a crash would, and clears its socket so a
    // new one can take the name.
    void stop()
    {
        if (!process_)
            return;
        process_->kill();
        process_->waitFor(10000);
        process_.reset();
        std::error_code ignored;
        std::filesystem::remove(socket_, ignored);
    }

    // Freezes the sender: the stream stalls without ending. resume() lets
    // it go on.
    void pause() { ::kill(process_->pid(), SIGSTOP); }
    void resume() { ::kill(process_->pid(), SIGCONT); }

private:
    std::filesystem::path socket_;
    std::optional<platform::Process> process_;
};

} // namespace sentrel::testing
