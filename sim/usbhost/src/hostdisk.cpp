// The control tool's `host-disk` command: what the host's mass-storage
// driver found, and block reads and writes through it, as text.
#include <cstdio>
#include <cstdlib>

#include "common/byteorder.h"
#include "host_internal.h"
#include "usbhost/hostdisk.h"

namespace {
constexpr size_t HEX_LIMIT = 8192;  // larger reads print only their checksum
constexpr uint32_t MAX_COMMAND_BLOCKS = 4096;

// Accepts what base 0 allows: decimal, 0x for hexadecimal and a leading 0 for octal, so "010" is
// 8. The minus sign is refused up front because strtoull would accept and negate it. Input too
// large even for strtoull comes back as its maximum and fails the 32-bit test.
bool parseNumber(const std::string& s, uint32_t* out) {
  if (s.empty() || s[0] == '-') return false;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (*end || v > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Two digits make one byte, so an odd length is refused. Bytes are appended as they are decoded,
// which means that after a failure *out may hold the first part.
bool parseHex(const std::string& s, std::vector<uint8_t>* out) {
  if (s.empty() || s.size() % 2) return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    char pair[3] = {s[i], s[i + 1], 0};
    char* end = nullptr;
    const unsigned long v = std::strtoul(pair, &end, 16);
    if (*end) return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

// Makes a fixed-width text field printable: bytes outside ASCII 0x20..0x7E become dots, and the
// padding spaces at the end are removed. The range is cut off at the end of d.
std::string field(std::span<const uint8_t> d, size_t from, size_t n) {
  std::string s;
  for (size_t i = from; i < from + n && i < d.size(); ++i) s += (d[i] >= 0x20 && d[i] < 0x7F) ? char(d[i]) : '.';
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// firstByte is the position on the medium, so the offsets printed are those of the disk rather
// than of the buffer. The last line may be shorter than 16 bytes.
std::string hexLines(uint64_t firstByte, std::span<const uint8_t> d) {
  std::string t;
  char b[24];
  for (size_t i = 0; i < d.size(); i += 16) {
    std::snprintf(b, sizeof b, "%08llx:", static_cast<unsigned long long>(firstByte + i));
    t += b;
    for (size_t k = i; k < i + 16 && k < d.size(); ++k) {
      std::snprintf(b, sizeof b, " %02x", d[k]);
      t += b;
    }
    t += "\n";
  }
  return t;
}

// Runs one job to its end; "" or the error text.
std::string run(usbHost* host, std::shared_ptr<hostDiskJob> job, const std::function<bool(hostDiskJob&)>& wait) {
  if (!hostDiskSubmit(host, job)) return "no mass-storage device is bound";
  if (!wait(*job)) return "the host did not finish the request in time";
  // The outcome is read under the job's own lock, after the wait has succeeded.
  std::lock_guard<std::mutex> g(job->lock);
  // A failure without a text becomes "failed", because callers take an empty string as success.
  return job->ok ? "" : job->error.empty() ? "failed" : job->error;
}

// Lines appear only when they apply: an unbound driver yields just the bound and error lines, and
// the capacity needs a medium.
std::string statusText(const hostDiskInfo& i, const std::vector<std::string>& errors) {
  std::string t;
  t += std::string("bound ") + (i.bound ? "yes" : "no") + "\n";
  if (i.bound) {
    t += "type " + std::string(i.deviceType == 5 ? "cdrom" : i.deviceType == 0 ? "disk" : "other") + "\n";
    t += "vendor \"" + i.vendor + "\"\nproduct \"" + i.product + "\"\nrevision \"" + i.revision + "\"\n";
    t += std::string("medium ") + (i.present ? "present" : "absent") + "\n";
    if (i.present) {
      t += "capacity " + std::to_string(i.blocks) + " blocks of " + std::to_string(i.blockSize) + " bytes (" +
           std::to_string(uint64_t{i.blocks} * i.blockSize) + " bytes)\n";
      t += std::string("write-protected ") + (i.writeProtected ? "yes" : "no") + "\n";
    }
    char b[64];
    std::snprintf(b, sizeof b, "sense %02x/%02x/%02x\n", i.senseKey, i.asc, i.ascq);
    t += b;
    t += "commands " + std::to_string(i.commands) + " failed " + std::to_string(i.failedCommands) + " phase-errors " +
         std::to_string(i.phaseErrors) + " resets " + std::to_string(i.resetRecoveries) + "\n";
    t += "blocks-read " + std::to_string(i.blocksRead) + " blocks-written " + std::to_string(i.blocksWritten) + "\n";
  }
  t += "errors " + std::to_string(errors.size()) + "\n";
  for (const std::string& e : errors) t += "error: " + e + "\n";
  return t;
}
}  // namespace

// The common reflected CRC-32, as used by zlib, with all bits set at the start and inverted at the
// end. Empty input gives 0, and the text 123456789 gives cbf43926.
uint32_t hostDiskCrc32(std::span<const uint8_t> bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) {
    crc ^= b;
    // The subtraction turns the low bit into a mask of all ones or all zeros, so the polynomial is
    // applied only when a 1 is shifted out.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The size check covers all the fixed offsets used below. A missing 55aa signature is reported but
// does not keep the other fields from being printed.
std::string hostDiskBootText(std::span<const uint8_t> d) {
  if (d.size() < 512) return "error: the block holds " + std::to_string(d.size()) + " bytes\n";
  std::string t;
  const bool signature = d[510] == 0x55 && d[511] == 0xAA;
  t += "oem \"" + field(d, 3, 8) + "\"\n";
  const unsigned bytesPerSector = loadLe16(&d[11]);
  const unsigned sectorsPerFat16 = loadLe16(&d[22]);
  // FAT32 keeps its extended boot record after the longer BPB.
  const size_t ext = sectorsPerFat16 == 0 ? 64 : 36;
  // The value 0x29 marks a record that has a label and a file-system name. The label is then at
  // byte 43, or at byte 71 on FAT32, and the name follows 11 bytes later.
  if (d[ext + 2] == 0x29) {
    t += "label \"" + field(d, ext + 7, 11) + "\"\n";
    t += "filesystem \"" + field(d, ext + 18, 8) + "\"\n";
  } else {
    t += "label none\n";
  }
  t += "bytes-per-sector " + std::to_string(bytesPerSector) + "\n";
  t += std::string("signature ") + (signature ? "55aa" : "missing") + "\n";
  return t;
}

// Four 16-byte entries start at byte 446 and end right before the signature at 510. Unused entries
// are printed too, so there are four partition lines whatever the table holds.
std::string hostDiskMbrText(std::span<const uint8_t> d) {
  if (d.size() < 512) return "error: the block holds " + std::to_string(d.size()) + " bytes\n";
  std::string t;
  char b[96];
  for (int p = 0; p < 4; ++p) {
    const uint8_t* e = d.data() + 446 + 16 * p;
    // The entries are not aligned to four bytes, so their numbers are loaded through the helper
    // instead of a pointer cast.
    const uint32_t start = loadLe32(e + 8);
    const uint32_t count = loadLe32(e + 12);
    std::snprintf(b, sizeof b, "partition %d type 0x%02x boot 0x%02x start %u blocks %u\n", p + 1, e[4], e[0], start,
                  count);
    t += b;
  }
  t += std::string("signature ") + (d[510] == 0x55 && d[511] == 0xAA ? "55aa" : "missing") + "\n";
  return t;
}

// Runs jobs one after another, each to its end, and returns the text to print. Failures begin with
// "error: ". The caller supplies wait, which decides how long a job may take and returns false
// when it gives up.
std::string hostDiskCommand(usbHost* host, const std::vector<std::string>& args,
                            const std::function<bool(hostDiskJob&)>& wait) {
  const std::string word = args.empty() ? "status" : args[0];
  if (!host) return "error: no USB host is loaded\n";
  if (word == "status") {
    const hostDiskInfo i = hostDiskState(host);
    std::vector<std::string> errors;
    // Enumeration errors cover the whole device, so those that mention mass storage are picked out
    // by their text.
    for (const std::string& e : usbHostEnumeration(host).errors)
      if (e.find("mass storage") != std::string::npos) errors.push_back(e);
    return statusText(i, errors);
  }
  const hostDiskInfo info = hostDiskState(host);
  if (word == "read" || word == "boot" || word == "mbr") {
    // These defaults, one block at address 0, are what boot and mbr read; further arguments to
    // them are ignored.
    uint32_t lba = 0, count = 1;
    if (word == "read" && (args.size() != 3 || !parseNumber(args[1], &lba) || !parseNumber(args[2], &count) ||
                           count == 0 || count > MAX_COMMAND_BLOCKS))
      return "error: host-disk read takes LBA COUNT (1.." + std::to_string(MAX_COMMAND_BLOCKS) + " blocks)\n";
    auto job = std::make_shared<hostDiskJob>();
    job->what = hostDiskJob::kind::READ;
    job->lba = lba;
    job->count = count;
    if (std::string e = run(host, job, wait); !e.empty()) return "error: " + e + "\n";
    if (word == "boot") return hostDiskBootText(job->data);
    if (word == "mbr") return hostDiskMbrText(job->data);
    std::string t;
    // With 512-byte blocks, 16 blocks are still dumped in hex, while 17 give just the checksum
    // line.
    if (job->data.size() <= HEX_LIMIT) t = hexLines(uint64_t{lba} * info.blockSize, job->data);
    char b[64];
    std::snprintf(b, sizeof b, "crc32 %08x bytes %zu\n", hostDiskCrc32(job->data), job->data.size());
    return t + b;
  }
  if (word == "write") {
    uint32_t lba = 0;
    std::vector<uint8_t> bytes;
    if (args.size() != 3 || !parseNumber(args[1], &lba) || !parseHex(args[2], &bytes))
      return "error: host-disk write takes LBA HEXBYTES\n";
    // Besides giving a clear message, this keeps the divisions below from dividing by zero.
    if (info.blockSize == 0) return "error: no medium\n";
    // Rounds up to whole blocks: 700 bytes on a medium with 512-byte blocks take 2.
    const uint32_t count = static_cast<uint32_t>((bytes.size() + info.blockSize - 1) / info.blockSize);
    auto job = std::make_shared<hostDiskJob>();
    job->what = hostDiskJob::kind::WRITE;
    job->lba = lba;
    job->count = count;
    job->data.assign(size_t{count} * info.blockSize, 0);
    if (bytes.size() % info.blockSize) {
      // Only whole blocks go over the wire: keep the rest of the last one.
      auto last = std::make_shared<hostDiskJob>();
      // For those 700 bytes, the second block is fetched first: its first 188 bytes will be
      // replaced and the other 324 written back as they were. If the fetch fails, nothing has been
      // written yet.
      last->lba = lba + count - 1;
      last->count = 1;
      if (std::string e = run(host, last, wait); !e.empty()) return "error: " + e + "\n";
      std::copy(last->data.begin(), last->data.end(), job->data.end() - info.blockSize);
    }
    // This has to come after the old block was copied in, or the old contents would overwrite the
    // end of the new data.
    std::copy(bytes.begin(), bytes.end(), job->data.begin());
    if (std::string e = run(host, job, wait); !e.empty()) return "error: " + e + "\n";
    return "wrote " + std::to_string(count) + " blocks at " + std::to_string(lba) + "\n";
  }
  if (word == "lock" || word == "eject") {
    auto job = std::make_shared<hostDiskJob>();
    if (word == "eject")
      job->what = hostDiskJob::kind::EJECT;
    else if (args.size() == 2 && (args[1] == "on" || args[1] == "off"))
      job->what = args[1] == "on" ? hostDiskJob::kind::PREVENT_REMOVAL : hostDiskJob::kind::ALLOW_REMOVAL;
    else
      return "error: host-disk lock takes on or off\n";
    if (std::string e = run(host, job, wait); !e.empty()) return "error: " + e + "\n";
    // Success prints nothing for these two commands.
    return "";
  }
  return "error: host-disk takes status, read, write, boot, mbr, lock or eject\n";
}
