// Groups of pages built later (virtual disk, disk browser, IPMI,
// serial units): their first use reports the gap and the page shows
// "[init failed]" where they stand.
#include "common/seam.h"
#include "render_groups.h"

namespace {
int notBuilt(int command, const char* feature) { return command == gfaInit ? seamNotBuilt(feature) : 1; }
}  // namespace

int groupDisk(int c, FILE*, void*, int, uint32_t, const char*) { return notBuilt(c, "the virtual-disk pages"); }
int groupBrowse(int c, FILE*, void*, int, uint32_t, const char*) { return notBuilt(c, "the virtual-disk browser"); }
