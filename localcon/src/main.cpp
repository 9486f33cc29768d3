// localcon: the local console daemon: the OSD over the local monitor, local
// keyboards and mice routed to the OSD or the host, the set-up button and
// the local-console pipe.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/mux.h"
#include "common/procsvc.h"
#include "common/tf.h"
#include "hw/config.h"
#include "hw/oem.h"
#include "localcon.h"

namespace {
void ignore(int) {}

[[noreturn]] void usage(const char* argv0) {
  const char* base = std::strrchr(argv0, '/');
  std::fprintf(stderr,
               "Use: %s\n\n\t[-d (debug mode)]\n\t[-w (be quiet, OSD-wise)] \n\t[-B 1/0 (indicate we erased nvram)]\n",
               base ? base + 1 : argv0);
  std::exit(1);
}
}  // namespace

int main(int argc, char** argv) {
  bool debug = false, quiet = false;
  int erased = 0;
  for (int c; (c = getopt(argc, argv, "wdh?B:")) != -1;) {
    switch (c) {
      case 'd': debug = !debug; break;
      case 'w': quiet = true; break;
      case 'B': erased = std::atoi(optarg) != 0; break;
      default: usage(argv[0]);
    }
  }
  if (optind < argc) usage(argv[0]);
  signal(SIGUSR1, ignore);
  signal(SIGUSR2, ignore);
  if (!debug && daemon(1, 1) != 0) _pdie("main", "daemon failed?");

  pidUpdate(1, "localcon");
  muxSetup();
  oemSetup();
  if (std::strchr("QTFA", oem->board) && oem->board) _die("main", "localcon shouldn't run on this board");
  readConfig();
  lightpenSetup();
  puSetup();
  husbSetup();
  localconSetup();
  osdPipeSetup();
  logIt(LOG_PRIO_LOCAL0_NOTICE, "OSD: Started.");
  if (!quiet && cfgGetN("osdBlank") <= 1) osdBootScreen(erased);
  muxLoop();
}
