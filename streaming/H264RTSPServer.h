#pragma once
// The camera's RTSP server on the GStreamer RTSP server library: every
// request path is a stream name (see StreamName.h) that selects, or on first
// use creates, a live session; the session cache maps stream identifiers to
// sessions, and the first request for an identifier fixes its parameters.
// RTSP methods, RTP/RTCP over UDP and interleaved TCP, client sessions
// (65 s time-out) and Digest authentication are the library's.
//
// Owned by the RTSP thread. The listening socket and the session clean-up
// run on the GMainContext given to createNew; client requests run on
// threads of the library's pool (one per connection), the sessions' sources
// on their own streaming threads.

#include "platform/Result.h"
#include "streaming/StreamName.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <glib.h>

namespace platform {
class Mutex;
}

namespace streaming {

class SessionCache;

struct CameraCredentials {
    std::string user;
    std::string password;
};

// Idle clients lose their session after this long.
inline constexpr unsigned kClientSessionTimeoutSec = 65;
// UDP ports of RTP and RTCP: pairs from here upward.
inline constexpr unsigned kFirstRtpPort = 6970;
inline constexpr unsigned kLastRtpPort = 7969;

// What a client can make the server hold.
struct RtspServerLimits {
    // Client connections at once; further ones are answered 503 and
    // closed. Also the number of client threads.
    int maxConnections = 64;
    // A session with no client and no request for this long is forgotten,
    // with the paths mounted for it.
    std::uint32_t idleSessionMs = kClientSessionTimeoutSec * 1000;
};

class H264RTSPServer {
public:
    using Limits = RtspServerLimits;

    // Listens on `port` (0: any free port) on every IPv4 address, attached
    // to `context`. With `credentials` clients must present them (Digest);
    // without, anyone may connect. `frameLock` guards the frame store the
    // sessions encode from; it and `context` must outlive the server.
    // Fails, saying why, when the socket cannot be set up.
    static platform::Result<std::unique_ptr<H264RTSPServer>> createNew(GMainContext* context, std::uint16_t port,
        const std::optional<CameraCredentials>& credentials, platform::Mutex& frameLock, Limits limits = {});
    // Closes every client connection and ends every session; sources stop.
    ~H264RTSPServer();
    H264RTSPServer(const H264RTSPServer&) = delete;
    H264RTSPServer& operator=(const H264RTSPServer&) = delete;

    // The port the server listens on.
    int port() const;

    // The session for a stream name: the cached one for its identifier, or a
    // new one with the accepted parameters. Returns the library path that
    // serves it. Any thread.
    std::string lookupServerMediaSession(std::string_view streamName);

    // The parameters of the session cached for an identifier, if any.
    std::optional<EncodingParameters> sessionParameters(std::string_view streamId) const;
    // Sessions in the cache.
    std::size_t sessionCount() const;

private:
    H264RTSPServer() = default;

    struct Library;
    std::unique_ptr<Library> library_;
    std::shared_ptr<SessionCache> sessions_;
};

} // namespace streaming
