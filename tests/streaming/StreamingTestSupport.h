/*
 * Builds the fixtures the streaming tests use, and each depends on the others. SyntheticScene
 * repaints FrameStore's currentImage under frameLock(), which is the same lock ServerRunner passes
 * to the RTSP server, so the server can read pictures while the scene thread writes them.
 * ServerRunner gives the server a private GLib context and loop and runs that loop on its own
 * thread. rtspRequest uses connectTo to send one request over loopback and reads until the headers
 * and Content-Length bytes have arrived. mediaLines then takes an SDP body apart.
 */
#pragma once
// Shared by the streaming tests and the streaming benchmark: a synthetic
// scene in the frame store, an RTSP server on its own event-loop thread, a
// raw RTSP request, and running ffmpeg/ffprobe.

#include "capture/FrameStore.h"
#include "capture/IplImageOwner.h"
#include "platform/Mutex.h"
#include "platform/UniqueFd.h"
#include "streaming/GRef.h"
#include "streaming/H264RTSPServer.h"
#include "tests/support/RunCommand.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gst/gst.h>

namespace sentrel::testing {

// The process's frame lock (MonitoringCore's in the program).
inline platform::Mutex& frameLock()
{
    // Function-local static, so the whole process shares one mutex, created on the first call.
    static platform::Mutex lock;
    return lock;
}

// Fills the frame store's current image (320x240 BGR) ten times a second
// with a moving pattern, like the capture thread. Removes it at the end.
class SyntheticScene {
public:
    // thread_ is declared after running_ and frames_, so both are initialised before run() starts
    // on the new thread.
    SyntheticScene()
        : thread_([this] { run(); })
    {
    }
    ~SyntheticScene()
    {
        // run() checks this flag once per round, so the join waits at most about one 100 ms sleep.
        running_ = false;
        thread_.join();
        // The thread has been joined, so no paint is in progress while the image is taken out and
        // the store is left null.
        std::lock_guard lock(frameLock());
        FrameStore* store = FrameStore::instance();
        capture::OwnedImage old(std::exchange(store->currentImage, nullptr));
    }
    SyntheticScene(const SyntheticScene&) = delete;
    SyntheticScene& operator=(const SyntheticScene&) = delete;

