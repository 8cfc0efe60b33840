#pragma once
// What the windows show, read from the core's objects: the status board's
// line and the frame store's current picture, copied under the frame lock.
// Both must outlive this object. Any thread.

#include "app/ProgramStatus.h"
#include "app/WindowFace.h"

namespace platform {
class Mutex;
}

namespace app {

class CoreView : public ProgramView {
public:
    CoreView(StatusBoard& board, platform::Mutex& frameLock)
        : board_(board)
        , frameLock_(frameLock)
    {
    }

    std::string statusLine() override;
    std::size_t watchStatus(std::function<void(const std::string&)> listener) override;
    void unwatchStatus(std::size_t id) override;
    bool copyPicture(unsigned char* into, std::size_t bytesPerLine, int width, int height) override;

private:
    StatusBoard& board_;
    platform::Mutex& frameLock_;
};

} // namespace app
