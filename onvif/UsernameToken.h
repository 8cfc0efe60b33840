#pragma once
// WS-Security UsernameToken (PasswordDigest) as ONVIF clients send it:
// Base64(SHA1(nonce + created + password)). The token is read from the
// request envelope; a replay cache refuses a digest seen before.

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace onvif {

struct UsernameToken {
    std::string username;
    std::string password; // the digest (Base64) or the plain text
    bool digest = false;
    std::string nonce; // Base64 as sent
    std::string created; // xsd:dateTime as sent
};

// The first UsernameToken in the SOAP header of `envelope` (the XML text).
// Empty when there is none or the XML cannot be read.
std::optional<UsernameToken> readUsernameToken(std::string_view envelope);

// Base64(SHA1(decoded nonce + created + password)).
std::string passwordDigest(std::string_view nonceBase64, std::string_view created, std::string_view password);

enum class TokenVerdict { Accepted, Missing, WrongCredentials, Stale, Replayed };

// Digests seen within the freshness window; any thread.
class ReplayCache {
public:
    // False when `digest` was seen within the window; records it otherwise.
    bool firstUse(const std::string& digest, std::chrono::steady_clock::time_point now);

private:
    static constexpr std::size_t kMaxEntries = 4096;
    std::mutex lock_;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> order_; // guarded by lock_
    std::set<std::string, std::less<>> seen_; // guarded by lock_
};

// Checks a token against the stored credentials: user and digest must
// match (plain text passwords are refused), Created must lie within
// `window` of `now` (seconds since the epoch), and the digest must not
// have been used before.
TokenVerdict verifyToken(const std::optional<UsernameToken>& token, std::string_view user, std::string_view password,
    long long nowSeconds, ReplayCache& replays);

// Seconds since the epoch of an xsd:dateTime in UTC ("2026-12-13T13:00:00Z",
// fractions and an offset allowed); empty when malformed.
std::optional<long long> parseDateTime(std::string_view text);

inline constexpr long long kTokenWindowSeconds = 300;

} // namespace onvif
