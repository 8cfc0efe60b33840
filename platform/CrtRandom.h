#pragma once
// The C runtime's rand()/srand() generator of the program's original
// platform, reproduced bit for bit. The identity code relies on its range of
// 0..32767 (formulas such as next() % 71 and next() * 25 / 32768.0); the
// host's rand() has a different range and sequence.

#include <cstdint>

namespace platform {

class CrtRandom {
public:
    static constexpr int kMax = 32767;

    // Unseeded, the runtime behaves as if seeded with 1.
    explicit CrtRandom(unsigned seedValue = 1) noexcept { seed(seedValue); }

    // Restarts the sequence (srand).
    void seed(unsigned seedValue) noexcept { state_ = seedValue; }

    // The next value in 0..kMax (rand).
    int next() noexcept;

private:
    std::uint32_t state_ = 1;
};

} // namespace platform
