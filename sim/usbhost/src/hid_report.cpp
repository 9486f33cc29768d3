// The HID report-descriptor parser: walks short items keeping the global
// state (with Push/Pop) and the local usages, and lays each main item's values
// out in its report, per report type and report id.
#include "usbhost/hid_report.h"

#include <algorithm>
#include <map>
#include <utility>

namespace {
enum : uint8_t { TYPE_MAIN = 0, TYPE_GLOBAL = 1, TYPE_LOCAL = 2 };
enum : uint8_t {
  MAIN_INPUT = 0x8, MAIN_OUTPUT = 0x9, MAIN_COLLECTION = 0xA, MAIN_FEATURE = 0xB, MAIN_END_COLLECTION = 0xC
};
enum : uint8_t {
  GLOBAL_USAGE_PAGE = 0, GLOBAL_LOGICAL_MIN = 1, GLOBAL_LOGICAL_MAX = 2, GLOBAL_PHYSICAL_MIN = 3,
  GLOBAL_PHYSICAL_MAX = 4, GLOBAL_UNIT_EXPONENT = 5, GLOBAL_UNIT = 6, GLOBAL_REPORT_SIZE = 7,
  GLOBAL_REPORT_ID = 8, GLOBAL_REPORT_COUNT = 9, GLOBAL_PUSH = 10, GLOBAL_POP = 11
};
enum : uint8_t { LOCAL_USAGE = 0, LOCAL_USAGE_MIN = 1, LOCAL_USAGE_MAX = 2, LOCAL_DELIMITER = 10 };
constexpr uint8_t COLLECTION_APPLICATION = 0x01;
constexpr uint8_t LONG_ITEM = 0xFE;
// As many entries as one 16-bit usage page has, which bounds the memory a usage range can take.
constexpr uint32_t MAX_USAGES_PER_ITEM = 0x10000;
constexpr uint32_t MAX_REPORT_BITS = 8 * 4096;

// State that carries over from one main item to the next. Push and Pop save and restore it whole,
// so the usage page and the report id come back together with the sizes and ranges.
struct globalState {
  uint16_t usagePage = 0;
  int32_t logicalMin = 0, logicalMax = 0, physicalMin = 0, physicalMax = 0;
  uint32_t reportSize = 0, reportCount = 0;
  uint8_t reportId = 0;
};

// State that applies to a single main item; mainItem replaces it with a fresh one after each.
struct localState {
  std::vector<uint32_t> usages;
  bool haveMin = false;
  uint32_t usageMin = 0;
  size_t itemOffset = 0;  // where the pending Usage Minimum was, for messages
};

struct parser {
  hidReportDescriptor out;
  globalState global;
  std::vector<globalState> stack;
  localState local;
  struct openCollection {
    uint32_t usage;
    bool application;
  };
  std::vector<openCollection> collections;
  // Bits laid out so far in each report, keyed by type and id. Input and Output reports with the
  // same id therefore grow independently, and a descriptor may switch between ids and come back
  // without losing its place.
  std::map<std::pair<hidReportType, uint8_t>, uint32_t> bitsUsed;
  void error(size_t offset, const std::string& what) {
    out.errors.push_back("report descriptor offset " + std::to_string(offset) + ": " + what);
  }
  // Usage of the innermost open application collection, 0 outside any.
  uint32_t application() const {
    for (auto c = collections.rbegin(); c != collections.rend(); ++c)
      if (c->application) return c->usage;
    return 0;
  }
  // Needed beside application(), which returns 0 both outside any application collection and
  // inside one that was opened without a usage.
  bool insideApplication() const {
    for (const openCollection& c : collections)
      if (c.application) return true;
    return false;
  }
};

// Assembles little-endian data: the bytes 34 12 give 0x1234. With n == 0 the result is 0, which is
// how an item without data reads.
uint32_t unsignedData(const uint8_t* p, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint32_t{p[i]} << (8 * i);
  return v;
}

// The width decides the sign: the single byte FF is -1, but the two bytes FF 00 are 255.
int32_t signedData(const uint8_t* p, size_t n) {
  uint32_t v = unsignedData(p, n);
  if (n == 1) return static_cast<int8_t>(v);
  if (n == 2) return static_cast<int16_t>(v);
  return static_cast<int32_t>(v);
}

// A usage item of 1 or 2 data bytes is completed with the usage page in force;
// a 4-byte one carries its own page.
uint32_t extendedUsage(const parser& p, uint32_t data, size_t n) {
  return n == 4 ? data : hidUsage(p.global.usagePage, static_cast<uint16_t>(data));
}

// Problems are recorded but mostly do not stop the layout, since skipping a field would shift
// everything after it in the same report. The exception is a field that would exceed the report
// limit, which is dropped without taking up any bits.
void mainField(parser& p, hidReportType type, uint32_t flags, size_t offset) {
  const globalState& g = p.global;
  if (g.reportSize == 0) p.error(offset, "main item with Report Size 0");
  if (g.reportCount == 0) p.error(offset, "main item with Report Count 0");
  if (g.logicalMin > g.logicalMax && !(flags & HID_CONSTANT))
    p.error(offset, "Logical Minimum " + std::to_string(g.logicalMin) + " > Logical Maximum " +
                        std::to_string(g.logicalMax));
  if (g.reportSize > 32) p.error(offset, "Report Size " + std::to_string(g.reportSize) + " > 32 is not decoded");
  if (p.local.haveMin) p.error(p.local.itemOffset, "Usage Minimum without Usage Maximum");
  if (!p.insideApplication() && !(flags & HID_CONSTANT)) p.error(offset, "data field outside any application collection");

  // A report seen for the first time starts at 0. The field below copies this value as its bit
  // offset, so it has to be built before the total grows. Three 1-bit buttons, 5 bits of padding
  // and an 8-bit X land at offsets 0, 3 and 8.
  uint32_t& used = p.bitsUsed[{type, g.reportId}];
  hidField f{type, g.reportId, used, g.reportSize, g.reportCount, flags,
             g.logicalMin, g.logicalMax, g.physicalMin, g.physicalMax,
             p.application(), p.local.usages};
  // Size and count both come straight from the descriptor, and their 32-bit product could wrap and
  // slip under the limit.
  const uint64_t bits = uint64_t{g.reportSize} * g.reportCount;
  if (used + bits > MAX_REPORT_BITS) {
    p.error(offset, "report longer than " + std::to_string(MAX_REPORT_BITS / 8) + " bytes");
    return;
  }
  // The bits are counted even when the field is not kept below, as with a size over 32, so that
  // later fields keep their correct offsets.
  used += static_cast<uint32_t>(bits);
  if (g.reportSize != 0 && g.reportCount != 0 && g.reportSize <= 32) p.out.fields.push_back(std::move(f));
}

void mainItem(parser& p, uint8_t tag, uint32_t data, size_t offset) {
  switch (tag) {
    case MAIN_INPUT: mainField(p, hidReportType::INPUT, data, offset); break;
    case MAIN_OUTPUT: mainField(p, hidReportType::OUTPUT, data, offset); break;
    case MAIN_FEATURE: mainField(p, hidReportType::FEATURE, data, offset); break;
    case MAIN_COLLECTION: {
      // A collection is named by the first usage given before it, or 0 if there was none.
      const uint32_t usage = p.local.usages.empty() ? 0 : p.local.usages.front();
      // Collections of other kinds are stacked too, so that each End Collection closes the right
      // one.
      p.collections.push_back({usage, (data & 0xFF) == COLLECTION_APPLICATION});
      break;
    }
    case MAIN_END_COLLECTION:
      if (p.collections.empty())
        p.error(offset, "End Collection without Collection");
      else
        p.collections.pop_back();
      break;
    default: p.error(offset, "unknown main item tag " + std::to_string(tag));
  }
  // Local items end with the main item they precede, and that includes Collection and End
  // Collection. Without this reset, the usages of a collection would leak into its first field.
  p.local = localState{};
}

// Changes here do not touch fields already laid out, because mainField copies the values into each
// field.
void globalItem(parser& p, uint8_t tag, const uint8_t* d, size_t n, size_t offset) {
  const uint32_t u = unsignedData(d, n);
  globalState& g = p.global;
  switch (tag) {
    case GLOBAL_USAGE_PAGE:
      if (n == 4 && (u >> 16)) p.error(offset, "Usage Page wider than 16 bits");
      g.usagePage = static_cast<uint16_t>(u);
      break;
    case GLOBAL_LOGICAL_MIN: g.logicalMin = signedData(d, n); break;
    case GLOBAL_LOGICAL_MAX: g.logicalMax = signedData(d, n); break;
    case GLOBAL_PHYSICAL_MIN: g.physicalMin = signedData(d, n); break;
    case GLOBAL_PHYSICAL_MAX: g.physicalMax = signedData(d, n); break;
    case GLOBAL_UNIT_EXPONENT:
    case GLOBAL_UNIT: break;
    case GLOBAL_REPORT_SIZE: g.reportSize = u; break;
    case GLOBAL_REPORT_COUNT: g.reportCount = u; break;
    case GLOBAL_REPORT_ID:
      if (u == 0 || u > 255) {
        // A bad id is reported and the previous one stays in force.
        p.error(offset, "Report ID " + std::to_string(u) + " (must be 1..255)");
      } else {
        g.reportId = static_cast<uint8_t>(u);
        p.out.usesReportIds = true;
      }
      break;
    case GLOBAL_PUSH:
      p.stack.push_back(g);
      break;
    case GLOBAL_POP:
      if (p.stack.empty()) {
        p.error(offset, "Pop without Push");
      } else {
        g = p.stack.back();
        p.stack.pop_back();
      }
      break;
    default: p.error(offset, "unknown global item tag " + std::to_string(tag));
  }
}

void localItem(parser& p, uint8_t tag, const uint8_t* d, size_t n, size_t offset) {
  const uint32_t usage = extendedUsage(p, unsignedData(d, n), n);
  localState& l = p.local;
  switch (tag) {
    case LOCAL_USAGE:
      if (l.usages.size() < MAX_USAGES_PER_ITEM) l.usages.push_back(usage);
      break;
    case LOCAL_USAGE_MIN:
      l.haveMin = true;
      l.usageMin = usage;
      // A minimum left without its maximum is noticed only at the next main item, so its position
      // is remembered for that message.
      l.itemOffset = offset;
      break;
    case LOCAL_USAGE_MAX:
      if (!l.haveMin) {
        p.error(offset, "Usage Maximum without Usage Minimum");
      } else if (usage < l.usageMin) {
        p.error(offset, "Usage Maximum below Usage Minimum");
      } else if ((usage >> 16) != (l.usageMin >> 16)) {
        p.error(offset, "Usage Minimum and Maximum on different usage pages");
      } else {
        // Expands the range into single usages, so 0x00090001 to 0x00090003 adds three. The size
        // cap also ends the loop when the maximum is 0xFFFFFFFF, where u would wrap to 0 and the
        // first condition would stay true.
        for (uint32_t u = l.usageMin; u <= usage && l.usages.size() < MAX_USAGES_PER_ITEM; ++u) l.usages.push_back(u);
      }
      // Cleared after a rejected range as well, otherwise mainField would report the same minimum
      // a second time as unfinished.
      l.haveMin = false;
      break;
    case LOCAL_DELIMITER: break;  // alternative usage sets: the first usages given are used
    default: break;               // designators and strings: not needed to decode reports
  }
}
}  // namespace

