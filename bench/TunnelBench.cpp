// Throughput and memory of tunnel data pairs, side by side with socat in one
// run:
//   - one direction (relay side -> pair -> local server) and both directions
//     at once (the local server answers while it is still being sent to),
//     through our client program with 64 KiB buffers (pump buffer and kernel
//     socket buffers, as the client sets them), through socat with
//     "-b 65536" and the same kernel buffers, and through socat with the
//     kernel's own buffers;
//   - memory per idle pair: our client's growth with N idle pairs, against
//     socat forking one process per connection.
// Every wait has a limit, and a watchdog ends the whole run (and the programs
// it started) when the overall limit passes, so the bench cannot hang.
//
// Usage: tunnel_bench [MiB] [idle pairs] [limit seconds]
//        (defaults 512 MiB each way, 200 pairs, 600 s)

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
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
// A transfer that moves nothing for this long has stalled: it fails rather
// than wait.
constexpr auto kStallLimit = std::chrono::seconds(20);
constexpr int kConnectWaitMs = 10000;

// The programs this run started, so the watchdog can end them.
class Children {
public:
    void add(pid_t pid)
    {
        std::lock_guard guard(lock_);
        pids_.insert(pid);
    }
    void remove(pid_t pid)
    {
        std::lock_guard guard(lock_);
        pids_.erase(pid);
    }
    void killAll()
    {
        std::lock_guard guard(lock_);
        for (pid_t pid : pids_)
            ::kill(pid, SIGKILL);
    }

private:
    std::mutex lock_;
    std::set<pid_t> pids_;
};

// Ends the process when the overall limit passes.
class Watchdog {
public:
    Watchdog(std::chrono::seconds limit, Children& children)
        : thread_([this, limit, &children] {
            std::unique_lock guard(lock_);
            if (done_.wait_for(guard, limit, [this] { return finished_; }))
                return;
            std::fprintf(stderr, "\ntunnel_bench: the overall limit of %lld s has passed, giving up\n",
                static_cast<long long>(limit.count()));
            children.killAll();
            std::_Exit(3);
        })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard guard(lock_);
            finished_ = true;
        }
        done_.notify_all();
        thread_.join();
    }

private:
    std::mutex lock_;
    std::condition_variable done_;
    bool finished_ = false; // guarded by lock_
    std::thread thread_;
};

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
    return UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
}

// A non-blocking connection to 127.0.0.1:port, retried while the listener
// is not up yet.
UniqueFd connectLoopback(std::uint16_t port, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return fd;
        if (errno == EINPROGRESS) {
            pollfd entry { fd.get(), POLLOUT, 0 };
            int error = 0;
            socklen_t size = sizeof error;
            if (::poll(&entry, 1, timeoutMs) == 1 && ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0
                && error == 0)
                return fd;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

// Reads exactly `size` bytes from a non-blocking socket within `timeoutMs`.
bool readExactly(int fd, char* out, std::size_t size, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (size > 0) {
        const ssize_t n = ::recv(fd, out, size, MSG_DONTWAIT);
        if (n > 0) {
            out += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR))
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd entry { fd, POLLIN, 0 };
        if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) < 0)
            return false;
    }
    return true;
}

bool sendWithin(int fd, const std::string& bytes, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR))
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd entry { fd, POLLOUT, 0 };
        if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) < 0)
            return false;
    }
    return true;
}

// The byte at `offset` of every stream the bench sends.
char patternAt(std::uint64_t offset)
{
    return static_cast<char>((offset * 131 + 7) % 251);
}

// One 1 MiB block of the pattern; a stream is this block over and over
// (251 divides no power of two, so the block boundary shifts the pattern:
// the block is cut at a multiple of 251).
const std::vector<char>& patternBlock()
{
    static const std::vector<char> block = [] {
        std::vector<char> bytes(251 * 4096);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = patternAt(i);
        return bytes;
    }();
    return block;
}

