// Roles still to come in this folder.
#include "common/seam.h"
#include "setup.h"
int versionReport(FILE*) { return seamNotBuilt("the version report"), 0; }
int selfTest(const char*) { return seamNotBuilt("the self tests"), 4; }
