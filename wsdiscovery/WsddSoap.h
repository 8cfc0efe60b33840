#pragma once
// Private to wsdiscovery/: gSOAP's wsdd and wsa plugins, built as they come
// over the program's shared envelope (soap_env/), which holds the
// WS-Discovery messages and the header fields they use.

#include <stdsoap2.h>

#include "wsddapi.h"