// One end of a transfer over a non-blocking socket: sends `sendBytes` of the
// pattern while receiving `receiveBytes` and checking them (every 4093rd
// byte), then a one-byte end mark each way, so each side knows the other has
// everything. False when the connection fails, the bytes differ, or nothing
// moves for kStallLimit.
bool transfer(int fd, std::uint64_t sendBytes, std::uint64_t receiveBytes)
{
    const auto& block = patternBlock();
    std::vector<char> in(1 << 20);
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    bool markSent = false;
    bool markReceived = false;
    auto lastProgress = Clock::now();
    while (!markSent || !markReceived) {
        bool progress = false;
        if (sent < sendBytes) {
            const std::size_t at = static_cast<std::size_t>(sent % block.size());
            const std::size_t piece
                = static_cast<std::size_t>(std::min<std::uint64_t>(block.size() - at, sendBytes - sent));
            const ssize_t n = ::send(fd, block.data() + at, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<std::uint64_t>(n);
                progress = true;
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                return false;
            }
        } else if (!markSent && received >= receiveBytes) {
            // The mark goes out once everything has arrived here too.
            const ssize_t n = ::send(fd, "K", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n == 1) {
                markSent = true;
                progress = true;
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                return false;
            }
        }
        if (!markReceived) {
            const std::size_t want = received < receiveBytes
                ? static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), receiveBytes - received))
                : 1;
            const ssize_t n = ::recv(fd, in.data(), want, MSG_DONTWAIT);
            if (n > 0) {
                if (received < receiveBytes) {
                    for (ssize_t i = 0; i < n; i += 4093)
                        if (in[static_cast<std::size_t>(i)] != patternAt(received + static_cast<std::uint64_t>(i)))
                            return false;
                    received += static_cast<std::uint64_t>(n);
                } else {
                    if (in[0] != 'K')
                        return false;
                    markReceived = true;
                }
                progress = true;
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                return false;
            }
        }
        const auto now = Clock::now();
        if (progress) {
            lastProgress = now;
            continue;
        }
        if (now - lastProgress > kStallLimit) {
            std::fprintf(stderr, "  (a transfer stalled: %llu of %llu bytes sent, %llu of %llu received)\n",
                static_cast<unsigned long long>(sent), static_cast<unsigned long long>(sendBytes),
                static_cast<unsigned long long>(received), static_cast<unsigned long long>(receiveBytes));
            return false;
        }
        const bool wantWrite = sent < sendBytes || (!markSent && received >= receiveBytes);
        pollfd entry { fd, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0 };
        ::poll(&entry, 1, 1000);
    }
    return true;
}

// What the relay side asks the local server for: how much it will send, and
// how much it wants back, in the first 16 bytes of the connection.
struct Order {
    std::uint64_t toServer = 0;
    std::uint64_t toRelay = 0;
};

