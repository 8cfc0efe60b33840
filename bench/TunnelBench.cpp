// Throughput and memory of one tunnel data pair, side by side in one run:
//   - our client program: relay side -> pump -> local echo sink -> pump ->
//     relay side, with a 64 KiB buffer (the pump buffer and the kernel socket
//     buffers, as the client sets them)
//   - socat relaying the same traffic with "-b 65536", once with the
//     kernel's own socket buffers and once with 64 KiB ones like ours
//   - memory per idle pair: our client's growth with N idle pairs, against
//     socat forking one process per connection
// Usage: tunnel_bench [MiB] [idle pairs]   (default 1024 MiB, 200 pairs)

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/NamedEvent.h"
#include "platform/Process.h"
#include "platform/UniqueFd.h"

namespace {

using Clock = std::chrono::steady_clock;
using platform::UniqueFd;

constexpr int kBufferBytes = 64 * 1024;

UniqueFd listenLoopback(std::uint16_t& port)
{
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t size = sizeof address;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd.get(), 512) != 0)
        return {};
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
    return fd;
}

UniqueFd acceptWithin(int listener, int timeoutMs)
{
    pollfd entry { listener, POLLIN, 0 };
    if (::poll(&entry, 1, timeoutMs) != 1)
        return {};
    return UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

UniqueFd connectLoopback(std::uint16_t port, int attempts)
{
    for (int i = 0; i < attempts; ++i) {
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return fd;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

bool sendAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool readExactly(int fd, char* out, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::recv(fd, out, size, 0);
        if (n <= 0)
            return false;
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The local server: echoes every connection back, one thread each.
class EchoSink {
public:
    EchoSink()
        : listener_(listenLoopback(port_))
    {
        acceptor_ = std::thread([this] {
            while (!stop_) {
                UniqueFd connection = acceptWithin(listener_.get(), 100);
                if (!connection)
                    continue;
                std::lock_guard guard(lock_);
                workers_.emplace_back([fd = std::move(connection)] {
                    std::vector<char> buffer(256 * 1024);
                    for (;;) {
                        const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
                        if (n <= 0 || !sendAll(fd.get(), buffer.data(), static_cast<std::size_t>(n)))
                            return;
                    }
                });
            }
        });
    }
    ~EchoSink()
    {
        stop_ = true;
        acceptor_.join();
        std::lock_guard guard(lock_);
        for (auto& worker : workers_)
            worker.detach(); // each ends when its peer closes
    }
    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_ = 0;
    UniqueFd listener_;
    std::atomic<bool> stop_ = false;
    std::mutex lock_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// Sends `total` bytes into `fd` while reading the echo back; MiB/s of the
// payload (each byte crosses the relay twice).
std::optional<double> driveEcho(int fd, std::size_t total)
{
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i * 31);
    const auto start = Clock::now();
    std::atomic<bool> sent = false;
    std::thread writer([&] {
        std::size_t left = total;
        while (left > 0) {
            const std::size_t piece = std::min(left, block.size());
            if (!sendAll(fd, block.data(), piece))
                return;
            left -= piece;
        }
        sent = true;
    });
    std::vector<char> in(1 << 20);
    std::size_t received = 0;
    bool intact = true;
    while (received < total) {
        const ssize_t n = ::recv(fd, in.data(), std::min(in.size(), total - received), 0);
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; i += 4093)
            intact = intact
                && in[static_cast<std::size_t>(i)] == block[(received + static_cast<std::size_t>(i)) % block.size()];
        received += static_cast<std::size_t>(n);
    }
    writer.join();
    if (!sent || received != total || !intact)
        return std::nullopt;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(total) / (1 << 20) / seconds;
}

long statusKiB(pid_t pid, const char* field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0)
            return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

long pssKiB(pid_t pid)
{
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);)
        if (line.rfind("Pss:", 0) == 0)
            return std::atol(line.c_str() + 4);
    return -1;
}

std::vector<pid_t> childrenOf(pid_t parent)
{
    std::vector<pid_t> children;
    std::ifstream file("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    for (pid_t pid; file >> pid;)
        children.push_back(pid);
    return children;
}

std::string relayMessage(char command, const std::string& payload = {})
{
    std::string wire { command, '\x0A', static_cast<char>(payload.size()) };
    return wire + payload;
}

// Our client program with a fake relay in this process.
class OurTunnel {
public:
    OurTunnel(std::uint16_t sinkPort)
    {
        std::uint16_t controlPort = 0;
        control_ = listenLoopback(controlPort);
        data_ = listenLoopback(dataPort_);
        const std::string event = "KIVO-CLIENT-BENCH-" + std::to_string(::getpid());
        ::setenv("SENTREL_KIVO_EVENT", event.c_str(), 1);
        stop_ = platform::NamedEvent::open(event, platform::ResetMode::Manual, platform::InitialState::NonSignalled);
        // Its printout of the words would only clutter the figures.
        client_ = platform::Process::start("/bin/sh",
            { "-c", "exec \"$0\" \"$@\" >/dev/null", KIVO_CLIENT, "127.0.0.1", std::to_string(sinkPort), "127.0.0.1",
                std::to_string(controlPort), "BENCH001", "0", std::to_string(kBufferBytes / 1024) });
        if (client_)
            relayControl_ = acceptWithin(control_.get(), 10000);
        if (relayControl_)
            skipGreeting(relayControl_.get());
        if (relayControl_)
            sendAll(relayControl_.get(), relayMessage('D', std::to_string(dataPort_)).data(),
                relayMessage('D', std::to_string(dataPort_)).size());
    }
    ~OurTunnel()
    {
        if (stop_)
            stop_->set();
        if (client_ && !client_->waitFor(5000))
            client_->kill();
    }
    bool ready() const { return relayControl_.valid(); }
    pid_t pid() const { return client_->pid(); }

    // Asks for a pair and returns the relay end of its data connection.
    UniqueFd openPair()
    {
        const std::string open = relayMessage('O');
        if (!sendAll(relayControl_.get(), open.data(), open.size()))
            return {};
        UniqueFd data = acceptWithin(data_.get(), 10000);
        if (data && !skipGreeting(data.get()))
            return {};
        return data;
    }

private:
    static bool skipGreeting(int fd)
    {
        char header[3];
        if (!readExactly(fd, header, 3))
            return false;
        std::vector<char> payload(static_cast<unsigned char>(header[2]));
        return readExactly(fd, payload.data(), payload.size());
    }

    std::uint16_t dataPort_ = 0;
    UniqueFd control_;
    UniqueFd data_;
    UniqueFd relayControl_;
    std::optional<platform::NamedEvent> stop_;
    std::optional<platform::Process> client_;
};

// socat listening on a free port and relaying each connection to the sink.
std::optional<platform::Process> startSocat(
    std::uint16_t sinkPort, std::uint16_t& port, bool sameSocketBuffers, bool fork)
{
    port = 0;
    listenLoopback(port); // a free port, released at once
    std::string buffers = sameSocketBuffers
        ? ",sndbuf=" + std::to_string(kBufferBytes) + ",rcvbuf=" + std::to_string(kBufferBytes)
        : "";
    return platform::Process::start("/usr/bin/socat",
        { "-b", std::to_string(kBufferBytes),
            "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr" + (fork ? ",fork" : "") + buffers,
            "TCP:127.0.0.1:" + std::to_string(sinkPort) + buffers });
}

std::optional<double> socatThroughput(std::uint16_t sinkPort, std::size_t total, bool sameSocketBuffers)
{
    std::uint16_t port = 0;
    auto socat = startSocat(sinkPort, port, sameSocketBuffers, false);
    if (!socat)
        return std::nullopt;
    UniqueFd fd = connectLoopback(port, 250);
    std::optional<double> result;
    if (fd)
        result = driveEcho(fd.get(), total);
    fd.reset();
    if (!socat->waitFor(5000))
        socat->kill();
    return result;
}

void printRate(const char* name, std::optional<double> rate, std::optional<double> reference)
{
    if (!rate) {
        std::printf("  %-44s failed\n", name);
        return;
    }
    if (reference)
        std::printf("  %-44s %8.0f MiB/s  (%.2fx socat -b)\n", name, *rate, *rate / *reference);
    else
        std::printf("  %-44s %8.0f MiB/s\n", name, *rate);
}

} // namespace

int main(int argc, char** argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    const int idlePairs = argc > 2 ? std::atoi(argv[2]) : 200;
    const std::size_t total = mib << 20;

    // The client writes its log folder into the working directory.
    char folder[] = "/tmp/tunnel-bench-XXXXXX";
    if (!::mkdtemp(folder))
        return 1;
    std::filesystem::current_path(folder);

    EchoSink sink;
    std::printf("Echo through one data pair, %zu MiB each way, %d KiB buffers, loopback:\n", mib, kBufferBytes / 1024);
    std::optional<double> ours;
    std::optional<double> socatPlain;
    std::optional<double> socatSame;
    // Two alternating rounds, best of each, so neither side gets the warm
    // caches alone.
    for (int round = 0; round < 2; ++round) {
        {
            OurTunnel tunnel(sink.port());
            UniqueFd data = tunnel.ready() ? tunnel.openPair() : UniqueFd();
            if (data) {
                const auto rate = driveEcho(data.get(), total);
                if (rate && (!ours || *rate > *ours))
                    ours = rate;
            }
        }
        const auto plain = socatThroughput(sink.port(), total, false);
        if (plain && (!socatPlain || *plain > *socatPlain))
            socatPlain = plain;
        const auto same = socatThroughput(sink.port(), total, true);
        if (same && (!socatSame || *same > *socatSame))
            socatSame = same;
    }
    printRate("kivo_client pump (64 KiB socket buffers)", ours, socatPlain);
    printRate("socat -b 65536 (kernel socket buffers)", socatPlain, socatPlain);
    printRate("socat -b 65536, sndbuf/rcvbuf=65536", socatSame, socatPlain);
    if (ours && socatSame)
        std::printf("  ours / socat with the same socket buffers: %.2fx\n", *ours / *socatSame);

    std::printf("\nMemory per idle pair (%d pairs):\n", idlePairs);
    {
        OurTunnel tunnel(sink.port());
        if (tunnel.ready()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const long rssBefore = statusKiB(tunnel.pid(), "VmRSS:");
            const long sizeBefore = statusKiB(tunnel.pid(), "VmSize:");
            std::vector<UniqueFd> pairs;
            for (int i = 0; i < idlePairs; ++i)
                if (UniqueFd pair = tunnel.openPair())
                    pairs.push_back(std::move(pair));
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const long rssAfter = statusKiB(tunnel.pid(), "VmRSS:");
            const long sizeAfter = statusKiB(tunnel.pid(), "VmSize:");
            const double n = static_cast<double>(pairs.size());
            std::printf("  %-44s %8.1f KiB resident, %8.1f KiB virtual  (%zu pairs)\n", "kivo_client (one thread each)",
                (rssAfter - rssBefore) / n, (sizeAfter - sizeBefore) / n, pairs.size());
        }
    }
    {
        std::uint16_t port = 0;
        auto socat = startSocat(sink.port(), port, false, true);
        if (socat) {
            std::vector<UniqueFd> connections;
            for (int i = 0; i < idlePairs; ++i)
                if (UniqueFd fd = connectLoopback(port, 250))
                    connections.push_back(std::move(fd));
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            long pss = 0;
            long rss = 0;
            const auto children = childrenOf(socat->pid());
            for (pid_t child : children) {
                pss += pssKiB(child);
                rss += statusKiB(child, "VmRSS:");
            }
            const double n = static_cast<double>(children.size());
            if (!children.empty())
                std::printf("  %-44s %8.1f KiB proportional (%.1f KiB resident)  (%zu processes)\n",
                    "socat fork (one process each)", pss / n, rss / n, children.size());
            connections.clear();
            socat->terminate();
            socat->waitFor(5000);
        }
    }
    std::error_code ignored;
    std::filesystem::current_path("/tmp");
    std::filesystem::remove_all(folder, ignored);
    return 0;
}
