// The generated envelope code and the runtime's default namespace table in
// one object: the linker takes it whole for the table (which libgsoapssl++
// asks for), and with it the header and fault functions the runtime calls.
// Each of our services sets a namespace table of its own on its contexts.
#include "envC.cpp"

#include "wsdd.nsmap"