// The local server: takes an order per connection, then receives and sends
// at once, one thread per connection.
class LocalServer {
public:
    LocalServer()
        : listener_(listenLoopback(port_))
    {
        acceptor_ = std::thread([this] {
            while (!stop_) {
                UniqueFd connection = acceptWithin(listener_.get(), 100);
                if (!connection)
                    continue;
                std::lock_guard guard(lock_);
                workers_.emplace_back([fd = std::move(connection)] {
                    Order order;
                    if (readExactly(fd.get(), reinterpret_cast<char*>(&order), sizeof order, 60000))
                        transfer(fd.get(), order.toRelay, order.toServer);
                    // Wait for the far side to close, so no byte is cut off.
                    char rest;
                    readExactly(fd.get(), &rest, 1, 5000);
                });
            }
        });
    }
    ~LocalServer()
    {
        stop_ = true;
        acceptor_.join();
        std::lock_guard guard(lock_);
        for (auto& worker : workers_)
            worker.join(); // each ends within its limits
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

// MiB/s of each direction that carries data, or nullopt when the transfer
// failed.
std::optional<double> drive(int fd, const Order& order)
{
    const auto start = Clock::now();
    if (!sendWithin(fd, std::string(reinterpret_cast<const char*>(&order), sizeof order), 10000))
        return std::nullopt;
    if (!transfer(fd, order.toServer, order.toRelay))
        return std::nullopt;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(std::max(order.toServer, order.toRelay)) / (1 << 20) / seconds;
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

// A started program, registered with the watchdog while it runs.
class Child {
public:
    Child(Children& children, const std::string& program, const std::vector<std::string>& args)
        : children_(children)
        , process_(platform::Process::start(program, args))
    {
        if (process_)
            children_.add(process_->pid());
    }
    ~Child()
    {
        if (!process_)
            return;
        if (!process_->waitFor(0)) {
            process_->terminate();
            if (!process_->waitFor(5000))
                process_->kill();
            process_->waitFor(5000);
        }
        children_.remove(process_->pid());
    }
    explicit operator bool() const { return process_.has_value(); }
    pid_t pid() const { return process_->pid(); }
    bool waitFor(std::uint32_t ms) { return process_->waitFor(ms); }

private:
    Children& children_;
    std::optional<platform::Process> process_;
};

// Our client program with a fake relay in this process.
class OurTunnel {
public:
    OurTunnel(Children& children, std::uint16_t serverPort)
    {
        std::uint16_t controlPort = 0;
        control_ = listenLoopback(controlPort);
        data_ = listenLoopback(dataPort_);
        const std::string event = "KIVO-CLIENT-BENCH-" + std::to_string(::getpid());
        ::setenv("SENTREL_KIVO_EVENT", event.c_str(), 1);
        stop_ = platform::NamedEvent::open(event, platform::ResetMode::Manual, platform::InitialState::NonSignalled);
        // Its printout of the words would only clutter the figures.
        client_.emplace(children, "/bin/sh",
            std::vector<std::string> { "-c", "exec \"$0\" \"$@\" >/dev/null", KIVO_CLIENT, "127.0.0.1",
                std::to_string(serverPort), "127.0.0.1", std::to_string(controlPort), "BENCH001", "0",
                std::to_string(kBufferBytes / 1024) });
        if (*client_)
            relayControl_ = acceptWithin(control_.get(), kConnectWaitMs);
        if (relayControl_ && !skipGreeting(relayControl_.get()))
            relayControl_.reset();
        if (relayControl_ && !sendWithin(relayControl_.get(), relayMessage('D', std::to_string(dataPort_)), 5000))
            relayControl_.reset();
    }
    ~OurTunnel()
    {
        if (stop_)
            stop_->set();
        if (client_ && *client_ && !client_->waitFor(5000))
            std::fprintf(stderr, "  (the client did not end on its stop event)\n");
    }
    bool ready() const { return relayControl_.valid(); }
    pid_t pid() const { return client_->pid(); }

    // Asks for a pair and returns the relay end of its data connection.
    UniqueFd openPair()
    {
        if (!sendWithin(relayControl_.get(), relayMessage('O'), 5000))
            return {};
        UniqueFd data = acceptWithin(data_.get(), kConnectWaitMs);
        if (data && !skipGreeting(data.get()))
            return {};
        return data;
    }

private:
    static bool skipGreeting(int fd)
    {
        char header[3];
        if (!readExactly(fd, header, 3, 10000))
            return false;
        std::vector<char> payload(static_cast<unsigned char>(header[2]));
        return readExactly(fd, payload.data(), payload.size(), 10000);
    }

    std::uint16_t dataPort_ = 0;
    UniqueFd control_;
    UniqueFd data_;
    UniqueFd relayControl_;
    std::optional<platform::NamedEvent> stop_;
    std::optional<Child> client_;
};

enum class SocatBuffers { Kernel, Same };

std::vector<std::string> socatWords(std::uint16_t serverPort, std::uint16_t& port, SocatBuffers buffers, bool fork)
{
    port = 0;
    listenLoopback(port); // a free port, released at once
    const std::string options = buffers == SocatBuffers::Same
        ? ",sndbuf=" + std::to_string(kBufferBytes) + ",rcvbuf=" + std::to_string(kBufferBytes)
        : "";
    return { "-b", std::to_string(kBufferBytes),
        "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr" + (fork ? ",fork" : "") + options,
        "TCP:127.0.0.1:" + std::to_string(serverPort) + options };
}

std::optional<double> throughViaSocat(
    Children& children, std::uint16_t serverPort, const Order& order, SocatBuffers buffers)
{
    std::uint16_t port = 0;
    Child socat(children, "/usr/bin/socat", socatWords(serverPort, port, buffers, false));
    if (!socat)
        return std::nullopt;
    UniqueFd fd = connectLoopback(port, 5000);
    return fd ? drive(fd.get(), order) : std::nullopt;
}

std::optional<double> throughOurs(Children& children, std::uint16_t serverPort, const Order& order)
{
    OurTunnel tunnel(children, serverPort);
    UniqueFd data = tunnel.ready() ? tunnel.openPair() : UniqueFd();
    return data ? drive(data.get(), order) : std::nullopt;
}

void keepBest(std::optional<double>& best, std::optional<double> rate)
{
    if (rate && (!best || *rate > *best))
        best = rate;
}

std::string ratio(std::optional<double> a, std::optional<double> b)
{
    if (!a || !b)
        return "    -";
    char text[32];
    std::snprintf(text, sizeof text, "%5.2fx", *a / *b);
    return text;
}

std::string rate(std::optional<double> value)
{
    if (!value)
        return "  failed";
    char text[32];
    std::snprintf(text, sizeof text, "%8.0f", *value);
    return text;
}

// Slab and kernel stack memory of the whole machine, in KiB: what pipes,
// sockets and threads cost outside the processes' own memory.
long kernelKiB()
{
    std::ifstream meminfo("/proc/meminfo");
    long total = 0;
    for (std::string line; std::getline(meminfo, line);)
        if (line.rfind("Slab:", 0) == 0 || line.rfind("KernelStack:", 0) == 0)
            total += std::atol(line.c_str() + line.find(':') + 1);
    return total;
}

void measureIdlePairs(Children& children, std::uint16_t serverPort, int idlePairs)
{
    std::printf("\nMemory per idle pair (%d pairs):\n", idlePairs);
    {
        OurTunnel tunnel(children, serverPort);
        if (tunnel.ready()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const long rssBefore = statusKiB(tunnel.pid(), "VmRSS:");
            const long sizeBefore = statusKiB(tunnel.pid(), "VmSize:");
            const long kernelBefore = kernelKiB();
            std::vector<UniqueFd> pairs;
            for (int i = 0; i < idlePairs; ++i)
                if (UniqueFd pair = tunnel.openPair())
                    pairs.push_back(std::move(pair));
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const long rssAfter = statusKiB(tunnel.pid(), "VmRSS:");
            const long sizeAfter = statusKiB(tunnel.pid(), "VmSize:");
            const long kernelAfter = kernelKiB();
            const double n = static_cast<double>(std::max<std::size_t>(pairs.size(), 1));
            std::printf("  %-40s %8.1f KiB resident, %8.1f KiB virtual  (%zu pairs)\n", "kivo_client (one thread each)",
                (rssAfter - rssBefore) / n, (sizeAfter - sizeBefore) / n, pairs.size());
            std::printf("  %-40s %8.1f KiB slab and kernel stacks, machine-wide (both ends of every connection)\n", "",
                (kernelAfter - kernelBefore) / n);
        } else {
            std::printf("  kivo_client: the tunnel did not come up\n");
        }
    }
    std::uint16_t port = 0;
    Child socat(children, "/usr/bin/socat", socatWords(serverPort, port, SocatBuffers::Kernel, true));
    if (!socat)
        return;
    std::vector<UniqueFd> connections;
    for (int i = 0; i < idlePairs; ++i)
        if (UniqueFd fd = connectLoopback(port, 5000))
            connections.push_back(std::move(fd));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    long pss = 0;
    long rss = 0;
    const auto forks = childrenOf(socat.pid());
    for (pid_t child : forks) {
        pss += pssKiB(child);
        rss += statusKiB(child, "VmRSS:");
    }
    const double n = static_cast<double>(forks.size());
    if (!forks.empty())
        std::printf("  %-40s %8.1f KiB proportional (%.1f KiB resident)  (%zu processes)\n",
            "socat fork (one process each)", pss / n, rss / n, forks.size());
    connections.clear();
}

} // namespace

int main(int argc, char** argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
    const int idlePairs = argc > 2 ? std::atoi(argv[2]) : 200;
    const long limitSeconds = argc > 3 ? std::atol(argv[3]) : 600;
    if (mib == 0 || idlePairs < 0 || limitSeconds <= 0) {
        std::fprintf(stderr, "usage: %s [MiB] [idle pairs] [limit seconds]\n", argv[0]);
        return 2;
    }
    const std::uint64_t total = mib << 20;

    Children children;
    Watchdog watchdog(std::chrono::seconds(limitSeconds), children);

    // The client writes its log folder into the working directory.
    char folder[] = "/tmp/tunnel-bench-XXXXXX";
    if (!::mkdtemp(folder))
        return 1;
    std::filesystem::current_path(folder);

    LocalServer server;
    std::printf("Through one data pair, %llu MiB each way that carries data, %d KiB buffers, loopback; "
                "MiB/s per direction, best of 3 alternating rounds:\n\n",
        static_cast<unsigned long long>(mib), kBufferBytes / 1024);
    const Order orders[2] = { { total, 0 }, { total, total } };
    std::optional<double> ours[2];
    std::optional<double> socatSame[2];
    std::optional<double> socatKernel[2];
    for (int round = 0; round < 3; ++round) {
        for (int kind = 0; kind < 2; ++kind) {
            keepBest(ours[kind], throughOurs(children, server.port(), orders[kind]));
            keepBest(socatSame[kind], throughViaSocat(children, server.port(), orders[kind], SocatBuffers::Same));
            keepBest(socatKernel[kind], throughViaSocat(children, server.port(), orders[kind], SocatBuffers::Kernel));
        }
    }
    std::printf("  %-44s %14s %14s\n", "", "one direction", "both at once");
    std::printf("  %-44s %14s %14s\n", "kivo_client pump", rate(ours[0]).c_str(), rate(ours[1]).c_str());
    std::printf("  %-44s %14s %14s\n", "socat -b 65536, sndbuf/rcvbuf=65536 (same)", rate(socatSame[0]).c_str(),
        rate(socatSame[1]).c_str());
    std::printf("  %-44s %14s %14s\n", "socat -b 65536, kernel socket buffers", rate(socatKernel[0]).c_str(),
        rate(socatKernel[1]).c_str());
    std::printf("  %-44s %14s %14s\n", "ours / socat with the same buffers", ratio(ours[0], socatSame[0]).c_str(),
        ratio(ours[1], socatSame[1]).c_str());
    std::printf("  %-44s %14s %14s\n", "ours / socat with kernel buffers", ratio(ours[0], socatKernel[0]).c_str(),
        ratio(ours[1], socatKernel[1]).c_str());
    std::fflush(stdout);

    measureIdlePairs(children, server.port(), idlePairs);

    std::error_code ignored;
    std::filesystem::current_path("/tmp");
    std::filesystem::remove_all(folder, ignored);
    return 0;
}
