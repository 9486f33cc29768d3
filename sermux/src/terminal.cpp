// The terminal client: a unit's serial port on this terminal, with a menu
// behind Ctrl-_, and the unit list.
#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/unitroot.h"
#include "common/util.h"
#include "hw/unitposted.h"
#include "sermux/hub.h"
#include "sermux/terminal.h"

namespace {
constexpr size_t PIECE = 512;
constexpr long WRITE_RETRY_MS = 50;
constexpr int LAST_LINES = 10;
constexpr const char* GREEN = "\033[1;32m";
constexpr const char* PLAIN = "\033[0m";

// One connection, passed to all helpers. The saved settings are filled in only when standard input
// is a terminal, and the menu and log code that uses them is reached only then. The socket is
// opened and closed by rxTerminal.
struct session {
  unitInfo_t* unit;
  int sock;
  bool tty;
  termios saved{};
};

// An interrupted nanosleep leaves the rest in t, so signals do not shorten the pause. Keep the
// argument below 1000, as the seconds are always 0.
void pauseMs(long ms) {
  timespec t{0, ms * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

void out(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

// Starts from the saved settings, not the current ones, so it can be called again after showLog.
// In raw mode keys such as Ctrl-C reach the unit as plain bytes, and a newline no longer returns
// the cursor to the first column, hence the \r\n in the messages.
void rawMode(const session& s) {
  termios raw = s.saved;
  cfmakeraw(&raw);
  tcsetattr(STDIN_FILENO, TCSANOW, &raw);
}

// Sends bytes to the unit's socket; false when the session must end.
bool sendBytes(const session& s, const uint8_t* bytes, size_t count) {
  while (count > 0) {
    const ssize_t n = write(s.sock, bytes, count);
    if (n > 0) {
      // A write may take only part of the bytes; the loop goes on with the rest.
      bytes += n;
      count -= static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The socket does not block, so a full buffer shows up as this error. Waiting and trying
      // again keeps typed bytes from being lost while the daemon is busy.
      pauseMs(WRITE_RETRY_MS);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      std::printf("%sWrite error: %s%s\r\n", GREEN, std::strerror(errno), PLAIN);
      std::fflush(stdout);
      return false;
    }
  }
  return true;
}

void showLog(const session& s, const char* title, int lines) {
  std::printf("%s%s%s\r\n\n", GREEN, title, PLAIN);
  std::fflush(stdout);
  // The dump runs under the saved settings so that plain newlines in the log start a new line
  // properly; raw mode comes back afterwards.
  tcsetattr(STDIN_FILENO, TCSANOW, &s.saved);
  unitDumpLog(s.unit, lines, 0, 0, stdout);
  std::fflush(stdout);
  rawMode(s);
  std::printf("%s<log ends>%s\r\n\n", GREEN, PLAIN);
  std::fflush(stdout);
}

void announce(const char* what) {
  std::printf("%s%s%s\r\n\n", GREEN, what, PLAIN);
  std::fflush(stdout);
}

// One menu key; false when the session ends.
bool menuKey(const session& s, unsigned char key) {
  switch (key) {
    // Besides the letter, Ctrl-Q (0x11) and Escape (0x1B) end the session.
    case 'Q': case 'q': case 0x11: case 0x1B:
      return false;
    case 'E': case 'e': case '-': case '_': case TERMINAL_MENU_KEY: {
      // The menu key is caught on this side, so this is how one is sent to the unit itself:
      // pressing it again inside the menu will do.
      const uint8_t b = TERMINAL_MENU_KEY;
      return sendBytes(s, &b, 1);
    }
    case '#': case '3':
      announce("<break>");
      // Break and hangup do not travel through the socket, which carries only data. They are
      // posted for the daemon, which sends them on in rxPostedRequests.
      unitPostCtl(s.unit, UNIT_CTL_BREAK);
      return true;
    case 'H': case 'h':
      announce("<hangup>");
      unitPostCtl(s.unit, UNIT_CTL_HANGUP);
      return true;
    case 'L': case 'l':
      showLog(s, "<complete log>", -1);
      return true;
    case '1':
      showLog(s, "<last 10 log entries>", LAST_LINES);
      return true;
    default:
      return true;
  }
}

// The menu after a Ctrl-_: a key typed at once acts without the menu text.
bool menu(const session& s) {
  unsigned char key = 0;
  // If no second key comes within the wait, the menu is printed and the read below waits without
  // limit. Output from the unit is not copied meanwhile, because the loop in rxTerminal stands
  // still.
  if (netBlockMulti(TERMINAL_MENU_WAIT_MS, 1, STDIN_FILENO) != 1) {
    std::printf("\r\n%sRS-232 menu (%s)\r\n  Q - Disconnect\r\n  # - Send break\r\n  H - Hangup line (drop DCD)\r\n"
                "  E - Send Ctrl-Shift-_\r\n  L - Show log entries (line buffer)\r\n  1 - Show last 10 log entries\r\n"
                "  other - Return to connection\r\nPress key -> ",
                GREEN, unitTextBaud(s.unit, 1, 1));
    std::fflush(stdout);
    if (read(STDIN_FILENO, &key, 1) != 1) return false;
    // Raw mode does not echo, so a printable key is shown here.
    if (std::isprint(key)) std::putchar(key);
    out(PLAIN);
    out("\r\n");
  } else if (read(STDIN_FILENO, &key, 1) != 1) {
    return false;
  }
  return menuKey(s, key);
}

// Returns the connected socket, which the caller must close, or -1 after printing the error.
int connectSocket(const unitInfo_t* unit) {
  char name[64];
  std::snprintf(name, sizeof name, RS232_SOCKET_FORMAT, unit->serialHigh, unit->serialLow);
  const std::string path = unitPath(name);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof addr.sun_path) {
    std::perror(path.c_str());
    if (fd >= 0) close(fd);
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Connecting happens while the socket still blocks. It is made non-blocking afterwards so that
  // fromUnit can read until nothing is left.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror(path.c_str());
    close(fd);
    return -1;
  }
  (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Copies what the unit sent to standard output; false at its end.
bool fromUnit(const session& s) {
  uint8_t buf[PIECE];
  for (;;) {
    const ssize_t n = read(s.sock, buf, sizeof buf);
    if (n > 0) {
      (void)fwrite(buf, 1, static_cast<size_t>(n), stdout);
      continue;
    }
    // Flushed once after the whole burst, not for every piece read.
    std::fflush(stdout);
    // End of file: the daemon closed the connection (after a refusal text).
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  }
}

// What was typed; false when the session ends.
bool fromTerminal(const session& s) {
  uint8_t buf[PIECE];
  const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
  if (n < 0 && errno == EINTR) return true;
  // In raw mode a terminal gives end of file only when it hung up.
  if (n <= 0) return false;
  const auto count = static_cast<size_t>(n);
  // Piped input goes out unchanged; the menu key has no meaning there.
  if (!s.tty) return sendBytes(s, buf, count);
  // The menu key ended the piece, so the bytes before it go out first: for "ls" and the key, count
  // is 3, two bytes are sent and the menu opens.
  if (buf[count - 1] == TERMINAL_MENU_KEY) return sendBytes(s, buf, count - 1) && menu(s);
  // The menu key and the next key arrived in one read, so the command runs without the wait or the
  // menu text. For "ab", the menu key and "q", "ab" is sent and the session ends.
  if (count >= 2 && buf[count - 2] == TERMINAL_MENU_KEY) return sendBytes(s, buf, count - 2) && menuKey(s, buf[count - 1]);
  // A menu key further back in the piece, as in pasted text, is sent as data.
  return sendBytes(s, buf, count);
}
}  // namespace

// Applies the daemon's own rule for socket clients to the real user and group of this process.
bool terminalClassAllowed() { return rxPeerAllowed(getuid(), getgid()); }

// Runs one session to its end. Returns -1 when the socket could not be opened and 0 otherwise.
// Once raw mode is on, the loop must be left by break and not by return, or the terminal would
// stay raw.
int rxTerminal(unitInfo_t* unit) {
  // Lets a write to a closed socket return an error to sendBytes instead of killing the program
  // with the terminal still raw.
  signal(SIGPIPE, SIG_IGN);
  session s{unit, connectSocket(unit), isatty(STDIN_FILENO) == 1};
  if (s.sock < 0) return -1;
  if (s.tty) {
    std::printf("%sBaud rate: %s\r\n", GREEN, unitTextBaud(unit, 0, 1));
    std::printf("Connected to %s... (Press Ctrl-Shift-_ for menu).\r\n%s", unitTextBaud(unit, 1, 0), PLAIN);
    std::fflush(stdout);
    tcgetattr(STDIN_FILENO, &s.saved);
    rawMode(s);
  }
  for (;;) {
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(s.sock, &ready);
    FD_SET(STDIN_FILENO, &ready);
    // Standard input is descriptor 0, so the socket's number plus one covers both.
    if (select(s.sock + 1, &ready, nullptr, nullptr, nullptr) < 0) {
      if (errno == EINTR) continue;
      std::perror("select");
      break;
    }
    // The socket is served first, so text sent just before the daemon closed it is still shown.
    if (FD_ISSET(s.sock, &ready) && !fromUnit(s)) break;
    if (FD_ISSET(STDIN_FILENO, &ready) && !fromTerminal(s)) break;
  }
  close(s.sock);
  if (s.tty) {
    std::printf("\r\n%sDisconnected. %s\r\n", GREEN, PLAIN);
    std::fflush(stdout);
    tcsetattr(STDIN_FILENO, TCSANOW, &s.saved);
  }
  return 0;
}

// A null identifier prints the list, anything else connects. The result is 0 in every case, even
// when no unit was found or the session failed to start.
int unitConnectOrList(const char* identifier) {
  if (identifier) {
    if (unitInfo_t* unit = unitFindInteractive(identifier)) rxTerminal(unit);
    return 0;
  }
  // Without the table no daemon ever ran (unitSetup says so only for a
  // table whose daemon is gone).
  if (access(unitPath(UNIT_TABLE_PATH).c_str(), F_OK) != 0) std::fputs("No sermux server running.\n", stderr);
  // A table that cannot be opened is shown as having no units.
  if (unitSetup(1) != 0) unitCount = 0;
  if (unitCount == 0 || !sharedData) {
    std::printf("No units connected.\n");
    return 0;
  }
  std::printf("%d active units.\n", unitCount);
  std::printf("Ch# %-32s %-16s Settings\n", "Name", "Serial #");
  for (const unitInfo_t& u : sharedData->units) {
    // Name and channel come from the stored settings, so units whose settings are not valid are
    // left out. The lines can therefore be fewer than the count printed above.
    if (!u.inUse || (u.state & UNIT_STATE_ABSENT) || !u.nvValid) continue;
    // The name may fill its field without a terminating zero, so its length is bounded by the
    // field.
    const std::string name(u.nvram.name, strnlen(u.nvram.name, sizeof u.nvram.name));
    // Both halves of the serial are padded to 8 hex digits: 0x12 and 0xab print as
    // 00000012000000ab.
    std::printf("%2d: %-32s %08x%08x %15s\n", u.nvram.channel, name.c_str(), u.serialHigh, u.serialLow,
                unitTextBaud(&u, 0, 1));
  }
  return 0;
}
