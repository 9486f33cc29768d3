// The power page's group "pwrctrl" and the exchanges with the outside power
// unit on serial line 0: state read, outlet switching.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "common/fileio.h"
#include "common/log.h"
#include "common/tf.h"
#include "common/util.h"
#include "groups/render_groups.h"
#include "hw/machine.h"
#include "web/pwrctrl.h"

namespace {
// Talks to a power unit over a serial line and turns its answers into page words for the outlets.
// Each exchange opens the line, sends a command through pwrSerialCommand, waits for an expected
// text in the reply and closes the line again. At gfaInit the group reads the whole state into the
// shared record, and the loop and the words then work from that copy without touching the line.
// Switching is a separate path that builds its own record and sends the outlet command directly.
constexpr const char* PWR_LINE = "/dev/tts/0";
constexpr size_t REPLY_MAX = 2047;

int openLine() {
  // O_NONBLOCK is what lets the read loops here end when no input is waiting; O_NOCTTY keeps the
  // line from becoming the process's controlling terminal.
  const int fd = ::open(machineSerialLine(0).c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) logIt(LOG_PRIO_LOCAL0_ERR, "Error opening %s: %s", PWR_LINE, std::strerror(errno));
  return fd;
}

// Closes the line, logs and returns -1, so a caller can leave with one statement. The number only
// tells in the log which step failed.
int trouble(int fd, const char* where, int number) {
  if (fd >= 0) ::close(fd);
  logIt(LOG_PRIO_LOCAL0_ERR, "Trouble w/ pwr-ctrl (%s:%d)", where, number);
  return -1;
}

void discardInput(int fd) {
  char buf[256];
  // Ends on the first read that brings nothing, which relies on the descriptor being non-blocking.
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

void pause(int microseconds) { std::this_thread::sleep_for(std::chrono::microseconds(microseconds)); }

// The unit's state for the group; read once per request.
pwrState_t record;

void recordInit(pwrState_t* s) {
  std::memset(s, 0, sizeof *s);
  s->kind = cfgGetN("pwrDevice");
  // For any other kind the record stays all zero, with no outlets and no features.
  if (s->kind != 1) return;
  s->features = PWR_FEAT_TOTAL | PWR_FEAT_TROUBLE;
  s->count = PWR_UNIT_OUTLETS;
  for (pwrOutlet_t& o : s->outlets) std::snprintf(o.name, sizeof o.name, "name here");
}
}  // namespace

// Drops old input, sends the command, gathers the reply until the line falls silent, and succeeds
// only if the expected text is in it. On success rest, if given, receives what follows that text.
int pwrSerialCommand(int fd, const char* command, const char* expect, std::string* rest) {
  discardInput(fd);
  for (const char* c = command; *c; c++) {
    // Two control bytes in a command are instructions to this loop and are not sent: 0x1A waits a
    // quarter of a second and 0x18 drops the input received so far.
    if (*c == 0x1A) {
      pause(250000);
      continue;
    }
    if (*c == 0x18) {
      discardInput(fd);
      continue;
    }
    // Bytes go out one by one with a short gap after each.
    if (!writeAll(fd, c, 1)) return -1;
    pause(50);
  }
  std::string reply;
  char buf[256];
  while (reply.size() < REPLY_MAX) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, REPLY_MAX - reply.size()));
    if (n > 0) {
      reply.append(buf, static_cast<size_t>(n));
      continue;
    }
    // Having no data yet, or being interrupted, is not an error; the wait below then decides
    // whether more is coming.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    if (n == 0) break;
    if (netBlockMulti(machineSerialReplySilenceMs(), 1, fd) <= 0) break;  // silence, or the wait failed
  }
  for (char& c : reply)
    if (c == '\0') c = '@';
  const size_t at = reply.find(expect);
  if (at == std::string::npos) return -1;
  if (rest) *rest = reply.substr(at + std::strlen(expect));
  return 0;
}

