#include "http/HttpServer.h"

#include "capture/FrameStore.h"
#include "cipher/Base64.h"
#include "cipher/TokenSplit.h"
#include "http/CgiInterface.h"
#include "http/HttpRequest.h"
#include "http/HttpResponses.h"
#include "http/OrviSocket.h"
#include "http/RequestReader.h"
#include "platform/Event.h"
#include "platform/Log.h"
#include "platform/Module.h"
#include "platform/Mutex.h"
#include "platform/ThreadName.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

namespace http {
namespace fs = std::filesystem;

struct HttpServer::Shared {
    Shared(std::string root, HttpServerOwner& o, platform::Mutex& lock, platform::Event& stop, Limits l)
        : documentRoot(std::move(root))
        , owner(o)
        , frameLock(lock)
        , scriptStopEvent(stop)
        , limits(l)
    {
    }

    const std::string documentRoot;
    std::map<std::string, std::string> aliases; // written before run(), read-only afterwards
    HttpServerOwner& owner;
    platform::Mutex& frameLock;
    platform::Event& scriptStopEvent;
    const Limits limits;

    // Connection threads are kept for a while after their connection and
    // take the next one, so a busy server does not start a thread per
    // request; every connection still has a thread of its own while it runs.
    std::mutex lock;
    std::condition_variable workWaiting; // a connection is pending, or stopping
    std::condition_variable changed; // a connection ended, a thread left, or stopping
    std::deque<std::unique_ptr<OrviSocket>> pending; // guarded by lock
    std::size_t busy = 0; // connections being handled; guarded by lock
    std::size_t threads = 0; // guarded by lock
    std::size_t idleThreads = 0; // guarded by lock
    std::shared_ptr<SocketServer> listener; // guarded by lock
    // Handles of the connections being served, so the stop can shut them
    // down; a handle leaves before its socket is closed. Guarded by lock.
    std::vector<int> active;
    bool stopping = false; // guarded by lock
    std::chrono::steady_clock::time_point stopRequested; // guarded by lock; set with stopping
};

namespace {

// How long the stop waits, after shutting the sockets down, for connection
// threads to leave their modules.
constexpr std::chrono::milliseconds kCutOffWaitMs { 1000 };

void createDirectory(const std::string& path)
{
    std::error_code ec;
    fs::create_directory(path, ec);
    if (!fs::is_directory(path, ec))
        throw std::string(path + " cannot be created");
}

// The static file for `path`, confined to the document root: a name that
// leads outside it (through "..", or a link) is no file at all.
std::optional<fs::path> staticFile(const std::string& documentRoot, const std::string& path)
{
    for (const auto& segment : cipher::splitTokens(path, "/"))
        if (segment == "..")
            return std::nullopt;
    std::error_code ec;
    fs::path name = fs::path(documentRoot) / path;
    if (fs::is_directory(name, ec))
        name /= "index.html";
    const fs::path real = fs::canonical(name, ec);
    if (ec)
        return std::nullopt;
    const fs::path root = fs::canonical(documentRoot, ec);
    if (ec)
        return std::nullopt;
    const auto [rootEnd, unused] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
    if (rootEnd != root.end() || !fs::is_regular_file(real, ec))
        return std::nullopt;
    return real;
}

void serveStaticFile(OrviSocket& socket, const std::string& documentRoot, const std::string& path)
{
    const auto file = staticFile(documentRoot, path);
    if (!file)
        return;
    std::ifstream in(*file, std::ios::binary);
    std::error_code ec;
    const auto size = fs::file_size(*file, ec);
    if (!in || ec)
        return;
    if (socket.sendBytes(staticFileHead(size)) < 0)
        return;
    // In pieces: a large file costs no more memory than a small one.
    std::string piece(64 * 1024, '\0');
    std::uintmax_t left = size;
    while (left > 0 && in) {
        in.read(piece.data(), static_cast<std::streamsize>(std::min<std::uintmax_t>(piece.size(), left)));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0 || socket.sendBytes(piece.substr(0, got)) < 0)
            return;
        left -= got;
    }
}

} // namespace

HttpServer::HttpServer(
    std::string documentRoot, HttpServerOwner& owner, platform::Mutex& frameLock, platform::Event& scriptStopEvent)
    : HttpServer(std::move(documentRoot), owner, frameLock, scriptStopEvent, Limits {})
{
}

HttpServer::HttpServer(std::string documentRoot, HttpServerOwner& owner, platform::Mutex& frameLock,
    platform::Event& scriptStopEvent, Limits limits)
    : shared_(std::make_shared<Shared>(std::move(documentRoot), owner, frameLock, scriptStopEvent, limits))
{
    createDirectory(shared_->documentRoot);
}

