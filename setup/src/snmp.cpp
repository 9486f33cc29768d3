// The SNMP agent's pass-persist back-end: requests on one stream, answers on
// another. The subtree below the base holds the configuration table (1), a
// system group (2), the user accounts (3), version and identity (4) and the
// network services (5).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/tf.h"
#include "common/unitroot.h"
#include "common/util.h"
#include "hw/cfgcheck.h"
#include "hw/config.h"
#include "hw/oem.h"
#include "hw/sysfiles.h"
#include "screenstatus/screenstatus.h"
#include "setup.h"
#include "snmp_tables.h"

namespace {

constexpr size_t kCommandLine = 160;
constexpr size_t kValueLine = 1024;
// Bounds the numbers after the base in a set's OID, the branch included. The table setters want
// exactly five of them: branch, 1, 1, column, row.
constexpr int kMaxSetNumbers = 8;

// The three lines of a successful get or getnext, in the order snmpServe prints them. The branch
// functions fill it only after the position has proved to exist, so lookup can offer the same
// Answer to one branch after another.
struct Answer {
  std::string oid;
  std::string type;
  std::string value;
};

// ---- the status file, cached ----
screenStatusFields_t statusCopy;
time_t statusReadAt = 0;
// snmpServe clears this, so a new session reads the file again however young the copy is.
bool statusLoaded = false;

// Gives the cached status, reading the file again once the copy is more than ten seconds old. A
// walk over the system group thus costs one read and not one for every object. The reference stays
// valid, but its content changes with a later read.
const screenStatusFields_t& screenStatus() {
  const time_t now = time(nullptr);
  // With a read at 1000, the copy still serves at 1010 and is replaced at 1011. A clock set back,
  // say to 990, would make the age negative and keep the old copy too long, so that case reads
  // again as well.
  if (statusLoaded && now - statusReadAt <= 10 && now >= statusReadAt) return statusCopy;
  // Marked before the read, so a file that fails is tried and logged once per interval and not on
  // every request.
  statusLoaded = true;
  statusReadAt = now;
  const screenStatusRead_t read = screenStatusReadFile(&statusCopy);
  // Logged, not printed: the agent may read our standard error as answers.
  if (read != SCREEN_STATUS_READ)
    logIt(LOG_PRIO_LOCAL0_ERR, "read /var/screen.bin: %s", read == SCREEN_STATUS_SHORT ? "short file" : strerror(errno));
  return statusCopy;
}

// ---- object identifiers ----
// The numbers of a dotted text; false when a part is not a number.
bool parseNumbers(const char* text, std::vector<long>& out) {
  out.clear();
  // Empty text is no error but gives an empty list, so the callers test the count before they
  // index.
  if (!*text) return true;
  while (true) {
    char* end;
    // strtol reports an overflow through errno but does not clear it on success, so an older error
    // would look like a bad number.
    errno = 0;
    long v = std::strtol(text, &end, 10);
    // No digits were taken, as in "1..2" or after the last dot of "1.", or the number does not fit
    // a long.
    if (end == text || errno) return false;
    out.push_back(v);
    if (*end == '\0') return true;
    if (*end != '.') return false;
    text = end + 1;
  }
}

std::string integerValue(long v) { return std::to_string(v); }

// A table's position (column, row) from the numbers after its branch
// ("1.1.c.r"). Gives false when a getnext has nothing left in the table.
struct TablePos {
  long column;
  long row;
};
// Turns the numbers into a cell and, for getnext, steps to the following one. start means that
// getnext arrived from an earlier branch, so parts belongs to that branch and is ignored. The
// result says whether the cell exists; pos is set either way, because two callers log it before
// they look at the result.
bool tablePosition(const std::vector<long>& parts, bool start, bool next, int columns, int rows, TablePos& pos) {
  if (start) {
    // Row 0 stands just before the first cell, so the step below lands on (1,1).
    pos = {1, next ? 0 : 1};
  } else if (parts.size() < 4 || parts[0] != 1 || parts[1] != 1) {
    // Past this table: there is no position in it (the callers log it).
    if (next && parts.size() >= 2 && (parts[0] > 1 || (parts[0] == 1 && parts[1] > 1))) {
      pos = {0, 0};
      return false;
    }
    pos = {1, next ? 0 : 1};
  } else {
    pos = {parts[2], parts[3] < 0 ? 1 : parts[3]};
    // Column 0 lies before the table, so the step must give (1,1) whatever row was asked for.
    if (next && pos.column < 1) pos = {1, 0};
  }
  if (next) {
    // The walk goes down all rows of a column before the next column, which is the ascending OID
    // order getnext needs. With 87 rows and 3 columns, (2,87) steps to (3,1), and (3,87) to (4,1),
    // which the range check refuses, so lookup goes on to the next branch.
    if (++pos.row > rows) {
      pos.row = 1;
      ++pos.column;
    }
  }
  // The callers index their tables with row - 1 and rely on this check, for a plain get as well as
  // for a step.
  return pos.column >= 1 && pos.column <= columns && pos.row >= 1 && pos.row <= rows;
}

// Builds the OID from the position reached, so a getnext answer names the object it stepped to and
// not the one asked for. Branch 3, column 2, row 1 gives the base followed by ".3.1.1.2.1".
std::string tableOid(const std::string& base, int branch, const TablePos& pos) {
  return base + "." + std::to_string(branch) + ".1.1." + std::to_string(pos.column) + "." + std::to_string(pos.row);
}

// ---- branch 1: the configuration table ----
bool isMasked(const char* key) {
  // The two keys named here are masked in addition to those cfgIsSensitive reports. Masking
  // concerns reading only: setConfig still accepts these keys.
  return cfgIsSensitive(key) || std::strcmp(key, "ipmisPassword") == 0 || std::strcmp(key, "dyndnsPasswd") == 0;
}

// Each row is one entry of snmpConfigKeys: column 1 is its index, column 2 its name, column 3 its
// value. Column 3 is the one setConfig writes.
bool configObject(const std::string& base, const std::vector<long>& parts, bool start, bool next, Answer& a) {
  TablePos pos;
  if (!tablePosition(parts, start, next, 3, SNMP_CONFIG_ROWS, pos)) return false;
  const char* key = snmpConfigKeys[pos.row - 1];
  a.oid = tableOid(base, 1, pos);
  switch (pos.column) {
    // The index counts from 0 while OID rows count from 1, so row 1 answers 0.
    case 1: a.type = "integer"; a.value = integerValue(pos.row - 1); break;
    case 2: a.type = "string"; a.value = key; break;
    default:
      a.type = "string";
      // Tested before the value is fetched, and answers the same whether or not the key is set.
      // Addresses are kept as numbers and turned into dotted text, the form setConfig takes back;
      // an undefined key becomes an empty text, since a string cannot be built from null.
      if (isMasked(key)) a.value = "*";
      else if (cfgIsIPAddress(key)) a.value = ipToStr(cfgGetN(key));
      else a.value = cfgGet(key) ? cfgGet(key) : "";
  }
  return true;
}

// ---- branch 2: system group ----
bool systemObject(const std::string& base, const std::vector<long>& parts, bool start, bool next, Answer& a) {
  // Getnext starts at 0 and is stepped to object 1. After object 5 the step gives 6, which is
  // refused, and lookup moves on to the users.
  long n = (start || parts.empty()) ? (next ? 0 : 1) : parts[0];
  if (next) ++n;
  if (n < 1 || n > 5) return false;
  a.oid = base + ".2." + std::to_string(n);
  a.type = "integer";
  const screenStatusFields_t& status = screenStatus();
  const int32_t state = status.status;
  switch (n) {
    case 1:
    // These two are the triggers setSystem acts on; they hold no state, so reading them gives 0.
    case 2: a.value = "0"; break;
    // The numbers sent out are one higher than the unit's own, so a hostAlive of 0 is answered as
    // 1. The video state in object 4 is shifted in the same way.
    case 3: a.value = integerValue(status.hostAlive + 1); break;
    case 4: a.value = integerValue(state + 1); break;
    default:
      a.type = "string";
      if (state == VIDEO_OK) {
        char text[64];
        std::snprintf(text, sizeof text, "%dx%d @ %dHz", status.vmode.width, status.vmode.height, status.vmode.refresh);
        a.value = text;
      } else {
        // The bounds keep the index inside the eight texts; a state outside 1 to 7 answers an
        // empty text.
        a.value = state >= 1 && state <= 7 ? snmpVideoTexts[state] : "";
      }
  }
  return true;
}

// ---- branch 3: users ----
// User rows: 1 is the administrator, n + 2 is user n, up to the free row
// after the last user, never beyond the users the unit keeps.
int userRows() {
  // With three users there are five rows: the administrator, users 0 to 2, and row 5 as the free
  // one where user 3 can be created. The cap makes the last row stand for user SNMP_MAX_USERS - 1,
  // the highest that setUsers accepts.
  long users = cfgGetN("numusers");
  if (users > SNMP_MAX_USERS - 1) users = SNMP_MAX_USERS - 1;
  return static_cast<int>(users) + 2;
}

// userKey(0, "name") gives "user_0_name". Reading and setting both build their keys here, so they
// agree on the names.
std::string userKey(long n, const char* word) { return "user_" + std::to_string(n) + "_" + word; }

bool usersObject(const std::string& base, const std::vector<long>& parts, bool start, bool next, const std::string& oid,
                 Answer& a) {
  TablePos pos;
  const bool found = tablePosition(parts, start, next, 6, userRows(), pos);
  logIt(LOG_PRIO_LOCAL0_NOTICE, "SNMP: doUsers: oid='%s' (%ld,%ld) next=%d value=%s\n", oid.c_str(), pos.column, pos.row,
        next ? 1 : 0, "(GET)");
  if (!found) {
    logIt(LOG_PRIO_LOCAL0_NOTICE, "doUser failed.");
    return false;
  }
  // Row 2 is user 0. For the administrator's row n is -1, which names no user, so each column
  // below that reads a user's key has to choose by admin.
  const long n = pos.row - 2;
  const bool admin = pos.row == 1;
  a.oid = tableOid(base, 3, pos);
  a.type = "integer";
  switch (pos.column) {
    case 1: a.value = integerValue(pos.row - 1); break;
    // The states answered are 5 for the administrator, 1 for a user with a name and 4 for a free
    // row. Having a name is what makes a row a user; setUsers writes or deletes that key to create
    // or remove one.
    case 2: a.value = admin ? "5" : (cfgIsDefined(userKey(n, "name").c_str()) ? "1" : "4"); break;
    case 3: {
      a.type = "string";
      const char* name = cfgGet(userKey(n, "name").c_str());
      a.value = admin ? "admin" : (name ? name : "");
      break;
    }
    // Passwords can be set through this column but are answered as "*" for every row.
    case 4: a.type = "string"; a.value = "*"; break;
    case 5: a.value = admin ? "2" : "1"; break;
    // The class is stored one lower than it is sent, so a stored 0 answers 1; setUsers subtracts
    // the one again. The cast gives a class stored as a negative number its sign back.
    default: a.value = admin ? "1" : integerValue(static_cast<int32_t>(cfgGetN(userKey(n, "class").c_str())) + 1);
  }
  logIt(LOG_PRIO_LOCAL0_NOTICE, "SNMP: doUsers: returning oid='%s.%d.1.1.%ld.%ld' (%ld,%ld)\n", base.c_str(), 3,
        pos.column, pos.row, pos.column, pos.row);
  return true;
}

// ---- branch 4: version and identity ----
std::string firstLine(const char* unitFile) {
  // The line is heap memory that belongs to this function. It may be null, which becomes an empty
  // text; free accepts null too.
  char* line = readFirstLine(unitPath(unitFile).c_str());
  std::string text = line ? line : "";
  std::free(line);
  return text;
}

bool versionObject(const std::string& base, const std::vector<long>& parts, bool start, bool next, Answer& a) {
  // A get that names no object stays at 0 and is refused, while getnext steps from 0 to object 1.
  // After object 8 the step gives 9 and the walk goes on with the services.
  long n = (start || parts.empty()) ? 0 : parts[0];
  if (next) ++n;
  if (n < 1 || n > 8) return false;
  a.oid = base + ".4." + std::to_string(n);
  a.type = "string";
  switch (n) {
    case 1: a.value = firstLine("/etc/version"); break;
    case 2: {
      char text[16];
      // Takes the low 16 bits, so the number is at most 65535, padded to six digits: 1234 is
      // answered as "001234".
      std::snprintf(text, sizeof text, "%06d", static_cast<int>(unitSerialNumber & 0xffff));
      a.value = text;
      break;
    }
    case 3: {
      // One line: the agent reads the hex bytes up to the first character that is none.
      char text[32];
      const uint8_t* m = unitMacAddress;
      // The closing dot is the character that ends the hex bytes for the agent.
      std::snprintf(text, sizeof text, "%02x %02x %02x %02x %02x %02x.", m[0], m[1], m[2], m[3], m[4], m[5]);
      a.type = "octet";
      a.value = text;
      break;
    }
    case 4: a.value = oem && oem->product ? oem->product : ""; break;
    case 5: a.value = oem && oem->from ? oem->from : ""; break;
    case 6: a.value = oem && oem->url ? oem->url : ""; break;
    case 7: a.value = "sorry, not supported anymore"; break;
    default: a.value = firstLine("/proc/version");
  }
  return true;
}

// ---- branch 5: services ----
long servicePort(const snmpService_t& s) { return s.key ? static_cast<long>(cfgGetN(s.key)) : s.defaultPort; }

bool servicesObject(const std::string& base, const std::vector<long>& parts, bool start, bool next, const std::string& oid,
                    Answer& a) {
  TablePos pos;
  const bool found = tablePosition(parts, start, next, 7, SNMP_SERVICE_ROWS, pos);
  logIt(LOG_PRIO_LOCAL0_NOTICE, "SNMP: doPortNumber: oid='%s' (%ld,%ld) next=%d value=%s\n", oid.c_str(), pos.column,
        pos.row, next ? 1 : 0, "(GET)");
  if (!found) {
    logIt(LOG_PRIO_LOCAL0_NOTICE, "doPortNumber failed.");
    return false;
  }
  const snmpService_t& s = snmpServices[pos.row - 1];
  a.oid = tableOid(base, 5, pos);
  a.type = "integer";
  switch (pos.column) {
    case 1: a.value = integerValue(pos.row); break;
    // Interface and protocol count from 0 in the table and from 1 in the answer: LAN, 0, is sent
    // as 1, and UDP, 1, as 2.
    case 2: a.value = integerValue(s.interface + 1); break;
    case 3: a.value = integerValue(s.protocol + 1); break;
    case 4: a.type = "string"; a.value = s.name; break;
    case 5: a.type = "string"; a.value = s.description; break;
    // This column gives the port as configured, the next one the table's default. A service
    // without a key has a fixed port, so both columns agree.
    case 6: a.value = integerValue(servicePort(s)); break;
    default: a.value = integerValue(s.defaultPort);
  }
  logIt(LOG_PRIO_LOCAL0_NOTICE, "SNMP: doPortNum: returning oid='%s.%d.1.1.%ld.%ld' (%ld,%ld)\n", base.c_str(), 5,
        pos.column, pos.row, pos.column, pos.row);
  return true;
}

// The one place that ties branch numbers to functions for reading; doSet has its own switch for
// writing. False means that the branch has no such object or, for getnext, nothing left. The OID
// text is passed on just for the two branches that log it.
bool branchObject(int branch, const std::string& base, const std::vector<long>& parts, bool start, bool next,
                  const std::string& oid, Answer& a) {
  switch (branch) {
    case 1: return configObject(base, parts, start, next, a);
    case 2: return systemObject(base, parts, start, next, a);
    case 3: return usersObject(base, parts, start, next, oid, a);
    case 4: return versionObject(base, parts, start, next, a);
    case 5: return servicesObject(base, parts, start, next, oid, a);
    default: return false;
  }
}

// The answer to get (next false) or getnext; false: "NONE".
bool lookup(const std::string& base, const std::string& oid, bool next, Answer& a) {
  std::string rest;
  if (oid == base) {
    // The base counts as branch 0: getnext then begins at the first object of all, while a get is
    // refused by the range check on the branch.
    rest = "0.0";
  } else if (oid.size() > base.size() && oid.compare(0, base.size(), base) == 0 && oid[base.size()] == '.') {
    // The dot after the prefix was required, so a base ending in ".1" does not match an OID that
    // goes on as ".12".
    rest = oid.substr(base.size() + 1);
  } else {
    logIt(LOG_PRIO_LOCAL0_NOTICE, "SNMP: Bad OID prefix");
    return false;
  }
  std::vector<long> numbers;
  // The list is empty when the OID is the base and a bare dot.
  if (!parseNumbers(rest.c_str(), numbers) || numbers.empty()) return false;
  long branch = numbers[0];
  std::vector<long> parts(numbers.begin() + 1, numbers.end());
  // The range is tested on the long before it is narrowed, so a huge number cannot turn into a
  // valid branch.
  if (!next) return branch >= 1 && branch <= 5 && branchObject(static_cast<int>(branch), base, parts, false, false, oid, a);
  bool start = false;
  if (branch < 1) {
    branch = 1;
    start = true;
  }
  // The first branch continues from the numbers given, and each later one starts at its first
  // object. For 4.8 the version branch has nothing left, so the answer is 5.1.1.1.1; after
  // 5.1.1.7.15 no branch remains and the walk ends.
  for (; branch <= 5; ++branch, start = true) {
    if (branchObject(static_cast<int>(branch), base, parts, start, true, oid, a)) return true;
  }
  return false;
}

// ---- set ----
enum class SetResult { success, wrongType, notWritable };

const char* setText(SetResult r) {
  switch (r) {
    case SetResult::success: return "success\n";
    case SetResult::wrongType: return "wrong-type\n";
    default: return "not-writable\n";
  }
}

// The agent sends a text with bytes it cannot print as "octet" with the bytes
// in hex ("41 0a 42"). Decodes it; false when it is no such text or holds a
// byte a configuration value cannot keep (the table is stored line by line).
bool decodeOctets(const std::string& hex, std::string& out) {
  out.clear();
  const char* p = hex.c_str();
  while (*p) {
    while (*p == ' ') ++p;
    if (!*p) break;
    // A lone digit at the end fails here, as the terminator after it is no hex digit. Spaces
    // between the pairs are optional, so "41 42" and "4142" both give "AB".
    if (!std::isxdigit(static_cast<unsigned char>(p[0])) || !std::isxdigit(static_cast<unsigned char>(p[1]))) return false;
    const char pair[3] = {p[0], p[1], 0};
    const char byte = static_cast<char>(std::strtol(pair, nullptr, 16));
    if (byte == '\0' || byte == '\n' || byte == '\r') return false;
    out.push_back(byte);
    p += 2;
  }
  return true;
}

// Closes each setter that changes the configuration. All keys of a request are changed in memory
// first and stored by this one call, so they are kept or taken back together.
SetResult saved() {
  if (updateCfgSave() == 0) return SetResult::success;
  // The change was not kept: the table goes back to what is stored.
  readConfig();
  return SetResult::notWritable;
}

SetResult setConfig(const std::vector<long>& n, const std::string& value) {
  if (n.size() != 5 || n[1] != 1 || n[2] != 1 || n[3] != 3 || n[4] < 1 || n[4] > SNMP_CONFIG_ROWS)
    return SetResult::notWritable;
  // The row picks the key: 1.1.1.3.12 is index 11, "idleTimeout". The check above limits sets to
  // column 3, so indexes and names stay fixed.
  const char* key = snmpConfigKeys[n[4] - 1];
  if (cfgIsIPAddress(key)) {
    uint32_t address;
    // Text that is no address is answered as not-writable, not as a wrong type.
    if (!isDottedQuad(value.c_str()) || strToIP(value.c_str(), &address) != 0) return SetResult::notWritable;
    cfgSetN(key, address);
  } else {
    // The same checks as the web pages': nothing a form refuses comes in here.
    if (const char* bad = cfgCheckValue(key, value)) {
      logIt(LOG_PRIO_LOCAL0_NOTICE, "SNMP: value for %s refused: %s", key, bad);
      return SetResult::notWritable;
    }
    cfgSet(key, value.c_str());
  }
  // The save comes before the password file is touched, so a password that could not be stored
  // does not reach that file.
  SetResult r = saved();
  // The console and the other logins read the administrator's password from the password file.
  if (r == SetResult::success && std::strcmp(key, "passwd") == 0) updateCfgPasswd();
  return r;
}

SetResult setSystem(const std::vector<long>& n, const std::string& type, const std::string& value) {
  if (type != "integer") return SetResult::wrongType;
  const long object = n.size() >= 2 ? n[1] : 0;
  const int32_t given = std::atoi(value.c_str());
  // The value must equal a fixed number, so a set with some other integer restarts nothing.
  if (object == 1 && given == SNMP_REBOOT_GUARD) {
    logIt(LOG_PRIO_LOCAL0_NOTICE, "System reboot via SNMP request.");
    // Emptied before the fork, so the child does not hold a second copy of unwritten text.
    std::fflush(nullptr);
    // The child does the restart, which leaves the parent free to send its answer; the pause in
    // the child gives that answer time to get out.
    if (fork() == 0) {
      // Drops the inherited descriptors, the agent's pipes among them, so the child does not keep
      // them open.
      for (int fd = 0; fd < 50; ++fd) close(fd);
      sleep(1);
      machineReboot("setup", 1);  // on the board: sync, a second, then the restart
      _exit(0);
    }
    return SetResult::success;
  }
  if (object == 2 && given == SNMP_RESTART_GUARD) {
    logIt(LOG_PRIO_LOCAL0_NOTICE, "Warm restart via SNMP request.");
    std::fflush(nullptr);
    if (fork() == 0) {
      for (int fd = 0; fd < 50; ++fd) close(fd);
      sleep(2);
      // Everything was closed above, so the script would run without standard streams. The console
      // takes their place, or /dev/null when it cannot be opened.
      int console = open(unitPath("/dev/console").c_str(), O_RDWR);
      if (console < 0) console = open("/dev/null", O_RDWR);
      if (console >= 0) {
        dup2(console, 0);
        dup2(console, 1);
        dup2(console, 2);
        // open returns the lowest free number, normally 0 here; closing it then would take
        // standard input away again.
        if (console > 2) close(console);
      }
      const std::string script = unitPath(RC_NETWORK);
      systemX(script.c_str());
      _exit(0);
    }
    return SetResult::success;
  }
  return SetResult::notWritable;
}

std::string trimmed(const std::string& text) {
  size_t b = text.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = text.find_last_not_of(" \t");
  return text.substr(b, e - b + 1);
}

SetResult setUsers(const std::string& base, const std::string& oid, const std::vector<long>& n, const std::string& value) {
  const long column = n.size() >= 5 ? n[3] : 0;
  const long row = n.size() >= 5 ? n[4] : 0;
  // A short OID is logged with column and row 0. A value for the password column is logged as "*".
  logIt(LOG_PRIO_LOCAL0_NOTICE, "SNMP: doUsers: oid='%s' (%ld,%ld) next=%d value=%s\n", oid.c_str(), column, row, 0,
        column == 4 ? "*" : value.c_str());
  const long user = row - 2;
  const bool admin = row == 1;
  auto fail = [] {
    logIt(LOG_PRIO_LOCAL0_NOTICE, "doUser failed.");
    return SetResult::notWritable;
  };
  // The limit is the number of users the unit keeps and not the current count, so a user can be
  // created in the free row.
  if (n.size() != 5 || n[1] != 1 || n[2] != 1 || row < 1 || user >= SNMP_MAX_USERS) return fail();
  switch (column) {
    case 2: {
      if (admin) return fail();
      const int action = std::atoi(value.c_str());
      if (action == 2) {
        cfgSet(userKey(user, "name").c_str(), "NEW");
      } else if (action == 3) {
        // numusers is left alone, so later users keep their rows and the gap is answered as free.
        cfgDelete(userKey(user, "name").c_str());
        cfgDelete(userKey(user, "pass").c_str());
        cfgDelete(userKey(user, "class").c_str());
      } else {
        // Other actions are accepted without a change, so nothing is saved.
        return SetResult::success;
      }
      break;
    }
    case 3: {
      if (admin) return SetResult::success;
      const std::string name = trimmed(value);
      if (!userNameIsValid(name.c_str())) return fail();
      cfgSet(userKey(user, "name").c_str(), name.c_str());
      // Added only when the key is missing, so renaming a user keeps the password.
      if (!cfgIsDefined(userKey(user, "pass").c_str())) cfgSet(userKey(user, "pass").c_str(), "NONE");
      break;
    }
    case 4: {
      const std::string key = admin ? "passwd" : userKey(user, "pass");
      // cfgCheckValue gives a text when it refuses a value and null when it accepts it.
      if (cfgCheckValue(key, value)) return fail();
      cfgSet(key.c_str(), value.c_str());
      break;
    }
    case 6:
      if (admin) return fail();
      // The opposite of the shift in usersObject: a sent 1 is stored as 0.
      cfgSetN(userKey(user, "class").c_str(), static_cast<uint32_t>(std::atoi(value.c_str()) - 1));
      break;
    default: return fail();
  }
  // Writing to the free row makes the table grow. With two users, row 4 is user 2, so the count
  // becomes 3 and row 5 is the new free row.
  if (!admin && user >= static_cast<long>(cfgGetN("numusers"))) cfgSetN("numusers", static_cast<uint32_t>(user + 1));
  SetResult r = saved();
  // The password file follows the stored table, so it is updated only after a successful save.
  if (r == SetResult::success) updateCfgPasswd();
  logIt(LOG_PRIO_LOCAL0_NOTICE, "SNMP: doUsers: returning oid='%s.%d.1.1.%ld.%ld' (%ld,%ld)\n", base.c_str(), 3, column,
        row, column, row);
  return r;
}

SetResult setServices(const std::string& oid, const std::vector<long>& n, const std::string& type,
                      const std::string& value) {
  const long column = n.size() >= 5 ? n[3] : 0;
  const long row = n.size() >= 5 ? n[4] : 0;
  logIt(LOG_PRIO_LOCAL0_NOTICE, "SNMP: doPortNumber: oid='%s' (%ld,%ld) next=%d value=%s\n", oid.c_str(), column, row, 0,
        value.c_str());
  char* end;
  const long port = std::strtol(value.c_str(), &end, 10);
  // Refuses an empty text, trailing characters and ports outside 0 to 65535. The row is tested
  // before it is used as an index, and a service without a key, rows 13 to 15, has no setting to
  // change.
  if (n.size() != 5 || n[1] != 1 || n[2] != 1 || column != 6 || type != "integer" || end == value.c_str() || *end ||
      port < 0 || port >= 65536 || row < 1 || row > SNMP_SERVICE_ROWS || !snmpServices[row - 1].key) {
    logIt(LOG_PRIO_LOCAL0_NOTICE, "doPortNumber failed.");
    return SetResult::notWritable;
  }
  cfgSetN(snmpServices[row - 1].key, static_cast<uint32_t>(port));
  return saved();
}

SetResult doSet(const std::string& base, const std::string& oid, const std::string& line) {
  // Only the first space separates, so the value may contain spaces itself.
  const size_t space = line.find(' ');
  if (space == std::string::npos) return SetResult::notWritable;
  const std::string type = line.substr(0, space);
  std::string value = line.substr(space + 1);
  // Takes off one pair of quotes; a single quote character on its own stays, as it cannot be both
  // ends.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  if (type == "octet") {
    std::string text;
    if (!decodeOctets(value, text)) return SetResult::wrongType;
    // The type remains "octet", so the setters that ask for "integer" still refuse the request.
    value = text;
  }

