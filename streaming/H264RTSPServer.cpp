#include "streaming/H264RTSPServer.h"

#include "streaming/H264OnDemand.h"
#include "streaming/HandOff.h"
#include "streaming/myH264Framer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include <malloc.h>

#include <gst/rtsp-server/rtsp-server.h>

namespace streaming {

// The session cache: stream identifier -> session factory and its library
// path. Shared by the server, its mount points and its clients, which may
// outlive the server object for a moment.
class SessionCache {
public:
    SessionCache(platform::Mutex& frameLock, bool withAuthentication, int maxClients)
        : maxClients(maxClients)
        , frameLock_(frameLock)
        , withAuthentication_(withAuthentication)
        , rtpPorts_(gst_rtsp_address_pool_new())
    {
        // RTP and RTCP over UDP leave from known ports, which firewall rules
        // name, instead of ephemeral ones.
        gst_rtsp_address_pool_add_range(
            rtpPorts_, GST_RTSP_ADDRESS_POOL_ANY_IPV4, GST_RTSP_ADDRESS_POOL_ANY_IPV4, kFirstRtpPort, kLastRtpPort, 0);
    }

    ~SessionCache()
    {
        shutdown();
        g_object_unref(rtpPorts_);
    }

    void setMountPoints(GstRTSPMountPoints* mounts)
    {
        std::lock_guard lock(lock_);
        mounts_ = GST_RTSP_MOUNT_POINTS(g_object_ref(mounts));
        if (withAuthentication_) {
            // Where requests without valid credentials go: the library checks
            // its role and answers with the Digest challenge.
            GstRTSPMediaFactory* guard = gst_rtsp_media_factory_new();
            gst_rtsp_media_factory_add_role(guard, kViewerRole, GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN,
                TRUE, GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, nullptr);
            gst_rtsp_mount_points_add_factory(mounts_, kUnauthenticatedPath, guard);
        }
    }

    bool withAuthentication() const { return withAuthentication_; }

    // Drops the library objects; later lookups create nothing.
    void shutdown()
    {
        *stopping_ = true;
        std::lock_guard lock(lock_);
        for (auto& [id, session] : sessions_)
            g_object_unref(session.factory);
        sessions_.clear();
        if (mounts_)
            g_object_unref(std::exchange(mounts_, nullptr));
    }

    // The library path of a stream name ("/" and the name), mounted to the
    // session of its identifier; the session is created on first use. A
    // client that has not authenticated (where that is asked for) creates
    // nothing: it is sent to the guard, or to a path already mounted.
    std::string lookup(std::string_view streamName, bool authenticated = true)
    {
        const StreamRequest request = parseStreamName(streamName);
        std::string path = "/" + std::string(streamName);
        std::lock_guard lock(lock_);
        if (!mounts_)
            return kNoSessionPath;
        if (withAuthentication_ && !authenticated) {
            const auto found = sessions_.find(request.streamId);
            const bool mounted = found != sessions_.end() && found->second.paths.contains(path);
            return mounted ? path : kUnauthenticatedPath;
        }
        auto found = sessions_.find(request.streamId);
        const std::int64_t now = steadyNowMs();
        if (found == sessions_.end()) {
            GstRTSPMediaFactory* factory = H264OnDemand::createNew(frameLock_, sessionParameters(request.parameters),
                request.streamId, withAuthentication_, [stopping = stopping_] { return stopping->load(); });
            gst_rtsp_media_factory_set_address_pool(factory, rtpPorts_);
            found = sessions_.emplace(request.streamId, Session { factory, {}, now }).first;
        }
        found->second.lastLookupMs = now;
        // The path itself is what the client sees again (the base of its
        // SETUP and PLAY requests), so each stream name is mounted as it is.
        if (found->second.paths.insert(path).second)
            gst_rtsp_mount_points_add_factory(
                mounts_, path.c_str(), GST_RTSP_MEDIA_FACTORY(g_object_ref(found->second.factory)));
        return path;
    }

    // Drops the sessions, and their mount points, that have had no source
    // and no request for `idleMs`: a client making up new stream names
    // would otherwise make the server hold more for good. A session in use
    // keeps its first request's parameters.
    // True when any was dropped.
    bool dropIdle(std::int64_t idleMs)
    {
        const std::int64_t now = steadyNowMs();
        bool dropped = false;
        std::lock_guard lock(lock_);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            const H264OnDemand::SourceUse& use = H264OnDemand::of(it->second.factory)->sourceUse();
            const std::int64_t quietSince = std::max(it->second.lastLookupMs, use.idleSinceMs.load());
            if (use.live > 0 || now - quietSince < idleMs) {
                ++it;
                continue;
            }
            if (mounts_)
                for (const auto& path : it->second.paths)
                    gst_rtsp_mount_points_remove_factory(mounts_, path.c_str());
            g_object_unref(it->second.factory);
            it = sessions_.erase(it);
            dropped = true;
        }
        return dropped;
    }

