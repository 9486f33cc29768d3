// rfbs: the remote-console server. Parses the command line, sets up the
// shared screen record and the capture, then runs the listeners forever.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/mux.h"
#include "common/procsvc.h"
#include "hw/boardio.h"
#include "hw/config.h"
#include "hw/oem.h"
#include "rfbs/blt.h"
#include "rfbs/screen.h"
#include "rfbs/server.h"
#include "rfbs/session.h"
#include "rfbs/text.h"

namespace {
constexpr const char* VERSION = "1.0";
// A letter followed by a colon takes an argument, which getopt leaves in optarg. Letters listed
// here without a case in main, such as h or T, end in usage() just as unknown ones do.
constexpr const char* OPTIONS = "2lkFBbdh?T8f:r:x:g:n:";

blt_t* logo = nullptr;
blt_t* logoSmall = nullptr;

[[noreturn]] void usage() {
  fprintf(stderr,
          "Use: %s [options*]\n\t-d\tEnable special debugging mode.\n\t-k\tDont't kill old instances first.\n"
          "\t-l\tUse english instead of default language.\n\t-b\tDaemon mode (now default; ignored).\n"
          "\t-B\tForeground mode; don't background.\n\t-F\tDo factory calibration steps.\n"
          "\t-n 2\tMax # of ADC engines to use.\n\t-8\tForce 8-bit mode.\n\n",
          "rfbs");
  exit(1);
}
}  // namespace

int main(int argc, char** argv) {
  processTitleInit(argv[0]);
  int killOld = 1, foreground = 0, factory = 0, force8 = 0;
  for (int c; (c = getopt(argc, argv, OPTIONS)) != -1;) {
    switch (c) {
      case 'd': debugMode = 1, foreground = 1; break;
      case 'B': foreground = 1; break;
      case 'b': break;
      // Flips the flag instead of clearing it, so -k given twice restores the default of 1.
      case 'k': killOld = !killOld; break;
      case 'l': break;
      case 'F': factory = 1; break;
      case '8': force8 = 1; break;
      case 'n': fprintf(stderr, "Using only first %d ADCs\n", atoi(optarg) & 3); break;
      default: usage();
    }
  }
  pidUpdate(killOld, "rfbs");
  // The default action of both signals ends the process, so they are ignored before the setup
  // steps below begin.
  signal(SIGUSR1, SIG_IGN);
  signal(SIGUSR2, SIG_IGN);
  signal(SIGSEGV, sigSegfault);
  muxSetup();
  oemSetup();
  logo = bltBuiltinLogo();
  logoSmall = bltBuiltinLogoSmall();
  // The built-in logos are assigned first because the loader gets the addresses of both pointers:
  // they already hold a picture if it leaves them alone.
  bltLogosLoad(&logo, &logoSmall);
  readConfig();
  printf("VNC Server: Version %s\n", VERSION);
  // Stdout is fully buffered when it is a pipe or a file; without the flush the version line could
  // stay in the buffer while mainLoop runs.
  fflush(stdout);
  videoSetupMaster(force8, 0);
  typeSetup();
  vncInit();
  rtcSetup();
  if (factory) factoryCalibrate();
  mainLoop(!foreground);
}
