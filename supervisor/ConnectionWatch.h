#pragma once
// Follows the state lines of the tunnel clients (tunnel_client/StateChannel.h)
// on a thread of its own and tells a listener how many clients have their
// control connection up whenever that number changes. Each client has a
// slot: the pipe of a client just launched makes its slot not connected
// until the client writes otherwise, and the end of a pipe (the client
// gone, however it ended) makes it not connected.
//
// Owned by the supervisor. watch() may be called from any thread; the
// listener is called on the watch thread only, one call at a time, and
// never once the destructor has returned.

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Result.h"
#include "platform/UniqueFd.h"

namespace supervisor {

class ConnectionWatch {
public:
    using Listener = std::function<void(int connected)>;

    ConnectionWatch(std::size_t slots, Listener listener);
    // Ends the watch thread and waits for it.
    ~ConnectionWatch();

    ConnectionWatch(const ConnectionWatch&) = delete;
    ConnectionWatch& operator=(const ConnectionWatch&) = delete;

    // Starts the watch thread; a failure says why it cannot be started (then
    // nothing is ever reported). Once.
    platform::Result<void> start();

    // Hands over the read end of the state pipe of the client just launched
    // in `slot`; an empty one when the launch failed. The slot's earlier
    // pipe is closed.
    void watch(std::size_t slot, platform::UniqueFd stateRead);

private:
    struct Slot {
        platform::UniqueFd pipe; // empty: no client, or its pipe has ended
        bool connected = false;
        std::string partial; // the start of a line not yet ended
    };

    void run() noexcept;
    // Takes the pipes handed over since the last look; false once ending.
    bool takeHandedPipes();
    // Reads what the slot's client wrote, up to the end of the pipe.
    static void drain(Slot& slot);
    void publish();

    const Listener listener_;
    platform::UniqueFd wake_; // eventfd, raised by watch() and the destructor
    std::mutex lock_;
    std::vector<std::optional<platform::UniqueFd>> handed_; // guarded by lock_
    bool ending_ = false; // guarded by lock_
    std::vector<Slot> slots_; // the watch thread's once started
    int reported_ = 0; // the watch thread's
    std::thread thread_;
};

} // namespace supervisor
