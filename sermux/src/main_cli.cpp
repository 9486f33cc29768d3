// The program's command line: the connect tool, the terminal options, the
// bus power and status commands, and the daemon's start and loop.
#include <fcntl.h>
#include <getopt.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log.h"
#include "common/tf.h"
#include "common/unitroot.h"
#include "hw/config.h"
#include "hw/oem.h"
#include "sermux/hub.h"
#include "sermux/proto.h"
#include "sermux/terminal.h"
#include "tavlo/tavlo.h"

namespace {
// Returned by sermuxMain when the pngCache setting is nonzero; the bus device has not been opened
// by then.
constexpr int EXIT_DISABLED = 69;
constexpr unsigned IDLE_PAUSE_SECONDS = 10;

const char* baseName(const char* argv0) {
  const char* slash = std::strrchr(argv0, '/');
  return slash ? slash + 1 : argv0;
}

int connectUsage() {
  std::fputs("Use: connect -l       \t(list all units)\n or: connect <name>   \t(connect to unit by name)\n"
             " or: connect <serial#>\t(connect to unit by serial)\n or: connect <chan #> \t(connect to unit by #)\n",
             stderr);
  return 1;
}

// The -l option must stand alone and a unit must be given without it; every other combination gets
// the usage text. After getopt, optind is the index of the first word that is not an option: for
// "connect 3" it is 1 with argc 2, so argv[1] is the unit to connect to.
int connectMain(int argc, char** argv) {
  bool list = false;
  for (int c; (c = getopt(argc, argv, "lh?")) != -1;) {
    if (c != 'l') return connectUsage();
    list = true;
  }
  // A null identifier asks unitConnectOrList for the list instead of a connection.
  if (list && optind == argc) return unitConnectOrList(nullptr);
  if (!list && optind + 1 == argc) return unitConnectOrList(argv[optind]);
  return connectUsage();
}

int usage(const char* argv0) {
  std::fprintf(stderr, "Use: %s \t\t(it's an interactive program)\n", baseName(argv0));
  std::fputs("\t-C ch#/serial/name\tConnect in interactive terminal mode.\n", stderr);
  std::fputs("\t-I\tInteractive login\n", stderr);
  std::fputs("\t-p\tRetry power.\n", stderr);
  std::fputs("\t-k\tKill power for 1 second.\n", stderr);
  std::fputs("\t-b\tBackground mode.\n", stderr);
  std::fputs("\t-d\tDump status.\n\n", stderr);
  return 1;
}

// -I: the SSH front end names the unit in the terminal type.
int interactiveLogin() {
  const char* term = std::getenv("TERM");
  const size_t prefix = std::strlen(SSH_TERM_PREFIX);
  if (!term || std::strncmp(term, SSH_TERM_PREFIX, prefix) != 0) return EXIT_NOT_SSH_TERMINAL;
  if (!terminalClassAllowed()) {
    std::fputs("This account may not use the serial ports.\n", stderr);
    return EXIT_CLASS_REFUSED;
  }
  // The escape sequences clear the screen and move the cursor to the top left.
  std::fputs("\033[2J\033[H", stdout);
  std::fflush(stdout);
  // What follows the prefix in TERM is the identifier, looked up like the argument of -C. The
  // result is not used, so a login that got this far ends with 0.
  unitConnectOrList(term + prefix);
  return 0;
}

// Serves both -p and -k, which differ only in the request. The outcome is told as text; the exit
// status is 0 either way.
int power(int fd, unsigned long request) {
  std::fputs(ioctl(fd, request) == 0 ? "Power now on/restored.\n" : "Failed to restore power.\n", stdout);
  return 0;
}

// The request to clear the counters comes after the printing, so the figures shown are those
// gathered before this call.
int dumpStatus(int fd) {
  tavloStatus_t st{};
  if (ioctl(fd, TAVLO_GET_STATUS, &st) != 0) _pdie("main", "TAVLO_GET_STATUS");
  std::printf("powerOkay=%d powerDisabled=%d\n", st.powerOkay, st.powerDisabled);
  std::printf("rxBacklog=%d\nStatistics:\n", st.rxBacklog);
  std::printf("  rxPackets=%d\n", static_cast<int>(st.rxPackets));
  std::printf("  txPackets=%d\n", static_cast<int>(st.txPackets));
  std::printf("  rxOverflow=%d\n", static_cast<int>(st.rxOverflow));
  std::printf("  rxTooLong=%d\n", static_cast<int>(st.rxTooLong));
  std::printf("  rxParitial=%d\n", static_cast<int>(st.rxParitial));
  (void)ioctl(fd, TAVLO_CLEAR_STATS);
  return 0;
}

// The order matters: the fork comes first so that the surviving process does all the setup, the
// bus descriptor must be set before the scan sends frames, and the unit table must exist before
// the scan fills it.
[[noreturn]] void runDaemon(int fd, bool background) {
  // The arguments of daemon make it change to the root directory but leave standard input, output
  // and error open, so messages written to stderr still come out.
  if (background && daemon(0, 1) != 0) _pdie("main", "daemon failed?");
  protoSetFd(fd);
  if (unitSetup(0) != 0) _pdie("main", "%s", UNIT_TABLE_PATH);
  rxIgnoreSigpipe();
  // Set here so that rxPoll counts the time to its next periodic scan from this one.
  unitLastScan = std::time(nullptr);
  // An initial scan marks the units left in the table absent without asking them; discovery then
  // brings back those that answer.
  unitScan(true);
  for (;;) {
    if (rxPoll() == 1 && unitCount == 0) sleep(IDLE_PAUSE_SECONDS);
  }
}
}  // namespace

// All options are read before one is acted on, so their order on the command line does not matter.
// With several given, -C wins over -I, then come -p, -k and -d. The first two return before the
// configuration is read and the bus device opened; the daemon runs when none of these was given.
int sermuxMain(int argc, char** argv) {
  oemSetup();
  opterr = 0;  // unknown options get the usage text alone
  // Only the last part of the path counts: /opt/connect/sermux does not start the connect tool,
  // /usr/bin/connect does.
  if (std::strstr(baseName(argv[0]), "connect")) return connectMain(argc, argv);

  const char* identifier = nullptr;
  bool login = false, powerOn = false, powerCycle = false, background = false, status = false;
  for (int c; (c = getopt(argc, argv, "IC:kbdph?")) != -1;) {
    switch (c) {
      case 'C': identifier = optarg; break;
      case 'I': login = true; break;
      case 'k': powerCycle = true; break;
      case 'p': powerOn = true; break;
      case 'b': background = true; break;
      case 'd': status = true; break;
      default: return usage(argv[0]);
    }
  }
  if (optind != argc) return usage(argv[0]);
  if (identifier) return unitConnectOrList(identifier);
  if (login) return interactiveLogin();

  readConfig();
  if (vexa_pcard) _die("main", "Not supported on this hardware.");
  if (cfgGetN("pngCache") != 0) return EXIT_DISABLED;
  const int fd = open(unitPath("/dev/tavlo").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) _pdie("main", "/dev/tavlo");
  if (powerOn) return power(fd, TAVLO_POWER_ON);
  if (powerCycle) return power(fd, TAVLO_POWER_CYCLE);
  if (status) return dumpStatus(fd);
  runDaemon(fd, background);
}
