// The flash image writer: options, the checks of every item before any is
// written, erase / blank check / write per erase block, verification against
// the flash as the processor sees it, retries and progress reports.
#include <fcntl.h>
#include <getopt.h>
#include <mtd/mtd-user.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "common/byteorder.h"
#include "common/fileio.h"
#include "common/log.h"
#include "common/unitroot.h"
#include "flashwr/flashwr.h"
#include "hw/boardio.h"
#include "hw/machine.h"

namespace {
constexpr const char* PROGRESS_PATH = "/var/progress";
// A report is due whenever the written total crosses a multiple of this.
constexpr size_t PROGRESS_STEP = 64 * 1024;
// Blank-check and verification failures of one item count together against this limit.
constexpr int ATTEMPT_LIMIT = 10;
constexpr int MAX_BUNDLE_ITEMS = 20;
// More than the whole flash can hold: such a file is refused before it is read.
constexpr off_t INPUT_MAX_BYTES = 64l << 20;

// Settings shared by the whole run. writerMain resets them and trailers may later turn `reboot`
// on. An open `progress` stream also suppresses the reboot and keeps the retry limit in force.
struct writerState {
  int verbose = 1;
  bool reboot = false;
  FILE* progress = nullptr;
};
writerState W;

void say(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void say(int level, const char* format, ...) {
  if (W.verbose < level) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
}

// A refusal before anything was written: flashwrMain reports it and ends
// with status 5.
struct noChange {
  std::string why;
};
// Unwinds from any depth straight to flashwrMain, so the checks need no error results of their
// own.
[[noreturn]] void failNoChange(std::string why) { throw noChange{std::move(why)}; }

// A line that replaces the previous one: on a terminal by a carriage return,
// in a file by writing it again at the same place.
void progressLine(const char* text, bool terminal) {
  if (terminal) {
    std::printf("%s\r", text);
    std::fflush(stdout);
    return;
  }
  // The position is taken before printing, and the stream returns there so that the next line
  // overwrites this one. On a pipe ftell gives -1 and the lines simply follow each other.
  const long at = std::ftell(stdout);
  std::printf("%s\n", text);
  std::fflush(stdout);
  if (at >= 0) std::fseek(stdout, at, SEEK_SET);
}

// Adds a line such as "progress=kernel: 45%" to the -p file. `format` must take exactly one int;
// the flush lets a reader see each step at once.
void progressRecord(const char* contents, const char* format, int value) {
  if (!W.progress) return;
  std::fprintf(W.progress, "progress=%s: ", contents);
  std::fprintf(W.progress, format, value);
  std::fflush(W.progress);
}

// Uses the local time zone; a time that cannot be converted gives an empty string.
std::string releaseDate(uint32_t when) {
  time_t t = static_cast<time_t>(when);
  struct tm local{};
  char text[64] = "";
  if (localtime_r(&t, &local)) std::strftime(text, sizeof text, "%B %e/%Y", &local);
  return text;
}

// The whole input, read once: the signature, the checks and the writing all
// see the same bytes, whatever happens to the file meanwhile.
struct inputFile {
  std::vector<uint8_t> bytes;
  std::string path;
};

// One item ready to be written: its place in the input, the target and how
// much of it goes into the flash.
struct itemPlan {
  bool hasTrailer = false;
  fileTrailer_t trailer;
  size_t start = 0;
  // Includes the item's own trailer; `amount` is 64 bytes less when TF_NO_TRAILER_WRITE is set.
  size_t size = 0;
  size_t amount = 0;  // bytes written into the flash
  std::string device;
  // Set only when the target came from the partition flags. Without it the item is written but not
  // read back.
  bool offsetKnown = false;
  uint32_t offset = 0;
};

// `end` is the offset just past the trailer, so the 64 bytes before it are decoded. Both range
// failures end the process instead of counting as refusals.
fileTrailer_t readTrailer(const inputFile& in, size_t end, uint32_t* computedCrc, const char* seekWhat,
                          const char* readWhat) {
  if (end < TRAILER_SIZE) {
    // No system call has failed here, so errno is set by hand before _pdie.
    errno = EINVAL;
    _pdie(seekWhat, "%s", in.path.c_str());
  }
  if (end > in.bytes.size()) {
    errno = EIO;
    _pdie(readWhat, "%s", in.path.c_str());
  }
  return trailerDecode(std::span<const uint8_t, TRAILER_SIZE>(in.bytes.data() + end - TRAILER_SIZE, TRAILER_SIZE),
                       computedCrc);
}

// With no board letter, 'X' is used, and an image tied to another letter fails the hardware check.
char unitBoard() {
  const char b = boardLetter();
  return b ? b : 'X';
}

void checkTrailer(const inputFile& in, const fileTrailer_t& t, uint32_t computedTrailerCrc, size_t start, size_t size) {
  // Must come first: it keeps the subtraction below from wrapping and the CRC inside the input.
  if (size < TRAILER_SIZE || start + size > in.bytes.size()) failNoChange("File is wrong size.");
  // The data CRC leaves out the item's last 64 bytes: a 1064-byte item is summed over 1000.
  const uint32_t dataCrc = flashCrc(0, std::span<const uint8_t>(in.bytes.data() + start, size - TRAILER_SIZE));
  const std::string problem = trailerProblem(t, computedTrailerCrc, static_cast<uint32_t>(size), dataCrc, unitBoard());
  if (!problem.empty()) failNoChange(problem);
}

// Everything about one item that can be checked without touching the flash.
itemPlan planItem(const inputFile& in, const fileTrailer_t* t, uint32_t computedTrailerCrc, size_t start, size_t size,
                  const std::string& deviceOption) {
  itemPlan p;
  p.start = start;
  p.size = size;
  p.amount = size;
  // The target is chosen by rising priority: the -d option, then the trailer's device text, then
  // its partition flags.
  p.device = deviceOption;
  if (t) {
    checkTrailer(in, *t, computedTrailerCrc, start, size);
    p.hasTrailer = true;
    p.trailer = *t;
    if (t->device[0]) p.device = t->device;
    // This is shared state: one item with the flag asks for a reboot after the whole run, and
    // nothing clears it again.
    if (t->flags & TF_REBOOT) W.reboot = true;
    if (t->flags & TF_NO_TRAILER_WRITE) p.amount = size - TRAILER_SIZE;
    say(1, "\nFile contents: %s\n", t->contents);
    say(1, " Release date: %s\n", releaseDate(t->date).c_str());
    say(1, "   Total size: %zu bytes\n\n", size);
  }
  if (W.reboot && !W.progress) say(1, "System will reboot once file is written.\n\n");
  if (t && (t->flags & TF_PS2_COPROC)) {
    std::printf("XXX no support for PS/2 co-processor here.\n");
    failNoChange("XXX no support for PS/2 co-processor here.");
  }
  if (t && (t->flags & TF_PS2_CPLD)) {
    std::printf("Upgrading on-board PS/2 CPLD.\n\n");
    failNoChange("XXX need code to do this.");
  }
  if (t && (t->flags & TF_PARTITION)) {
    uint32_t offset = 0;
    // The lookup yields the device and also its offset in the flash, which verifySetup needs to
    // find the partition in physical memory.
    const char* device = mtdLookupPartition(t->flags & TF_PARTITION, &offset);
    if (!device) failNoChange("Not sure where to write in flash?!");
    p.device = device;
    p.offsetKnown = true;
    p.offset = offset;
  }
  if (p.device.empty()) failNoChange("Not sure where to write in flash?!");
  // Only the flash's own devices are written, whatever the file names.
  if (!flashDeviceKnown(p.device)) failNoChange("Not sure where to write in flash?!");

  const int fd = ::open(unitPath(p.device).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) _pdie("flashFile", "%s", p.device.c_str());
  mtd_info_user info{};
  if (::ioctl(fd, MEMGETINFO, &info) != 0) _pdie("flashFile", "ioctl(MEMGETINFO)");
  ::close(fd);
  // Checked while planning, so an oversized item in a bundle stops the run before an earlier one
  // is written. The exit status is 1, not 5.
  if (p.amount > info.size) {
    std::printf("Not enough space in flash for this image! (have %u, need %zu)\n", info.size, p.amount);
    std::fflush(stdout);
    std::exit(1);
  }
  return p;
}

// The flash as the processor sees it, read through the physical memory node
// (reads, not a mapping: a mapping's cached pages would not see the flash
// change under it while it is erased and written).
struct flashView {
  // Closed by the destructor, so pass a view by reference: a copy would close the descriptor a
  // second time.
  int mem = -1;
  bool on = false;
  uint64_t base = 0;  // physical address of the partition

  // `at` counts from the start of the partition. Short reads are continued and interrupted ones
  // repeated; end of file or another error gives false, perhaps with `out` partly filled.
  bool read(size_t at, uint8_t* out, size_t n) const {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(mem, out + done, n - done, static_cast<off_t>(base + at + done));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      done += static_cast<size_t>(r);
    }
    return true;
  }
  ~flashView() {
    if (mem >= 0) ::close(mem);
  }
};

void verifySetup(const itemPlan& p, flashView& v) {
  // Opened before the mode is known, so a failure here ends the process even when verification
  // would be off.
  v.mem = ::open(unitPath("/dev/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (v.mem < 0) _pdie("verifySetup", "open /dev/mem");
  if (!p.offsetKnown) {
    say(1, "Verification disabled in this mode.\n");
    return;
  }
  v.on = true;
  // For example, a flash base of 0x10000000 and an offset of 0x40000 give 0x10040000.
  v.base = static_cast<uint64_t>(memmapFlashBase()) + p.offset;
}

// Erased flash reads as all ones, so any other word means the erase did not take. With
// verification off this reports success without reading.
bool verifyBlank(const flashView& v, size_t at, size_t length) {
  if (!v.on) return true;
  std::vector<uint8_t> block(length);
  if (!v.read(at, block.data(), length)) _pdie("verifyBlank", "read /dev/mem");
  for (size_t i = 0; i < length; i += 4) {
    // Starting from all ones lets a tail of fewer than four bytes pass when its own bytes are
    // 0xFF.
    uint32_t word = 0xFFFFFFFFu;
    std::memcpy(&word, block.data() + i, std::min<size_t>(4, length - i));
    if (word != 0xFFFFFFFFu) {
      say(1, "\r\nBlank check failed @ %08zx\n", at);
      return false;
    }
  }
  return true;
}

// Checks the CRC of the data read back first, then compares everything written with the input,
// including a written trailer. A CRC mismatch returns before the comparison.
bool verifyAllBits(const flashView& v, const inputFile& in, const itemPlan& p) {
  if (!v.on) return true;
  say(1, "\nVerifying contents... ");
  std::vector<uint8_t> flash(p.amount);
  if (!v.read(0, flash.data(), p.amount)) _pdie("verifyAllBits", "read /dev/mem");
  const uint8_t* want = in.bytes.data() + p.start;
  if (p.hasTrailer) {
    // If the trailer was written too, its 64 bytes are left out of the CRC: an amount of 1064
    // gives 1000. If not, the amount is already the data length.
    const size_t data = p.amount == p.size ? p.amount - TRAILER_SIZE : p.amount;
    const uint32_t seen = flashCrc(0, std::span<const uint8_t>(flash.data(), data));
    if (seen != p.trailer.dataCrc) {
      say(1, "Bad CRC: expected %08x, observed %08x\n", p.trailer.dataCrc, seen);
      return false;
    }
  }
  int shown = 0;
  bool same = true;
  for (size_t i = 0; i < p.amount; i += 4) {
    // Both start as zeros, so a last group shorter than four bytes is decided by its real bytes
    // alone.
    uint8_t a[4] = {}, b[4] = {};
    const size_t n = std::min<size_t>(4, p.amount - i);
    std::memcpy(a, want + i, n);
    std::memcpy(b, flash.data() + i, n);
    if (std::memcmp(a, b, 4) == 0) continue;
    if (same) say(1, "FAILED.\nData compared incorrectly at:\n");
    same = false;
    // Eleven differing words are listed; the twelfth prints this line and ends the search.
    if (shown == 11) {
      say(1, ".. and probably others.\n");
      break;
    }
    say(1, "\toffset %08zx: want %08x, saw %08x\n", i, loadBe32(a), loadBe32(b));
    shown++;
  }
  if (same) say(1, "%zu bytes (100%% okay)\n", p.amount);
  return same;
}

// Erases, blank-checks and writes the item block by block, verifies it and
// starts over when verification fails; 0 or -1.
int flashFile(const inputFile& in, const itemPlan& p) {
  const int fd = ::open(unitPath(p.device).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) _pdie("flashFile", "%s", p.device.c_str());
  // LOCK_NB makes a second writer fail at once instead of waiting. The lock belongs to this
  // descriptor, which stays open through all retries.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) failNoChange("Cannot lock flash memory!");
  flashView view;
  verifySetup(p, view);
  mtd_info_user info{};
  if (::ioctl(fd, MEMGETINFO, &info) != 0) _pdie("flashFile", "ioctl(MEMGETINFO)");
  if (p.amount > info.size) {
    std::printf("Not enough space in flash for this image! (have %u, need %zu)\n", info.size, p.amount);
    std::exit(1);
  }
  const char* contents = p.hasTrailer ? p.trailer.contents : "";
  const bool terminal = ::isatty(STDOUT_FILENO);
  // False only when a reboot is due and no -p stream is open; retries then go on without limit.
  const bool limited = !W.reboot || W.progress;
  const size_t blockSize = info.erasesize;
  // Not reset between passes: three failed blank checks and seven failed verifications together
  // reach the limit of 10.
  int attempts = 0;
  for (;;) {
    size_t written = 0;
    // `written` counts item bytes while `at` moves by whole erase blocks. With 65536-byte blocks,
    // 150000 bytes go out as 65536, 65536 and 18928, at offsets 0, 65536 and 131072. An empty item
    // skips the loop, and with it the division by p.amount.
    for (size_t at = 0; written < p.amount;) {
      const size_t n = std::min(blockSize, p.amount - written);
      for (;;) {
        // The whole block is erased even when less is left to write, so the old contents after the
        // item's end are lost up to the block boundary.
        erase_info_user e{static_cast<uint32_t>(at), static_cast<uint32_t>(blockSize)};
        if (::ioctl(fd, MEMERASE, &e) != 0) _pdie("eraseBlock", "ioctl(MEMERASE)");
        if (verifyBlank(view, at, blockSize)) break;
        if (++attempts >= ATTEMPT_LIMIT && limited) {
          ::close(fd);
          return -1;
        }
      }
      const ssize_t w = ::pwrite(fd, in.bytes.data() + p.start + written, n, static_cast<off_t>(at));
      // A short write is not continued; it ends the process.
      if (w != static_cast<ssize_t>(n)) _pdie("flashFile", "data write");
      const size_t before = written;
      written += n;
      at += blockSize;
      // With 16 KiB blocks this holds at every fourth block, and also at the last one, so 100% is
      // always reported.
      if (written / PROGRESS_STEP != before / PROGRESS_STEP || n < blockSize || written == p.amount) {
        const int percent = static_cast<int>(written * 100 / p.amount);
        if (W.verbose > 0) {
          char line[96];
          std::snprintf(line, sizeof line, "Wrote: %zu/%zu  (%d%%)", written, p.amount, percent);
          progressLine(line, terminal);
        }
        progressRecord(contents, "%d%%\n", percent);
      }
      if (n < blockSize) break;
    }
    say(1, "\nWrote %zu bytes of data.\n", written);
    if (verifyAllBits(view, in, p)) {
      if (W.progress) {
        std::fprintf(W.progress, "progress=%s: Done\n", contents);
        std::fflush(W.progress);
      }
      ::close(fd);
      return 0;
    }
    if (++attempts >= ATTEMPT_LIMIT && limited) {
      ::close(fd);
      return -1;
    }
    // The next pass erases and writes the item again from its first block.
    say(1, "\nRetrying from start! (attempt #%d)\n\n", attempts + 1);
  }
}

// The signature covers the whole input, so a bundle is signed once for all its items. Call this
// before the first flashFile, which relies on it having passed.
void requireSignature(const inputFile& in, const std::vector<uint8_t>& signature, bool present) {
  if (!present || !signatureValid(in.bytes, signature, firmwarePublicKeyPem()))
    failNoChange("Missing or bad signature.");
}

int multiFile(const inputFile& in, const fileTrailer_t& bundle, uint32_t bundleCrc, const std::string& deviceOption,
              const std::vector<uint8_t>& signature, bool signed_) {
  checkTrailer(in, bundle, bundleCrc, 0, in.bytes.size());
  say(1, "\nBundle contents: %s\n", bundle.contents);
  say(1, "   Release date: %s\n", releaseDate(bundle.date).c_str());
  if (bundle.flags & TF_REBOOT) W.reboot = true;

  struct found {
    fileTrailer_t t;
    uint32_t crc;
    size_t start, size;
  };
  std::vector<found> items;
  // Items are found from the back, because each one's size sits in the trailer at its end. With
  // items of 100 and 200 bytes, `end` starts at 300; the first found begins at 100, the next at 0.
  size_t end = in.bytes.size() - TRAILER_SIZE;
  while (items.size() < MAX_BUNDLE_ITEMS && end >= TRAILER_SIZE) {
    uint32_t crc = 0;
    fileTrailer_t t = readTrailer(in, end, &crc, "trailer seek2", "trailer read2");
    if (t.magic != TRAILER_MAGIC) failNoChange("Bad intermediary file trailer?!");
    // The lower bound makes `end` shrink on every round; the upper one keeps the item's start from
    // wrapping below zero.
    if (t.size < TRAILER_SIZE || t.size > end) failNoChange("Bad intermediary file trailer?!");
    items.push_back({t, crc, end - t.size, t.size});
    end -= t.size;
    if (end == 0) break;
  }
  // Restores file order, which is the order of writing.
  std::reverse(items.begin(), items.end());
  std::printf("Number of items: %zu files\n", items.size());

  // Every item is checked before the first is written.
  std::vector<itemPlan> plans;
  for (const found& f : items) plans.push_back(planItem(in, &f.t, f.crc, f.start, f.size, deviceOption));
  requireSignature(in, signature, signed_);
  int result = 0;
  // A failed item does not stop the later ones, but the result stays -1.
  for (const itemPlan& p : plans)
    if (flashFile(in, p) != 0) result = -1;
  return result;
}

// The target comes from -d alone. Mode 0 takes the lock and erases the whole device; mode 1 erases
// just the first block.
int wipe(const std::string& device, int testMode) {
  if (device.empty()) failNoChange("Not sure what to zap from flash?!");
  if (!flashDeviceKnown(device)) failNoChange("Not sure what to zap from flash?!");
  const int fd = ::open(unitPath(device).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) _pdie("main", "%s", device.c_str());
  if (testMode == 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) failNoChange("Cannot lock flash memory for erase!");
  mtd_info_user info{};
  if (::ioctl(fd, MEMGETINFO, &info) != 0) _pdie("main", "ioctl(MEMGETINFO)");
  const uint32_t end = testMode == 1 ? info.erasesize : info.size;
  const bool terminal = ::isatty(STDOUT_FILENO);
  for (uint32_t at = 0; at < end; at += info.erasesize) {
    erase_info_user e{at, info.erasesize};
    if (::ioctl(fd, MEMERASE, &e) != 0) _pdie("eraseBlock", "ioctl(MEMERASE)");
    if (W.verbose > 0) {
      char line[48];
      std::snprintf(line, sizeof line, "Erase: %u", at);
      progressLine(line, terminal);
    }
  }
  say(1, "%u bytes erased.\n", end);
  ::close(fd);
  return 0;
}

void usage(const char* argv0) {
  const char* base = std::strrchr(argv0, '/');
  base = base ? base + 1 : argv0;
  std::fprintf(stderr,
               "Use: %s -f filename.bin [-d /dev/mtd/0] [-Z (wipe it)]\n\t[-q (quiet)] [-v (verbose)] [-r (reboot on "
               "success)]\n\t[-T (use file trailer info)] [-P (do /var/progress thing)\n\t[-p file (append one-line "
               "progress)]\t[-u (delete input file once started)]\n\n OR: %s file   (implies -Tvf)\n\n",
               base, base);
  std::fprintf(stderr, "\nNOTE: Enhanced checking version.\n");
}

void rebootUnit() {
  say(1, "\nRebooting...");
  // Flushes all open output streams, so buffered text is not lost in the reboot.
  std::fflush(nullptr);
  machineReboot("flashwr", 3);
}

// The size is fixed by fstat: bytes added later are ignored, and a file that shrinks during the
// read ends the process.
bool readWhole(int fd, std::vector<uint8_t>& out) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return false;
  if (st.st_size > INPUT_MAX_BYTES) failNoChange("File is wrong size.");
  out.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < out.size()) {
    ssize_t r = ::read(fd, out.data() + done, out.size() - done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) _pdie("calcFileCRC", "data CRC check");
    if (r == 0) {
      errno = EIO;
      _pdie("calcFileCRC", "data truncated?");
    }
    done += static_cast<size_t>(r);
  }
  return true;
}
int writerMain(int argc, char** argv) {
  W = writerState{};
  std::string file, device, progressPath;
  bool useTrailer = false, wipeIt = false, doProgress = false, unlinkInput = false, rebootOption = false;
  int testMode = 0;
  // getopt keeps its position in a global, so a repeated call must start it over.
  optind = 1;
  // A lone file name acts as -Tvf: verbosity 2 is the default 1 plus one -v.
  if (argc == 2 && argv[1][0] != '-') {
    file = argv[1];
    useTrailer = true;
    W.verbose = 2;
  } else {
    int c;
    while ((c = getopt(argc, argv, "PTurqvt:d:h?f:Zp:")) != -1) {
      switch (c) {
        case 'P': doProgress = true; break;
        case 'T': useTrailer = true; break;
        case 'u': unlinkInput = true; break;
        case 'r': rebootOption = true; break;
        case 'q': W.verbose = 0; break;
        case 'v': W.verbose++; break;
        case 't': testMode = std::atoi(optarg); break;
        case 'd': device = optarg; break;
        case 'f': file = optarg; break;
        case 'Z': wipeIt = true; break;
        case 'p': progressPath = optarg; break;
        default: usage(argv[0]); return 1;
      }
    }
  }
  W.reboot = rebootOption;
  if (doProgress) {
    const std::string progress = unitPath(PROGRESS_PATH);
    ::unlink(progress.c_str());
    // Mode "w" matters: progressLine seeks back to overwrite its line, which append mode would
    // defeat. stderr does append, so its messages land at the end of the file.
    if (!std::freopen(progress.c_str(), "w", stdout)) _pdie("main", "%s", PROGRESS_PATH);
    if (!std::freopen(progress.c_str(), "a", stderr)) _pdie("main", "%s", PROGRESS_PATH);
    // Overrides an earlier -q or -v.
    W.verbose = 1;
    std::printf("Starting write to flash...\n");
    std::fflush(stdout);
  }
  if (!progressPath.empty()) {
    W.progress = std::fopen(progressPath.c_str(), "a");
    if (!W.progress) _pdie("main", "%s", progressPath.c_str());
  }
  // Wiping needs no input file and returns before one is opened.
  if (wipeIt) return wipe(device, testMode);
  if (file.empty()) {
    usage(argv[0]);
    return 1;
  }

  inputFile in;
  in.path = file;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) _pdie("main", "%s", file.c_str());
  const std::string sigPath = file + SIGNATURE_SUFFIX;
  std::vector<uint8_t> signature;
  bool signedImage = false;
  // A signature file that is missing, empty, over 4096 bytes or not fully read just leaves
  // signedImage false; requireSignature refuses the image later.
  if (const int sig = ::open(sigPath.c_str(), O_RDONLY | O_CLOEXEC); sig >= 0) {
    struct stat st{};
    if (::fstat(sig, &st) == 0 && st.st_size > 0 && st.st_size <= 4096) {
      signature.resize(static_cast<size_t>(st.st_size));
      signedImage = ::read(sig, signature.data(), signature.size()) == static_cast<ssize_t>(signature.size());
    }
    ::close(sig);
  }
  // The open descriptor keeps the data readable after its name is gone. An image that is refused
  // further on has been deleted all the same.
  if (unlinkInput) {
    ::unlink(file.c_str());
    ::unlink(sigPath.c_str());
  }
  readWhole(fd, in.bytes);
  ::close(fd);