    // Blocks until the store holds a picture.
    void waitForPicture() const
    {
        // frames_ rises only after paint has finished and the lock is released, so a nonzero count
        // means a whole picture is in the store.
        while (frames_ == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

private:
    void run()
    {
        while (running_) {
            {
                std::lock_guard lock(frameLock());
                FrameStore* store = FrameStore::instance();
                // The image is created on the first round, or again if the pointer was cleared;
                // otherwise each round repaints the same buffer in place.
                if (!store->currentImage)
                    store->currentImage = cvCreateImage(cvSize(320, 240), IPL_DEPTH_8U, 3);
                paint(store->currentImage, frames_);
            }
            ++frames_;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    static void paint(IplImage* image, int frame)
    {
        for (int y = 0; y < image->height; ++y) {
            // Rows are addressed by widthStep, the padded row length, not by 3 * width.
            auto* row = reinterpret_cast<unsigned char*>(image->imageData + y * image->widthStep);
            for (int x = 0; x < image->width; ++x) {
                // The first channel ramps along x and shifts 4 columns per frame, wrapping at 256;
                // for example, frame 10 at x 0 gives 40.
                const int moving = (x + 4 * frame) & 0xff;
                row[3 * x + 0] = static_cast<unsigned char>(moving);
                row[3 * x + 1] = static_cast<unsigned char>((y * 2 + frame) & 0xff);
                // A 40-pixel-wide band over rows 101 to 139 whose left edge moves 6 px per frame
                // modulo 280, so it stays inside 320 columns; frame 50 gives 300 % 280 = 20,
                // covering x 20 to 59.
                const bool box = x >= (frame * 6) % 280 && x < (frame * 6) % 280 + 40 && y > 100 && y < 140;
                row[3 * x + 2] = box ? 255 : static_cast<unsigned char>((x ^ y) & 0xff);
            }
        }
    }

    std::atomic<bool> running_ { true };
    std::atomic<int> frames_ { 0 };
    std::thread thread_;
};

inline void initGStreamer()
{
    static std::once_flag once;
    // Runs gst_init once per process, however many runners or tests call this function.
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// An H264RTSPServer on port 0 with its event loop on a thread of its own.
class ServerRunner {
public:
    explicit ServerRunner(const std::optional<streaming::CameraCredentials>& credentials = std::nullopt,
        streaming::RtspServerLimits limits = {})
    {
        initGStreamer();
        // Port 0 is passed. If creation fails the constructor throws before thread_ is started, so
        // nothing is left to join.
        auto created = streaming::H264RTSPServer::createNew(context_.get(), 0, credentials, frameLock(), limits);
        if (!created)
            throw std::runtime_error("the RTSP server did not start: " + created.error());
        server_ = std::move(created.value());
        // The loop is started only once the server exists.
        thread_ = std::thread([this] { g_main_loop_run(loop_.get()); });
    }
    ~ServerRunner()
    {
        // Quit the loop from its own context, then stop the server there too.
        while (!g_main_loop_is_running(loop_.get()))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // g_main_loop_run marks the loop as running when it starts, so a quit sent before that
        // would be undone and the join would hang; hence the wait above.
        g_main_loop_quit(loop_.get());
        thread_.join();
        // The server is destroyed only after the loop thread has ended.
        server_.reset();
    }
    ServerRunner(const ServerRunner&) = delete;
    ServerRunner& operator=(const ServerRunner&) = delete;

    streaming::H264RTSPServer& server() { return *server_; }
    int port() const { return server_->port(); }
    std::string url(const std::string& path = "") const
    {
        return "rtsp://127.0.0.1:" + std::to_string(port()) + "/" + path;
    }

private:
    // Members are built in declaration order, so the context exists before the loop that uses it,
    // and both outlive server_ and thread_ when destroyed.
    const streaming::GRef<GMainContext> context_ { g_main_context_new() };
    const streaming::GRef<GMainLoop> loop_ { g_main_loop_new(context_.get(), FALSE) };
    std::unique_ptr<streaming::H264RTSPServer> server_;
    std::thread thread_;
};

inline platform::UniqueFd connectTo(int port)
{
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The 30 s receive timeout bounds each recv in rtspRequest, so a silent server ends the read
    // loop instead of hanging it.
    timeval timeout { 30, 0 };
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // A failed socket or connect gives back an empty UniqueFd.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return {};
    return fd;
}

struct RtspAnswer {
    // Stays 0 when there was no connection, a short send, or no parseable status line.
    int status = 0;
    std::string headers;
    std::string body;
};

// One request on a fresh connection; the answer with its body.
inline RtspAnswer rtspRequest(
    int port, const std::string& method, const std::string& url, const std::string& extraHeaders = "")
{
    RtspAnswer answer;
    platform::UniqueFd fd = connectTo(port);
    if (!fd)
        return answer;
    const std::string request
        = method + " " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n" + extraHeaders + "\r\n";
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return answer;
    std::string received;
    char chunk[4096];
    std::size_t headerEnd = std::string::npos;
    std::size_t contentLength = 0;
    for (;;) {
        const ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        received.append(chunk, static_cast<std::size_t>(n));
        // The blank line is looked for only until it is found, and Content-Length counts only if
        // it comes before it, matched case-sensitively.
        if (headerEnd == std::string::npos && (headerEnd = received.find("\r\n\r\n")) != std::string::npos) {
            const auto length = received.find("Content-Length:");
            if (length != std::string::npos && length < headerEnd)
                contentLength = std::stoul(received.substr(length + 15));
        }
        // For example, with the blank line at 100 and Content-Length 200, reading stops once 304
        // bytes are in.
        if (headerEnd != std::string::npos && received.size() >= headerEnd + 4 + contentLength)
            break;
    }
    if (headerEnd == std::string::npos || received.compare(0, 9, "RTSP/1.0 ") != 0)
        return answer;
    // Characters 9 to 11 are the status code, as in "RTSP/1.0 401 ...".
    answer.status = std::stoi(received.substr(9, 3));
    // The last header's CRLF is kept; the blank line is dropped.
    answer.headers = received.substr(0, headerEnd + 2);
    // substr clamps at the end, so a body cut short by a close or timeout comes back truncated.
    answer.body = received.substr(headerEnd + 4, contentLength);
    return answer;
}

// The lines of the session description's (only) media section.
inline std::vector<std::string> mediaLines(const std::string& sdp)
{
    std::vector<std::string> lines;
    bool inMedia = false;
    std::size_t start = 0;
    // A final piece without CRLF is still taken; start then passes the size and the loop ends.
    while (start < sdp.size()) {
        std::size_t end = sdp.find("\r\n", start);
        if (end == std::string::npos)
            end = sdp.size();
        const std::string line = sdp.substr(start, end - start);
        // Everything from the first m= line on is kept, including any later m= lines.
        if (line.starts_with("m="))
            inMedia = true;
        if (inMedia)
            lines.push_back(line);
        start = end + 2;
    }
    return lines;
}

} // namespace sentrel::testing
