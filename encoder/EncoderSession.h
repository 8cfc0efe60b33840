#pragma once
// One open encoder of libx264orvi with its context and work area: opened by
// open(), closed exactly once by its destructor (a file not yet finished is
// finished then). Move-only; the context stays where it is when the session
// moves, so pointers into it (the library's, the caller's) stay valid.
// One thread at a time, like the encoder itself.

#include "encoder/EncoderContext.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace encoder {

struct EncoderSettings {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t frameRate = 0;
    std::int32_t keymin = 0;
    std::int32_t keymax = 0;
    float qcomp = 0.0f;
    std::int32_t bitrateKbps = 0;
    std::string fileName; // empty: one NAL unit per picture into the slots
};

// The library's open and close; tests put counting ones here.
struct EncoderOperations {
    decltype(&::encoderOpen) open = ::encoderOpen;
    decltype(&::encoderClose) close = ::encoderClose;
};

class EncoderSession {
public:
    // An open encoder, or nothing when the library refuses the settings or
    // the file.
    static std::optional<EncoderSession> open(const EncoderSettings& settings, EncoderOperations operations = {})
    {
        auto state = std::make_unique<State>();
        state->operations = operations;
        state->context.workArea = state->workArea.data();
        state->context.frameRate = settings.frameRate;
        state->output = operations.open(&state->context, settings.width, settings.height, settings.frameRate,
            settings.keymin, settings.keymax, settings.qcomp, settings.bitrateKbps,
            settings.fileName.empty() ? nullptr : settings.fileName.c_str());
        if (!state->context.handle)
            return std::nullopt;
        return EncoderSession(std::move(state));
    }

    ~EncoderSession() { close(); }
    EncoderSession(EncoderSession&& other) noexcept = default;
    EncoderSession& operator=(EncoderSession&& other) noexcept
    {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    EncoderSession(const EncoderSession&) = delete;
    EncoderSession& operator=(const EncoderSession&) = delete;

    // What the library's operations take. The caller may point its slots and
    // input image here; it must not touch the handle.
    EncoderContext& context() noexcept { return state_->context; }
    OrviEncoder* handle() const noexcept { return state_->context.handle; }
    // kEncoderOutputSlots or kEncoderOutputFile, as encoderOpen returned it.
    std::int32_t output() const noexcept { return state_->output; }

private:
    struct State {
        EncoderContext context {};
        std::array<unsigned char, kEncoderWorkAreaBytes> workArea {};
        std::int32_t output = 0;
        EncoderOperations operations;
    };

    explicit EncoderSession(std::unique_ptr<State> state) noexcept
        : state_(std::move(state))
    {
    }

    void close() noexcept
    {
        if (!state_)
            return;
        if (OrviEncoder* handle = std::exchange(state_->context.handle, nullptr))
            state_->operations.close(handle);
        state_.reset();
    }

    std::unique_ptr<State> state_; // null once moved from
};

} // namespace encoder
