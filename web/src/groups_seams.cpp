// Groups of pages built later (IPMI,
// serial units): their first use reports the gap and the page shows
// "[init failed]" where they stand.
#include "common/seam.h"
#include "render_groups.h"

namespace {
int notBuilt(int command, const char* feature) { return command == gfaInit ? seamNotBuilt(feature) : 1; }
}  // namespace

int groupIpmi(int c, FILE*, void*, int, uint32_t, const char*) { return notBuilt(c, "the IPMI pages"); }
int groupTavlo(int c, FILE*, void*, int, uint32_t, const char*) { return notBuilt(c, "the serial-unit pages"); }
int groupTipmi(int c, FILE*, void*, int, uint32_t, const char*) { return notBuilt(c, "the serial-unit IPMI pages"); }
