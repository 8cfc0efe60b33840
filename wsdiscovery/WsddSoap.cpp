// The callbacks gSOAP's wsdd plugin wants from its application.

#include "WsddSoap.h"

// The plugin's serving side calls these; requests are read and answered by
// DiscoveryMessages and DiscoveryResponder instead, so they never run.
void wsdd_event_Hello(struct soap*, unsigned int, const char*, unsigned int, const char*, const char*, const char*,
    const char*, const char*, const char*, const char*, unsigned int)
{
}
void wsdd_event_Bye(struct soap*, unsigned int, const char*, unsigned int, const char*, const char*, const char*,
    const char*, const char*, const char*, const char*, unsigned int*)
{
}
soap_wsdd_mode wsdd_event_Probe(
    struct soap*, const char*, const char*, const char*, const char*, const char*, wsdd__ProbeMatchesType*)
{
    return SOAP_WSDD_ADHOC;
}
void wsdd_event_ProbeMatches(
    struct soap*, unsigned int, const char*, unsigned int, const char*, const char*, wsdd__ProbeMatchesType*)
{
}
soap_wsdd_mode wsdd_event_Resolve(struct soap*, const char*, const char*, const char*, wsdd__ResolveMatchType*)
{
    return SOAP_WSDD_ADHOC;
}
void wsdd_event_ResolveMatches(
    struct soap*, unsigned int, const char*, unsigned int, const char*, const char*, wsdd__ResolveMatchType*)
{
}
