#pragma once
// A machine-wide claim on a name, held by one live process at a time: the
// program's guard against running twice. The claim ends with the object or
// with the process, however the process ends, so a crash never leaves it
// held. It is shared by all users of the machine and is not passed on to
// child processes.

#include "platform/UniqueFd.h"

#include <string_view>
#include <utility>

namespace platform {

class SingleInstance {
public:
    enum class Status {
        Acquired,       // this object holds the name
        AlreadyRunning, // another holder (in any process) has it
        Unavailable,    // the system refused; nothing is known about others
    };

    // Tries to claim name; never blocks.
    static SingleInstance acquire(std::string_view name);

    // A moved-from object holds nothing and reports Unavailable.
    SingleInstance(SingleInstance&& other) noexcept
        : status_(std::exchange(other.status_, Status::Unavailable)), socket_(std::move(other.socket_))
    {
    }
    SingleInstance& operator=(SingleInstance&& other) noexcept
    {
        status_ = std::exchange(other.status_, Status::Unavailable);
        socket_ = std::move(other.socket_);
        return *this;
    }

    Status status() const noexcept { return status_; }
    bool alreadyRunning() const noexcept { return status_ == Status::AlreadyRunning; }

private:
    SingleInstance(Status status, UniqueFd socket) noexcept : status_(status), socket_(std::move(socket)) {}

    Status status_;
    UniqueFd socket_; // bound to the name while Acquired
};

} // namespace platform
