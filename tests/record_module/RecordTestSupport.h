/*
 * Builds test inputs and harnesses for the record module. It makes synthetic BGR frames and
 * compresses them to JPEG, wraps raw bytes as frames, and lists folders in sorted order.
 * UploadServer makes a throwaway certificate, launches the upload script, learns its port from a
 * file the script writes, and reads back the requests the script saved as numbered files.
 * parseRequest turns each saved request into a RecordedRequest, and formParts splits a multipart
 * body into its parts. StalledReceiver runs a background accept loop that keeps each accepted
 * socket open under a mutex, and either server leaves port 0 when its setup fails.
 */
#pragma once
// Helpers of the record module's tests: JPEG frames of a moving scene, the
// fake upload service (tests/record_module/upload_server.py over HTTPS with
// a self-signed certificate for "localhost"), a reader of the requests it
// recorded, and an upload receiver that stalls.

#include "capture/FrameCompressor.h"
#include "capture/JpegFrame.h"
#include "platform/Process.h"
#include "platform/UniqueFd.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/ScratchFolder.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace sentrel::testing {

// The fewest frames a live capture at ten a second leaves in a clip window
// of `seconds`: a sanitizer build on a loaded machine captures about half.
inline long fewestCapturedFrames(int seconds)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Under a sanitizer, half the nominal count: seconds = 4 gives 20.
    return seconds * 10 / 2;
#else
    // Otherwise five frames of slack below the nominal count: seconds = 4 gives 35 of 40.
    return seconds * 10 - 5;
#endif
}

namespace fs = std::filesystem;