  if (oid.size() <= base.size() + 1 || oid.compare(0, base.size(), base) != 0 || oid[base.size()] != '.') {
    logIt(LOG_PRIO_LOCAL0_NOTICE, "SNMP: Bad OID prefix (set): %s", oid.c_str());
    return SetResult::notWritable;
  }
  const std::string rest = oid.substr(base.size() + 1);
  // strtol would accept signs and blanks, so they are refused first and no number is negative from
  // here on.
  if (rest.find_first_not_of("0123456789.") != std::string::npos) {
    logIt(LOG_PRIO_LOCAL0_NOTICE, "SNMP: Bad char in Set OID");
    return SetResult::notWritable;
  }
  std::vector<long> n;
  // The lower bound lets the setters read n[1] without asking.
  if (!parseNumbers(rest.c_str(), n) || n.size() < 2 || n.size() > kMaxSetNumbers) return SetResult::notWritable;
  switch (n[0]) {
    case 1: return setConfig(n, value);
    case 2: return setSystem(n, type, value);
    case 3: return setUsers(base, oid, n, value);
    case 5: return setServices(oid, n, type, value);
    default: logIt(LOG_PRIO_LOCAL0_NOTICE, "SNMP: Set to R/O OID."); return SetResult::notWritable;
  }
}

