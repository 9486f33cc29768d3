// The getty of the serial lines: decides what a line is for (serial IPMI, a
// dial-in modem that starts PPP, a line reserved for another device, or a
// console a person activates with Enter) and hands the line over.
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "common/log.h"
#include "common/procsvc.h"
#include "common/tf.h"
#include "common/unitroot.h"
#include "common/util.h"
#include "hw/config.h"
#include "hw/oem.h"
#include "setup.h"

namespace {

constexpr const char* kDefaultModemInit = "ATE0S0=1&K3";
constexpr const char* kInitChat = "/etc/ppp/init.chat";
constexpr const char* kPppd = "/bin/pppd";
constexpr const char* kIpmi = "/bin/ipmi";
// A line this long is handed to modemLine() even without a line end, which bounds what the loop
// collects from a noisy line.
constexpr size_t kModemLine = 79;

// Set by gettyLoop() so that startPPP(), which takes no arguments, can name the line in its log
// entry.
int gettyPort = 0;
const char* gettyTty = "";

void onSignal(int sig) {
  // Only async-signal-safe work before the process ends, except the log line
  // the start-up scripts' logs expect (the getty ends right after it).
  if (sig == SIGHUP) {
    logIt(LOG_PRIO_LOCAL0_NOTICE, "Modem hang up. Reseting");
    _exit(0);
  }
  if (sig == SIGALRM) {
    // Written with write() because stdio must not be used in a signal handler; the size leaves out
    // the closing zero. Likewise _exit() skips the stdio buffers and exit handlers.
    static const char bye[] = "\r\n\nTimeout - Bye.\r\n";
    (void)!write(STDOUT_FILENO, bye, sizeof bye - 1);
    logIt(LOG_PRIO_LOCAL0_NOTICE, "Timeout during login process. Give up");
    _exit(0);
  }
  logIt(LOG_PRIO_LOCAL0_NOTICE, "Unexpected signal: %d", sig);
}

// Both ends are included. Closing a number that is not open merely fails, so the range need not
// match what is in use.
void closeFrom(int first, int last) {
  for (int fd = first; fd <= last; ++fd) close(fd);
}

// On success the process becomes pppd and this never returns. It returns only when the program
// could not be started, and the callers then go on reading the line.
void startPPP() {
  logIt(LOG_PRIO_LOCAL0_NOTICE, "Starting PPP (for auth) on port %d (%s)", gettyPort, gettyTty);
  // A pending alarm survives exec, while the handler does not, so it would end pppd later.
  // Buffered output is lost at exec and must be flushed before it.
  alarm(0);
  std::fflush(stdout);
  const std::string program = unitPath(kPppd);
  // Descriptors 2..39 go; the program takes the line as standard input and output.
  closeFrom(2, 39);
  execl(program.c_str(), "pppd", static_cast<char*>(nullptr));
  logIt(LOG_PRIO_LOCAL0_ERR, "PPPd failed to start.");
}

// Runs chat with the init script; -t sets its timeout to 20 seconds and -T hands the modem text to
// the script. A failure is only logged: both callers ignore the status and go on waiting for the
// modem.
int modemInit() {
  const char* init = cfgGet("modemInit");
  if (!*init) init = kDefaultModemInit;
  const std::string script = unitPath(kInitChat);
  // The initialisation text is one argument: words in it are never chat's options.
  const char* const argv[] = {"chat", "-t", "20", "-f", script.c_str(), "-T", init, nullptr};
  std::fflush(stdout);
  const int status = systemXArgv(argv, -1, -1);
  logIt(LOG_PRIO_LOCAL0_NOTICE, status == 0 ? "Modem init okay." : "Modem init chat script failed.");
  std::printf("\r\nExpecting a modem, if human, type admin password! (Or start PPP)\r\n\n");
  std::fflush(stdout);
  return status;
}

bool endsWith(const std::string& text, const char* tail) {
  // The length is compared first, as the subtraction would wrap around for a text shorter than the
  // tail.
  const size_t n = std::strlen(tail);
  return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

// A result code of a Hayes modem (the word alone, or followed by a blank or
// a colon and details), or the echo of a command of the configured
// initialisation.
bool modemOwnWords(const std::string& line) {
  static constexpr const char* results[] = {
      "OK",   "ERROR", "BUSY", "NO DIALTONE", "NO DIAL TONE", "NO ANSWER", "DELAYED",     "BLACKLISTED",
      "RING", "VOICE", "FAX",  "DATA",        "CARRIER",      "PROTOCOL",  "COMPRESSION",
  };
  for (const char* word : results) {
    const size_t n = std::strlen(word);
    // The character after the word decides: "BUSY" and "BUSY: 1" match, "BUSYBODY" does not.
    if (line.compare(0, n, word) == 0 && (line.size() == n || line[n] == ' ' || line[n] == ':')) return true;
  }
  const std::string init = cfgGet("modemInit");
  // An echo may be only part of the configured text, so it is enough that the line occurs in it.
  // With modemInit set to "ATE0Q0", the lines "ATE0" and "ATE0Q0" match and "ATE1" does not.
  return line.size() >= 2 && line.compare(0, 2, "AT") == 0 && init.find(line) != std::string::npos;
}

// One complete line from the modem line; true when the menu may start.
bool modemLine(const std::string& line, const termios& saved) {
  const char* password = cfgGet("passwd");
  if (*password && line == password) {
    logIt(LOG_PRIO_LOCAL0_NOTICE, "Got admin password on modem port.");
    // The menu needs the line settings from before raw mode, with echo and line editing as they
    // were.
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    return true;
  }
  // Compared at the end of the line because stray characters may come before the modem's words.
  // CONNECT is searched anywhere, since details such as the speed can follow it.
  if (endsWith(line, "RING")) {
    logIt(LOG_PRIO_LOCAL0_NOTICE, "Phone line rings!");
  } else if (endsWith(line, "NO CARRIER")) {
    modemInit();
  } else if (const size_t at = line.find("CONNECT"); at != std::string::npos) {
    logIt(LOG_PRIO_LOCAL0_NOTICE, "Modem answers: %s", line.c_str() + at);
    std::printf("\r\nWelcome. PPP starts now. Use PAP to authentica \bte.\r\n\n");
    std::fflush(stdout);
    sleep(1);
    startPPP();
  } else {
    // Modem-like means at least one letter and neither lower-case letters nor bytes above 0x7f.
    // "NO DIALTONE" qualifies, "Hello" fails at the "e", and "12345" has no letter.
    bool modemLike = false;
    for (unsigned char c : line) {
      if (c > 0x7f || std::islower(c)) {
        modemLike = false;
        break;
      }
      if (std::isalpha(c)) modemLike = true;
    }
    // What a person typed may be a mistyped password: only the modem's own
    // words (result codes, the echo of our initialisation) are logged as
    // they are; of anything else, only its length.
    if (modemLike && modemOwnWords(line))
      logIt(LOG_PRIO_LOCAL0_NOTICE, "Noise from modem: %s", line.c_str());
    else if (modemLike)
      logIt(LOG_PRIO_LOCAL0_NOTICE, "Noise from modem: %zu characters", line.size());
    else
      logIt(LOG_PRIO_LOCAL0_NOTICE, "Noise on serial port: %zu characters", line.size());
  }
  return false;
}

}  // namespace

// Finds the start of a PPP link in the byte stream, one byte per call: 7e ff 03 c0 21, or the same
// with 03 sent escaped as 7d 23. For 7e ff 7d 23 c0 21 the state goes 1, 2, 3, 4, 5 and the last
// byte returns 1. A 7e restarts the match at any point, and another unexpected byte sets the state
// to 0. After a hit the state is 0 too, so the detector can be used again.
int pppFrameDetect(pppDetector_t& d, uint8_t byte) {
  if (byte == 0x7e) {
    d.state = 1;
    return 0;
  }
  int next = 0;
  switch (d.state) {
    case 1: next = byte == 0xff ? 2 : 0; break;
    case 2: next = byte == 0x7d ? 3 : byte == 0x03 ? 4 : 0; break;
    case 3: next = byte == 0x23 ? 4 : 0; break;
    case 4: next = byte == 0xc0 ? 5 : 0; break;
    case 5:
      d.state = 0;
      return byte == 0x21 ? 1 : 0;
    default: next = 0;
  }
  d.state = next;
  return 0;
}

// Reads a setting such as "19200 7E2": speed, then one character each for data bits, parity and
// stop bits. This example gives B19200, CS7, even parity and two stop bits. A bare "9600" gives
// eight data bits, no parity and one stop bit. Without leading digits the speed is read as 0,
// which is logged and replaced by 9600.
void doReservedPortSetup(const char* setting, termios* tio) {
  char* cursor;
  long baud = std::strtol(setting, &cursor, 10);
  speed_t speed = 0;
  switch (baud) {
    case 1200: speed = B1200; break;
    case 9600: speed = B9600; break;
    case 19200: speed = B19200; break;
    case 38400: speed = B38400; break;
    case 57600: speed = B57600; break;
    case 115200: speed = B115200; break;
    default:
      logIt(LOG_PRIO_LOCAL0_ERR, "Bad baud rate: %d, using 9600 instead.", static_cast<int>(baud));
      speed = B9600;
  }
  cfsetispeed(tio, speed);
  cfsetospeed(tio, speed);
  while (*cursor == ' ') ++cursor;
  // The size is a field of several bits, so the old value must be cleared before a new one is set
  // with OR.
  tio->c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
  switch (*cursor) {
    case '5': tio->c_cflag |= CS5; break;
    case '6': tio->c_cflag |= CS6; break;
    case '7': tio->c_cflag |= CS7; break;
    default: tio->c_cflag |= CS8;
  }
  // Steps on only while characters are left, so a short setting never leads the cursor past its
  // end.
  if (*cursor) ++cursor;
  if (*cursor == 'E' || *cursor == 'e') tio->c_cflag |= PARENB;
  else if (*cursor == 'O' || *cursor == 'o') tio->c_cflag |= PARENB | PARODD;
  if (*cursor) ++cursor;
  if (*cursor == '2') tio->c_cflag |= CSTOPB;
}

// Returns only when IPMI was not started: it is disabled, the port is another one and force is not
// set, or the program failed to start. Otherwise the process becomes the ipmi program.
void startIPMI(int force, int port, const char* ttyName) {
  if (cfgGetN("ipmiEnable") == 0) {
    if (force) logIt(LOG_PRIO_LOCAL0_NOTICE, "IPMI is disabled, not starting it.");
    return;
  }
  if (!force && static_cast<int>(cfgGetN("ipmisPort")) != port) return;
  if (force && static_cast<int>(cfgGetN("ipmisPort")) != port) {
    // A forced start moves the setting to this port, so that later unforced starts choose it as
    // well. It has to be saved before exec, after which none of this code runs.
    cfgSetN("ipmisPort", static_cast<uint32_t>(port));
    updateCfgSave();
  }
  logIt(LOG_PRIO_LOCAL0_NOTICE, "Starting IPMI (serial) on port %d (%s)", port, ttyName);
  std::printf("\nNow starting IPMI on this serial port.\n\n");
  std::fflush(stdout);
  const std::string program = unitPath(kIpmi);
  closeFrom(2, 39);
  execl(program.c_str(), "ipmi", "-S", static_cast<char*>(nullptr));
  logIt(LOG_PRIO_LOCAL0_ERR, "IPMI failed to start.");
}

// Returns only when the menu may start: after Enter on a plain console, or after the admin
// password on a modem line. In the other cases the process turns into pppd or ipmi, exits, or
// sleeps for good on a reserved line. A reservation comes before the modem role, and what is left
// is a console.
void gettyLoop(int port, const char* ttyName) {
  gettyPort = port;
  gettyTty = ttyName;
  char reservedKey[16];
  std::snprintf(reservedKey, sizeof reservedKey, "serial%d", port);
  const char* reserved = cfgGet(reservedKey);
  const bool isReserved = *reserved != '\0';
  const bool isModem = !isReserved && cfgGetN("pppEnable") != 0 && (port == 0 || !vexa_ebox);

  termios saved{};
  tcgetattr(STDIN_FILENO, &saved);

  if (isModem) {
    // Dropping DTR hangs the modem up; the hang-up it reports is ours.
    signal(SIGHUP, SIG_IGN);
    int dtr = TIOCM_DTR;
    ioctl(STDIN_FILENO, TIOCMBIC, &dtr);
    sleep(1);
    ioctl(STDIN_FILENO, TIOCMBIS, &dtr);
    sleep(1);
  }
  struct sigaction action{};
  action.sa_handler = onSignal;
  // Installed after the DTR pulse, so from here on a hang-up ends the process instead of being
  // ignored.
  sigaction(SIGHUP, &action, nullptr);
  sigaction(SIGALRM, &action, nullptr);

  termios tio = saved;
  // Raw mode delivers each byte at once and unchanged, as the PPP detector needs. It also switches
  // off the terminal's echo and editing, so the loop below handles the erase keys itself.
  cfmakeraw(&tio);
  cfsetispeed(&tio, B115200);
  cfsetospeed(&tio, B115200);
  // Comes after the 115200 default so that the reserved line's own speed and format replace it.
  if (isReserved) doReservedPortSetup(reserved, &tio);
  tio.c_cflag |= CLOCAL;
  if (isModem) {
    // A result of 0 means that the configured speed has no termios value, and 115200 is used
    // instead.
    const unsigned speed = baudToTermios(static_cast<int>(cfgGetN("pppBaud")));
    cfsetispeed(&tio, speed ? speed : B115200);
    cfsetospeed(&tio, speed ? speed : B115200);
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
    tio.c_cflag |= CRTSCTS;
  }
  tcsetattr(STDIN_FILENO, TCSANOW, &tio);

  // The chat program inherits the line, so speed and flow control must be in force before it runs.
  if (isModem) modemInit();
  if (isReserved) {
    logIt(LOG_PRIO_LOCAL0_NOTICE, "Serial port %d (%s) setup for %s.", port, ttyName, reserved);
    // Pending text has to go out before its descriptors are closed. The process then only sleeps,
    // so it neither prompts on the line nor takes bytes meant for the other device.
    std::fflush(nullptr);
    close(0);
    close(1);
    close(2);
    for (;;) sleep(86400);
  }

  pppDetector_t detector;
  std::string line;
  bool promptDue = true;
  time_t lastPrompt = 0;
  while (true) {
    if (!isModem && promptDue) {
      std::printf("\r\nPlease press Enter to activate this console... ");
      std::fflush(stdout);
      lastPrompt = time(nullptr);
      promptDue = false;
    }
    uint8_t byte;
    const ssize_t n = read(STDIN_FILENO, &byte, 1);
    if (n == 0) std::exit(0);  // the line went away
    if (n < 0) continue;
    if (pppFrameDetect(detector, byte)) {
      logIt(LOG_PRIO_LOCAL0_NOTICE, "Saw PPP startup from client.");
      startPPP();
      continue;
    }
    if (!isModem) {
      if (byte == '\r' || byte == '\n') {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        return;
      }
      // Other bytes bring the prompt back at most once per second: after a prompt at second 100,
      // further bytes in that second do nothing and one at 101 repeats it.
      if (time(nullptr) > lastPrompt) promptDue = true;
      continue;
    }
    bool ended = false;
    switch (byte) {
      case 0: break;
      case 8:
      case 0x7f:
        if (!line.empty()) line.pop_back();
        break;
      case 0x18:
      case 0x15: line.clear(); break;
      case 0xa0:
      case 0xa5:
      case 0xa6:
      // Comes back here only if IPMI was not started; what has been typed so far is then kept.
      case 0xaa: startIPMI(1, port, ttyName); break;
      case '\r':
      case '\n': ended = true; break;
      default:
        line.push_back(static_cast<char>(byte));
        if (line.size() >= kModemLine) ended = true;
    }
    // Empty lines are skipped, so the LF of a CR LF pair, which arrives after the CR has already
    // ended the line, does nothing.
    if (ended && !line.empty()) {
      const std::string complete = line;
      line.clear();
      if (modemLine(complete, saved)) return;
    }
  }
}
