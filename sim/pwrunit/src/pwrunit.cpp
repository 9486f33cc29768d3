// The power unit's command interpreter on a pseudo-terminal: a prompt ">"
// after every line, "ST 01" for the state, "ON 01 NN", "OF 01 NN" and the
// timer "tf 01 NN ON HH:MM:SS"; faults make it stay silent, drop its
// prompt or acknowledgement, or send a damaged state.
#include "pwrunit/pwrunit.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/fileio.h"

namespace {
using clock_t_ = std::chrono::steady_clock;
constexpr int OUTLETS = 8;
constexpr const char* LINE_LINK = "/dev-tts/0";

// The faults act in three places: serve checks silent and noprompt, handle checks noack, and the
// remaining ones change single lines in stateReply.
enum class fault { none, silent, noprompt, noack, nocurrent, noequals, shortList, jump, garble };
// Pairs each fault with its word in the control command. pwrUnitCommand searches the table by word
// and statusText by value, so a new fault needs an entry here as well as in the enum.
constexpr std::array<std::pair<const char*, fault>, 9> FAULTS{{{"none", fault::none},
                                                               {"silent", fault::silent},
                                                               {"noprompt", fault::noprompt},
                                                               {"noack", fault::noack},
                                                               {"nocurrent", fault::nocurrent},
                                                               {"noequals", fault::noequals},
                                                               {"short", fault::shortList},
                                                               {"jump", fault::jump},
                                                               {"garble", fault::garble}}};

struct outlet {
  bool on = true;
  bool trouble = false;
  // Empty when no timer runs. A timer can only switch the outlet on; runTimers clears it once it
  // has fired, and a direct switch command cancels it.
  std::optional<clock_t_::time_point> onAt;  // a running timer
};

// Shared by the control command's caller and the serve thread. The lock guards outlets, current,
// mode and log. The descriptors are set before the thread starts and closed after it has been
// joined, so serve reads them without the lock. Outlets, fault and log survive a detach and a
// later attach.
struct unitState {
  std::mutex lock;
  std::string root;
  // The slave side is kept open here so that the master does not report a hangup whenever no
  // program has the terminal open. wake is the pipe through which detach interrupts the poll in
  // serve.
  int master = -1, slave = -1, wake[2] = {-1, -1};
  std::thread thread;
  std::atomic<bool> stop{false};
  std::array<outlet, OUTLETS> outlets;
  int current = 27;  // tenths of an ampere
  fault mode = fault::none;
  std::string log;  // the commands received, for status
};
unitState* unit = nullptr;

void send(int fd, const std::string& text) { writeAll(fd, text); }

// Runs due timers; the time until the next one in milliseconds, or -1.
int runTimers() {
  std::lock_guard<std::mutex> g(unit->lock);
  const auto now = clock_t_::now();
  int next = -1;
  for (outlet& o : unit->outlets) {
    if (!o.onAt) continue;
    if (*o.onAt <= now) {
      o.on = true;
      o.onAt.reset();
      continue;
    }
    // The cast cuts off the fraction, so one is added to keep poll from waking just before the
    // timer is due: with 2.4 ms left the wait is 3 ms.
    const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*o.onAt - now).count()) + 1;
    next = next < 0 ? ms : std::min(next, ms);
  }
  return next;
}

// Reads the unit's state without locking, so the caller must hold the lock, as handle does. The
// lock is not recursive and must not be taken again here.
std::string stateReply() {
  std::string r = "Power unit 01\r\n";
  if (unit->mode != fault::nocurrent) {
    char total[48];
    // The value is kept in tenths to avoid floating point: 27 prints as "2.7 A".
    std::snprintf(total, sizeof total, "current: %d.%d A\r\n", unit->current / 10, unit->current % 10);
    r += total;
  }
  // From here on the line ends are "\n\r", while the two lines above end in "\r\n".
  r += unit->mode == fault::noequals ? "----\n\r" : "====\n\r";
  for (int i = 0; i < OUTLETS; i++) {
    // Ends the list after outlet 5.
    if (unit->mode == fault::shortList && i == 5) break;
    // Leaves out outlet 4, so the printed numbers go 1, 2, 3, 5.
    if (unit->mode == fault::jump && i == 3) continue;
    char line[48];
    if (unit->mode == fault::garble && i == 3)
      std::snprintf(line, sizeof line, " ??\n\r");
    else
      std::snprintf(line, sizeof line, "%2d %-3s %s\n\r", i + 1, unit->outlets[i].on ? "ON" : "OFF",
                    unit->outlets[i].trouble ? "ERR" : "OK");
    r += line;
  }
  return r;
}

