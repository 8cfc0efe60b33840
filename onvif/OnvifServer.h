#pragma once
// The read-only ONVIF device (device and media services) on a TCP port of
// its own, all IPv4 addresses. `run` is the accept loop, on the thread
// that calls it; each connection is served on a thread of its own, at most
// kMaxConnections at once (further ones wait in the listen queue). A
// request may be at most 64 KiB and must arrive within 20 s; sends give up
// after 10 s.

#include "onvif/OnvifSettings.h"
#include "platform/Result.h"
#include "platform/UniqueFd.h"

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace onvif {

inline constexpr int kDefaultPort = 8899;
inline constexpr int kMaxConnections = 4;

// Serves one request on the connection `fd` (which stays open; its sending
// side is shut down at the end). Connection threads; the fuzz target feeds
// it directly.
void serveConnection(int fd, const OnvifSettings& settings);

class OnvifServer {
public:
    // Binds and listens; the failure says why ("port 8899 is in use").
    static platform::Result<std::unique_ptr<OnvifServer>> create(OnvifSettings settings);
    // Stops and waits for the connection threads (run must have returned or
    // never been called).
    ~OnvifServer();
    OnvifServer(const OnvifServer&) = delete;
    OnvifServer& operator=(const OnvifServer&) = delete;

    // The bound port.
    int port() const noexcept { return settings_.port; }
    // Accepts and serves until stop(); then shuts the open connections down
    // and waits for their threads, which takes well under a second.
    void run();
    // Any thread; run() returns promptly.
    void stop();

private:
    struct Worker {
        std::thread thread;
        int fd = -1; // the connection's socket while it is served
        bool done = false;
    };

    OnvifServer(OnvifSettings settings, platform::UniqueFd listener, platform::UniqueFd stopFd);
    void serve(Worker& worker, platform::UniqueFd connection);
    void reapFinished(); // lock_ held
    void joinAll();

    OnvifSettings settings_;
    platform::UniqueFd listener_;
    platform::UniqueFd stopFd_; // eventfd, raised by stop()
    std::mutex lock_;
    std::condition_variable slotFreed_;
    std::list<Worker> workers_; // guarded by lock_
    int active_ = 0; // guarded by lock_
    bool stopping_ = false; // guarded by lock_
};

} // namespace onvif