    std::size_t sessionCount() const
    {
        std::lock_guard lock(lock_);
        return sessions_.size();
    }

    std::optional<EncodingParameters> parametersOf(std::string_view streamId) const
    {
        std::lock_guard lock(lock_);
        const auto found = sessions_.find(streamId);
        if (found == sessions_.end())
            return std::nullopt;
        return H264OnDemand::of(found->second.factory)->parameters();
    }

    // Client connections: those past the limit are answered 503 and closed.
    const int maxClients;
    std::atomic<int> clients { 0 };

    // A path no session is mounted at: the library answers 404.
    static constexpr const char* kNoSessionPath = "/stopped";
    // No request path holds a NUL-free control character like this.
    static constexpr const char* kUnauthenticatedPath = "/\x01unauthenticated";

private:
    struct Session {
        GstRTSPMediaFactory* factory = nullptr; // a reference
        std::set<std::string> paths; // where it is mounted
        std::int64_t lastLookupMs = 0; // steady clock
    };

    static std::int64_t steadyNowMs()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    platform::Mutex& frameLock_;
    const bool withAuthentication_;
    GstRTSPAddressPool* const rtpPorts_; // a reference; the pool locks itself
    // Shared with the sessions, which may outlive the cache.
    const std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
    mutable std::mutex lock_;
    std::map<std::string, Session, std::less<>> sessions_; // guarded by lock_
    GstRTSPMountPoints* mounts_ = nullptr; // guarded by lock_; a reference
};

namespace {

using SessionsRef = std::shared_ptr<SessionCache>;

// The request path without the leading "/", a trailing "/" and a trailing
// control part ("/stream=0", the track of a SETUP): the stream name, and the
// control part to put behind the session's path. A query is not part of
// the stream name (the library leaves it out of the base URL it announces).
std::pair<std::string, std::string> splitRequestPath(const GstRTSPUrl* url)
{
    std::string name = url && url->abspath ? url->abspath : "/";
    if (!name.starts_with('/'))
        name.insert(0, 1, '/');
    std::string control;
    const auto slash = name.rfind('/');
    constexpr std::string_view kControl = "stream=";
    if (name.compare(slash + 1, kControl.size(), kControl) == 0 && slash + 1 + kControl.size() < name.size()
        && name.find_first_not_of("0123456789", slash + 1 + kControl.size()) == std::string::npos) {
        control = name.substr(slash);
        name.resize(slash);
    } else if (name.size() > 1 && name.ends_with('/')) {
        name.pop_back();
    }
    name.erase(0, 1);
    return { std::move(name), std::move(control) };
}

// Whether the request being handled carries valid credentials. The library
// checks them only after the path is made; asking its authenticator here
// sets the same token it would set then.
bool requestAuthenticated()
{
    GstRTSPContext* context = gst_rtsp_context_get_current();
    if (!context)
        return false;
    if (!context->token && context->auth) {
        GstRTSPAuthClass* klass = GST_RTSP_AUTH_GET_CLASS(context->auth);
        if (klass->authenticate)
            klass->authenticate(context->auth, context);
    }
    return context->token != nullptr;
}

gchar* sessionPathFor(SessionCache& sessions, const GstRTSPUrl* url)
{
    try {
        auto [name, control] = splitRequestPath(url);
        const bool authenticated = !sessions.withAuthentication() || requestAuthenticated();
        std::string path = sessions.lookup(name, authenticated);
        // "/" + "/stream=0" for the empty name is "/stream=0".
        if (path == "/" && !control.empty())
            path.clear();
        return g_strdup((path + control).c_str());
    } catch (...) {
        return nullptr;
    }
}

} // namespace
} // namespace streaming

// Mount points that answer every path: DESCRIBE maps its URL here.
struct SentrelMountPoints {
    GstRTSPMountPoints parent;
    streaming::SessionsRef* sessions;
};
struct SentrelMountPointsClass {
    GstRTSPMountPointsClass parent_class;
};
G_DEFINE_TYPE(SentrelMountPoints, sentrel_mount_points, GST_TYPE_RTSP_MOUNT_POINTS)

