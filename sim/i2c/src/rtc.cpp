// The ISL12026 real-time clock at 0x6f: 16-bit big-endian register addresses,
// the BCD clock block 0x30-0x37 (the machine's clock plus a stored offset), the
// status register 0x3f (bit 0 lost time, bits 1 and 2 the write-enable latches
// set by writing 0x02 then 0x06), and the non-volatile alarm and control
// registers 0x00-0x14 whose writes start a write cycle. State lives under the root.
#include <time.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include "i2c_internal.h"

namespace {
constexpr uint8_t REG_CLOCK = 0x30;   // seconds .. century, 8 bytes
constexpr uint8_t REG_STATUS = 0x3f;
constexpr uint8_t REG_LAST_CONTROL = 0x14;  // power control (battery switch-over), cleared by every clock set
constexpr uint8_t SR_LOST = 0x01, SR_WEL = 0x02, SR_RWEL = 0x04;
constexpr unsigned RTC_WRITE_CYCLE_MS = 10;
constexpr time_t RTC_RESET_TIME = 946684800;  // 2000-01-01 00:00:00, where a chip that lost power restarts

struct rtcState {
  std::string path;
  std::array<uint8_t, REG_LAST_CONTROL + 1> control{};  // alarms and control, kept as written
  long long offset = 0;  // chip time minus machine time, seconds
  bool lost = true;      // status bit 0: the time is not to be trusted
  bool mil = true;       // 24-hour mode (bit 7 of the hours register)
  bool wel = false;      // write-enable latches; volatile, clear after power-up
  bool rwel = false;
  uint8_t pointer = 0;
  bool writing = false;  // a non-volatile write cycle runs until `writeDone`
  unsigned long writeDone = 0;
  timespec wallAtLoad{};
  unsigned long jiffiesAtLoad = 0;
  i2cChip chip{};
};
rtcState* rtc = nullptr;  // guarded by i2cBusLock()

uint8_t toBcd(int v) { return static_cast<uint8_t>((v / 10) << 4 | v % 10); }
int fromBcd(uint8_t b) { return (b >> 4) * 10 + (b & 0x0f); }

// The machine's clock as the chip's crystal sees it: it advances with the
// kernel-services clock, so a virtual clock moves it too.
long long machineNow(const rtcState& r) {
  long long ns = r.wallAtLoad.tv_nsec + static_cast<long long>(jiffies - r.jiffiesAtLoad) * (1000000000LL / HZ);
  return r.wallAtLoad.tv_sec + ns / 1000000000LL;
}

std::array<uint8_t, 8> encodeClock(const rtcState& r) {
  time_t t = static_cast<time_t>(machineNow(r) + r.offset);
  tm b{};
  gmtime_r(&t, &b);
  uint8_t hours = r.mil ? (0x80 | toBcd(b.tm_hour))
                        : static_cast<uint8_t>(toBcd(b.tm_hour % 12 == 0 ? 12 : b.tm_hour % 12) | (b.tm_hour >= 12 ? 0x20 : 0));
  return {toBcd(b.tm_sec), toBcd(b.tm_min), hours, toBcd(b.tm_mday), toBcd(b.tm_mon + 1),
          toBcd(b.tm_year % 100), static_cast<uint8_t>(b.tm_wday), static_cast<uint8_t>(b.tm_year >= 100 ? 0x20 : 0x19)};
}

// Sets the clock to what `block` says (the day of week follows from the date).
void setClock(rtcState& r, const std::array<uint8_t, 8>& block) {
  tm b{};
  b.tm_sec = fromBcd(block[0] & 0x7f);
  b.tm_min = fromBcd(block[1] & 0x7f);
  r.mil = (block[2] & 0x80) != 0;
  if (r.mil) b.tm_hour = fromBcd(block[2] & 0x3f);
  else b.tm_hour = fromBcd(block[2] & 0x1f) % 12 + ((block[2] & 0x20) ? 12 : 0);
  b.tm_mday = fromBcd(block[3] & 0x3f);
  b.tm_mon = fromBcd(block[4] & 0x1f) - 1;
  b.tm_year = (block[7] == 0x19 ? 0 : 100) + fromBcd(block[5]);
  r.offset = static_cast<long long>(timegm(&b)) - machineNow(r);
  r.lost = false;
}

void resetClock(rtcState& r) {
  r.offset = RTC_RESET_TIME - machineNow(r);
  r.lost = true;
  r.mil = true;
  r.wel = r.rwel = false;
}

void save(const rtcState& r) {
  std::ostringstream s;
  s << "offset " << r.offset << "\nlost " << r.lost << "\nmil " << r.mil << "\ncontrol";
  for (uint8_t v : r.control) {
    char hex[4];
    snprintf(hex, sizeof hex, " %02x", v);
    s << hex;
  }
  s << "\n";
  if (!i2cSaveFile(r.path, s.str())) printk("<3>rtc: cannot save %s\n", r.path.c_str());
}

bool restore(rtcState& r) {
  std::ifstream in(r.path);
  std::string key;
  bool gotOffset = false;
  while (in >> key) {
    if (key == "offset") gotOffset = static_cast<bool>(in >> r.offset);
    else if (key == "lost") in >> r.lost;
    else if (key == "mil") in >> r.mil;
    else if (key == "control")
      for (uint8_t& v : r.control) {
        unsigned x = 0;
        in >> std::hex >> x >> std::dec;
        v = static_cast<uint8_t>(x);
      }
  }
  return gotOffset;
}

bool busy(const rtcState& r) { return r.writing && time_before(jiffies, r.writeDone); }

// A completed write (ended by a stop): `first` is the register the bytes start at.
void applyWrite(rtcState& r, uint8_t first, std::span<const uint8_t> bytes) {
  if (first == REG_STATUS) {
    // Only the latches can be written, and only in the order 0x02, 0x06; 0 clears both.
    if (bytes[0] == SR_WEL) {
      r.wel = true;
      r.rwel = false;
    } else if (bytes[0] == (SR_WEL | SR_RWEL) && r.wel) {
      r.rwel = true;
    } else if (bytes[0] == 0) {
      r.wel = r.rwel = false;
    }
    return;
  }
  if (!(r.wel && r.rwel)) return;  // acknowledged but ignored

  std::array<uint8_t, 8> block = encodeClock(r);
  bool clock = false, control = false;
  for (size_t i = 0; i < bytes.size(); i++) {
    unsigned reg = (first + i) & 0x3f;
    if (reg >= REG_CLOCK && reg < REG_CLOCK + 8) {
      block[reg - REG_CLOCK] = bytes[i];
      clock = true;
    } else if (reg <= REG_LAST_CONTROL) {
      r.control[reg] = bytes[i];
      control = true;
    }
  }
  if (clock) setClock(r, block);
  if (control) {
    r.writing = true;
    r.writeDone = jiffies + i2cMsecsToJiffies(RTC_WRITE_CYCLE_MS);
  }
  if (clock || control) r.rwel = false;  // each register write needs a new unlock
  save(r);
}

int rtcTransfer(void* ctx, std::span<const i2cSegment> segments, bool stop) {
  auto& r = *static_cast<rtcState*>(ctx);
  if (busy(r)) return -EREMOTEIO;
  r.writing = false;
  for (size_t n = 0; n < segments.size(); n++) {
    const i2cSegment& s = segments[n];
    if (!s.read) {
      if (s.data.size() < 2) continue;
      r.pointer = s.data[1] & 0x3f;
      if (s.data.size() > 2 && stop && n + 1 == segments.size()) applyWrite(r, r.pointer, s.data.subspan(2));
      r.pointer = static_cast<uint8_t>((r.pointer + s.data.size() - 2) & 0x3f);
      continue;
    }
    std::array<uint8_t, 8> block = encodeClock(r);  // latched when the read starts
    for (uint8_t& out : s.data) {
      uint8_t reg = r.pointer;
      if (reg >= REG_CLOCK && reg < REG_CLOCK + 8) out = block[reg - REG_CLOCK];
      else if (reg == REG_STATUS) out = static_cast<uint8_t>((r.lost ? SR_LOST : 0) | (r.wel ? SR_WEL : 0) | (r.rwel ? SR_RWEL : 0));
      else if (reg <= REG_LAST_CONTROL) out = r.control[reg];
      else out = 0;
      r.pointer = static_cast<uint8_t>((r.pointer + 1) & 0x3f);
    }
  }
  return 0;
}

std::string chipTimeText(const rtcState& r) {
  time_t t = static_cast<time_t>(machineNow(r) + r.offset);
  tm b{};
  gmtime_r(&t, &b);
  char text[64];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &b);
  return text;
}
}  // namespace

