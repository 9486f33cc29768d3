// Stand-in for the colour auto-calibration: a run says it is not built and
// fails, so nothing is saved.
#include "common/seam.h"
#include "rfbs/autocal.h"

int autocalRun() { return seamNotBuilt("colour calibration"); }
int autocalSave() { return seamNotBuilt("colour calibration"); }
