// The 8192-byte configuration EEPROM at 0x50: a 16-bit big-endian address
// pointer, 32-byte pages whose writes wrap inside the page, a write cycle after
// each page during which the chip does not acknowledge, sequential reads that
// roll over at the end of the array. Its cells live in a file under the root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include "i2c_internal.h"

namespace {
constexpr size_t EEPROM_SIZE = 8192;
constexpr unsigned EEPROM_PAGE = 32;
constexpr unsigned EEPROM_WRITE_CYCLE_MS = 5;

struct eepromState {
  std::string path;
  int fd = -1;
  std::array<uint8_t, EEPROM_SIZE> cells{};
  uint16_t pointer = 0;          // next cell a read returns
  bool writing = false;          // a write cycle runs until `writeDone`
  unsigned long writeDone = 0;
  int refuseLeft = 0;            // fault: transfers still to refuse
  bool corruptArmed = false;     // fault: spoil one byte of the next read-back
  std::optional<uint16_t> corruptAt;  // that byte's address, or the first byte read
  int refuseWritesLeft = 0;      // fault: page writes still to refuse ...
  int refuseWritesAfter = 0;     // ... once this many more pages have been written
  std::optional<std::pair<uint16_t, uint8_t>> stuck;  // fault: a worn cell and what it always reads
  i2cChip chip{};
};
eepromState* eeprom = nullptr;  // guarded by i2cBusLock()

bool busy(const eepromState& e) {
  return e.writing && time_before(jiffies, e.writeDone);
}

void commitPage(eepromState& e, uint16_t pageBase, const std::map<uint16_t, uint8_t>& latch) {
  for (auto [addr, value] : latch) e.cells[addr] = value;
  ssize_t n = pwrite(e.fd, e.cells.data() + pageBase, EEPROM_PAGE, pageBase);
  if (n != static_cast<ssize_t>(EEPROM_PAGE)) printk("<3>eeprom: cannot save page %#x to %s\n", pageBase, e.path.c_str());
  e.writing = true;
  e.writeDone = jiffies + i2cMsecsToJiffies(EEPROM_WRITE_CYCLE_MS);
  if (e.refuseWritesAfter > 0) e.refuseWritesAfter--;
}

// A write carrying data (more than the two address bytes).
bool carriesData(std::span<const i2cSegment> segments) {
  for (const i2cSegment& s : segments)
    if (!s.read && s.data.size() > 2) return true;
  return false;
}

int eepromTransfer(void* ctx, std::span<const i2cSegment> segments, bool stop) {
  auto& e = *static_cast<eepromState*>(ctx);
  if (e.refuseLeft > 0) {
    e.refuseLeft--;
    return -EREMOTEIO;
  }
  if (e.refuseWritesLeft > 0 && e.refuseWritesAfter == 0 && carriesData(segments)) {
    e.refuseWritesLeft--;
    return -EREMOTEIO;
  }
  if (busy(e)) return -EREMOTEIO;  // still writing: the address goes unacknowledged
  e.writing = false;

  // Data bytes are latched into the page buffer; the cells change only when a
  // stop ends the write (a repeated start abandons it, as on the chip).
  std::map<uint16_t, uint8_t> latch;
  uint16_t pageBase = 0;
  for (const i2cSegment& s : segments) {
    latch.clear();
    if (!s.read) {
      if (s.data.size() < 2) continue;  // an incomplete address loads nothing
      e.pointer = static_cast<uint16_t>(((s.data[0] << 8) | s.data[1]) & (EEPROM_SIZE - 1));
      pageBase = static_cast<uint16_t>(e.pointer & ~(EEPROM_PAGE - 1));
      unsigned inPage = e.pointer & (EEPROM_PAGE - 1);
      for (uint8_t byte : s.data.subspan(2)) {
        latch[static_cast<uint16_t>(pageBase | inPage)] = byte;
        inPage = (inPage + 1) & (EEPROM_PAGE - 1);
      }
      e.pointer = static_cast<uint16_t>(pageBase | inPage);
      continue;
    }
    for (size_t i = 0; i < s.data.size(); i++) {
      uint8_t v = e.stuck && e.stuck->first == e.pointer ? e.stuck->second : e.cells[e.pointer];
      if (e.corruptArmed && (!e.corruptAt || *e.corruptAt == e.pointer)) {
        v ^= 0x01;
        e.corruptArmed = false;
      }
      s.data[i] = v;
      e.pointer = static_cast<uint16_t>((e.pointer + 1) & (EEPROM_SIZE - 1));
    }
  }
  if (stop && !latch.empty()) commitPage(e, pageBase, latch);
  return 0;
}

bool saveAll(eepromState& e) {
  return pwrite(e.fd, e.cells.data(), EEPROM_SIZE, 0) == static_cast<ssize_t>(EEPROM_SIZE);
}

bool parseNumber(const std::string& word, long max, long& out) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(word.c_str(), &end, 0);
  if (word.empty() || *end || errno || v < 0 || v > max) return false;
  out = v;
  return true;
}
}  // namespace

