#pragma once
// The camera's HTTP service: static files from the document root without
// authentication, and the script directories ("axis-cgi", "scripts") behind
// HTTP Basic authentication, answered by CGI modules loaded per request.
// One request per connection, each on a thread of its own.

#include "http/HttpServerOwner.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace platform {
class Event;
class Mutex;
} // namespace platform

namespace http {

class SocketServer;

inline constexpr int kHttpPort = 62000;
inline constexpr const char* kDocumentRoot = "public_html";

class HttpServer {
public:
    struct Limits {
        int idleTimeoutMs = 30000;        // between bytes of a request
        std::size_t maxHeaderBytes = 64 * 1024;
        std::size_t maxConnections = 256; // more wait in the listen queue
        // A body is held in memory before credentials are checked: without a
        // cap any client could make each connection hold up to 2 GiB.
        std::size_t maxBodyBytes = 8 * 1024 * 1024;
    };

    // Creates the document root (one level) when it is missing; throws the
    // text root + " cannot be created" when it still does not exist.
    // The owner, the frame lock and the script stop event must outlive the
    // server; they are handed to every CGI call.
    HttpServer(std::string documentRoot, HttpServerOwner& owner, platform::Mutex& frameLock,
               platform::Event& scriptStopEvent);
    HttpServer(std::string documentRoot, HttpServerOwner& owner, platform::Mutex& frameLock,
               platform::Event& scriptStopEvent, Limits limits);
    // Stops accepting and waits for the connection threads to end.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Creates `directory` like the root and makes `alias` a script path.
    // Before run().
    void registerAlias(const std::string& alias, const std::string& directory);

    // Listens on `port` (0: any free port) with backlog 5 and accepts until
    // stop(). `onListening` gets the bound port once listening. Socket
    // failures throw their text ("INVALID_SOCKET", "Invalid Socket").
    void run(int port, const std::function<void(int)>& onListening = {});

    // Makes run() return. Any thread.
    void stop();

private:
    struct Shared;
    void connectionThread();
    void handleConnection(std::unique_ptr<class OrviSocket> socket);

    std::shared_ptr<Shared> shared_;
};

// The server thread's body: builds the server on "public_html" with the two
// script aliases and serves port `port` until `server` is stopped. A socket
// failure calls `onSocketFailure` and gives -1; otherwise 0. `serverOut`
// (optional) receives the server while it runs, so another thread can stop
// it.
int runHttpServerThread(HttpServerOwner& owner, platform::Mutex& frameLock, platform::Event& scriptStopEvent,
                        int port, const std::function<void()>& onSocketFailure,
                        const std::function<void(HttpServer*)>& serverOut = {});

} // namespace http