HttpServer::~HttpServer()
{
    stop();
    Shared& s = *shared_;
    std::unique_lock lock(s.lock);
    const auto graceEnd = s.stopRequested + std::chrono::milliseconds(std::max(s.limits.stopGraceMs, 0));
    if (s.changed.wait_until(lock, graceEnd, [&] { return s.threads == 0; }))
        return;
    // A slow client (an upload, a header trickling in, a reader that never
    // reads) must not hold the program's exit: cut every connection.
    for (const int handle : s.active)
        ::shutdown(handle, SHUT_RDWR);
    const auto dropped = std::move(s.pending); // never started; closed below
    s.pending.clear();
    s.scriptStopEvent.set();
    s.workWaiting.notify_all();
    if (!s.changed.wait_for(lock, kCutOffWaitMs, [&] { return s.threads == 0; }))
        platform::logf(platform::LogLevel::Warning, "http",
            "%zu connection thread(s) still busy at the stop; left to end on their own", s.threads);
}

void HttpServer::registerAlias(const std::string& alias, const std::string& directory)
{
    createDirectory(directory);
    shared_->aliases[alias] = directory;
}

void HttpServer::run(int port, const std::function<void(int)>& onListening)
{
    auto listener = std::make_shared<SocketServer>(port, 5, 0);
    {
        std::lock_guard lock(shared_->lock);
        if (shared_->stopping)
            return;
        shared_->listener = listener;
    }
    if (onListening)
        onListening(listener->port());

    for (;;) {
        {
            // Past the limit, new connections wait in the listen queue.
            std::unique_lock lock(shared_->lock);
            shared_->changed.wait(lock, [&] {
                return shared_->stopping || shared_->busy + shared_->pending.size() < shared_->limits.maxConnections;
            });
            if (shared_->stopping)
                break;
        }
        std::unique_ptr<OrviSocket> socket;
        try {
            socket = listener->accept();
        } catch (const char*) {
            std::lock_guard lock(shared_->lock);
            if (shared_->stopping)
                break;
            throw;
        } catch (const std::exception& e) {
            // Out of memory for one connection: that one is lost, not the server.
            platform::logf(platform::LogLevel::Error, "http", "connection lost: %s", e.what());
            std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptPauseMs));
            continue;
        }
        if (socket)
            dispatch(std::move(socket));
    }
    std::lock_guard lock(shared_->lock);
    shared_->listener.reset();
}

void HttpServer::dispatch(std::unique_ptr<OrviSocket> socket) noexcept
{
    Shared& s = *shared_;
    std::unique_ptr<OrviSocket> refused; // closed after the lock is let go
    try {
        std::lock_guard lock(s.lock);
        s.pending.push_back(std::move(socket));
        // A thread woken for an earlier connection counts as idle until it
        // has taken it, so idle threads alone do not mean this one is served.
        if (s.pending.size() > s.idleThreads) {
            try {
                // The thread keeps the shared state alive; the destructor waits for it.
                std::thread([shared = shared_] {
                    platform::nameThisThread("http-connection");
                    connectionThread(shared);
                }).detach();
                ++s.threads;
            } catch (const std::exception& e) {
                // No thread would take the newest connection for as long as
                // the others run: close it rather than leave it waiting.
                refused = std::move(s.pending.back());
                s.pending.pop_back();
                platform::logf(platform::LogLevel::Error, "http",
                    "cannot start a connection thread (%s); connection closed", e.what());
            }
        }
        s.workWaiting.notify_one();
    } catch (const std::exception& e) {
        platform::logf(platform::LogLevel::Error, "http", "connection closed: %s", e.what());
    }
}

void HttpServer::connectionThread(const std::shared_ptr<Shared>& shared) noexcept
{
    Shared& s = *shared;
    std::unique_lock lock(s.lock);
    for (;;) {
        ++s.idleThreads;
        const bool work
            = s.workWaiting.wait_for(lock, std::chrono::seconds(30), [&] { return !s.pending.empty() || s.stopping; });
        --s.idleThreads;
        if (!work || s.pending.empty())
            break;
        std::unique_ptr<OrviSocket> socket = std::move(s.pending.front());
        s.pending.pop_front();
        const int handle = socket->handle();
        bool tracked = true;
        try {
            s.active.push_back(handle);
        } catch (const std::exception& e) {
            // A connection the stop could not cut must not run.
            platform::logf(platform::LogLevel::Error, "http", "connection closed: %s", e.what());
            tracked = false;
        }
        if (tracked) {
            ++s.busy;
            lock.unlock();
            serveConnection(s, *socket);
            lock.lock();
            s.active.erase(std::find(s.active.begin(), s.active.end(), handle));
            --s.busy;
            s.changed.notify_all(); // the accept loop may be waiting for a free slot
        }
        lock.unlock();
        socket.reset();
        lock.lock();
    }
    --s.threads;
    s.changed.notify_all();
}

void HttpServer::stop()
{
    std::lock_guard lock(shared_->lock);
    if (!shared_->stopping) {
        shared_->stopping = true;
        shared_->stopRequested = std::chrono::steady_clock::now();
    }
    if (shared_->listener)
        shared_->listener->shutdown();
    shared_->changed.notify_all();
    shared_->workWaiting.notify_all();
}

