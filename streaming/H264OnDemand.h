#pragma once
// One live session: its encoding parameters, the library's media factory
// that builds its shared source (all clients of the session share one
// framer and one encoder), and the session description's H.264 lines.
//
// Lifetime is the streaming library's: the factory object owns this object,
// and every source element it builds holds a reference to the factory.
// Called from the RTSP server's client threads and the session's streaming
// thread.

#include "streaming/GRef.h"
#include "streaming/StreamName.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gst/rtsp-server/rtsp-server.h>

namespace platform {
class Mutex;
}

namespace streaming {

class myH264Framer;

// The parameter sets announced when no encoder could be opened for them.
inline constexpr const char* kFallbackParameterSets = "Z0LADKsgKBL8sIAAAAMAgAAABQeKFSQ=,aMuDyyA=";
// Baseline profile, level 4.1.
inline constexpr unsigned kProfileLevelId = 0x420029;
// The role Digest-authenticated clients get and every session requires.
inline constexpr const char* kViewerRole = "user";
// Between two looks for the first picture.
inline constexpr int kFirstPictureWaitMs = 200;

class H264OnDemand {
public:
    using Stopping = std::function<bool()>;

    // A new session's factory (shared), holding a new H264OnDemand with the
    // given parameters, and with the role that Digest authentication checks
    // when `withRole` is set. `frameLock` and `stopping` must outlive the
    // factory.
    static GRef<GstRTSPMediaFactory> createNew(platform::Mutex& frameLock, const EncodingParameters& parameters,
        std::string streamId, bool withRole, Stopping stopping);

    // The session behind a factory made by createNew, or null.
    static H264OnDemand* of(GstRTSPMediaFactory* factory);
    // The shared framer of a media of such a factory, or null. Valid while
    // the caller holds the media.
    static myH264Framer* framerOf(GstRTSPMedia* media);
    // Sets the estimated bitrate, the parameter sets and the frame rate in
    // the session description of a media of such a factory. False when the
    // media is not one of ours.
    static bool completeSdp(GstRTSPMedia* media, GstSDPMessage* sdp);

    const EncodingParameters& parameters() const noexcept { return parameters_; }
    const std::string& streamId() const noexcept { return streamId_; }

    // How the session's sources are used: how many are alive, and since
    // when (steady clock) there has been none. Shared with the sources,
    // which may outlive the session object for a moment.
    struct SourceUse {
        std::atomic<int> live { 0 };
        std::atomic<std::int64_t> idleSinceMs { 0 };
    };
    const SourceUse& sourceUse() const noexcept { return *sourceUse_; }

    // The source of a new media: an appsrc fed by a new framer, followed by
    // the H.264 payloader. Returns a floating reference. Client thread.
    GstElement* createNewStreamSource();

    // "SPS,PPS" in Base64 from a temporary encoder opened on the current
    // image (waiting for one in 200 ms steps), or kFallbackParameterSets
    // when it cannot be opened. Computed once per session.
    std::string spropParameterSets();

    // The key under which the library shares a media among the clients:
    // the stream identifier and the current generation. A media that is
    // being shut down ends its generation, so a client arriving meanwhile
    // gets a fresh source instead of a refusal.
    std::string sharingKey() const;
    void endGeneration(unsigned generation);
    // Called as a media of such a factory starts to shut down.
    static void mediaUnpreparing(GstRTSPMedia* media);

    // The session's lines: estimated bitrate ("b=AS:"), the H.264 format
    // parameters and "a=framerate:<fps>.0" after the library's lines.
    void completeSdpMedia(GstSDPMedia* media);

private:
    H264OnDemand(
        platform::Mutex& frameLock, const EncodingParameters& parameters, std::string streamId, Stopping stopping);
    std::string openTemporaryEncoder();

    platform::Mutex& frameLock_;
    const EncodingParameters parameters_;
    const std::string streamId_;
    const Stopping stopping_;
    std::atomic<unsigned> generation_ { 0 };
    const std::shared_ptr<SourceUse> sourceUse_;
    std::mutex spropLock_;
    std::optional<std::string> sprop_; // guarded by spropLock_
};

} // namespace streaming
