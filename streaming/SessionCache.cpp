/*
 * Caches live sessions by stream identifier, each with its media factory, the request paths
 * mounted for it and the time it was last looked up. lookup creates a session on its identifier's
 * first request and mounts every new stream name for it, while dropIdle unmounts and forgets
 * sessions that have been quiet too long. One lock guards the map and the mount points. The
 * stopping flag is shared with every session's Stopping callback, so shutdown can reach them.
 */
#include "streaming/SessionCache.h"

#include "streaming/H264OnDemand.h"
#include "streaming/H264RTSPServer.h"

#include <algorithm>
#include <chrono>

namespace streaming {
namespace {

std::int64_t steadyNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// Every factory created in lookup uses this port pool, so RTP and RTCP leave from the fixed range
// 6970 to 7969.
SessionCache::SessionCache(platform::Mutex& frameLock, bool withAuthentication, int maxClients)
    : maxClients(maxClients)
    , frameLock_(frameLock)
    , withAuthentication_(withAuthentication)
    , rtpPorts_(gst_rtsp_address_pool_new())
{
    // RTP and RTCP over UDP leave from known ports, which firewall rules
    // name, instead of ephemeral ones.
    gst_rtsp_address_pool_add_range(rtpPorts_.get(), GST_RTSP_ADDRESS_POOL_ANY_IPV4, GST_RTSP_ADDRESS_POOL_ANY_IPV4,
        kFirstRtpPort, kLastRtpPort, 0);
}

SessionCache::~SessionCache()
{
    shutdown();
}

void SessionCache::setMountPoints(GstRTSPMountPoints* mounts)
{
    std::lock_guard lock(lock_);
    mounts_ = newRef(mounts);
    if (withAuthentication_) {
        // Where requests without valid credentials go: the library checks
        // its role and answers with the Digest challenge.
        GstRTSPMediaFactory* guard = gst_rtsp_media_factory_new();
        gst_rtsp_media_factory_add_role(guard, kViewerRole, GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN, TRUE,
            GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, nullptr);
        // The mount points take our reference.
        gst_rtsp_mount_points_add_factory(mounts_.get(), kUnauthenticatedPath, guard);
    }
}

void SessionCache::shutdown()
{
    *stopping_ = true;
    std::lock_guard lock(lock_);
    sessions_.clear();
    // Without mount points, every later lookup returns kNoSessionPath. A second call, as from the
    // destructor, changes nothing.
    mounts_.reset();
}

std::string SessionCache::lookup(std::string_view streamName, bool authenticated)
{
    const StreamRequest request = parseStreamName(streamName);
    // For example the stream name "cam1" gives the path "/cam1".
    std::string path = "/" + std::string(streamName);
    std::lock_guard lock(lock_);
    if (!mounts_)
        return kNoSessionPath;
    // Unauthenticated requests never create or mount anything: they get an already mounted path,
    // where the library checks credentials, or the guard path with its Digest challenge.
    if (withAuthentication_ && !authenticated) {
        const auto found = sessions_.find(request.streamId);
        const bool mounted = found != sessions_.end() && found->second.paths.contains(path);
        return mounted ? path : kUnauthenticatedPath;
    }
    auto found = sessions_.find(request.streamId);
    const std::int64_t now = steadyNowMs();
    if (found == sessions_.end()) {
        // Only the first request for an identifier chooses its parameters; later names with the
        // same identifier reuse this factory.
        GRef<GstRTSPMediaFactory> factory = H264OnDemand::createNew(frameLock_, sessionParameters(request.parameters),
            request.streamId, withAuthentication_, [stopping = stopping_] { return stopping->load(); });
        gst_rtsp_media_factory_set_address_pool(factory.get(), rtpPorts_.get());
        found = sessions_.emplace(request.streamId, Session { std::move(factory), {}, now }).first;
    }
    // Refreshed on every lookup, so dropIdle keeps a session that clients are still asking for.
    found->second.lastLookupMs = now;
    // The path itself is what the client sees again (the base of its
    // SETUP and PLAY requests), so each stream name is mounted as it is.
    // The mount points take a reference of their own.
    if (found->second.paths.insert(path).second)
        gst_rtsp_mount_points_add_factory(mounts_.get(), path.c_str(), newRef(found->second.factory.get()).release());
    return path;
}

bool SessionCache::dropIdle(std::int64_t idleMs)
{
    const std::int64_t now = steadyNowMs();
    bool dropped = false;
    std::lock_guard lock(lock_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        // Every factory in the cache was made by H264OnDemand::createNew in lookup, so the session
        // is always found.
        const H264OnDemand::SourceUse& use = H264OnDemand::of(it->second.factory.get())->sourceUse();
        // Quiet time counts from the later of the last lookup and the moment the last source
        // ended. For example, with a limit of 65000 ms, a lookup at 10000, idle since 30000 and
        // now at 90000, the gap is 60000, so the session is kept.
        const std::int64_t quietSince = std::max(it->second.lastLookupMs, use.idleSinceMs.load());
        if (use.live > 0 || now - quietSince < idleMs) {
            ++it;
            continue;
        }
        // Unmounting every path comes first, so a new request for a dropped name creates a fresh
        // session instead of reaching the old factory.
        if (mounts_)
            for (const auto& path : it->second.paths)
                gst_rtsp_mount_points_remove_factory(mounts_.get(), path.c_str());
        it = sessions_.erase(it);
        dropped = true;
    }
    return dropped;
}

std::size_t SessionCache::sessionCount() const
{
    std::lock_guard lock(lock_);
    return sessions_.size();
}

std::optional<EncodingParameters> SessionCache::parametersOf(std::string_view streamId) const
{
    std::lock_guard lock(lock_);
    const auto found = sessions_.find(streamId);
    if (found == sessions_.end())
        return std::nullopt;
    return H264OnDemand::of(found->second.factory.get())->parameters();
}

} // namespace streaming
