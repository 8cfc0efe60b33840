#pragma once
// The session cache of the RTSP server: stream identifier -> session
// factory and the library paths it is mounted at. Shared by the server, its
// mount points and its clients, which may outlive the server object for a
// moment. Any thread; the library's objects lock themselves.

#include "streaming/GRef.h"
#include "streaming/StreamName.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <gst/rtsp-server/rtsp-server.h>

namespace platform {
class Mutex;
}

namespace streaming {

class SessionCache {
public:
    // `frameLock` must outlive every session. With `withAuthentication`,
    // clients without valid credentials create nothing.
    SessionCache(platform::Mutex& frameLock, bool withAuthentication, int maxClients);
    ~SessionCache();
    SessionCache(const SessionCache&) = delete;
    SessionCache& operator=(const SessionCache&) = delete;

    // Where sessions are mounted; the cache takes a reference of its own.
    void setMountPoints(GstRTSPMountPoints* mounts);

    bool withAuthentication() const { return withAuthentication_; }

    // Drops the library objects; later lookups create nothing.
    void shutdown();

    // The library path of a stream name ("/" and the name), mounted to the
    // session of its identifier; the session is created on first use. A
    // client that has not authenticated (where that is asked for) creates
    // nothing: it is sent to the guard, or to a path already mounted.
    std::string lookup(std::string_view streamName, bool authenticated = true);

    // Drops the sessions, and their mount points, that have had no source
    // and no request for `idleMs`: a client making up new stream names
    // would otherwise make the server hold more for good. A session in use
    // keeps its first request's parameters.
    // True when any was dropped.
    bool dropIdle(std::int64_t idleMs);

    std::size_t sessionCount() const;
    std::optional<EncodingParameters> parametersOf(std::string_view streamId) const;

    // Client connections: those past the limit are answered 503 and closed.
    const int maxClients;
    std::atomic<int> clients { 0 };

    // A path no session is mounted at: the library answers 404.
    static constexpr const char* kNoSessionPath = "/stopped";
    // No request path holds a NUL-free control character like this.
    static constexpr const char* kUnauthenticatedPath = "/\x01unauthenticated";

private:
    struct Session {
        GRef<GstRTSPMediaFactory> factory;
        std::set<std::string> paths; // where it is mounted
        std::int64_t lastLookupMs = 0; // steady clock
    };

    platform::Mutex& frameLock_;
    const bool withAuthentication_;
    const GRef<GstRTSPAddressPool> rtpPorts_; // the pool locks itself
    // Shared with the sessions, which may outlive the cache.
    const std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
    mutable std::mutex lock_;
    std::map<std::string, Session, std::less<>> sessions_; // guarded by lock_
    GRef<GstRTSPMountPoints> mounts_; // guarded by lock_
};

} // namespace streaming
