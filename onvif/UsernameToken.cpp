/*
 * Reads a WS-Security UsernameToken from a request's XML text into plain strings and checks it
 * against stored credentials. readUsernameToken parses the envelope into a gSOAP DOM tree and
 * walks from Header to Security to UsernameToken, matching elements by local name and namespace
 * URI. verifyToken recomputes the digest with passwordDigest and checks Created with
 * parseDateTime. Only when both pass does it record the digest in a ReplayCache, which is locked
 * for shared use and forgets digests by age or when full.
 */
#include "onvif/UsernameToken.h"

#include "cipher/Base64.h"
#include "onvif/SoapContext.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>
#include <ctime>
#include <sstream>

namespace onvif {
namespace {

constexpr const char* kWsseNamespace
    = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
constexpr const char* kWsuNamespace
    = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
constexpr std::string_view kDigestType = "#PasswordDigest";

// Drops any namespace prefix, so "wsse:Security" gives "Security"; a null tag gives the empty
// name.
std::string_view localName(const char* tag)
{
    std::string_view name = tag ? tag : "";
    if (const auto colon = name.find(':'); colon != std::string_view::npos)
        name.remove_prefix(colon + 1);
    return name;
}

// Both the local name and the namespace URI must match, so an element of that name from another
// namespace is passed over, whatever its prefix.
bool named(const soap_dom_element* element, const char* ns, std::string_view name)
{
    const char* elementNs = soap_elt_get_ns(element);
    return localName(soap_elt_get_tag(element)) == name && elementNs && std::strcmp(elementNs, ns) == 0;
}

// Looks only at direct children and returns the first match.
const soap_dom_element* child(const soap_dom_element* parent, const char* ns, std::string_view name)
{
    for (auto* element = soap_elt_first(const_cast<soap_dom_element*>(parent)); element;
         element = soap_elt_next(element)) {
        if (named(element, ns, name))
            return element;
    }
    return nullptr;
}

std::string textOf(const soap_dom_element* element)
{
    const char* text = element ? soap_elt_get_text(element) : nullptr;
    return text ? text : "";
}

} // namespace

std::optional<UsernameToken> readUsernameToken(std::string_view envelope)
{
    SoapContext context(soap_new1(SOAP_DOM_TREE | SOAP_C_UTFSTRING));
    if (!context)
        return std::nullopt;
    // maxlevel caps the XML nesting depth at 32, so deeper input fails the parse.
    context->maxlevel = 32;
    std::istringstream in { std::string(envelope) };
    soap_dom_element root(context.get());
    in >> root;
    // A failed parse or a root without a name yields no token.
    if (context->error != SOAP_OK || !root.name)
        return std::nullopt;

    // Envelope / Header / Security / UsernameToken, whatever the prefixes.
    const soap_dom_element* header = nullptr;
    // Only the local name counts here, not the namespace; when several children are named Header,
    // the last one is kept.
    for (auto* element = soap_elt_first(&root); element; element = soap_elt_next(element)) {
        if (localName(soap_elt_get_tag(element)) == "Header")
            header = element;
    }
    const soap_dom_element* security = header ? child(header, kWsseNamespace, "Security") : nullptr;
    const soap_dom_element* token = security ? child(security, kWsseNamespace, "UsernameToken") : nullptr;
    // A missing Header, Security or UsernameToken at any step gives nullopt, which verifyToken
    // reports as Missing.
    if (!token)
        return std::nullopt;
    UsernameToken result;
    result.username = textOf(child(token, kWsseNamespace, "Username"));
    const soap_dom_element* password = child(token, kWsseNamespace, "Password");
    // A missing Username, Password, Nonce or Created comes out as an empty string rather than as
    // absence.
    result.password = textOf(password);
    if (password) {
        const soap_dom_attribute* type = soap_att_get(password, nullptr, "Type");
        const char* typeText = type ? soap_att_get_text(type) : nullptr;
        const std::string_view typeView = typeText ? typeText : "";
        // Type is judged by its ending, so the full URI ending in #PasswordDigest counts as a
        // digest; a missing Type leaves digest false.
        result.digest = typeView.size() >= kDigestType.size()
            && typeView.substr(typeView.size() - kDigestType.size()) == kDigestType;
    }
    result.nonce = textOf(child(token, kWsseNamespace, "Nonce"));
    result.created = textOf(child(token, kWsuNamespace, "Created"));
    return result;
}

std::string passwordDigest(std::string_view nonceBase64, std::string_view created, std::string_view password)
{
    // The nonce is hashed as decoded bytes, while created and password are hashed as the text
    // given; the 20-byte SHA-1 then becomes 28 Base64 characters.
    std::string input = cipher::base64Decode(nonceBase64);
    input.append(created);
    input.append(password);
    unsigned char hash[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), hash);
    return cipher::base64Encode(std::string_view(reinterpret_cast<const char*>(hash), sizeof hash));
}

