// The serial-unit table as text: names, settings, log rings and the dump.
#include <cstdio>
#include <ctime>
#include <string>

#include "common/byteorder.h"
#include "hw/unittable.h"
#include "unittable/unittable_internal.h"

namespace {
// Renders units and their log rings as text for terminals, HTML pages and raw output. unitTextName
// and unitTextBaud describe one unit, falling back to placeholders while its nvram copy is not
// valid. unitDumpLog walks the ring from logTail to logHead, as far as unitGetLogSize allows, adds
// time headers and hands each line's bytes to unitLogPrintBytes. unitDump lists the slots in use
// on stdout. The table is only read here, and names and log lengths pass through the bounded
// helpers of the internal header.
constexpr uint8_t IPMI_MODE = 1;

// The rate is stored big-endian in steps of 300 bps: bytes 01 80 are 384, which gives 115200.
int baudOf(const unitInfo_t& u) { return loadBe16(u.nvram.baud300) * 300; }

std::string nameText(const unitInfo_t& u) { return std::string(unitNameView(u)); }

// ctime's text without its line end.
std::string timeText(uint32_t when) {
  const time_t t = static_cast<time_t>(when);
  char buf[32];
  if (!ctime_r(&t, buf)) return "?";
  std::string s = buf;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}
}  // namespace

const char* unitTextName(const unitInfo_t* u) {
  // One static buffer serves all calls: the result is overwritten by the next call, and text that
  // does not fit is cut.
  static char text[128];
  if (u->nvValid)
    std::snprintf(text, sizeof text, "Chan #%d: %s (serial %08x%08x)", u->nvram.channel, nameText(*u).c_str(),
                  u->serialHigh, u->serialLow);
  else
    std::snprintf(text, sizeof text, "Chan #?: ??? (serial %08x%08x)", u->serialHigh, u->serialLow);
  return text;
}

const char* unitTextBaud(const unitInfo_t* u, int withName, int withBaud) {
  // Static like the buffer in unitTextName, but separate from it, so one result of each function
  // can be used together.
  static char text[128];
  std::string s;
  char part[64];
  if (withName) {
    if (u->nvValid) s = "#" + std::to_string(u->nvram.channel) + ": " + nameText(*u);
    else s = "#?: <noname>";
  }
  if (withName && withBaud) s += ", ";
  if (withBaud) {
    if (u->nvValid) {
      std::snprintf(part, sizeof part, "%d bps, %d%c%d", baudOf(*u), u->nvram.dataBits, u->nvram.parity, u->nvram.stopBits);
      s += part;
    } else {
      s += "115kbps";
    }
  }
  std::snprintf(text, sizeof text, "%s", s.c_str());
  return text;
}

int unitGetLogSize(const unitInfo_t* u) {
  // Both indexes come from shared memory; an out-of-range one is treated as an empty log, which
  // keeps the access to log[logHead] below within the array.
  if (u->logHead >= UNIT_LOG_LINES || u->logTail >= UNIT_LOG_LINES) return 0;
  // Adding UNIT_LOG_LINES keeps the difference from going negative after a wrap: head 2 with tail
  // UNIT_LOG_LINES - 1 gives 3.
  const int full = (u->logHead - u->logTail + UNIT_LOG_LINES) % UNIT_LOG_LINES;
  // The line at logHead is still being filled, so it counts only once it holds text.
  return full + (unitLogCount(u->log[u->logHead]) > 0 ? 1 : 0);
}

void unitLogPrintBytes(FILE* out, const uint8_t* bytes, int count, int html, int ipmiForm) {
  const char* on = html ? "<b>" : "\033[1m";
  const char* off = html ? "</b>" : "\033[0m";
  for (int i = 0; i < count; i++) {
    const uint8_t b = bytes[i];
    if (ipmiForm) {
      switch (b) {
        case 0xA0: std::fputs(html ? "\n<b>&gt;</b> " : "\n> ", out); break;
        case 0xA5: std::fputs(html ? "<b>&lt;</b>\n" : "<\n", out); break;
        case 0xA6: std::fputs(html ? "<b>HS</b> " : "HS ", out); break;
        case 0xAA: std::fputs(html ? "<b>ESC</b> " : "ESC ", out); break;
        // In this form, bytes without a marker of their own are shown as two hex digits, never as
        // characters.
        default: std::fprintf(out, "%02x ", b); break;
      }
      continue;
    }
    if (b == '<' && html) std::fputs("&lt;", out);
    else if (b == '>' && html) std::fputs("&gt;", out);
    else if (b == '\r') { if (!html) std::fputc(b, out); }
    else if (b >= 32 || b == '\n' || b == '\t') std::fputc(b, out);
    else if (b >= 1 && b <= 26) std::fprintf(out, "%s^%c%s", on, b + 64, off);
    else std::fprintf(out, "%s\\%03o%s", on, b, off);
  }
}