int eepromLoad(const std::string& path) {
  i2cMakeParentDirs(path);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -errno;
  auto* e = new eepromState;
  e->path = path;
  e->fd = fd;
  e->cells.fill(0xFF);  // an absent or short file reads as blank cells
  ssize_t n = pread(fd, e->cells.data(), EEPROM_SIZE, 0);
  if (n < 0 || (n < static_cast<ssize_t>(EEPROM_SIZE) && !saveAll(*e))) {
    int err = errno ? -errno : -EIO;
    close(fd);
    delete e;
    return err;
  }
  e->chip = i2cChip{"eeprom", EEPROM_ADDRESS, e, eepromTransfer};
  int rc = i2cAttach(0, &e->chip);
  if (rc != 0) {
    close(fd);
    delete e;
    return rc;
  }
  std::lock_guard<std::mutex> lk(i2cBusLock());
  eeprom = e;
  return 0;
}

void eepromUnload() {
  eepromState* e;
  {
    std::lock_guard<std::mutex> lk(i2cBusLock());
    e = eeprom;
    eeprom = nullptr;
  }
  if (!e) return;
  i2cDetach(0, EEPROM_ADDRESS);
  close(e->fd);
  delete e;
}

bool eepromCommand(const std::vector<std::string>& args, std::string& text) {
  std::lock_guard<std::mutex> lk(i2cBusLock());
  if (!eeprom) {
    text = "the EEPROM is not loaded";
    return false;
  }
  eepromState& e = *eeprom;
  auto is = [&](std::initializer_list<const char*> words) {
    if (args.size() < words.size()) return false;
    size_t i = 0;
    for (const char* w : words)
      if (args[i++] != w) return false;
    return true;
  };
  long v = 0;
  if (is({"status"}) && args.size() == 1) {
    std::string corrupt = !e.corruptArmed ? "no" : e.corruptAt ? std::to_string(*e.corruptAt) : "next";
    std::string stuck = e.stuck ? std::to_string(e.stuck->first) + " " + std::to_string(e.stuck->second) : "no";
    text = "file " + e.path + "\nwriting " + (busy(e) ? "yes" : "no") + "\nrefuse " + std::to_string(e.refuseLeft) +
           "\nrefuse-writes " + std::to_string(e.refuseWritesLeft) + " after " + std::to_string(e.refuseWritesAfter) +
           "\ncorrupt " + corrupt + "\nstuck " + stuck + "\n";
    return true;
  }
  if (is({"erase"}) && args.size() == 1) {
    e.cells.fill(0xFF);
    if (!saveAll(e)) {
      text = "cannot write " + e.path + ": " + strerror(errno);
      return false;
    }
    text = "EEPROM blank\n";
    return true;
  }
  if (is({"fault", "refuse"}) && args.size() == 3 && parseNumber(args[2], 1000000, v)) {
    e.refuseLeft = static_cast<int>(v);
    text = "refusing the next " + std::to_string(v) + " transfers\n";
    return true;
  }
  long after = 0;
  if (is({"fault", "refuse-writes"}) && (args.size() == 3 || (args.size() == 5 && args[3] == "after")) &&
      parseNumber(args[2], 1000000, v) && (args.size() == 3 || parseNumber(args[4], 1000000, after))) {
    e.refuseWritesLeft = static_cast<int>(v);
    e.refuseWritesAfter = static_cast<int>(after);
    text = "refusing " + std::to_string(v) + " page writes after the next " + std::to_string(after) + "\n";
    return true;
  }
  long value = 0;
  if (is({"fault", "stuck"}) && args.size() == 4 && parseNumber(args[2], EEPROM_SIZE - 1, v) &&
      parseNumber(args[3], 0xFF, value)) {
    e.stuck = std::make_pair(static_cast<uint16_t>(v), static_cast<uint8_t>(value));
    text = "cell " + std::to_string(v) + " reads " + std::to_string(value) + " whatever is written\n";
    return true;
  }
  if (is({"fault", "corrupt"}) && args.size() <= 3) {
    if (args.size() == 3) {
      if (!parseNumber(args[2], EEPROM_SIZE - 1, v)) {
        text = "address out of range: " + args[2];
        return false;
      }
      e.corruptAt = static_cast<uint16_t>(v);
    } else {
      e.corruptAt.reset();
    }
    e.corruptArmed = true;
    text = "the next read-back will be corrupted\n";
    return true;
  }
  if (is({"fault", "clear"}) && args.size() == 2) {
    e.refuseLeft = 0;
    e.refuseWritesLeft = 0;
    e.refuseWritesAfter = 0;
    e.corruptArmed = false;
    e.stuck.reset();
    text = "no faults\n";
    return true;
  }
  text = "usage: eeprom status | erase | fault refuse K | fault refuse-writes K [after N] | fault corrupt [ADDR] | "
         "fault stuck ADDR VALUE | fault clear";
  return false;
}