bool ReplayCache::firstUse(const std::string& digest, std::chrono::steady_clock::time_point now)
{
    // A digest is only worth keeping while its Created is fresh.
    constexpr auto kKeep = std::chrono::seconds(2 * kTokenWindowSeconds);
    std::lock_guard guard(lock_);
    // Evicts from the oldest end while an entry is older than twice the token window (600 s) or
    // the cache holds kMaxEntries, so after an insert it never holds more than 4096.
    while (!order_.empty() && (now - order_.front().first > kKeep || order_.size() >= kMaxEntries)) {
        seen_.erase(order_.front().second);
        order_.pop_front();
    }
    // A digest already present is refused, and its recorded time is left as it was.
    if (!seen_.insert(digest).second)
        return false;
    order_.emplace_back(now, digest);
    return true;
}

TokenVerdict verifyToken(const std::optional<UsernameToken>& token, std::string_view user, std::string_view password,
    long long nowSeconds, ReplayCache& replays)
{
    // An empty username counts as no token at all.
    if (!token || token->username.empty())
        return TokenVerdict::Missing;
    const std::string expected = passwordDigest(token->nonce, token->created, password);
    // Compared in constant time: the answer's timing tells nothing of the digest.
    const bool digestMatches = token->password.size() == expected.size()
        && CRYPTO_memcmp(token->password.data(), expected.data(), expected.size()) == 0;
    // Every credential failure gives the same WrongCredentials verdict, including a plain-text
    // password or an empty nonce, and the digest has been computed and compared by then in each
    // case.
    if (!token->digest || token->username != user || token->nonce.empty() || !digestMatches)
        return TokenVerdict::WrongCredentials;
    const auto created = parseDateTime(token->created);
    // Created must lie within 300 s either side of nowSeconds: with nowSeconds at 1000, values
    // from 700 to 1300 pass.
    if (!created || *created < nowSeconds - kTokenWindowSeconds || *created > nowSeconds + kTokenWindowSeconds)
        return TokenVerdict::Stale;
    // The cache is consulted last, so only digests that matched and were fresh get recorded; the
    // key is the digest as the client sent it.
    if (!replays.firstUse(token->password, std::chrono::steady_clock::now()))
        return TokenVerdict::Replayed;
    return TokenVerdict::Accepted;
}

std::optional<long long> parseDateTime(std::string_view text)
{
    std::tm parts {};
    int consumed = 0;
    // At most 64 characters are parsed.
    const std::string copy(text.substr(0, 64));
    // consumed under 19 rejects short fields: "5-1-1T1:2:3" fills all six numbers but is only 11
    // characters long.
    if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
            &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &consumed)
            != 6
        || consumed < 19)
        return std::nullopt;
    if (parts.tm_mon < 1 || parts.tm_mon > 12 || parts.tm_mday < 1 || parts.tm_mday > 31 || parts.tm_hour > 23
        || parts.tm_min > 59 || parts.tm_sec > 60)
        return std::nullopt;
    // std::tm counts years from 1900 and months from 0, and timegm reads the fields as UTC.
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    long long seconds = static_cast<long long>(::timegm(&parts));
    std::string_view rest = std::string_view(copy).substr(static_cast<std::size_t>(consumed));
    // Fractional seconds are skipped and do not change the result.
    if (!rest.empty() && rest.front() == '.') {
        rest.remove_prefix(1);
        while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9')
            rest.remove_prefix(1);
    }
    // No zone at all, or Z, is taken as UTC.
    if (rest.empty() || rest == "Z")
        return seconds;
    int hours = 0;
    int minutes = 0;
    // An offset must be exactly sign, HH, colon, MM: "+02:00" gives 7200 s, which is subtracted,
    // so 13:00:00+02:00 becomes 11:00:00 UTC.
    if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-')
        && std::sscanf(std::string(rest.substr(1)).c_str(), "%2d:%2d", &hours, &minutes) == 2) {
        const long long offset = hours * 3600LL + minutes * 60LL;
        return rest[0] == '+' ? seconds - offset : seconds + offset;
    }
    return std::nullopt;
}

} // namespace onvif