// A client whose SETUP, PLAY, PAUSE and TEARDOWN paths map the same way, whose
// session description carries the session's lines, and whose PLAY on a running
// session asks for a key frame.
struct SentrelRtspClient {
    GstRTSPClient parent;
    streaming::SessionsRef* sessions;
    bool refused; // past the connection limit: every request is answered 503
};
struct SentrelRtspClientClass {
    GstRTSPClientClass parent_class;
};
G_DEFINE_TYPE(SentrelRtspClient, sentrel_rtsp_client, GST_TYPE_RTSP_CLIENT)

struct SentrelRtspServer {
    GstRTSPServer parent;
    streaming::SessionsRef* sessions;
};
struct SentrelRtspServerClass {
    GstRTSPServerClass parent_class;
};
G_DEFINE_TYPE(SentrelRtspServer, sentrel_rtsp_server, GST_TYPE_RTSP_SERVER)

namespace {

gchar* mountsMakePath(GstRTSPMountPoints* mounts, const GstRTSPUrl* url)
{
    auto* self = reinterpret_cast<SentrelMountPoints*>(mounts);
    streaming::handOffReceived(self);
    return streaming::sessionPathFor(**self->sessions, url);
}

void mountsFinalize(GObject* object)
{
    auto* self = reinterpret_cast<SentrelMountPoints*>(object);
    streaming::handOffReceived(self);
    delete std::exchange(self->sessions, nullptr);
    G_OBJECT_CLASS(sentrel_mount_points_parent_class)->finalize(object);
}

gchar* clientMakePath(GstRTSPClient* client, const GstRTSPUrl* url)
{
    auto* self = reinterpret_cast<SentrelRtspClient*>(client);
    streaming::handOffReceived(self);
    return streaming::sessionPathFor(**self->sessions, url);
}

GstSDPMessage* clientCreateSdp(GstRTSPClient* client, GstRTSPMedia* media)
{
    GstSDPMessage* sdp = GST_RTSP_CLIENT_CLASS(sentrel_rtsp_client_parent_class)->create_sdp(client, media);
    if (!sdp)
        return nullptr;
    try {
        streaming::H264OnDemand::completeSdp(media, sdp);
    } catch (...) {
        gst_sdp_message_free(sdp);
        return nullptr;
    }
    return sdp;
}

void clientNewSession(GstRTSPClient*, GstRTSPSession* session)
{
    gst_rtsp_session_set_timeout(session, streaming::kClientSessionTimeoutSec);
}

void clientPlayRequest(GstRTSPClient*, GstRTSPContext* context)
{
    // A client joining a session that is already streaming would otherwise
    // wait for the next scheduled key frame.
    if (context && context->media)
        if (streaming::myH264Framer* framer = streaming::H264OnDemand::framerOf(context->media))
            framer->requestKeyFrame();
}

// Any request of a client past the connection limit.
GstRTSPStatusCode refuseOverLimit(GstRTSPClient* client, GstRTSPContext*)
{
    auto* self = reinterpret_cast<SentrelRtspClient*>(client);
    streaming::handOffReceived(self);
    return self->refused ? GST_RTSP_STS_SERVICE_UNAVAILABLE : GST_RTSP_STS_OK;
}

void clientFinalize(GObject* object)
{
    auto* self = reinterpret_cast<SentrelRtspClient*>(object);
    streaming::handOffReceived(self);
    if (self->sessions)
        --(*self->sessions)->clients;
    delete std::exchange(self->sessions, nullptr);
    G_OBJECT_CLASS(sentrel_rtsp_client_parent_class)->finalize(object);
}

// Like the library's own: the server's session pool, mount points, limits,
// authentication and thread pool, on our client class.
GstRTSPClient* serverCreateClient(GstRTSPServer* server)
{
    auto* self = reinterpret_cast<SentrelRtspServer*>(server);
    auto* client = static_cast<SentrelRtspClient*>(g_object_new(sentrel_rtsp_client_get_type(), nullptr));
    client->sessions = new streaming::SessionsRef(*self->sessions);
    client->refused = ++(*self->sessions)->clients > (*self->sessions)->maxClients;
    GstRTSPClient* base = &client->parent;

    GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(server);
    gst_rtsp_client_set_session_pool(base, pool);
    g_object_unref(pool);
    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
    gst_rtsp_client_set_mount_points(base, mounts);
    g_object_unref(mounts);
    gst_rtsp_client_set_content_length_limit(base, gst_rtsp_server_get_content_length_limit(server));
    if (GstRTSPAuth* auth = gst_rtsp_server_get_auth(server)) {
        gst_rtsp_client_set_auth(base, auth);
        g_object_unref(auth);
    }
    GstRTSPThreadPool* threads = gst_rtsp_server_get_thread_pool(server);
    gst_rtsp_client_set_thread_pool(base, threads);
    g_object_unref(threads);
    streaming::handOffPassed(client);
    return base;
}

void serverFinalize(GObject* object)
{
    auto* self = reinterpret_cast<SentrelRtspServer*>(object);
    delete std::exchange(self->sessions, nullptr);
    G_OBJECT_CLASS(sentrel_rtsp_server_parent_class)->finalize(object);
}

} // namespace