// A textured 320x240 scene (or another size) with a square moving across.
inline cv::Mat movingScene(int i, int width = 320, int height = 240)
{
    // The first channel ramps across x and shifts with i, so successive frames differ almost
    // everywhere, and it wraps past the width: with width 320, x + i = 160 gives 127 and x + i =
    // 330 gives 6. The middle channel is a constant 100 and the last ramps down y.
    cv::Mat frame(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            frame.at<cv::Vec3b>(y, x)
                = cv::Vec3b(static_cast<uchar>((x + i) * 255 / width % 256), 100, static_cast<uchar>(y * 255 / height));
    // The 40x40 filled square moves 7 pixels a frame, and its left edge wraps modulo width - 40,
    // so it always stays inside the frame: with width 320, i = 40 puts it back at x = 0 (280 mod
    // 280), always at y = height / 3.
    cv::rectangle(frame, cv::Rect((i * 7) % (width - 40), height / 3, 40, 40), cv::Scalar(255, 0, 0), cv::FILLED);
    return frame;
}

inline std::unique_ptr<JpegFrame> jpegOf(const cv::Mat& bgr, std::uint32_t timestamp = 0)
{
    // cvIplImage puts an IplImage header over the Mat's pixels for the C-style compressor
    // interface, and the local header lives through the call.
    const IplImage header = cvIplImage(bgr);
    auto frame = capture::compressFrame(&header);
    // A null result from the compressor is passed back as is, with no timestamp set.
    if (frame)
        frame->timestamp = timestamp;
    return frame;
}

inline std::unique_ptr<JpegFrame> frameOfBytes(const std::string& bytes)
{
    auto frame = std::make_unique<JpegFrame>();
    // Allocates at least one byte, so even an empty string gets a buffer, while size stays 0.
    frame->data = new unsigned char[std::max<std::size_t>(bytes.size(), 1)];
    std::copy(bytes.begin(), bytes.end(), frame->data);
    frame->size = static_cast<std::uint32_t>(bytes.size());
    return frame;
}

inline std::string bytesOf(const JpegFrame& frame)
{
    // Copies exactly size bytes, embedded zero bytes included, so bytesOf(*frameOfBytes(s)) gives
    // s back.
    return { reinterpret_cast<const char*>(frame.data), frame.size };
}

inline std::vector<fs::path> filesIn(const fs::path& folder)
{
    std::vector<fs::path> files;
    // Keeps file names only and sorts them because directory iteration order is unspecified; a
    // missing folder makes directory_iterator throw.
    for (const auto& entry : fs::directory_iterator(folder))
        files.push_back(entry.path().filename());
    std::sort(files.begin(), files.end());
    return files;
}

struct FormPart {
    std::string name;
    std::optional<std::string> fileName;
    std::string content;
};

struct RecordedRequest {
    std::string requestLine;
    std::vector<std::pair<std::string, std::string>> headers; // names in lower case
    std::string body;

    // Compares exactly against the stored names, which parseRequest lower-cases, so callers must
    // pass a lower-case name; with a repeated header the first one wins.
    std::optional<std::string> header(const std::string& lowerName) const
    {
        for (const auto& [name, value] : headers)
            if (name == lowerName)
                return value;
        return std::nullopt;
    }

    // The parts of a multipart/form-data body, in order; empty if the body
    // is not one.
    std::vector<FormPart> formParts() const
    {
        std::vector<FormPart> parts;
        const auto type = header("content-type");
        if (!type)
            return parts;
        const auto at = type->find("boundary=");
        if (at == std::string::npos)
            return parts;
        // The delimiter is two dashes plus the rest of the header value after boundary=, e.g.
        // "multipart/form-data; boundary=XyZ" gives "--XyZ".
        const std::string delimiter = "--" + type->substr(at + 9);
        // Text before the first delimiter is skipped. Each pass consumes one delimiter, the part's
        // headers up to the blank line, and the content up to the CRLF that precedes the next
        // delimiter.
        std::size_t position = body.find(delimiter);
        while (position != std::string::npos) {
            position += delimiter.size();
            if (body.compare(position, 2, "--") == 0)
                break; // closing delimiter
            position += 2; // CRLF
            const std::size_t headEnd = body.find("\r\n\r\n", position);
            const std::size_t next = body.find("\r\n" + delimiter, headEnd);
            // A part with no blank line or no following delimiter empties the whole result rather
            // than returning the parts read so far.
            if (headEnd == std::string::npos || next == std::string::npos)
                return {};
            const std::string head = body.substr(position, headEnd - position);
            FormPart part;
            const auto nameAt = head.find("name=\"");
            if (nameAt != std::string::npos)
                part.name = head.substr(nameAt + 6, head.find('"', nameAt + 6) - nameAt - 6);
            const auto fileAt = head.find("filename=\"");
            if (fileAt != std::string::npos)
                part.fileName = head.substr(fileAt + 10, head.find('"', fileAt + 10) - fileAt - 10);
            part.content = body.substr(headEnd + 4, next - headEnd - 4);
            parts.push_back(part);
            // Steps over the CRLF so position lands on the next delimiter, which the loop head
            // then skips.
            position = next + 2;
        }
        return parts;
    }
};

inline RecordedRequest parseRequest(const std::string& raw)
{
    RecordedRequest request;
    // Without a blank line the whole input counts as the head, and the body stays empty.
    const std::size_t headEnd = raw.find("\r\n\r\n");
    const std::string head = raw.substr(0, headEnd);
    request.body = headEnd == std::string::npos ? "" : raw.substr(headEnd + 4);
    std::size_t start = 0;
    bool first = true;
    // The <= bound lets an empty head still yield an empty request line; after the last line,
    // start = end + 2 passes the size and the loop ends.
    while (start <= head.size()) {
        std::size_t end = head.find("\r\n", start);
        if (end == std::string::npos)
            end = head.size();
        const std::string line = head.substr(start, end - start);
        if (first) {
            request.requestLine = line;
            first = false;
        } else {
            // Splits at the first colon, lowers the name and drops leading spaces from the value:
            // "Host: a:8" gives ("host", "a:8"). A line with no colon becomes a name with an empty
            // value.
            const auto colon = line.find(':');
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), ::tolower);
            std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            request.headers.emplace_back(name, value);
        }
        start = end + 2;
    }
    return request;
}