// Returns 0, or a number naming the step that failed. Fields are stored as they are parsed, so
// after a failure the record may be partly filled.
int pwrParseState(const std::string& rest, pwrState_t* s) {
  int whole = 0, tenth = 0;
  // Only one digit is taken after the point, so "12.34" gives 12 and 3, stored as 123 tenths.
  if (std::sscanf(rest.c_str(), " %d.%1d", &whole, &tenth) != 2) return 237;
  // A total that does not fit the record in tenths is garbled, not a reading.
  if (whole > INT32_MAX / 10 - 1 || whole < INT32_MIN / 10 + 1) return 237;
  s->current = whole * 10 + tenth;
  const size_t table = rest.find("====\n\r");
  if (table == std::string::npos) return 260;
  // Skips the six characters just matched, so parsing begins at the first outlet row.
  const char* p = rest.c_str() + table + 6;
  for (int n = 1; n <= PWR_UNIT_OUTLETS; n++) {
    while (*p == ' ' || *p == '\r' || *p == '\n' || *p == '\t') p++;
    // The end of the text or the prompt before all rows have been read means the table is short.
    if (*p == '\0' || *p == '>') return 267;
    int number = 0;
    char state[4] = "", health[4] = "";
    // The widths of three leave room for the terminator in the four-character arrays.
    if (std::sscanf(p, " %d %3s %3s", &number, state, health) != 3) return 270;
    // Rows must come in order from 1, so that row n can be stored at n - 1.
    if (number != n) return 272;
    s->outlets[n - 1].on = std::strcmp(state, "ON") == 0;
    s->outlets[n - 1].trouble = std::strcmp(health, "OK") != 0;
    const char* end = std::strchr(p, '\n');
    // Moves to the next row; a last row without a newline leads to the end of the text.
    p = end ? end + 1 : p + std::strlen(p);
  }
  return 0;
}

int pwrGetState(pwrState_t* s) {
  const int fd = openLine();
  if (fd < 0) return -1;
  if (s->kind != 1) {
    ::close(fd);
    return 0;
  }
  std::string rest;
  if (pwrSerialCommand(fd, "\r\rST 01\r", "current:", &rest) != 0) return trouble(fd, "pwrGetState", 237);
  if (const int problem = pwrParseState(rest, s); problem != 0) return trouble(fd, "pwrGetState", problem);
  ::close(fd);
  return 0;
}

// The index counts from 0 while the unit counts from 1, so index 0 is sent as outlet 01. Command 0
// switches off, 2 switches off and on again by timer, and other values switch on.
int pwrCtrlCommandDoit(pwrState_t* s, int index, int command) {
  if (s->kind != 1) return 0;
  const int fd = openLine();
  if (fd < 0) return -1;
  // Empty lines are sent first to get a prompt, which shows that the unit answers before an outlet
  // is changed.
  if (pwrSerialCommand(fd, "\r\r", ">") != 0) return trouble(fd, "pwrCtrlCommandDoit", 466);
  char text[48];
  const int n = index + 1;
  int rc;
  if (command == 0) {
    std::snprintf(text, sizeof text, "OF 01 %02d\r", n);
    rc = pwrSerialCommand(fd, text, ">");
  } else if (command == 2) {
    std::snprintf(text, sizeof text, "OF 01 %02d\r", n);
    rc = pwrSerialCommand(fd, text, ">");
    pause(250000);
    // The outlet is already off; this arms the unit's own timer to switch it on after 15 seconds,
    // so the call need not wait. It is sent only if switching off succeeded.
    std::snprintf(text, sizeof text, "tf 01 %02d ON 00:00:15\r", n);
    if (rc == 0) rc = pwrSerialCommand(fd, text, "timer activate");
  } else {
    std::snprintf(text, sizeof text, "ON 01 %02d\r", n);
    rc = pwrSerialCommand(fd, text, ">");
  }
  if (rc != 0) return trouble(fd, "pwrCtrlCommandDoit", 484);
  ::close(fd);
  return 0;
}