// Returns a result even for a malformed descriptor: what was decoded is in fields and the
// complaints are in errors, so callers have to look at both. An item that runs past the end stops
// the walk, since there is no way to find the next item's start.
hidReportDescriptor hidParseReportDescriptor(std::span<const uint8_t> bytes) {
  parser p;
  size_t i = 0;
  while (i < bytes.size()) {
    const uint8_t prefix = bytes[i];
    if (prefix == LONG_ITEM) {
      // Long items carry no report layout; skip them whole.
      if (i + 2 >= bytes.size() || i + 3 + bytes[i + 1] > bytes.size()) {
        p.error(i, "long item runs past the end");
        break;
      }
      i += 3 + bytes[i + 1];
      continue;
    }
    // The two low bits are a size code rather than a count: code 3 means four bytes. Prefix 0x95
    // splits into tag 9, type 1 and one data byte, which is a Report Count.
    static constexpr size_t dataBytes[] = {0, 1, 2, 4};
    const size_t n = dataBytes[prefix & 3];
    const uint8_t type = (prefix >> 2) & 3;
    const uint8_t tag = prefix >> 4;
    if (i + 1 + n > bytes.size()) {
      p.error(i, "item with prefix " + std::to_string(prefix) + " runs past the end");
      break;
    }
    const uint8_t* d = bytes.data() + i + 1;
    switch (type) {
      case TYPE_MAIN: mainItem(p, tag, unsignedData(d, n), i); break;
      case TYPE_GLOBAL: globalItem(p, tag, d, n, i); break;
      case TYPE_LOCAL: localItem(p, tag, d, n, i); break;
      default: p.error(i, "reserved item type");
    }
    i += 1 + n;
  }
  if (!p.collections.empty()) p.error(bytes.size(), std::to_string(p.collections.size()) + " collection(s) not closed");
  if (!p.stack.empty()) p.error(bytes.size(), "Push without Pop");
  // This can be judged only after the whole walk, because a Report ID may appear after fields that
  // were laid out under id 0.
  if (p.out.usesReportIds) {
    for (const auto& [key, bits] : p.bitsUsed)
      if (key.second == 0 && bits > 0) {
        p.out.errors.push_back("report descriptor: fields without a Report ID next to fields with one");
        break;
      }
  }
  // Bits of undecoded fields count here as well. Three 1-bit buttons without padding, for example,
  // are reported as 3 bits.
  for (const auto& [key, bits] : p.bitsUsed)
    if (bits % 8) p.out.errors.push_back("report descriptor: report " + std::to_string(key.second) + " is " +
                                         std::to_string(bits) + " bits, not a whole number of bytes");
  // The result is a member of p, so a plain return would copy it.
  return std::move(p.out);
}

