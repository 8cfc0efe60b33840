#pragma once
// Private to wsdiscovery/: the generated WS-Discovery serialisers and gSOAP's
// wsdd and wsa plugins, all inside the namespace wsdd_soap.
//
// The runtime keeps a context's SOAP header and fault as pointers to the
// program-wide (global) types, which another generated set owns; ours are
// generated inside the namespace (the build copies drop WITH_NOGLOBAL). So
// the generated code and the plugins reach them through the accessors
// below, and the global header and fault functions are left undeclared here
// (WITH_STATIC), so every call made in the namespace finds the namespaced
// ones. Only this folder's code sets a header in its own contexts, and it
// never calls runtime functions that read or write a header or a fault
// themselves (soap_recv_header, soap_send_fault, soap_print_fault).

#define WITH_STATIC
#define SOAP_H_FILE wsdd_soapH.h

#include <stdsoap2.h>

#include "threads.h"
#include "wsdd_soapH.h"

namespace wsdd_soap {

inline SOAP_ENV__Header*& envelopeHeader(struct soap* soap)
{
    return *reinterpret_cast<SOAP_ENV__Header**>(&soap->header);
}

inline SOAP_ENV__Fault*& envelopeFault(struct soap* soap)
{
    return *reinterpret_cast<SOAP_ENV__Fault**>(&soap->fault);
}

// Generated in the namespace; the runtime declares only its global ones.
SOAP_FMAC3 int SOAP_FMAC4 soap_getheader(struct soap* soap);

} // namespace wsdd_soap

#define WSDISCOVERY_HEADER(soap) (::wsdd_soap::envelopeHeader(soap))
#define WSDISCOVERY_FAULT(soap) (::wsdd_soap::envelopeFault(soap))

namespace wsdd_soap {
#include "wsddapi.h"
} // namespace wsdd_soap