int rtcLoad(const std::string& path) {
  auto* r = new rtcState;
  r->path = path;
  clock_gettime(CLOCK_REALTIME, &r->wallAtLoad);
  r->jiffiesAtLoad = jiffies;
  i2cMakeParentDirs(path);
  if (!restore(*r)) {
    resetClock(*r);  // a fresh root: a chip that never had power
    save(*r);
  }
  r->chip = i2cChip{"rtc", RTC_ADDRESS, r, rtcTransfer};
  int rc = i2cAttach(0, &r->chip);
  if (rc != 0) {
    delete r;
    return rc;
  }
  std::lock_guard<std::mutex> lk(i2cBusLock());
  rtc = r;
  return 0;
}

void rtcUnload() {
  rtcState* r;
  {
    std::lock_guard<std::mutex> lk(i2cBusLock());
    r = rtc;
    rtc = nullptr;
  }
  if (!r) return;
  i2cDetach(0, RTC_ADDRESS);
  delete r;
}

bool rtcCommand(const std::vector<std::string>& args, std::string& text) {
  std::lock_guard<std::mutex> lk(i2cBusLock());
  if (!rtc) {
    text = "the clock is not loaded";
    return false;
  }
  if (args.size() == 1 && args[0] == "status") {
    text = "time " + chipTimeText(*rtc) + "\nlost " + (rtc->lost ? "yes" : "no") + "\noffset " +
           std::to_string(rtc->offset) + "\n";
    return true;
  }
  if (args.size() == 1 && args[0] == "lost") {
    resetClock(*rtc);
    save(*rtc);
    text = "the clock lost its time\n";
    return true;
  }
  text = "usage: rtc status | lost";
  return false;
}
