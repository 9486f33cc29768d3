// Production calibration (-F): find the phase, then run the colour
// calibration on the test picture the line shows, and report on the console.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "rfbs/autocal.h"
#include "rfbs/server.h"
#include "rfbs/tune.h"

namespace {
constexpr int POLL_US = 750 * 1000;
}

void factoryCalibrate() {
  fprintf(stderr, "Factory cal cycle to start shortly... ");
  videoStart(0);
  videoSetupSlave(0);
  videoSetPhase(0);
  videoStartAutoPhase(screen);
  usleep(POLL_US);
  while (screen->autoPhase) {
    usleep(POLL_US);
    fprintf(stderr, "(%d%%)", screen->phaseProgress);
    if (screen->phaseProgress == 0) videoStepPhase(2);
  }
  if (screen->status == VIDEO_OK)
    printf("\nVideo mode is: %s\n", vmodeToString(&screen->vmode));
  else
    printf("No video?!");
  printf("Start production calibration proceedure!\n\n");
  printf("START\n");
  videoRequestCentre(screen);
  const bool ok = autocalRun() == 0 && autocalSave() == 0;
  printf(ok ? "DONE\n" : "FAILED\n");
  fflush(stdout);
  // The capture child must not outlive the calibration.
  mainShutdown(0);
}
