// The units' outside world (who is on the bus, what arrives at their serial
// ports, faults) and the "tavlo" control command over it.
#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "tavlo_internal.h"

int tavloAddUnit(uint64_t serial) {
  kIrqGuard g;
  // The lookup and the insertion happen under one guard, so two callers cannot both add the same
  // serial.
  if (tavloFindUnit(serial) || tavloBus.units.size() >= static_cast<size_t>(TAVLO_MAX_UNITS)) return -1;
  tavloUnit u;
  u.serial = serial;
  u.nvram.fill(0xFF);
  tavloBus.units.push_back(std::move(u));
  return 0;
}

int tavloRemoveUnit(uint64_t serial) {
  kIrqGuard g;
  // The number of erased units tells whether the serial was there.
  const auto n = std::erase_if(tavloBus.units, [&](const tavloUnit& u) { return u.serial == serial; });
  return n ? 0 : -1;
}

int tavloSetFault(tavloFault fault, uint64_t serial, int count, int skip) {
  kIrqGuard g;
  // A count of 0 also drops the skip, so "off after 3" stores the same cleared state as "off".
  const tavloFaultCount set{count, count ? skip : 0};
  // Handled before the lookup because the bus fault has no unit; the serial passed with it is not
  // used.
  if (fault == tavloFault::NoEcho) {
    tavloBus.noEcho = set;
    return 0;
  }
  tavloUnit* u = tavloFindUnit(serial);
  if (!u) return -1;
  switch (fault) {
    case tavloFault::BadCheck: u->badCheck = set; break;
    case tavloFault::BadSeq: u->badSeq = set; break;
    case tavloFault::Lost: u->lost = set; break;
    case tavloFault::NoNode: u->noNode = set; break;
    // Already returned above; the case only makes the switch name every enumerator.
    case tavloFault::NoEcho: break;
  }
  return 0;
}

// Appends to what is still waiting, so several calls add up in order until the input is collected.
int tavloUnitType(uint64_t serial, const std::string& bytes) {
  kIrqGuard g;
  tavloUnit* u = tavloFindUnit(serial);
  if (!u) return -1;
  u->input += bytes;
  return 0;
}

bool tavloUnitOutput(uint64_t serial, std::string* bytes, std::vector<int>* controls) {
  kIrqGuard g;
  tavloUnit* u = tavloFindUnit(serial);
  if (!u) return false;
  *bytes = std::move(u->output);
  *controls = std::move(u->controls);
  // A moved-from string or vector has unspecified contents, so both are cleared to make sure the
  // next call returns only what came in since.
  u->output.clear();
  u->controls.clear();
  return true;
}

bool tavloUnitState(uint64_t serial, int* node, std::vector<uint8_t>* nvram) {
  kIrqGuard g;
  tavloUnit* u = tavloFindUnit(serial);
  if (!u) return false;
  *node = u->node;
  nvram->assign(u->nvram.begin(), u->nvram.end());
  return true;
}

// Replaces the whole memory and does not merge: two bytes given leave the other 62 at 0xFF, and an
// empty vector erases everything. Too many bytes are refused before anything is changed.
int tavloUnitSetNvram(uint64_t serial, const std::vector<uint8_t>& bytes) {
  if (bytes.size() > static_cast<size_t>(TAVLO_NVRAM_SIZE)) return -1;
  kIrqGuard g;
  tavloUnit* u = tavloFindUnit(serial);
  if (!u) return -1;
  u->nvram.fill(0xFF);
  std::copy(bytes.begin(), bytes.end(), u->nvram.begin());
  return 0;
}

namespace {
// Value of a hexadecimal digit in either case, or -1 for any other character, which the callers
// use as their error test.
int hexDigit(char c) {
  return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

bool parseSerial(const std::string& text, uint64_t* serial) {
  // Sixteen digits of four bits fill the 64-bit value exactly, so the shift below cannot lose any.
  if (text.empty() || text.size() > 16) return false;
  uint64_t v = 0;
  for (char c : text) {
    const int d = hexDigit(c);
    if (d < 0) return false;
    // "1f" gives 1, then 1 * 16 + 15 = 31.
    v = v << 4 | static_cast<uint64_t>(d);
  }
  *serial = v;
  return true;
}

// \r \n \t \\ and \xHH; false on a broken escape.
bool unescape(const std::string& text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != '\\') {
      *out += text[i];
      continue;
    }
    // A backslash at the very end has nothing to escape.
    if (++i >= text.size()) return false;
    switch (text[i]) {
      case 'r': *out += '\r'; break;
      case 'n': *out += '\n'; break;
      case 't': *out += '\t'; break;
      case '\\': *out += '\\'; break;
      case 'x': {
        // Exactly two digits are needed. The bounds checks turn a text that ends too early into
        // -1, the same as a wrong digit. "\x41" gives 4 << 4 | 1 = 65, the letter A.
        const int hi = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
        const int lo = i + 2 < text.size() ? hexDigit(text[i + 2]) : -1;
        if (hi < 0 || lo < 0) return false;
        *out += static_cast<char>(hi << 4 | lo);
        // Skips the two digits; the loop's own step then moves on to the next character.
        i += 2;
        break;
      }
      default: return false;
    }
  }
  return true;
}