// The length is where the furthest kept field ends, rounded up to bytes, plus one for the id byte
// if the device uses report ids. Constant padding is kept as a field and so counts too. 24 bits
// give 3 bytes, or 4 with ids; a report without fields gives 0.
size_t hidReportBytes(const hidReportDescriptor& d, hidReportType type, uint8_t reportId) {
  uint32_t bits = 0;
  bool found = false;
  for (const hidField& f : d.fields)
    if (f.type == type && f.reportId == reportId) {
      bits = std::max(bits, f.bitOffset + f.size * f.count);
      found = true;
    }
  if (!found) return 0;
  return (bits + 7) / 8 + (d.usesReportIds ? 1 : 0);
}

// Bit offsets start at 0 for each report id, so data must begin after the id byte. An index past
// the count, or a value that does not fit entirely in a short report, reads as 0.
int32_t hidFieldValue(const hidField& f, uint32_t index, std::span<const uint8_t> data) {
  const uint64_t first = uint64_t{f.bitOffset} + uint64_t{index} * f.size;
  if (index >= f.count || first + f.size > uint64_t{data.size()} * 8) return 0;
  uint32_t v = 0;
  for (uint32_t b = 0; b < f.size; ++b) {
    const uint64_t bit = first + b;
    // Bits are taken lowest first and may cross byte boundaries: a 12-bit value at offset 4 in the
    // bytes 50 12 reads as 0x125.
    if (data[bit / 8] & (1u << (bit % 8))) v |= 1u << b;
  }
  // A value is signed only if its logical minimum is negative. In an 8-bit field 0xFF then becomes
  // -1, and otherwise stays 255. Size 32 is left out because it needs no extension and a shift by
  // 32 is undefined.
  if (f.logicalMin < 0 && f.size < 32 && (v & (1u << (f.size - 1)))) v |= ~0u << f.size;
  return static_cast<int32_t>(v);
}