void HttpServer::serveConnection(Shared& s, OrviSocket& socket) noexcept
{
    // Whatever goes wrong ends this connection only.
    try {
        handleConnection(s, socket);
    } catch (const std::exception& e) {
        platform::logf(platform::LogLevel::Warning, "http", "connection ended: %s", e.what());
    } catch (...) {
        platform::log(platform::LogLevel::Warning, "http", "connection ended: unexpected failure");
    }
}

void HttpServer::handleConnection(Shared& s, OrviSocket& socket)
{
    // Debug only: one line per connection floods the log under load.
    platform::log(platform::LogLevel::Debug, "http", "A connection has been established ...");
    socket.setReceiveTimeout(s.limits.idleTimeoutMs);

    std::string header;
    if (!readHeader(socket, s.limits.maxHeaderBytes, header))
        return;
    HttpRequest request = parseHttpRequest(header);
    request.socket = &socket;
    if (!request.valid)
        return;

    std::string body;
    if (request.contentLength != -1 && static_cast<std::size_t>(request.contentLength) > s.limits.maxBodyBytes) {
        platform::logf(platform::LogLevel::Warning, "http",
            "request refused: a body of %d bytes is over the %zu-byte limit", request.contentLength,
            s.limits.maxBodyBytes);
        return;
    }
    if (request.contentLength != -1
        && !readBody(socket, static_cast<std::size_t>(request.contentLength), s.limits.idleTimeoutMs, body))
        return;

    const auto credentials = cipher::splitTokens(cipher::base64Decode(request.credentials), ":");
    const std::string user = credentials.size() > 0 ? credentials[0] : std::string();
    const std::string password = credentials.size() > 1 ? credentials[1] : std::string();
    const CameraCredentials expected = s.owner.cameraCredentials();

    const auto segments = cipher::splitTokens(request.path, "/");
    const bool script = !segments.empty() && s.aliases.count(segments[0]) != 0;
    if (!script) {
        serveStaticFile(socket, s.documentRoot, request.path);
        return;
    }

    if (user != expected.user || password != expected.password) {
        socket.sendBytes(std::string(kUnauthorizedResponse));
        return;
    }

    // Modules lie in the program folder: the last segment names one, and
    // nothing but a plain file name there is ever loaded.
    const std::string& last = segments.back();
    if (last == "." || last == "..")
        return;
    const std::string moduleName = last + ".so";
    std::error_code ec;
    if (!fs::is_regular_file(moduleName, ec))
        return;
    auto module = platform::Module::load(moduleName);
    if (!module) {
        platform::logf(
            platform::LogLevel::Error, "http", "cannot load %s: %s", moduleName.c_str(), module.error().c_str());
        return;
    }
    auto* runCgi = module->function<RunCgiFunction>(kRunCgiSymbol);
    if (!runCgi)
        return;

    FrameStore* store = nullptr;
    {
        std::lock_guard lock(s.frameLock);
        store = FrameStore::instance();
    }
    if (request.contentLength != -1)
        request.parameters["ContentData"] = body;

    runCgi(socket.handle(), &s.frameLock, request.parameters, store, &s.scriptStopEvent, s.owner.uploadLink(),
        s.owner.cameraSerial());
    gracefulClose(socket.handle());
    // The module is unloaded here, after the connection is done with it.
}

int runHttpServerThread(HttpServerOwner& owner, platform::Mutex& frameLock, platform::Event& scriptStopEvent, int port,
    const std::function<void()>& onSocketFailure, const std::function<void(HttpServer*)>& serverOut)
{
    // The server's other users learn it is gone before it is destroyed,
    // however run() ends.
    struct Announcement {
        const std::function<void(HttpServer*)>& out;
        ~Announcement()
        {
            if (out)
                out(nullptr);
        }
    };
    bool socketFailed = false;
    try {
        HttpServer server(kDocumentRoot, owner, frameLock, scriptStopEvent);
        server.registerAlias("axis-cgi", std::string(kDocumentRoot) + "/axis-cgi");
        server.registerAlias("scripts", std::string(kDocumentRoot) + "/scripts");
        const Announcement announcement { serverOut };
        if (serverOut)
            serverOut(&server);
        try {
            server.run(port);
        } catch (const char* text) {
            platform::log(platform::LogLevel::Error, "http", text);
            socketFailed = true;
        }
    } catch (const std::string& text) {
        // The document root or a script folder cannot be made: no server.
        platform::log(platform::LogLevel::Error, "http", text);
        return -1;
    } catch (const std::exception& e) {
        platform::logf(platform::LogLevel::Error, "http", "server thread ended: %s", e.what());
        return -1;
    } catch (...) {
        platform::log(platform::LogLevel::Error, "http", "server thread ended: unexpected failure");
        return -1;
    }
    if (socketFailed) {
        // Only now: the callback may shut the program down, which stops and
        // waits for this thread.
        if (onSocketFailure)
            onSocketFailure();
        return -1;
    }
    return 0;
}

} // namespace http
