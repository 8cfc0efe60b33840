// The stock RTSP server alone, as a camera for the footprint bench
// (bench/footprint_bench.py): prints its URL on a line, then serves until
// SIGTERM or SIGINT, or until SECONDS have passed.
// Usage: stock_rtsp_server SECONDS

#include "bench/StockRtspServer.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

int main(int argc, char** argv)
{
    const int seconds = std::clamp(argc > 1 ? std::atoi(argv[1]) : 300, 1, 3600);
    // Blocked before any thread starts, so only sigwait below takes them.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : { SIGTERM, SIGINT, SIGALRM })
        sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    gst_init(&argc, &argv);
    {
        bench::StockServer server;
        std::printf("%s\n", server.mount("camera").c_str());
        std::fflush(stdout);
        ::alarm(static_cast<unsigned>(seconds));
        int received = 0;
        sigwait(&signals, &received);
    }
    return 0;
}