// The counterpart of hidFieldValue, with the same bit order and limits. Neighbouring bits in
// shared bytes are preserved, value bits above the field's size are ignored, and nothing is
// written if the value does not fit in data.
void hidFieldSet(const hidField& f, uint32_t index, std::span<uint8_t> data, uint32_t value) {
  const uint64_t first = uint64_t{f.bitOffset} + uint64_t{index} * f.size;
  if (index >= f.count || first + f.size > uint64_t{data.size()} * 8) return;
  for (uint32_t b = 0; b < f.size; ++b) {
    const uint64_t bit = first + b;
    const uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
    if (value & (1u << b))
      data[bit / 8] |= mask;
    else
      data[bit / 8] &= static_cast<uint8_t>(~mask);
  }
}

// With fewer usages than values, the last usage covers the rest: for X, Y and a count of 3, index
// 2 is Y again.
uint32_t hidVariableUsage(const hidField& f, uint32_t index) {
  if (f.usages.empty()) return 0;
  return f.usages[std::min<size_t>(index, f.usages.size() - 1)];
}

// An array value selects from the usage list, counted from the logical minimum: with a minimum of
// 1, value 3 picks the third usage. Values outside the logical range or the list give 0, meaning
// no usage. The 64-bit difference cannot overflow.
uint32_t hidArrayUsage(const hidField& f, int32_t v) {
  const int64_t i = int64_t{v} - f.logicalMin;
  if (v < f.logicalMin || v > f.logicalMax || i >= static_cast<int64_t>(f.usages.size())) return 0;
  return f.usages[static_cast<size_t>(i)];
}
