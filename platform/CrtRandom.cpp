#include "platform/CrtRandom.h"

namespace platform {

int CrtRandom::next() noexcept
{
    // Unsigned arithmetic gives the modulo 2^32 the generator is defined by.
    state_ = state_ * 214013u + 2531011u;
    return static_cast<int>((state_ >> 16) & 0x7FFFu);
}

} // namespace platform
