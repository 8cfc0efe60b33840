#pragma once
// Answers `--status` queries: every process of the same user (or root) that
// connects to the single-instance socket gets the board's status at once
// (StatusQuery.h); others are hung up on, since the socket's name is
// visible machine-wide. Nothing is read from a peer, so a peer that sends
// nothing, or garbage, or keeps its end open holds up nobody.
//
// Owns one thread of its own: the UI thread may be inside a dialog.

#include "app/ProgramStatus.h"
#include "platform/UniqueFd.h"

#include <thread>

namespace platform {
class SingleInstance;
}

namespace app {

class StatusServer {
public:
    // Listens on `instance` (which must hold its name) and answers from
    // `board`. Both must outlive this object. Without a listening socket
    // there is nothing to answer and no thread.
    StatusServer(platform::SingleInstance& instance, const StatusBoard& board);
    // Ends the thread; peers still queued are not answered.
    ~StatusServer();
    StatusServer(const StatusServer&) = delete;
    StatusServer& operator=(const StatusServer&) = delete;

private:
    void run();
    void answer(platform::UniqueFd peer) const;

    platform::SingleInstance& instance_;
    const StatusBoard& board_;
    platform::UniqueFd wake_; // eventfd: the destructor's stop signal
    std::thread thread_;
};

} // namespace app
