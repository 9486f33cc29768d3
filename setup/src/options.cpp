// The command line: one-shot modes in the order given, then the getty and
// the menu when none of them ran.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/fileio.h"
#include "common/procsvc.h"
#include "common/unitroot.h"
#include "hw/config.h"
#include "hw/oem.h"
#include "serialport.h"
#include "setup.h"

namespace {

// The option loop runs one-shot modes as it meets them and stops at the first nonzero status; if
// some ran and none failed, the program ends with 0. With no one-shot mode, the terminal is set up
// and the configuration loaded before the menu starts. Getty mode first works out its serial port
// from standard input, records its process id and waits in gettyLoop until the menu may run.
void prepareTerminal() {
  termios tio;
  if (tcgetattr(STDIN_FILENO, &tio) != 0) return;
  tio.c_cc[VERASE] = 8;
  tio.c_cc[VKILL] = 0x15;
  cfsetispeed(&tio, B115200);
  cfsetospeed(&tio, B115200);
  tcsetattr(STDIN_FILENO, TCSANOW, &tio);
}

void writeGettyPid(int port) {
  char path[48];
  std::snprintf(path, sizeof path, "/var/run/setup%d.pid", port);
  char text[24];
  int length = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
  // O_TRUNC matters when the new id is shorter than the old one: no stale digits are left behind
  // it.
  int fd = open(unitPath(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    perror(path);
    return;
  }
  if (!writeAll(fd, text, static_cast<size_t>(length))) perror(path);
  close(fd);
}

// The SNMP agent hands its pipe to our standard error as well: a library's
// error report there would be read as an answer. Failures are logged instead.
void quietStandardError() {
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  // The duplicate does not inherit close-on-exec, so programs started later get the silent
  // standard error too.
  dup2(null, STDERR_FILENO);
  close(null);
}

}  // namespace

void printUsage(const char* argv0) {
  const char* slash = std::strrchr(argv0, '/');
  std::fprintf(stderr,
               "Use: %s \t\t(it's an interactive program)\n"
               "\t-x\tSetup config values into place and apply them.\n"
               "\t-W\tWrite EEPROM and setup config values.\n"
               "\t-Z\tZap contents of EEPROM (no new defaults).\n"
               "\t-D\tCopy DHCP lease into into static config.\n"
               "\t-V\tPrint some version info.\n"
               "\t-t test\tRun system 'test'.\n"
               "\t-i\tConfigure link speed on ethernet interfaces.\n"
               "\t-I\tRun in special getty mode (for IPMI, PPP).\n"
               "\t-S\tStart SNMP processing.\n\n",
               slash ? slash + 1 : argv0);
}

int setupMain(int argc, char** argv) {
  oemSetup();
  bool oneShot = false;
  // A leading dash, as in "-setup", is how a login shell is started; it selects getty mode just as
  // -I does.
  bool getty = argc > 0 && argv[0][0] == '-';
  // getopt stays quiet so that the usage text is the one answer to a bad option. Resetting optind
  // lets setupMain be called again in the same process.
  opterr = 0;
  optind = 1;
  int option;
  while ((option = getopt(argc, argv, "xWZDVt:iIS")) != -1) {
    int status = 0;
    switch (option) {
      case 'x': status = bootApply(); break;
      case 'W': status = writeConfigFiles(); break;
      case 'Z': status = wipeEeprom(); break;
      case 'D': status = copyDhcpLease(); break;
      case 'V': status = versionReport(stdout); break;
      // A test ends the run even when it passes, so later options are not looked at. Earlier
      // output is flushed first because the keyboard test may leave through _exit, which drops
      // buffered text.
      case 't': std::fflush(stdout); return selfTest(optarg);
      case 'i': status = applyLinkSpeeds(); break;
      // Skips the oneShot mark, so -I alone goes on to the getty, while "-I -x" still ends after
      // the boot apply.
      case 'I': getty = true; continue;
      case 'S': quietStandardError(); status = snmpServe(stdin, stdout); break;
      default: printUsage(argv[0]); return 1;
    }
    if (status != 0) return status;
    oneShot = true;
  }
  if (oneShot) return 0;

  prepareTerminal();
  oemSetup();
  readConfig();
  if (getty) {
    const std::string ttyName = serialTerminalName(STDIN_FILENO);
    const int port = serialPortNumber(ttyName.c_str());
    startIPMI(0, port, ttyName.c_str());
    writeGettyPid(port);
    // Only a session leader can take a controlling terminal, so setsid comes before TIOCSCTTY. It
    // keeps the process id, so the pid file stays right.
    setsid();
    ioctl(STDIN_FILENO, TIOCSCTTY, 0);
    gettyLoop(port, ttyName.c_str());
  }
  std::fputs("\033[H\033[J\r", stdout);
  return networkMenu();
}
