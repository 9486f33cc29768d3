// The serial-unit settings form: each field "s<serial>.<setting>" changes one
// stored setting of that unit in the hub daemon's table; a unit that got
// changes is asked to write its settings. The serial-unit IPMI form is not a
// form of this unit's pages (always the debug answer).
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "hw/unitposted.h"
#include "hw/unittable.h"
#include "web/form.h"
#include "web/forms.h"

namespace {
constexpr std::string_view SETTINGS[] = {"chan", "name", "baud", "mode", "dcd", "ipmi", "ipass"};

struct pair_t {
  char* name = nullptr;
  char* value = nullptr;
  ~pair_t() {
    std::free(name);
    std::free(value);
  }
};

// A refused value's line: the reason, the value as posted, "<BR>".
std::string refused(const char* reason, const std::string& value) { return reason + value + "<BR>"; }

// A unit setting's name: "s" and 16 hexadecimal digits, ".", the setting.
bool settingField(const char* name, uint32_t serial[2], std::string& setting) {
  if (name[0] != 's' || std::strlen(name) < 18 || name[17] != '.') return false;
  for (int i = 1; i <= 16; i++)
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  if (std::sscanf(name + 1, "%8x%8x", &serial[0], &serial[1]) != 2) return false;
  setting = name + 18;
  return !setting.empty() && setting.size() <= 19;
}

bool readNumber(const std::string& text, long& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  out = std::strtol(text.c_str(), &end, 10);
  return *end == '\0';
}

bool yesNo(const std::string& v, uint8_t& out) {
  if (v.empty() || !std::strchr("yYNn", v[0])) return false;
  out = (v[0] == 'Y' || v[0] == 'y') ? 1 : 0;
  return true;
}

// One setting (of SETTINGS) of one unit; a refused value adds its text to
// `errors` and changes nothing.
void applySetting(unitInfo_t& u, const std::string& setting, const std::string& v, std::string& errors, int& changes) {
  nvramInfo_t& nv = u.nvram;
  long n = 0;
  auto changed = [&](auto& field, auto value) {
    if (field == value) return;
    field = value;
    changes++;
  };
  if (setting == "chan") {
    if (!readNumber(v, n) || n < 1 || n > 99) errors += refused("Bad channel number: ", v);
    else changed(nv.channel, static_cast<uint8_t>(n));
  } else if (setting == "name") {
    char name[UNIT_NAME_SIZE] = {};
    std::snprintf(name, sizeof name, "%s", v.c_str());
    if (std::memcmp(name, nv.name, UNIT_NAME_SIZE) != 0) {
      std::memcpy(nv.name, name, UNIT_NAME_SIZE);
      changes++;
    }
  } else if (setting == "baud") {
    if (!readNumber(v, n) || n < 1 || n > 115200 || n % 300 != 0) {
      errors += refused("Invalid baud rate: ", v);
    } else {
      const int units = static_cast<int>(n / 300);
      if ((nv.baud300[0] << 8 | nv.baud300[1]) != units) {
        nv.baud300[0] = static_cast<uint8_t>(units >> 8);
        nv.baud300[1] = static_cast<uint8_t>(units);
        changes++;
      }
    }
  } else if (setting == "mode") {
    int bits = 0, stop = 0;
    char parity = 0;
    if (std::sscanf(v.c_str(), "%1d%c%1d", &bits, &parity, &stop) != 3) {
      errors += refused("Invalid mode: ", v);
    } else {
      parity = static_cast<char>(std::toupper(static_cast<unsigned char>(parity)));
      if (bits != 7 && bits != 8) errors += refused("Invalid # of bits: ", v);
      else if (stop != 1 && stop != 2) errors += refused("Invalid # of stop bits: ", v);
      else if (!parity || !std::strchr("EONMS", parity))
        errors += refused("Invalid parity mode (use EONMS): ", v);
      else if (stop == 2 && bits == 7) errors += refused("Sorry, unsupported mode: ", v);
      else {
        changed(nv.dataBits, static_cast<uint8_t>(bits));
        changed(nv.parity, static_cast<uint8_t>(parity));
        changed(nv.stopBits, static_cast<uint8_t>(stop));
      }
    }
  } else if (setting == "dcd" || setting == "ipmi") {
    uint8_t on = 0;
    if (!yesNo(v, on)) {
      errors += refused(setting == "dcd" ? "Invalid value for Force DCD (use Y or N): "
                                         : "Invalid value for IPMI (use Y or N): ",
                        v);
    } else if (setting == "dcd") {
      changed(nv.forceDcd, on);
    } else {
      changed(nv.mode, on ? UNIT_MODE_IPMI : uint8_t{0});
    }
  } else if (setting == "ipass") {
    if (v == "(defined)" || v == "(empty)") return;
    if (v.size() > UNIT_IPMI_PASSWORD_SIZE) {
      errors += "IPMI password must be no more than 16 chars <BR>";
    } else {
      // Sixteen characters fill the field without a terminator.
      std::memset(nv.ipmiPassword, 0, UNIT_IPMI_PASSWORD_SIZE);
      std::memcpy(nv.ipmiPassword, v.data(), v.size());
      changes++;
    }
  }
}
}  // namespace

int doTavloForm(const char* form, std::string& message) {
  if (!sharedData && unitSetup(1) != 0) {
    message = "No sermux server running.";
    return 0;
  }
  struct field_t {
    uint32_t serial[2];
    std::string setting, value;
  };
  // The page's other fields (the form token, a button) are not settings; an
  // unknown setting fails the whole form before anything is changed.
  std::vector<field_t> fields;
  for (const char* at = form;;) {
    pair_t p;
    if (nextFormPair(form, &at, &p.name, &p.value) != 0) break;
    field_t f;
    if (!settingField(p.name, f.serial, f.setting)) continue;
    if (std::find(std::begin(SETTINGS), std::end(SETTINGS), f.setting) == std::end(SETTINGS)) return -1;
    f.value = p.value ? p.value : "";
    fields.push_back(std::move(f));
  }

  std::string errors;
  int changes = 0, currentChanges = 0;
  unitInfo_t* current = nullptr;
  auto finishUnit = [&] {
    if (current && currentChanges > 0) unitPostNv(current);
    changes += currentChanges;
    currentChanges = 0;
  };
  for (const field_t& f : fields) {
    unitInfo_t* u = unitFind(f.serial);
    if (u != current) {
      finishUnit();
      current = u;
    }
    if (u) applySetting(*u, f.setting, f.value, errors, currentChanges);  // else a unit that is gone
  }
  finishUnit();
  if (!errors.empty()) {
    message = errors;
    if (changes > 0) {
      char tail[80];
      std::snprintf(tail, sizeof tail, "<br><br>.. but %d other changes committed.\n", changes);
      message += tail;
    }
  } else {
    message = changes > 0 ? "Serial port changes committed." : "Nothing was changed.";
  }
  return 0;
}

int doTipmiForm(const char*, std::string&) { return -1; }
