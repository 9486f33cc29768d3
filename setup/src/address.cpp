// Strict dotted-quad check for typed and SNMP-set addresses.
#include <cstring>

#include "hw/sysfiles.h"
#include "setup.h"

int isDottedQuad(const char* text) { return !std::strchr(text, '/') && sysfilesIsAddressItem(text); }
