#include "onvif/TokenCheck.h"

// The plugin's header, and with it the program's shared envelope (soap_env/),
// whose SOAP header carries wsse:Security.
#include "wsseapi.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace onvif {
namespace {

TokenVerdict verdictOf(soap* context, std::string_view user, std::string_view password)
{
    const _wsse__UsernameToken* token = soap_wsse_UsernameToken(context, nullptr);
    if (!token || !token->Username || !token->Password || !token->Password->__item || !token->Nonce
        || !token->wsu__Created)
        return TokenVerdict::Missing;
    // The plugin would take a plain text password; we never let one cross
    // the network.
    if (!token->Password->Type || std::strcmp(token->Password->Type, wsse_PasswordDigestURI) != 0)
        return TokenVerdict::WrongOrReplayed;
    if (user != token->Username)
        return TokenVerdict::WrongOrReplayed;
    time_t created = 0;
    if (soap_s2dateTime(context, token->wsu__Created, &created) != SOAP_OK)
        return TokenVerdict::Stale;
    const long long age = static_cast<long long>(std::time(nullptr)) - static_cast<long long>(created);
    if (std::llabs(age) > kTokenWindowSeconds)
        return TokenVerdict::Stale;
    // A wsu:Timestamp beside the token may say the message has expired.
    if (soap_wsse_verify_Timestamp(context) != SOAP_OK)
        return TokenVerdict::Stale;
    // The digest, then the plugin's record of digests and nonces accepted
    // within its window (longer than ours), so a replay is refused here too.
    const std::string secret(password);
    if (soap_wsse_verify_Password(context, secret.c_str()) == SOAP_OK)
        return TokenVerdict::Accepted;
    return TokenVerdict::WrongOrReplayed;
}

} // namespace

bool registerTokenPlugin(soap* context)
{
    return soap_register_plugin(context, soap_wsse) == SOAP_OK;
}

TokenVerdict checkUsernameToken(soap* context, std::string_view user, std::string_view password)
{
    const TokenVerdict verdict = verdictOf(context, user, password);
    soap_wsse_delete_Security(context);
    context->error = SOAP_OK;
    return verdict;
}

} // namespace onvif