  int result;
  if (useTrailer) {
    uint32_t crc = 0;
    const fileTrailer_t t = readTrailer(in, in.bytes.size(), &crc, "trailer seek", "trailer read");
    // Anything without the right magic goes to planItem, whose trailer check refuses it.
    if (t.magic == TRAILER_MAGIC && (t.flags & TF_BUNDLE)) {
      result = multiFile(in, t, crc, device, signature, signedImage);
    } else {
      const itemPlan p = planItem(in, &t, crc, 0, in.bytes.size(), device);
      requireSignature(in, signature, signedImage);
      result = flashFile(in, p);
    }
  } else {
    // Without -T the file is raw data: -d must name the target, and there is no trailer check or
    // read-back, but the signature is still required.
    const itemPlan p = planItem(in, nullptr, 0, 0, in.bytes.size(), device);
    requireSignature(in, signature, signedImage);
    result = flashFile(in, p);
  }
  say(1, "\nDone (%s).\n", result == 0 ? "success" : "FAILED");
  std::fflush(stdout);
  if (W.reboot && !W.progress) rebootUnit();
  return result == 0 ? 0 : 255;
}
}  // namespace

// Turns a refusal thrown anywhere below into its message and status 5; otherwise writerMain's own
// status is returned.
int flashwrMain(int argc, char** argv) {
  try {
    return writerMain(argc, argv);
  } catch (const noChange& refused) {
    std::printf("FAILED: %s\n", refused.why.c_str());
    std::printf("\n(Flash memory was not changed.)\n");
    std::fflush(stdout);
    return 5;
  }
}