// Writes bytes in the notation unescape reads, so printed output can be given back to "type". A
// tab comes out as \x09, which reads back as the same byte.
std::string escaped(const std::string& bytes) {
  std::string s;
  for (char c : bytes) {
    // char may be signed; without the cast a byte such as 0xE9 would be negative, and %x would
    // print it with leading ff digits.
    const auto b = static_cast<uint8_t>(c);
    if (b == '\\') s += "\\\\";
    else if (b == '\r') s += "\\r";
    else if (b == '\n') s += "\\n";
    else if (b >= 32 && b < 127) s += c;
    else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      s += hex;
    }
  }
  return s;
}

std::string hex(const std::vector<uint8_t>& bytes) {
  std::string s;
  for (uint8_t b : bytes) {
    char h[3];
    std::snprintf(h, sizeof h, "%02x", b);
    s += h;
  }
  return s;
}

bool parseNumber(const std::string& text, int* value) {
  char extra;
  // The %c catches anything after the number: "5x" converts two items and fails. Negative numbers
  // are refused, so the count of -1 for a lasting fault can only come from "on".
  return std::sscanf(text.c_str(), "%d%c", value, &extra) == 1 && *value >= 0;
}

// The words after a fault's name: "on" (for ever), "off", or a count of
// occasions, optionally followed by "after K".
bool parseCount(const std::vector<std::string>& words, size_t from, int* count, int* skip) {
  *skip = 0;
  // Either the count stands alone or exactly two more words follow. "2 after 5" gives count 2 and
  // skip 5: five occasions pass and the next two are affected.
  if (words.size() != from + 1 && words.size() != from + 3) return false;
  if (words[from] == "on") *count = -1;
  else if (words[from] == "off") *count = 0;
  else if (!parseNumber(words[from], count)) return false;
  return words.size() == from + 1 || (words[from + 1] == "after" && parseNumber(words[from + 2], skip));
}

// Each name brings its own leading space because it is appended straight after the word "faults".
// A lasting fault shows only its name, a counted one what is left, as in " lost=3".
std::string faultNames(const tavloUnit& u) {
  std::string s;
  const std::pair<const char*, int> faults[] = {
      {"badcheck", u.badCheck.count}, {"badseq", u.badSeq.count}, {"lost", u.lost.count}, {"nonode", u.noNode.count}};
  for (const auto& [name, count] : faults)
    if (count) s += std::string(" ") + name + (count < 0 ? "" : "=" + std::to_string(count));
  return s.empty() ? " none" : s;
}

std::string statusText() {
  kIrqGuard g;
  std::string s = std::string("power ") + (tavloBus.supplyOn ? "on" : "off") + (tavloBus.disabled ? " (cycling)" : "") +
                  ", echo " + (tavloBus.noEcho.count ? "lost" : "heard") + ", " +
                  std::to_string(tavloBus.units.size()) + " units\n";
  for (const tavloUnit& u : tavloBus.units) {
    char line[96];
    std::snprintf(line, sizeof line, "%016" PRIx64 " node %d input %zu faults", u.serial, u.node, u.input.size());
    s += line + faultNames(u) + "\n";
  }
  return s;
}
}  // namespace

