// The OSD chip's memories and registers, and its slot on I2C bus 0.
#include <cerrno>
#include <cstring>
#include <mutex>

#include "i2cmodel/i2cmodel.h"
#include "osdmodel/osdmodel.h"

namespace {
// The chip's command bytes: the first selects a memory and row, the second
// a column (and for character memory the glyph bank).
constexpr uint8_t CHAR_ROW = 0x80;   // 0x80 | row 0..14
constexpr uint8_t ATTR_ROW = 0xA0;   // 0xA0 | row 0..16
constexpr uint8_t COLUMN = 0x40;     // 0x40 | column
constexpr uint8_t HIGH_BANK = 0x20;  // in the column byte of character memory
constexpr int REG_ROW = 15;          // attribute row 15 holds the registers
constexpr int SETUP_ROW = 16;        // attribute row 16, column 4: the set-up probe
constexpr int REG_CONTROL = 0x11;
constexpr uint8_t CONTROL_CLEAR = 0x02;

// Guards the chip state: bus transfers run on the daemon's request threads,
// the control commands on its control thread.
std::mutex chipLock;
osdChipState chip{};

void clearScreen() {
  std::memset(chip.glyph, 0, sizeof chip.glyph);
  std::memset(chip.rowAttr, 0, sizeof chip.rowAttr);
  std::memset(chip.attr, 0, sizeof chip.attr[0] * OSD_CHIP_ROWS);
  chip.clears++;
}

int writeLocked(std::span<const uint8_t> b) {
  if (chip.nack) return -EREMOTEIO;
  if (b.size() < 2) return 0;  // an address or a half command: nothing to do
  const uint8_t sel = b[0], col = b[1];
  auto data = b.subspan(2);
  if ((sel & 0xE0) == CHAR_ROW && (col & 0xC0) == COLUMN) {
    const int row = sel & 0x1F;
    if (row >= OSD_CHIP_ROWS) return -EREMOTEIO;
    const uint16_t bank = (col & HIGH_BANK) ? 0x100 : 0;
    int c = col & 0x1F;
    // The column counter runs on past the last cell into the row attribute
    // (column 30); later bytes fall off the row.
    for (uint8_t v : data) {
      if (c < OSD_CHIP_COLS) chip.glyph[row][c] = static_cast<uint16_t>(bank | v);
      else if (c == OSD_CHIP_COLS) chip.rowAttr[row] = v;
      c++;
    }
    return 0;
  }
  if ((sel & 0xE0) == ATTR_ROW && (col & 0xE0) == COLUMN) {
    const int row = sel & 0x1F;
    if (row > SETUP_ROW) return -EREMOTEIO;
    int c = col & 0x1F;
    if (row == SETUP_ROW) {
      if (!chip.awake) {
        chip.awake = true;  // the first probe wakes the chip, unacknowledged
        return -EREMOTEIO;
      }
      chip.probes++;
    }
    for (uint8_t v : data) {
      if (c >= 32) break;
      chip.attr[row][c] = v;
      if (row == REG_ROW) {
        chip.reg[c] = v;
        if (c == REG_CONTROL && (v & CONTROL_CLEAR)) clearScreen();
      }
      c++;
    }
    return 0;
  }
  return -EREMOTEIO;
}

int chipTransfer(void*, std::span<const i2cSegment> segments, bool) {
  std::lock_guard<std::mutex> lk(chipLock);
  for (const i2cSegment& s : segments) {
    if (s.read) {
      if (chip.nack) return -EREMOTEIO;
      std::memset(s.data.data(), 0, s.data.size());  // the chip has nothing to say
      continue;
    }
    if (int rc = writeLocked(s.data); rc < 0) return rc;
  }
  return 0;
}

const i2cChip osdChip{"osd", OSD_CHIP_ADDRESS, nullptr, chipTransfer};
bool attached = false;
}  // namespace

void osdChipReset() {
  std::lock_guard<std::mutex> lk(chipLock);
  chip = osdChipState{};
}

int osdChipWrite(std::span<const uint8_t> bytes) {
  std::lock_guard<std::mutex> lk(chipLock);
  return writeLocked(bytes);
}

osdChipState osdChipSnapshot() {
  std::lock_guard<std::mutex> lk(chipLock);
  return chip;
}

int osdModelLoad() {
  if (attached) return -EEXIST;
  osdChipReset();
  int rc = i2cAttach(OSD_CHIP_BUS, &osdChip);
  if (rc == 0) attached = true;
  return rc;
}

bool osdModelLoad(std::string* err) {
  int rc = osdModelLoad();
  if (rc != 0 && err) *err = std::string("cannot attach the OSD chip: ") + strerror(-rc);
  return rc == 0;
}

void osdModelUnload() {
  if (!attached) return;
  i2cDetach(OSD_CHIP_BUS, OSD_CHIP_ADDRESS);
  attached = false;
}

bool osdChipCommand(const std::vector<std::string>& args, std::string& text) {
  if (args.size() == 2 && args[0] == "fault" && (args[1] == "nack" || args[1] == "clear")) {
    std::lock_guard<std::mutex> lk(chipLock);
    chip.nack = args[1] == "nack";
    return true;
  }
  if (args.size() == 1 && args[0] == "status") {
    osdChipState s = osdChipSnapshot();
    char line[160];
    std::snprintf(line, sizeof line,
                  "showing %d\ncontrol 0x%02x\nrows %d\nheight %d\nspeed 0x%02x\nprobes %d\nclears %d\nfault %s\n",
                  osdChipShowing(s) ? 1 : 0, s.reg[REG_CONTROL], s.reg[0] + 1, s.reg[0x0E], s.reg[0x12], s.probes,
                  s.clears, s.nack ? "nack" : "none");
    text = line;
    return true;
  }
  text = "osd takes FILE.png, --text, status, or fault nack|clear";
  return false;
}
