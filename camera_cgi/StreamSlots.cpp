/*
 * take raises an atomic count by compare-and-swap only while it is below the limit; a Slot lowers
 * it when destroyed.
 */
#include "camera_cgi/StreamSlots.h"

namespace camera_cgi {

StreamSlots::Slot::~Slot()
{
    if (slots_)
        slots_->used_.fetch_sub(1);
}

std::optional<StreamSlots::Slot> StreamSlots::take()
{
    int used = used_.load();
    do {
        if (used >= limit_)
            return std::nullopt;
    } while (!used_.compare_exchange_weak(used, used + 1));
    return Slot(*this);
}

} // namespace camera_cgi
