#pragma once
// A machine-wide claim on a name, held by one live process at a time: the
// program's guard against running twice. The claim ends with the object or
// with the process, however the process ends, so a crash never leaves it
// held. It is shared by all users of the machine and is not passed on to
// child processes.
//
// The holder may listen on its claim, so that other processes (of any user)
// can connect to it and talk to it; what they say is the caller's business.

#include "platform/UniqueFd.h"

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include <sys/types.h>

namespace platform {

class SingleInstance {
public:
    enum class Status {
        Acquired, // this object holds the name
        AlreadyRunning, // another holder (in any process) has it
        Unavailable, // the system refused; nothing is known about others
    };

    // A process connected to the holder, and who it runs as.
    struct Peer {
        UniqueFd socket;
        uid_t uid;
    };

    // Tries to claim name; never blocks.
    static SingleInstance acquire(std::string_view name);

    // Connects to whoever holds `name`, without claiming it. Empty when
    // nobody holds it or the holder does not listen (`error` ECONNREFUSED),
    // or when the holder's queue stays full for `timeout` (EAGAIN). Sending
    // and receiving on the socket wait at most `timeout` each.
    static UniqueFd connectToHolder(std::string_view name, std::chrono::milliseconds timeout, int& error);

    // A moved-from object holds nothing and reports Unavailable.
    SingleInstance(SingleInstance&& other) noexcept
        : status_(std::exchange(other.status_, Status::Unavailable))
        , socket_(std::move(other.socket_))
        , listening_(std::exchange(other.listening_, false))
    {
    }
    SingleInstance& operator=(SingleInstance&& other) noexcept
    {
        status_ = std::exchange(other.status_, Status::Unavailable);
        socket_ = std::move(other.socket_);
        listening_ = std::exchange(other.listening_, false);
        return *this;
    }

    Status status() const noexcept { return status_; }
    bool alreadyRunning() const noexcept { return status_ == Status::AlreadyRunning; }

    // Lets others connect (connectToHolder). Only while Acquired; false when
    // the system refuses. Connections wait in a queue of `backlog` until
    // accepted.
    bool listen(int backlog = 16);
    // The listening socket, for poll() (readable: a peer waits); -1 when not
    // listening. Owned by this object.
    int listeningSocket() const noexcept { return listening_ ? socket_.get() : -1; }
    // The next waiting peer; never blocks. Empty when none waits (or it left
    // before being accepted).
    std::optional<Peer> acceptPeer();

private:
    SingleInstance(Status status, UniqueFd socket) noexcept
        : status_(status)
        , socket_(std::move(socket))
    {
    }

    Status status_;
    UniqueFd socket_; // bound to the name while Acquired
    bool listening_ = false;
};

} // namespace platform
