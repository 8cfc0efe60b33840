# Copies a generated file or a gSOAP plugin file (wsaapi, wsddapi) so that it
# can be compiled inside our C++ namespace wsdd_soap (see WsddSoap.h):
# - extern "C" blocks go, or the namespaced functions would get C names and
#   clash with another copy in the same program;
# - WITH_NOGLOBAL goes, so the SOAP header and fault types and their
#   functions are generated inside the namespace too;
# - soap->header and soap->fault go through accessors of the namespaced types.
# Usage: cmake -DIN=<file> -DOUT=<file> -P PatchPlugin.cmake
file(READ ${IN} text)
string(REGEX REPLACE "#ifdef __cplusplus\n(extern \"C\" {|})\n#endif" "" text "${text}")
string(REPLACE "#ifndef WITH_NOGLOBAL\n#define WITH_NOGLOBAL\n#endif" "" text "${text}")
string(REPLACE "soap->header" "WSDISCOVERY_HEADER(soap)" text "${text}")
string(REPLACE "soap->fault" "WSDISCOVERY_FAULT(soap)" text "${text}")
file(WRITE ${OUT} "${text}")
