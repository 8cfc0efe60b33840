#include "platform/SingleInstance.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace platform {
namespace {

// The claim is a unix socket bound to a name in the abstract namespace: the
// kernel drops the name when the last descriptor closes, including when the
// process dies, and the namespace is the same for every user.
std::string abstractName(std::string_view name)
{
    constexpr std::string_view kPrefix = "sentrel-single-instance/";
    constexpr std::size_t kRoom = sizeof(sockaddr_un::sun_path) - 1; // after the leading NUL
    std::string result(kPrefix);
    if (kPrefix.size() + name.size() <= kRoom) {
        result.append(name);
        return result;
    }
    // Too long to fit: a stable 64-bit FNV-1a hash stands in for the name.
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : name) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    result.append(hex);
    return result;
}

} // namespace

SingleInstance SingleInstance::acquire(std::string_view name)
{
    // SOCK_CLOEXEC: a child process such as a tunnel client must not keep the
    // claim alive after the program has ended.
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket)
        return {Status::Unavailable, {}};

    const std::string abstract = abstractName(name);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, abstract.data(), abstract.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract.size());
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0)
        return {Status::Acquired, std::move(socket)};
    return {errno == EADDRINUSE ? Status::AlreadyRunning : Status::Unavailable, {}};
}

} // namespace platform