static void sentrel_mount_points_class_init(SentrelMountPointsClass* klass)
{
    G_OBJECT_CLASS(klass)->finalize = mountsFinalize;
    GST_RTSP_MOUNT_POINTS_CLASS(klass)->make_path = mountsMakePath;
}
static void sentrel_mount_points_init(SentrelMountPoints* self)
{
    self->sessions = nullptr;
}

static void sentrel_rtsp_client_class_init(SentrelRtspClientClass* klass)
{
    G_OBJECT_CLASS(klass)->finalize = clientFinalize;
    GstRTSPClientClass* client = GST_RTSP_CLIENT_CLASS(klass);
    client->make_path_from_uri = clientMakePath;
    client->create_sdp = clientCreateSdp;
    client->new_session = clientNewSession;
    client->play_request = clientPlayRequest;
    // Not OPTIONS: the library frees its answer twice when that one is
    // refused. OPTIONS holds nothing; the connection is closed soon anyway.
    client->pre_describe_request = refuseOverLimit;
    client->pre_setup_request = refuseOverLimit;
    client->pre_play_request = refuseOverLimit;
    client->pre_pause_request = refuseOverLimit;
    client->pre_teardown_request = refuseOverLimit;
    client->pre_set_parameter_request = refuseOverLimit;
    client->pre_get_parameter_request = refuseOverLimit;
    client->pre_announce_request = refuseOverLimit;
    client->pre_record_request = refuseOverLimit;
}
static void sentrel_rtsp_client_init(SentrelRtspClient* self)
{
    self->sessions = nullptr;
    self->refused = false;
}

static void sentrel_rtsp_server_class_init(SentrelRtspServerClass* klass)
{
    G_OBJECT_CLASS(klass)->finalize = serverFinalize;
    GST_RTSP_SERVER_CLASS(klass)->create_client = serverCreateClient;
}
static void sentrel_rtsp_server_init(SentrelRtspServer* self)
{
    self->sessions = nullptr;
}

namespace streaming {

namespace {

constexpr unsigned kCleanupIntervalSec = 1;

GstRTSPFilterResult removeClient(GstRTSPServer*, GstRTSPClient*, gpointer)
{
    return GST_RTSP_FILTER_REMOVE;
}

GstRTSPFilterResult removeSession(GstRTSPSessionPool*, GstRTSPSession*, gpointer)
{
    return GST_RTSP_FILTER_REMOVE;
}

// A refused client has this long to send a request and read its 503.
constexpr guint kRefusedClientLingerMs = 2000;

struct Cleanup {
    GstRTSPSessionPool* pool; // a reference
    SessionsRef sessions;
    std::int64_t idleSessionMs;
    ~Cleanup() { g_object_unref(pool); }
};

gboolean cleanupSessions(gpointer data)
{
    auto* cleanup = static_cast<Cleanup*>(data);
    gst_rtsp_session_pool_cleanup(cleanup->pool);
    if (cleanup->sessions->dropIdle(cleanup->idleSessionMs))
        malloc_trim(0); // what the forgotten sessions held goes back to the system
    return G_SOURCE_CONTINUE;
}

gboolean closeRefusedClient(gpointer client)
{
    gst_rtsp_client_close(static_cast<GstRTSPClient*>(client));
    return G_SOURCE_REMOVE;
}

// Runs on the server's context: a client past the limit does not stay.
void onClientConnected(GstRTSPServer*, GstRTSPClient* client, gpointer context)
{
    if (!reinterpret_cast<SentrelRtspClient*>(client)->refused)
        return;
    GSource* timer = g_timeout_source_new(kRefusedClientLingerMs);
    g_source_set_callback(timer, closeRefusedClient, g_object_ref(client), g_object_unref);
    g_source_attach(timer, static_cast<GMainContext*>(context));
    g_source_unref(timer);
}

} // namespace

struct H264RTSPServer::Library {
    GstRTSPServer* server = nullptr; // a reference
    GSource* listening = nullptr; // attached; a reference
    GSource* cleanup = nullptr; // attached; a reference