// One line, at most size-1 characters kept (the rest of a longer line is
// dropped), trailing white space removed; false at end of input.
bool readLine(FILE* in, size_t size, std::string& line) {
  line.clear();
  int c;
  // Tells an empty line from the end of input; a last line without a newline is still delivered.
  bool any = false;
  while ((c = std::fgetc(in)) != EOF) {
    any = true;
    if (c == '\n') break;
    // The excess is read and dropped, so it is not taken for the next request.
    if (line.size() < size - 1) line.push_back(static_cast<char>(c));
  }
  if (!any) return false;
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return true;
}

// The next line that is not empty (the agent ends a set's value with an empty one).
bool readRequestLine(FILE* in, FILE* out, size_t size, std::string& line) {
  do {
    // The agent waits for an answer before it sends more, so the answer must leave the buffer
    // before this side blocks in a read.
    std::fflush(out);
    // Collects the children setSystem forked. WNOHANG keeps one that is still running from holding
    // up the service.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (!readLine(in, size, line)) return false;
  } while (line.empty());
  return true;
}

}  // namespace

int userNameIsValid(const char* name) { return cfgTextIsUserName(name) ? 1 : 0; }

// Serves requests until the input ends: get and getnext take one more line, set takes two, and
// each of them gets one answer. Input that ends within a request drops it unanswered. The base is
// fetched once and holds for the whole session.
int snmpServe(FILE* in, FILE* out) {
  readConfig();
  statusLoaded = false;
  const std::string base = snmpBaseOID();
  std::string command, oid, value;
  while (readRequestLine(in, out, kCommandLine, command)) {
    if (command == "PING") {
      std::fputs("PONG\n", out);
    } else if (command == "get" || command == "getnext") {
      if (!readRequestLine(in, out, kCommandLine, oid)) break;
      readConfigUpdate();
      Answer a;
      if (lookup(base, oid, command == "getnext", a))
        std::fprintf(out, "%s\n%s\n%s\n", a.oid.c_str(), a.type.c_str(), a.value.c_str());
      else
        std::fputs("NONE\n", out);
    } else if (command == "set") {
      if (!readRequestLine(in, out, kCommandLine, oid)) break;
      if (!readRequestLine(in, out, kValueLine, value)) break;
      readConfigUpdate();
      std::fputs(setText(doSet(base, oid, value)), out);
    } else {
      // An unknown command is logged and gets no answer, so the next line is read as a command
      // again.
      logIt(LOG_PRIO_LOCAL0_NOTICE, "SNMP: Bad cmd line: %s", command.c_str());
    }
  }
  std::fflush(out);
  return 0;
}
