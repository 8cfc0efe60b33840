#include "record_module/ClipRecorder.h"

#include "capture/IplImageOwner.h"
#include "capture/JpegDecoder.h"
#include "encoder/EncoderSession.h"
#include "platform/Event.h"
#include "platform/Log.h"
#include "record_module/ModuleLogInternal.h"

#include <span>

#include <malloc.h>

namespace record_module {
namespace {

constexpr int kKeyMin = 50;
constexpr int kKeyMax = 250;
constexpr float kQcomp = 0.0f;
constexpr int kBitrateKbps = 150;

} // namespace

ClipEncoding encodeClip(const ClipCopy& clip, int frameRate, const std::string& path, platform::Event* stopEvent)
{
    ClipEncoding result;
    capture::OwnedImage working = capture::createImage(kClipWidth, kClipHeight, IPL_DEPTH_8U, 3);
    if (!working)
        return result;
    encoder::EncoderSettings settings;
    settings.width = kClipWidth;
    settings.height = kClipHeight;
    settings.frameRate = frameRate;
    settings.keymin = kKeyMin;
    settings.keymax = kKeyMax;
    settings.qcomp = kQcomp;
    settings.bitrateKbps = kBitrateKbps;
    settings.fileName = path;
    // Closed when it goes out of scope, before the caller hands memory back.
    auto session = encoder::EncoderSession::open(settings);
    if (!session)
        return result;
    result.opened = true;
    EncoderContext& context = session->context();
    const std::int32_t output = session->output();

    std::int32_t frameIndex = 0;
    for (const auto& frame : clip) {
        if (stopEvent && stopEvent->wait(0) == platform::WaitResult::Signalled) {
            result.stopped = true;
            break;
        }
        if (frame && frame->data
            && capture::decodeJpeg(std::span<const std::uint8_t>(frame->data, frame->size), *working)) {
            context.inputImage = working.get();
            if (EncoderPicture* picture = encoderPicture(&context))
                if (encoderEncode(&context, picture, output, frameIndex))
                    ++result.framesEncoded;
        }
        // A damaged frame keeps its place, so the clip keeps its length.
        ++frameIndex;
    }
    context.inputImage = nullptr;
    result.framesGiven = frameIndex;
    if (!result.stopped)
        result.finished = encoderFinish(&context, output, frameIndex) != 0;
    return result;
}

RecordOutcome recordClip(
    ClipCopy clip, float rate, const std::string& uploadLink, const std::string& token, const RecordOptions& options)
{
    if (clip.empty())
        return RecordOutcome::NoClip;
    const auto tell = [&options](bool succeeded, std::string reason) {
        if (options.onEnd)
            options.onEnd(ClipEnd { succeeded, std::move(reason) });
    };
    // A clip the service asked for and will never get is worth a word to the
    // user, whichever step failed.
    constexpr const char* kNotRecorded = "could not record";
    // Owned from here on: the file goes on every path, an exception from the
    // encoding included.
    ReservedClipFile file = ReservedClipFile::reserve(options.folder);
    const std::filesystem::path& path = file.path();
    if (file.empty()) {
        platform::logf(
            platform::LogLevel::Error, kLogName, "cannot create a clip file in '%s'", options.folder.c_str());
        tell(false, kNotRecorded);
        return RecordOutcome::EncoderUnavailable;
    }
    // Rounded down; a rate no encoder takes (also not a number) becomes 0,
    // which the encoder refuses.
    const int frameRate = rate >= 1.0f && rate <= 1000.0f ? static_cast<int>(rate) : 0;
    ClipEncoding encoding;
    try {
        encoding = options.encode ? options.encode(clip, frameRate, path.string(), options.stopEvent)
                                  : encodeClip(clip, frameRate, path.string(), options.stopEvent);
    } catch (...) {
        tell(false, kNotRecorded);
        throw;
    }
    // The frames are no longer needed; the upload may take minutes.
    clip.clear();
    clip.shrink_to_fit();
    // The encoder's working set (some 20 MB) was freed into this thread's
    // malloc arena, which keeps it once a large freed block has raised
    // glibc's trim threshold. Connection threads come and go, so every arena
    // would end up holding one: hand it back now.
    malloc_trim(0);

    if (encoding.stopped) {
        platform::logf(
            platform::LogLevel::Warning, kLogName, "shutting down: clip %s dropped", path.filename().c_str());
        tell(false, "shutting down");
        return RecordOutcome::Stopped;
    }
    if (!encoding.opened || encoding.framesEncoded == 0 || !encoding.finished) {
        // A clip without pictures (or unfinished) is no use to the service.
        platform::logf(platform::LogLevel::Error, kLogName, "%s: %s, nothing uploaded", path.filename().c_str(),
            !encoding.opened                  ? "encoder unavailable"
                : encoding.framesEncoded == 0 ? "no frame could be encoded"
                                              : "file incomplete");
        tell(false, kNotRecorded);
        return encoding.opened && encoding.framesEncoded == 0 ? RecordOutcome::NothingEncoded
                                                              : RecordOutcome::EncoderUnavailable;
    }
    UploadOptions upload = options.upload;
    if (options.stopEvent)
        upload.stopEvent = options.stopEvent;
    const UploadResult result = uploadMedia(path.string(), token, uploadLink, rate, upload);
    tell(result.succeeded(), result.reason);
    return RecordOutcome::Uploaded;
}

} // namespace record_module
