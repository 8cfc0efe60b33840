#pragma once
// Pieces the camera module tests share: a frame store the test fills (at the
// capture loop's pace when asked), a socketpair connection whose client side
// the test reads, and readers of the modules' answers.

#include "capture/FrameStore.h"
#include "platform/Mutex.h"
#include "platform/TickCount.h"
#include "platform/UniqueFd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/socket.h>

namespace sentrel::testing {

// A frame store with records made by the test; the test's frame lock guards
// it as the program's does. Owns its records.
class TestFrames {
public:
    ~TestFrames()
    {
        stopFeeding();
        std::lock_guard lock(frameLock);
        for (JpegFrame* frame : store.preBuffer)
            delete frame;
        store.preBuffer.clear();
    }

    // Appends a record holding `bytes`, stamped now, and trims to 1200 like
    // the capture loop (freed records may be reused at the same address).
    void add(std::string_view bytes)
    {
        auto* frame = new JpegFrame;
        frame->data = new unsigned char[bytes.size() + 1];
        std::copy(bytes.begin(), bytes.end(), frame->data);
        frame->size = static_cast<std::uint32_t>(bytes.size());
        frame->timestamp = platform::getTickCount();
        std::lock_guard lock(frameLock);
        store.preBuffer.push_back(frame);
        if (store.preBuffer.size() > 1200) {
            delete store.preBuffer.front();
            store.preBuffer.pop_front();
        }
    }

    // Adds `count` frames "frame <n>" (n from 1), one every `periodMs`, on a
    // thread of its own, as the capture loop does.
    void feed(int count, int periodMs = 100)
    {
        feeder_ = std::thread([this, count, periodMs] {
            for (int n = 1; n <= count && !stop_; ++n) {
                add(frameBytes(n));
                std::this_thread::sleep_for(std::chrono::milliseconds(periodMs));
            }
            fed_ = true;
        });
    }
    bool fed() const { return fed_; }
    void stopFeeding()
    {
        stop_ = true;
        if (feeder_.joinable())
            feeder_.join();
    }

    static std::string frameBytes(int n) { return "\xff\xd8 frame " + std::to_string(n) + " \xff\xd9"; }

    platform::Mutex frameLock;
    FrameStore store;

private:
    std::thread feeder_;
    std::atomic<bool> stop_ { false };
    std::atomic<bool> fed_ { false };
};

// Both ends of a connection: the module writes on `server`, the test reads
// `client`.
struct Connection {
    platform::UniqueFd server;
    platform::UniqueFd client;

    Connection()
    {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        server.reset(fds[0]);
        client.reset(fds[1]);
        timeval tv { 0, 100 * 1000 };
        ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    // What arrives on the client side until the server end closes or `limit`
    // passes.
    std::string read(std::chrono::milliseconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::string received;
        char buffer[16384];
        while (std::chrono::steady_clock::now() < end) {
            const ssize_t n = ::recv(client.get(), buffer, sizeof buffer, 0);
            if (n == 0)
                break;
            if (n > 0)
                received.append(buffer, static_cast<std::size_t>(n));
        }
        return received;
    }
};

// One HTTP answer: the status line, the header fields, the body.
struct Answer {
    std::string statusLine;
    std::map<std::string, std::string> fields;
    std::string body;
};

inline std::optional<Answer> parseAnswer(std::string_view text)
{
    const auto headEnd = text.find("\r\n\r\n");
    if (headEnd == std::string_view::npos)
        return std::nullopt;
    Answer answer;
    std::string_view head = text.substr(0, headEnd);
    answer.body = std::string(text.substr(headEnd + 4));
    auto lineEnd = head.find("\r\n");
    answer.statusLine = std::string(head.substr(0, lineEnd));
    while (lineEnd != std::string_view::npos) {
        head.remove_prefix(lineEnd + 2);
        lineEnd = head.find("\r\n");
        const std::string_view line = head.substr(0, lineEnd);
        const auto colon = line.find(": ");
        if (colon == std::string_view::npos)
            return std::nullopt;
        answer.fields[std::string(line.substr(0, colon))] = std::string(line.substr(colon + 2));
    }
    return answer;
}

// The JPEG parts of a multipart/x-mixed-replace body with `boundary`, each
// with its own Content-Type and exact Content-Length; a cut last part is
// left out. `wellFormed` is false when anything else is found.
struct Parts {
    std::vector<std::string> bodies;
    bool wellFormed = true;
};

inline Parts parseParts(std::string_view body, std::string_view boundary)
{
    Parts parts;
    const std::string delimiter = "--" + std::string(boundary) + "\r\n";
    while (!body.empty()) {
        if (body.size() < delimiter.size() || body.substr(0, delimiter.size()) != delimiter) {
            parts.wellFormed = body.size() < delimiter.size() && delimiter.substr(0, body.size()) == body;
            return parts;
        }
        const auto headEnd = body.find("\r\n\r\n");
        if (headEnd == std::string_view::npos)
            return parts;
        const auto fields = parseAnswer(
            "HTTP/1.0 200 OK\r\n" + std::string(body.substr(delimiter.size(), headEnd - delimiter.size() + 4)));
        if (!fields || fields->fields.count("Content-Type") == 0 || fields->fields.at("Content-Type") != "image/jpeg"
            || fields->fields.count("Content-Length") == 0) {
            parts.wellFormed = false;
            return parts;
        }
        const std::size_t length = std::stoul(fields->fields.at("Content-Length"));
        if (body.size() < headEnd + 4 + length + 2)
            return parts;
        if (body.substr(headEnd + 4 + length, 2) != "\r\n") {
            parts.wellFormed = false;
            return parts;
        }
        parts.bodies.emplace_back(body.substr(headEnd + 4, length));
        body.remove_prefix(headEnd + 4 + length + 2);
    }
    return parts;
}

} // namespace sentrel::testing