bool tavloCommand(const std::vector<std::string>& a, std::string& text) {
  // Commands that succeed with nothing to report leave the text empty.
  text.clear();
  const size_t n = a.size();
  if (n == 1 && a[0] == "status") {
    text = statusText();
    return true;
  }
  if (n == 1 && a[0] == "reset") {
    tavloReset();
    return true;
  }
  if (n == 2 && a[0] == "power" && (a[1] == "on" || a[1] == "off")) {
    tavloSetPower(a[1] == "on");
    return true;
  }
  // Must come before the serial is parsed, since "bus" is not hexadecimal and would be refused
  // there.
  if (n >= 4 && a[0] == "fault" && a[1] == "bus") {
    int count = 0, skip = 0;
    if (a[2] != "noecho" || !parseCount(a, 3, &count, &skip)) {
      text = "tavlo fault bus noecho on|off|N [after K]";
      return false;
    }
    return tavloSetFault(tavloFault::NoEcho, 0, count, skip) == 0;
  }
  // Every command from here on has a serial as its second word, so it is parsed once for all of
  // them.
  uint64_t serial = 0;
  if (n < 2 || !parseSerial(a[1], &serial)) {
    text = "tavlo status|reset|power on|off|add|remove|fault|type|output|nvram ... (SERIAL: up to 16 hex digits)";
    return false;
  }
  const std::string noUnit = "no unit " + a[1] + " on the bus";
  if (n == 2 && a[0] == "add") {
    if (tavloAddUnit(serial) == 0) return true;
    text = "unit " + a[1] + " is on the bus already, or " + std::to_string(TAVLO_MAX_UNITS) + " units are";
    return false;
  }
  if (n == 2 && a[0] == "remove") {
    if (tavloRemoveUnit(serial) == 0) return true;
    text = noUnit;
    return false;
  }
  if (n >= 4 && a[0] == "fault") {
    static const std::pair<const char*, tavloFault> faults[] = {
        {"badcheck", tavloFault::BadCheck}, {"badseq", tavloFault::BadSeq}, {"lost", tavloFault::Lost}, {"nonode", tavloFault::NoNode}};
    int count = 0, skip = 0;
    // A known name with a bad count does not match either, so it ends in the usage line below.
    for (const auto& [name, fault] : faults)
      if (a[2] == name && parseCount(a, 3, &count, &skip)) {
        if (tavloSetFault(fault, serial, count, skip) == 0) return true;
        text = noUnit;
        return false;
      }
    text = "tavlo fault SERIAL badcheck|badseq|lost|nonode on|off|N [after K]";
    return false;
  }
  if (n == 3 && a[0] == "type") {
    std::string bytes;
    if (!unescape(a[2], &bytes)) {
      text = "tavlo type SERIAL TEXT: broken escape (\\r \\n \\t \\\\ \\xHH)";
      return false;
    }
    if (tavloUnitType(serial, bytes) == 0) return true;
    text = noUnit;
    return false;
  }
  // Reading the output also takes it: a second call shows only what the unit has sent since.
  if (n == 2 && a[0] == "output") {
    std::string bytes;
    std::vector<int> controls;
    if (!tavloUnitOutput(serial, &bytes, &controls)) {
      text = noUnit;
      return false;
    }
    text = "sent " + escaped(bytes) + "\ncontrols";
    for (int c : controls) text += " " + std::to_string(c);
    text += "\n";
    return true;
  }
  if (a[0] == "nvram" && (n == 2 || n == 3)) {
    if (n == 3) {
      std::vector<uint8_t> bytes;
      // For "erase" the vector stays empty, and tavloUnitSetNvram then fills all 64 bytes with
      // 0xFF.
      if (a[2] != "erase") {
        for (size_t i = 0; i < a[2].size(); i += 2) {
          // With an odd number of digits the last one has no partner; lo becomes -1 and the whole
          // command is refused before the unit is touched.
          const int hi = hexDigit(a[2][i]), lo = i + 1 < a[2].size() ? hexDigit(a[2][i + 1]) : -1;
          if (hi < 0 || lo < 0) {
            text = "tavlo nvram SERIAL HEX (at most 64 bytes) or erase";
            return false;
          }
          bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
        }
      }
      if (tavloUnitSetNvram(serial, bytes) != 0) {
        // The call returns -1 both for too many bytes and for an unknown unit; the size tells
        // which one it was.
        text = bytes.size() > static_cast<size_t>(TAVLO_NVRAM_SIZE) ? "at most 64 bytes" : noUnit;
        return false;
      }
      return true;
    }
    // tavloUnitState writes through both pointers, so node is needed for the call although only
    // the settings are printed.
    int node = 0;
    std::vector<uint8_t> nvram;
    if (!tavloUnitState(serial, &node, &nvram)) {
      text = noUnit;
      return false;
    }
    text = hex(nvram) + "\n";
    return true;
  }
  // Reached when the second word is a valid serial but the command is unknown or has the wrong
  // number of words.
  text = "tavlo status|reset|power on|off|add|remove|fault|type|output|nvram ...";
  return false;
}
