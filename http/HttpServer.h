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

class OrviSocket;
class SocketServer;

inline constexpr int kHttpPort = 62000;
inline constexpr const char* kDocumentRoot = "public_html";

class HttpServer {
public:
    struct Limits {
        int idleTimeoutMs = 30000; // between bytes of a request
        std::size_t maxHeaderBytes = 64 * 1024;
        std::size_t maxConnections = 256; // more wait in the listen queue
        // A body is held in memory before credentials are checked: without a
        // cap any client could make each connection hold up to 2 GiB.
        std::size_t maxBodyBytes = 8 * 1024 * 1024;
        // After stop(), how long connections may go on before their sockets
        // are shut down under them (and the script stop event is set).
        int stopGraceMs = 2000;
    };

    // Creates the document root (one level) when it is missing; throws the
    // text root + " cannot be created" when it still does not exist.
    // The owner, the frame lock and the script stop event must outlive the
    // server; they are handed to every CGI call.
    HttpServer(
        std::string documentRoot, HttpServerOwner& owner, platform::Mutex& frameLock, platform::Event& scriptStopEvent);
    HttpServer(std::string documentRoot, HttpServerOwner& owner, platform::Mutex& frameLock,
        platform::Event& scriptStopEvent, Limits limits);
    // Stops accepting (stop()) and lets the connections go on for
    // stopGraceMs from the first stop(); then shuts every remaining
    // connection's socket down, so blocked reads and sends fail at once, sets
    // the script stop event, and waits at most a second more. A connection
    // thread still inside a module after that is left to end on its own (it
    // keeps what it uses of the server alive) and is logged.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Creates `directory` like the root and makes `alias` a script path.
    // Before run().
    void registerAlias(const std::string& alias, const std::string& directory);

    // Listens on `port` (0: any free port) with backlog 5 and accepts until
    // stop(). `onListening` gets the bound port once listening. Only a
    // failure of the listening socket throws, as its text ("INVALID_SOCKET",
    // "Invalid Socket"); what goes wrong with one connection costs that one.
    void run(int port, const std::function<void(int)>& onListening = {});

    // Makes run() return at once and starts the stop grace; connections
    // already accepted go on (see the destructor). Callers that own the
    // script stop event set it first, so modules give up their waits. Any
    // thread.
    void stop();

private:
    struct Shared;
    void dispatch(std::unique_ptr<OrviSocket> socket) noexcept;
    static void connectionThread(const std::shared_ptr<Shared>& shared) noexcept;
    static void serveConnection(Shared& s, OrviSocket& socket) noexcept;
    static void handleConnection(Shared& s, OrviSocket& socket);

    std::shared_ptr<Shared> shared_;
};

// The server thread's body: builds the server on "public_html" with the two
// script aliases and serves port `port` until `server` is stopped. A failure
// of the listening socket (cannot be created or bound, or gone) calls
// `onSocketFailure` and gives -1; any other failure is logged and gives -1
// without the call; otherwise 0. Nothing is thrown. `serverOut` (optional)
// receives the server while it runs, and null before it is destroyed, so
// another thread can stop it.
int runHttpServerThread(HttpServerOwner& owner, platform::Mutex& frameLock, platform::Event& scriptStopEvent, int port,
    const std::function<void()>& onSocketFailure, const std::function<void(HttpServer*)>& serverOut = {});

} // namespace http
