/*
 * Decides whether a WS-Discovery Probe's types and scopes match the camera's. Both lists are split
 * into blank-separated words held as views into the caller's text. A type matches only when the
 * same QName text is among ours. A scope matches by plain string equality under the strcmp0 rule,
 * or through splitUri and rfc3986Match under the rfc2396 or rfc3986 rule or no rule at all. Empty
 * probe lists match anything.
 */
#include "wsdiscovery/DiscoveryMatch.h"

#include <algorithm>
#include <cctype>

namespace wsdiscovery {
namespace {

constexpr std::string_view kBlanks = " \t\r\n";
constexpr std::string_view kRuleRfc2396 = "http://schemas.xmlsoap.org/ws/2005/04/discovery/rfc2396";
constexpr std::string_view kRuleRfc3986 = "http://schemas.xmlsoap.org/ws/2005/04/discovery/rfc3986";
constexpr std::string_view kRuleStrcmp = "http://schemas.xmlsoap.org/ws/2005/04/discovery/strcmp0";

// The views point into text, so they are valid only while text is; leading, trailing and repeated
// blanks give no empty words.
std::vector<std::string_view> words(std::string_view text)
{
    std::vector<std::string_view> out;
    for (std::size_t pos = text.find_first_not_of(kBlanks); pos != std::string_view::npos;
         pos = text.find_first_not_of(kBlanks, pos)) {
        std::size_t end = std::min(text.find_first_of(kBlanks, pos), text.size());
        out.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return out;
}

bool equalIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// "scheme://authority" and the path's segments, empty ones dropped.
struct SplitUri {
    std::string_view origin;
    std::vector<std::string_view> segments;
};

SplitUri splitUri(std::string_view uri)
{
    SplitUri out;
    std::size_t scheme = uri.find("://");
    std::size_t pathStart = scheme == std::string_view::npos ? uri.find('/') : uri.find('/', scheme + 3);
    if (pathStart == std::string_view::npos)
        pathStart = uri.size();
    out.origin = uri.substr(0, pathStart);
    std::string_view path = uri.substr(pathStart);
    for (std::size_t pos = 0; pos < path.size();) {
        std::size_t end = std::min(path.find('/', pos), path.size());
        if (end > pos)
            out.segments.push_back(path.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

bool rfc3986Match(std::string_view probe, std::string_view ours)
{
    SplitUri p = splitUri(probe);
    SplitUri o = splitUri(ours);
    // The size check comes first so the prefix comparison below never reads past our segments;
    // path segments, unlike the origin, compare with case.
    if (!equalIgnoringCase(p.origin, o.origin) || p.segments.size() > o.segments.size())
        return false;
    return std::equal(p.segments.begin(), p.segments.end(), o.segments.begin());
}

} // namespace

bool typesMatch(std::string_view probeTypes, std::string_view ourTypes)
{
    std::vector<std::string_view> ours = words(ourTypes);
    for (std::string_view type : words(probeTypes))
        if (std::find(ours.begin(), ours.end(), type) == ours.end())
            return false;
    return true;
}

bool scopesMatch(std::string_view probeScopes, std::string_view matchBy, const std::vector<std::string>& ourScopes)
{
    std::vector<std::string_view> wanted = words(probeScopes);
    // Checked before the rule, so a Probe with no scopes matches even when it names an unknown
    // rule.
    if (wanted.empty())
        return true;
    // rfc2396 and an absent rule share the rfc3986 comparison.
    const bool plain = matchBy == kRuleStrcmp;
    if (!plain && !matchBy.empty() && matchBy != kRuleRfc2396 && matchBy != kRuleRfc3986)
        return false;
    for (std::string_view scope : wanted) {
        bool found = std::any_of(ourScopes.begin(), ourScopes.end(),
            [&](const std::string& ours) { return plain ? scope == ours : rfc3986Match(scope, ours); });
        if (!found)
            return false;
    }
    return true;
}

} // namespace wsdiscovery
