/*
 * Adapts the status board and the frame store to the window side. Status is handed out as
 * formatted lines, and each watcher's callback is wrapped so that it receives every new status
 * already formatted. The current picture is copied row by row under the frame lock.
 */
#include "app/CoreView.h"

#include "capture/FrameStore.h"
#include "platform/Mutex.h"

#include <cstring>
#include <mutex>

namespace app {

std::string CoreView::statusLine()
{
    return app::statusLine(board_.snapshot());
}

std::size_t CoreView::watchStatus(std::function<void(const std::string&)> listener)
{
    return board_.subscribe(
        [listener = std::move(listener)](const ProgramStatus& status) { listener(app::statusLine(status)); });
}

void CoreView::unwatchStatus(std::size_t id)
{
    board_.unsubscribe(id);
}

bool CoreView::copyPicture(unsigned char* into, std::size_t bytesPerLine, int width, int height)
{
    std::lock_guard lock(frameLock_);
    const IplImage* current = FrameStore::instance()->currentImage;
    // Anything other than a 3-channel 8-bit image of exactly the requested size yields false and
    // leaves into untouched.
    if (current == nullptr || current->nChannels != 3 || current->depth != IPL_DEPTH_8U || current->imageData == nullptr
        || current->width != width || current->height != height)
        return false;
    // Bytes only under the lock: the caller converts and scales outside it.
    const auto rowBytes = std::size_t(width) * 3;
    // Rows are packed to width * 3 bytes (1920 for a width of 640), skipping any padding in
    // widthStep. into must hold height rows of bytesPerLine bytes each.
    for (int y = 0; y < height; ++y)
        std::memcpy(into + std::size_t(y) * bytesPerLine,
            current->imageData + std::size_t(y) * std::size_t(current->widthStep), rowBytes);
    return true;
}

} // namespace app
