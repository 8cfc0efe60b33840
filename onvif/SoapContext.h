#pragma once
// The owner of a gSOAP runtime context: frees its data and the context.

#include "platform/Owned.h"

#include <stdsoap2.h>

namespace onvif {

inline void releaseSoap(soap* context)
{
    soap_destroy(context);
    soap_end(context);
    soap_free(context);
}

using SoapContext = platform::Owned<soap, releaseSoap>;

} // namespace onvif
