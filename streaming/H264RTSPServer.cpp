#include "streaming/H264RTSPServer.h"

#include "streaming/GRef.h"
#include "streaming/H264OnDemand.h"
#include "streaming/HandOff.h"
#include "streaming/SessionCache.h"
#include "streaming/myH264Framer.h"

#include <algorithm>

#include <malloc.h>

#include <gst/rtsp-server/rtsp-server.h>

namespace streaming {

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

    const streaming::GRef<GstRTSPSessionPool> pool(gst_rtsp_server_get_session_pool(server));
    gst_rtsp_client_set_session_pool(base, pool.get());
    const streaming::GRef<GstRTSPMountPoints> mounts(gst_rtsp_server_get_mount_points(server));
    gst_rtsp_client_set_mount_points(base, mounts.get());
    gst_rtsp_client_set_content_length_limit(base, gst_rtsp_server_get_content_length_limit(server));
    if (const streaming::GRef<GstRTSPAuth> auth { gst_rtsp_server_get_auth(server) })
        gst_rtsp_client_set_auth(base, auth.get());
    const streaming::GRef<GstRTSPThreadPool> threads(gst_rtsp_server_get_thread_pool(server));
    gst_rtsp_client_set_thread_pool(base, threads.get());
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
    GRef<GstRTSPSessionPool> pool;
    SessionsRef sessions;
    std::int64_t idleSessionMs;
};

gboolean cleanupSessions(gpointer data)
{
    auto* cleanup = static_cast<Cleanup*>(data);
    gst_rtsp_session_pool_cleanup(cleanup->pool.get());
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
    const GRef<GSource> timer(g_timeout_source_new(kRefusedClientLingerMs));
    // The timer holds a reference to the client until it has run.
    g_source_set_callback(timer.get(), closeRefusedClient, g_object_ref(client), g_object_unref);
    g_source_attach(timer.get(), static_cast<GMainContext*>(context));
}

} // namespace

struct H264RTSPServer::Library {
    GRef<GstRTSPServer> server;
    AttachedSource listening;
    AttachedSource cleanup;

    ~Library()
    {
        // No more connections or clean-ups before the clients go.
        listening.reset();
        cleanup.reset();
        if (server) {
            gst_rtsp_server_client_filter(server.get(), removeClient, nullptr);
            const GRef<GstRTSPSessionPool> pool(gst_rtsp_server_get_session_pool(server.get()));
            g_free(gst_rtsp_session_pool_filter(pool.get(), removeSession, nullptr));
        }
    }
};

platform::Result<std::unique_ptr<H264RTSPServer>> H264RTSPServer::createNew(GMainContext* context, std::uint16_t port,
    const std::optional<CameraCredentials>& credentials, platform::Mutex& frameLock, Limits limits)
{
    std::unique_ptr<H264RTSPServer> self(new H264RTSPServer);
    self->library_ = std::make_unique<Library>();
    self->sessions_ = std::make_shared<SessionCache>(frameLock, credentials.has_value(), limits.maxConnections);

    auto* server = static_cast<SentrelRtspServer*>(g_object_new(sentrel_rtsp_server_get_type(), nullptr));
    server->sessions = new SessionsRef(self->sessions_);
    GstRTSPServer* base = &server->parent;
    self->library_->server.reset(base);

    const GRef<SentrelMountPoints> mounts(
        static_cast<SentrelMountPoints*>(g_object_new(sentrel_mount_points_get_type(), nullptr)));
    mounts->sessions = new SessionsRef(self->sessions_);
    gst_rtsp_server_set_mount_points(base, &mounts->parent);
    self->sessions_->setMountPoints(&mounts->parent);
    handOffPassed(mounts.get());

    auto* cleanup = new Cleanup { GRef<GstRTSPSessionPool>(gst_rtsp_server_get_session_pool(base)), self->sessions_,
        static_cast<std::int64_t>(limits.idleSessionMs) };
    self->library_->cleanup.reset(g_timeout_source_new_seconds(kCleanupIntervalSec));
    g_source_set_callback(self->library_->cleanup.get(), cleanupSessions, cleanup,
        [](gpointer data) { delete static_cast<Cleanup*>(data); });
    g_source_attach(self->library_->cleanup.get(), context);

    // A thread per connection (a client waiting for its session's first
    // picture holds up no other client), as many as connections are let in.
    const GRef<GstRTSPThreadPool> threads(gst_rtsp_server_get_thread_pool(base));
    gst_rtsp_thread_pool_set_max_threads(threads.get(), std::max(1, limits.maxConnections));
    g_signal_connect(base, "client-connected", G_CALLBACK(onClientConnected), context);

    if (credentials) {
        const GRef<GstRTSPAuth> auth(gst_rtsp_auth_new());
        gst_rtsp_auth_set_supported_methods(auth.get(), GST_RTSP_AUTH_DIGEST);
        const GRef<GstRTSPToken> token(
            gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, kViewerRole, nullptr));
        gst_rtsp_auth_add_digest(auth.get(), credentials->user.c_str(), credentials->password.c_str(), token.get());
        gst_rtsp_server_set_auth(base, auth.get());
    }

    gst_rtsp_server_set_address(base, "0.0.0.0");
    gst_rtsp_server_set_service(base, std::to_string(port).c_str());
    GError* failure = nullptr;
    self->library_->listening.reset(gst_rtsp_server_create_source(base, nullptr, &failure));
    if (!self->library_->listening) {
        platform::Failure reason { failure ? failure->message : "the listening socket could not be set up" };
        g_clear_error(&failure);
        return reason;
    }
    g_source_attach(self->library_->listening.get(), context);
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
    return gst_rtsp_server_get_bound_port(library_->server.get());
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