int pwrCtrlByName(const char* text) {
  int outlet = 0, command = 0, used = 0;
  // The text must match to its end: "p3c2" is outlet 3, command 2, and anything after it is
  // refused. %n is not counted in the result, so 2 is a full match.
  if (std::sscanf(text, "p%dc%d%n", &outlet, &command, &used) != 2 || text[used] != '\0') return -1;
  pwrState_t s;
  recordInit(&s);
  if (s.kind != 1) return -1;
  if (outlet < 1 || outlet > PWR_UNIT_OUTLETS || command < 0 || command > 2) return -1;
  return pwrCtrlCommandDoit(&s, outlet - 1, command);
}

void pwrSerialSetup() {
  if (cfgGetN("pwrDevice") != 0)
    cfgSet("serial0", "9600 8N1");
  else
    cfgDelete("serial0");
}

int groupPwrctrl(int command, FILE* out, void* state, int stateSize, uint32_t, const char* word) {
  struct myState_t {
    int index;
    int count;
  };
  auto& g = groupState<myState_t>(state, stateSize);
  // The reference is taken before the command is looked at, when the index may not be set yet, so
  // a value out of range falls back to the first outlet.
  const pwrOutlet_t& o = record.outlets[g.index >= 0 && g.index < PWR_MAX_OUTLETS ? g.index : 0];
  switch (command) {
    case gfaInit:
      g = {};
      recordInit(&record);
      if (record.kind == 1 && pwrGetState(&record) == 0)
        g.count = record.count;
      else
        record.features = 0;
      return 0;
    case gfaIter1:
      g.index = 0;
      return g.count > 0 ? 0 : 2;
    case gfaIter2:
      return ++g.index < g.count ? 0 : 2;
    case gfaTest:
      if (std::strcmp(word, "sum") == 0) return record.features & PWR_FEAT_TOTAL ? 4 : 5;
      if (std::strcmp(word, "curr") == 0) return record.features & PWR_FEAT_AMPS ? 4 : 5;
      if (std::strcmp(word, "trou") == 0) return record.features & PWR_FEAT_TROUBLE ? 4 : 5;
      if (std::strcmp(word, "ison") == 0) return o.on ? 4 : 5;
      if (std::strcmp(word, "yes") == 0) return cfgGetN("pwrDevice") != 0 ? 4 : 5;
      return 5;
    case gfaInsert: break;
    default: return 0;
  }
  if (std::strcmp(word, "num") == 0) {
    renPutf(out, "%d", g.index + 1);
  } else if (std::strcmp(word, "name") == 0) {
    if (o.name[0])
      renPutText(out, std::string_view(o.name, strnlen(o.name, sizeof o.name)));
    else
      renPutf(out, "Channel #%d", g.index + 1);
  } else if (std::strcmp(word, "on") == 0) {
    std::fputs(o.on ? "ON" : "OFF", out);
  } else if (std::strcmp(word, "alt") == 0) {
    std::fputs(o.on ? "OFF" : "ON", out);
  } else if (std::strcmp(word, "alt2") == 0) {
    // The command number for the opposite state, as pwrCtrlCommandDoit takes it: 0 to switch off
    // an outlet that is on, 1 to switch on one that is off.
    std::fputs(o.on ? "0" : "1", out);
  } else if (std::strcmp(word, "amps") == 0) {
    if (record.features & PWR_FEAT_AMPS) renPutf(out, "%d.%d A", o.amps / 10, o.amps % 10);
  } else if (std::strcmp(word, "trou") == 0) {
    std::fputs(o.trouble ? "ERROR" : "&nbsp;", out);
  } else if (std::strcmp(word, "tota") == 0) {
    // The value is held in tenths, so 123 prints as "12.3 Amps".
    if (record.features & PWR_FEAT_TOTAL) renPutf(out, "%d.%d Amps", record.current / 10, record.current % 10);
  } else if (std::strcmp(word, "numc") == 0) {
    renPutf(out, "%d", g.count);
  } else if (std::strcmp(word, "warn") == 0) {
    // Shown only when a device is configured but its state could not be read into outlets.
    if (cfgGetN("pwrDevice") != 0 && g.count == 0)
      std::fputs("<p><em>ERROR: Unable to communicate with power control device.</em>", out);
  } else {
    renUnknown(out, word);
  }
  return 0;
}
