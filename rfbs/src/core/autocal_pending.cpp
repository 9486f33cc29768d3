// Colour auto-calibration is not built yet: a run says so and fails.
#include <cstdio>

#include "rfbs/autocal.h"

int autocalRun() {
  fprintf(stderr, "rfbs: colour calibration is not built yet\n");
  return -1;
}

int autocalSave() { return -1; }