    ~Library()
    {
        for (GSource* source : { listening, cleanup })
            if (source) {
                g_source_destroy(source);
                g_source_unref(source);
            }
        if (server) {
            gst_rtsp_server_client_filter(server, removeClient, nullptr);
            GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(server);
            g_free(gst_rtsp_session_pool_filter(pool, removeSession, nullptr));
            g_object_unref(pool);
            g_object_unref(server);
        }
    }
};

std::unique_ptr<H264RTSPServer> H264RTSPServer::createNew(GMainContext* context, std::uint16_t port,
    const std::optional<CameraCredentials>& credentials, platform::Mutex& frameLock, std::string* error, Limits limits)
{
    std::unique_ptr<H264RTSPServer> self(new H264RTSPServer);
    self->library_ = std::make_unique<Library>();
    self->sessions_ = std::make_shared<SessionCache>(frameLock, credentials.has_value(), limits.maxConnections);

    auto* server = static_cast<SentrelRtspServer*>(g_object_new(sentrel_rtsp_server_get_type(), nullptr));
    server->sessions = new SessionsRef(self->sessions_);
    GstRTSPServer* base = &server->parent;
    self->library_->server = base;

    auto* mounts = static_cast<SentrelMountPoints*>(g_object_new(sentrel_mount_points_get_type(), nullptr));
    mounts->sessions = new SessionsRef(self->sessions_);
    gst_rtsp_server_set_mount_points(base, &mounts->parent);
    self->sessions_->setMountPoints(&mounts->parent);
    handOffPassed(mounts);
    g_object_unref(mounts);

    auto* cleanup = new Cleanup { gst_rtsp_server_get_session_pool(base), self->sessions_,
        static_cast<std::int64_t>(limits.idleSessionMs) };
    self->library_->cleanup = g_timeout_source_new_seconds(kCleanupIntervalSec);
    g_source_set_callback(
        self->library_->cleanup, cleanupSessions, cleanup, [](gpointer data) { delete static_cast<Cleanup*>(data); });
    g_source_attach(self->library_->cleanup, context);

    // A thread per connection (a client waiting for its session's first
    // picture holds up no other client), as many as connections are let in.
    GstRTSPThreadPool* threads = gst_rtsp_server_get_thread_pool(base);
    gst_rtsp_thread_pool_set_max_threads(threads, std::max(1, limits.maxConnections));
    g_object_unref(threads);
    g_signal_connect(base, "client-connected", G_CALLBACK(onClientConnected), context);

    if (credentials) {
        GstRTSPAuth* auth = gst_rtsp_auth_new();
        gst_rtsp_auth_set_supported_methods(auth, GST_RTSP_AUTH_DIGEST);
        GstRTSPToken* token
            = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, kViewerRole, nullptr);
        gst_rtsp_auth_add_digest(auth, credentials->user.c_str(), credentials->password.c_str(), token);
        gst_rtsp_token_unref(token);
        gst_rtsp_server_set_auth(base, auth);
        g_object_unref(auth);
    }

    gst_rtsp_server_set_address(base, "0.0.0.0");
    gst_rtsp_server_set_service(base, std::to_string(port).c_str());
    GError* failure = nullptr;
    self->library_->listening = gst_rtsp_server_create_source(base, nullptr, &failure);
    if (!self->library_->listening) {
        if (error)
            *error = failure ? failure->message : "the listening socket could not be set up";
        g_clear_error(&failure);
        return nullptr;
    }
    g_source_attach(self->library_->listening, context);
    return self;
}

H264RTSPServer::~H264RTSPServer()
{
    // Sessions first, so that no waiting source outlives what it reads.
    if (sessions_)
        sessions_->shutdown();
    library_.reset();
}

int H264RTSPServer::port() const
{
    return gst_rtsp_server_get_bound_port(library_->server);
}

std::string H264RTSPServer::lookupServerMediaSession(std::string_view streamName)
{
    return sessions_->lookup(streamName);
}

std::optional<EncodingParameters> H264RTSPServer::sessionParameters(std::string_view streamId) const
{
    return sessions_->parametersOf(streamId);
}

std::size_t H264RTSPServer::sessionCount() const
{
    return sessions_->sessionCount();
}

} // namespace streaming