void unitDumpLog(const unitInfo_t* u, int maxLines, int raw, int html, FILE* out) {
  const char* on = html ? "<b>" : "\033[1m";
  const char* off = html ? "</b>" : "\033[0m";
  const int lines = unitGetLogSize(u);
  if (lines == 0) {
    if (!raw) std::fprintf(out, "%s(no lines yet)%s\n", on, off);
    return;
  }
  int skipped = 0;
  // A negative maxLines shows the whole log. With 10 lines and a maxLines of 3, the oldest 7 are
  // skipped.
  if (maxLines != -1 && maxLines >= 0 && maxLines < lines) skipped = lines - maxLines;
  const int ipmiForm = u->nvValid && u->nvram.mode == IPMI_MODE;
  uint32_t previous = 0;
  for (int k = skipped; k < lines; k++) {
    // k counts from the oldest line, and the modulo carries it past the end of the array.
    const unitLogLine_t& line = u->log[(u->logTail + k) % UNIT_LOG_LINES];
    const bool event = line.flags & UNIT_LOG_EVENT;
    const auto* text = reinterpret_cast<const uint8_t*>(line.text);
    if (raw) {
      // Raw output holds only what the unit sent: no events, headers or markup.
      if (!event) std::fwrite(text, 1, static_cast<size_t>(unitLogCount(line)), out);
      continue;
    }
    if (k == skipped) {
      if (skipped)
        std::fprintf(out, "%s[%d earlier lines, this is: %s]%s\n", on, skipped, timeText(line.time).c_str(), off);
      else
        std::fprintf(out, "%s[First entry at: %s]%s\n", on, timeText(line.time).c_str(), off);
    } else if (event || static_cast<int64_t>(line.time) - previous > 60) {
      // Signed 64-bit, so a clock that was set back gives a negative gap instead of a huge
      // unsigned one.
      const int64_t gap = static_cast<int64_t>(line.time) - previous;
      const char* unitWord = gap < 60 ? "seconds" : gap < 3600 ? "minutes" : gap < 86400 ? "hours" : "days";
      // Division drops the remainder: 7300 seconds print as "2 hours".
      const int64_t amount = gap < 60 ? gap : gap < 3600 ? gap / 60 : gap < 86400 ? gap / 3600 : gap / 86400;
      std::fprintf(out, "%s[%d %s later: %s]%s\n", on, static_cast<int>(amount), unitWord, timeText(line.time).c_str(), off);
    }
    // Updated for each line, headed or not, so a gap runs between neighbouring lines and not from
    // the last header.
    previous = line.time;
    if (event) std::fprintf(out, "%sEvent: ", on);
    unitLogPrintBytes(out, text, unitLogCount(line), html, ipmiForm);
    // Closes the emphasis opened before "Event: ", so the event's text is highlighted as well.
    if (event) std::fputs(off, out);
  }
}

void unitDump() {
  std::printf("%d active units:\n", unitCount);
  if (!sharedData) return;
  for (int slot = 0; slot < MAX_UNITS; slot++) {
    const unitInfo_t& u = sharedData->units[slot];
    if (!u.inUse) continue;
    std::printf("#%2d: n=%02x s=%08x%08x ", slot, u.node, u.serialHigh, u.serialLow);
    if (u.state & UNIT_STATE_ABSENT) std::printf("[DELETED] ");
    // Blank nvram is tested first, so it is reported as such even if nvValid is also set.
    if (u.nvBlank)
      std::printf("(blank nvram) ");
    else if (u.nvValid)
      std::printf("chan=%d name=\"%s\" baud=%d %d%c%d ", u.nvram.channel, nameText(u).c_str(), baudOf(u), u.nvram.dataBits,
                  u.nvram.parity, u.nvram.stopBits);
    else
      std::printf("(no nvram yet) ");
    std::printf("\n");
  }
}
