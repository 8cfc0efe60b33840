// The HTTP server alone, for load runs: serves ./public_html on the given
// port with fixed camera credentials until killed.
// Usage: http_bench_server PORT

#include "http/HttpServer.h"
#include "platform/Event.h"
#include "platform/Mutex.h"

#include <cstdio>
#include <cstdlib>

namespace {

class BenchOwner : public http::HttpServerOwner {
public:
    std::string cameraSerial() override { return "BENCH"; }
    std::string uploadLink() override { return "https://upload.example"; }
    http::CameraCredentials cameraCredentials() override { return { "user", "pass" }; }
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    BenchOwner owner;
    platform::Mutex frameLock;
    platform::Event stopEvent(platform::ResetMode::Manual, platform::InitialState::NonSignalled);
    // The per-connection line would flood the terminal under load.
    std::freopen("/dev/null", "w", stdout);
    return http::runHttpServerThread(owner, frameLock, stopEvent, std::atoi(argv[1]),
        [] { std::fprintf(stderr, "http_bench_server: port in use\n"); });
}