// One command line: the reply (without the prompt), and whether it is a
// command the unit acknowledges.
std::string handle(const std::string& line) {
  std::lock_guard<std::mutex> g(unit->lock);
  // Logged before the noack check and before parsing, so status also lists commands that were
  // ignored or unknown. Lines sent while the unit is silent never get here.
  if (!line.empty()) unit->log += line + "\n";
  int channel = 0, number = 0, h = 0, m = 0, s = 0;
  char state[4] = "";
  if (line.empty()) return "";
  if (line == "ST 01") return stateReply();
  // The marker tells serve to send neither reply nor prompt. It is returned before any parsing, so
  // the command has no effect on the outlets either; "ST 01" was answered above and still works.
  if (unit->mode == fault::noack) return "\x01";  // no answer at all
  // %d reads "01" as 1, so "ON 01 03" gives channel 1 and number 3, which is outlets[2]. The range
  // check must come before the index is used.
  if (std::sscanf(line.c_str(), "ON %d %d", &channel, &number) == 2 && channel == 1 && number >= 1 && number <= OUTLETS) {
    unit->outlets[number - 1].on = true;
    unit->outlets[number - 1].onAt.reset();
    return "Outlet " + std::to_string(number) + " ON\r\n";
  }
  if (std::sscanf(line.c_str(), "OF %d %d", &channel, &number) == 2 && channel == 1 && number >= 1 && number <= OUTLETS) {
    unit->outlets[number - 1].on = false;
    unit->outlets[number - 1].onAt.reset();
    return "Outlet " + std::to_string(number) + " OFF\r\n";
  }
  // %3s fills at most three characters and the terminating zero, which is exactly the size of
  // state.
  if (std::sscanf(line.c_str(), "tf %d %d %3s %d:%d:%d", &channel, &number, state, &h, &m, &s) == 6 && channel == 1 &&
      number >= 1 && number <= OUTLETS && std::strcmp(state, "ON") == 0) {
    // "tf 01 03 ON 00:01:30" comes due 90 seconds from now. The outlet keeps its present state
    // until then. serve calls runTimers again before its next poll, so the new timer shortens that
    // wait.
    unit->outlets[number - 1].onAt = clock_t_::now() + std::chrono::seconds(h * 3600 + m * 60 + s);
    return "Outlet " + std::to_string(number) + " timer activate\r\n";
  }
  return "Unknown command\r\n";
}

// Body of the unit's thread. Each pass runs due timers, then sleeps until input arrives, the next
// timer is due or detach writes to the wake pipe. A partial line is kept across reads, so a
// command may arrive in pieces.
void serve() {
  std::string line;
  for (;;) {
    // Built anew on each pass so that revents starts at zero; after an interrupted poll the input
    // test below then fails and the loop starts over.
    pollfd fds[2] = {{unit->master, POLLIN, 0}, {unit->wake[0], POLLIN, 0}};
    const int timeout = runTimers();
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return;
    if (unit->stop) return;
    if (!(fds[0].revents & POLLIN)) continue;
    char buf[256];
    const ssize_t n = ::read(unit->master, buf, sizeof buf);
    if (n <= 0) continue;
    fault mode;
    {
      std::lock_guard<std::mutex> g(unit->lock);
      mode = unit->mode;
    }
    // The bytes have already been read, so a silent unit drops them instead of answering them
    // later.
    if (mode == fault::silent) continue;
    for (ssize_t i = 0; i < n; i++) {
      const char c = buf[i];
      if (c != '\r' && c != '\n') {
        // Bytes beyond 200 are echoed but not stored, which bounds the line when no carriage
        // return comes.
        if (line.size() < 200) line += c;
        send(unit->master, std::string(1, c));  // echo, as a terminal does
        continue;
      }
      // Only the carriage return ends a command, so "\r\n" does not count as an additional empty
      // line.
      if (c == '\n') continue;
      const std::string reply = handle(line);
      line.clear();
      send(unit->master, "\r\n");
      if (reply == "\x01") continue;
      send(unit->master, reply);
      // An empty line has an empty reply but still gets the prompt.
      if (mode != fault::noprompt) send(unit->master, ">");
    }
  }
}

// Does nothing when already attached. The unit's own fields are set only after every step has
// succeeded, so a failed attach leaves it detached and can be tried again.
bool attach(std::string& text) {
  if (unit->master >= 0) return text = "attached\n", true;
  // Non-blocking: a reply nobody reads is dropped rather than stopping the unit.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    text = std::string("no pseudo-terminal: ") + std::strerror(errno);
    if (master >= 0) ::close(master);
    return false;
  }
  const char* name = ::ptsname(master);
  const int slave = name ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
  if (slave < 0) {
    text = "cannot open the terminal side";
    ::close(master);
    return false;
  }
  // A serial line in raw mode: bytes pass unchanged both ways.
  termios t{};
  ::tcgetattr(slave, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(slave, TCSANOW, &t);
  const std::string link = unit->root + LINE_LINK;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(link).parent_path(), ec);
  std::filesystem::remove(link, ec);
  // create_symlink sets ec anew, so only its result counts. If the directory could not be made or
  // an old entry could not be removed, that shows up as a failure here.
  std::filesystem::create_symlink(name, link, ec);
  if (ec) {
    text = "cannot link " + link + ": " + ec.message();
    ::close(slave);
    ::close(master);
    return false;
  }
  if (::pipe2(unit->wake, O_CLOEXEC) != 0) {
    text = "pipe failed";
    ::close(slave);
    ::close(master);
    return false;
  }
  unit->master = master;
  unit->slave = slave;
  // Still true from an earlier detach; without this the new thread would return after its first
  // poll.
  unit->stop = false;
  unit->thread = std::thread(serve);
  text = "attached at " + std::string(LINE_LINK) + "\n";
  return true;
}