// The fake upload service, run for one test in its own folder.
class UploadServer {
public:
    explicit UploadServer(const fs::path& folder, int status = 200)
        : folder_(folder)
    {
        // requests() reads the numbered request files from received/.
        fs::create_directories(folder_ / "received");
        const std::string cert = (folder_ / "cert.pem").string();
        const std::string key = (folder_ / "key.pem").string();
        // A throwaway P-256 key and a self-signed certificate for localhost only. The paths are
        // single-quoted for the shell and all output is discarded.
        const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                                    "-keyout '"
            + key + "' -out '" + cert
            + "' -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost "
              ">/dev/null 2>&1";
        // If the certificate can't be made, no process is started and port() stays 0.
        if (std::system(command.c_str()) != 0)
            return;
        const fs::path portFile = folder_ / "port";
        // The script gets the certificate, the key, the request folder, the port file and the
        // constructor's status as arguments.
        process_ = platform::Process::start("/usr/bin/python3",
            { SENTREL_UPLOAD_SERVER, cert, key, (folder_ / "received").string(), portFile.string(),
                std::to_string(status) });
        // Waits up to 200 x 50 ms = 10 s for the port file and stops once a nonzero port is
        // parsed; a failed start or a timeout leaves port 0.
        for (int i = 0; i < 200 && process_ && port_ == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (fs::exists(portFile))
                port_ = std::atoi(sentrel::testing::readFile(portFile).c_str());
        }
    }
    // Kills the script and waits for it to exit, within waitFor's limit.
    ~UploadServer()
    {
        if (process_) {
            process_->kill();
            process_->waitFor(10000);
        }
    }
    UploadServer(const UploadServer&) = delete;
    UploadServer& operator=(const UploadServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& host = "localhost") const
    {
        return "https://" + host + ":" + std::to_string(port_) + "/media/upload.php";
    }

    // Every request received so far, in order.
    std::vector<RecordedRequest> requests() const
    {
        std::vector<RecordedRequest> result;
        // Reads request-1.bin, request-2.bin and so on from disk on each call, stopping at the
        // first number with no file.
        for (int n = 1;; ++n) {
            const fs::path file = folder_ / "received" / ("request-" + std::to_string(n) + ".bin");
            if (!fs::exists(file))
                return result;
            result.push_back(parseRequest(sentrel::testing::readFile(file)));
        }
    }

private:
    fs::path folder_;
    std::optional<platform::Process> process_;
    int port_ = 0;
};

// An upload receiver on 127.0.0.1 that accepts connections and then neither
// reads nor answers, until release() closes them.
class StalledReceiver {
public:
    // If listening fails the object stays inert: port 0, no thread, and the destructor skips the
    // join.
    StalledReceiver()
    {
        std::uint16_t port = 0;
        listener_ = sentrel::testing::listenOnLoopback(4, port);
        if (!listener_)
            return;
        port_ = port;
        // Started only after listener_ and port_ are set, since the loop reads listener_.
        thread_ = std::thread([this] { acceptLoop(); });
    }
    // Sets ending_ under the lock the loop checks, so the loop sees it within one 50 ms poll. The
    // join in the body stops the thread before the mutex, the connections and the listener are
    // destroyed.
    ~StalledReceiver()
    {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        if (thread_.joinable())
            thread_.join();
    }
    StalledReceiver(const StalledReceiver&) = delete;
    StalledReceiver& operator=(const StalledReceiver&) = delete;

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/media/upload.php"; }

    // True once a connection has been accepted, false when none came in time.
    bool waitForConnection(std::chrono::milliseconds limit)
    {
        // accepted_ counts every connection ever accepted, so this stays true after release().
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return accepted_ > 0; });
    }

    // Closes the connections: the sender sees the end.
    void release()
    {
        // Clearing the vector is what closes the held connections; any accepted later are held
        // again.
        std::lock_guard lock(mutex_);
        connections_.clear();
    }

private:
    void acceptLoop()
    {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (ending_)
                    return;
            }
            pollfd p { listener_.get(), POLLIN, 0 };
            // The 50 ms timeout bounds how long the destructor waits; a timeout or a poll error
            // just rechecks ending_.
            if (::poll(&p, 1, 50) <= 0)
                continue;
            // Accepted sockets are never read from or written to, so the peer gets neither data
            // nor end of stream until they are closed.
            platform::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection)
                continue;
            std::lock_guard lock(mutex_);
            connections_.push_back(std::move(connection));
            ++accepted_;
            changed_.notify_all();
        }
    }

    platform::UniqueFd listener_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<platform::UniqueFd> connections_; // guarded by mutex_
    int accepted_ = 0; // guarded by mutex_
    bool ending_ = false; // guarded by mutex_
};

} // namespace sentrel::testing