// Must be called without the lock, since the thread may need it before it can finish and join
// would then wait for ever.
void detach() {
  if (unit->master < 0) return;
  // Set before the wake byte is written, so that the thread sees it when poll returns.
  unit->stop = true;
  send(unit->wake[1], "x");
  // The descriptors are closed only after the join; otherwise the thread could poll a closed one,
  // or a number that has been reused.
  unit->thread.join();
  for (int* fd : {&unit->master, &unit->slave, &unit->wake[0], &unit->wake[1]}) {
    ::close(*fd);
    *fd = -1;
  }
  std::error_code ec;
  const std::string link = unit->root + LINE_LINK;
  // Only a symbolic link is removed; anything else at that path stays.
  if (std::filesystem::is_symlink(link, ec)) std::filesystem::remove(link, ec);
}

// Turns the outlet number of a command into an array index, so "3" gives 2. Trailing characters,
// as in "3x", and numbers outside 1 to 8 are refused.
bool outletNumber(const std::string& word, int* index) {
  char* end = nullptr;
  const long n = std::strtol(word.c_str(), &end, 10);
  if (word.empty() || *end || n < 1 || n > OUTLETS) return false;
  *index = static_cast<int>(n - 1);
  return true;
}

std::string statusText() {
  std::lock_guard<std::mutex> g(unit->lock);
  std::string s = unit->master >= 0 ? "attached\n" : "detached\n";
  for (const auto& [name, f] : FAULTS)
    if (f == unit->mode) s += std::string("fault ") + name + "\n";
  char total[32];
  std::snprintf(total, sizeof total, "current %d.%d\n", unit->current / 10, unit->current % 10);
  s += total;
  for (int i = 0; i < OUTLETS; i++) {
    const outlet& o = unit->outlets[i];
    s += "outlet " + std::to_string(i + 1) + (o.on ? " on" : " off") + (o.trouble ? " trouble" : "") +
         (o.onAt ? " timer" : "") + "\n";
  }
  s += "received:\n" + unit->log;
  return s;
}
}  // namespace

// The unit starts detached, with all outlets on; the terminal appears with the "attach" command.
bool pwrUnitModelLoad(const std::string& root, std::string*) {
  unit = new unitState;
  unit->root = root;
  return true;
}

void pwrUnitModelUnload() {
  if (!unit) return;
  // Ends the thread before the unit it works on is deleted.
  detach();
  delete unit;
  unit = nullptr;
}

bool pwrUnitCommand(const std::vector<std::string>& args, std::string& text) {
  if (!unit) return text = "the power unit is not loaded", false;
  const size_t n = args.size();
  if (n == 1 && args[0] == "attach") return attach(text);
  if (n == 1 && args[0] == "detach") {
    detach();
    text = "detached\n";
    return true;
  }
  if (n == 1 && args[0] == "status") return text = statusText(), true;
  int index = 0;
  if (n == 3 && (args[0] == "outlet" || args[0] == "trouble") && outletNumber(args[1], &index) &&
      (args[2] == "on" || args[2] == "off")) {
    std::lock_guard<std::mutex> g(unit->lock);
    outlet& o = unit->outlets[index];
    if (args[0] == "outlet") {
      o.on = args[2] == "on";
      // Switching by hand cancels a running timer, which would otherwise turn the outlet on later.
      // "trouble" leaves the timer alone.
      o.onAt.reset();
    } else {
      o.trouble = args[2] == "on";
    }
    text = args[0] + " " + args[1] + " " + args[2] + "\n";
    return true;
  }
  if (n == 2 && args[0] == "current") {
    char* end = nullptr;
    const long tenths = std::strtol(args[1].c_str(), &end, 10);
    // strtol reads an empty word as 0, which is in range, so it is refused separately. The largest
    // value, 9999, prints as 999.9.
    if (args[1].empty() || *end || tenths < 0 || tenths > 9999) return text = "not tenths of an ampere: " + args[1], false;
    std::lock_guard<std::mutex> g(unit->lock);
    unit->current = static_cast<int>(tenths);
    text = "current " + args[1] + "\n";
    return true;
  }
  // An unknown fault name falls out of the loop and ends in the usage text.
  if (n == 2 && args[0] == "fault") {
    for (const auto& [name, f] : FAULTS) {
      if (args[1] != name) continue;
      std::lock_guard<std::mutex> g(unit->lock);
      unit->mode = f;
      text = std::string("fault ") + name + "\n";
      return true;
    }
  }
  text =
      "usage: pwrunit attach|detach|status|outlet N on|off|trouble N on|off|current TENTHS|"
      "fault none|silent|noprompt|noack|nocurrent|noequals|short|jump|garble";
  return false;
}
