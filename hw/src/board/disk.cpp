// The virtual-disk client: driver state, the prepared image, inserting it
// from a serving child, ejecting, and the disk commands with their messages.
#include "hw/disk.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/log.h"
#include "common/tf.h"
#include "common/unitroot.h"
#include "common/util.h"
#include "hw/config.h"

// Offers the USB host a virtual disk backed by whatever lies at DISK_IMAGE_PATH: a regular file is
// mapped and served by a forked child, while a symbolic link whose target is a URL is handed to an
// external program. diskSetup opens the driver and fills these globals once; gotDiskInfo then
// stops later calls from asking again until diskRereadState or diskForgetDriver clears it.
// diskDoit dispatches the text commands, which check the inserted state, prepare the image and end
// in loadDisk or diskStartNetdisk. The commands return 0 or -1 and leave a message for the user.
diskInfo_t curDisk;
uint8_t diskInserted;
uint8_t diskUSBOkay;
uint8_t diskHostAlive;
uint8_t gotDiskInfo;

namespace {
// Stays -1 while no driver is open. It is kept across state rereads and closed by
// diskForgetDriver.
int driverFd = -1;

// Requests of drivers that share one disk among several host ports.
#define USBEMU_MULTI_INSERT _IOW(USBEMU_IOC_TYPE, 0x1b, int32_t)
#define USBEMU_MULTI_EJECT _IOW(USBEMU_IOC_TYPE, 0x1c, int32_t)
#define USBEMU_MULTI_OWNER _IOR(USBEMU_IOC_TYPE, 0x1d, int32_t)

const char MSG_DISABLED[] = "Sorry, file transfer disabled for patent filing.";
const char MSG_EJECT_FIRST[] =
    "That command cannot be performed now because the host system may be accessing the disk. Eject the disk first.";
const char MSG_FORMATTED[] = "Disk is now formated to look like a 1.44M MS-DOS floppy.";
const char MSG_BIGFORMATTED[] = "Disk is now formated to look like a ramdisk.";
const char MSG_INSERT_FAILED[] = "Disk insertion failed!";
const char MSG_CDROM[] = "Disk is now set to emulate a CD-ROM image via HTTP.";
const char MSG_CD_FAILED[] = "Disk \"insertion\" failed:";
const char MSG_TEST_FAILED[] = "Test failed:";
const char MSG_NOT_INSERTED[] = "The disk is not currently inserted; doing nothing.";
const char MSG_EJECTED[] = "Disk ejected. Re-insert before attempting use.";
const char MSG_BUSY[] = "Disk is marked as busy by the host. Wait and try again.";
const char MSG_EJECT_FAILED[] = "Eject failed.";
const char MSG_ALREADY[] = "The disk is already inserted; doing nothing.";
const char MSG_LINK_INSERT_FAILED[] = "Insert failed:";
const char MSG_INSERTED[] = "Disk inserted, so host may now use it.";
const char MSG_BAD[] = "Bad command!?!";
// An empty string rather than null, so a message can be printed without a check.
const char MSG_NONE[] = "";
const char MSG_DRIVER[] = "Driver Error";

// Counts the repeats after the first attempt, so a busy disk is asked 4 times with 3 one-second
// pauses between.
constexpr int EJECT_RETRIES = 3;

// The mere existence of the file disables transfers; its content is not read. It is looked up on
// each call, so creating or deleting it takes effect without a restart.
bool transferDisabled() { return access(unitPath(DISK_DISABLE_FT_PATH).c_str(), F_OK) == 0; }

// Repeats a driver request that a signal interrupted, so callers see only real errors in errno.
// The insert request in serveDisk does not go through here, because there an interruption ends the
// serving.
int request(unsigned long code, void* arg) {
  int rc;
  do rc = ioctl(driverFd, code, arg);
  while (rc < 0 && errno == EINTR);
  return rc;
}

// Whether the prepared image is a link (a CD-ROM URL), a file, or missing.
enum class imageKind { NONE, FILE, LINK };
// Uses lstat because the link's target is a URL, not a path: following it would make a prepared
// CD-ROM look like a missing image. On NONE, st holds nothing usable.
imageKind preparedImage(struct stat* st) {
  if (lstat(unitPath(DISK_IMAGE_PATH).c_str(), st) != 0) return imageKind::NONE;
  return S_ISLNK(st->st_mode) ? imageKind::LINK : imageKind::FILE;
}

void removeImage() { unlink(unitPath(DISK_IMAGE_PATH).c_str()); }

// Unpacks a compressed empty image into /var/disk-image. The paths are the
// unit's own, quoted, so the shell sees exactly two file names.
int unpackImage(const char* packed) {
  std::string command = "gunzip -c " + shellQuote(unitPath(packed)) + " > " +
                        shellQuote(unitPath(DISK_IMAGE_PATH)) + " 2> /dev/null";
  return systemXS(command.c_str()) == 0 ? 0 : -1;
}

void saveDiskType(uint32_t personality) {
  cfgSetN("diskType", personality);
  updateCfgSave();
}

// The serving child: nothing of the caller's may stay open in it (a web
// request's connection, a viewer's socket), only the driver's descriptor.
[[noreturn]] void serveDisk(int fd, diskInfo_t disk) {
  // With fd 5 the two calls close 0 to 4 and then 6 upwards. With fd 0 there is nothing below it,
  // and fd - 1 would wrap to the largest unsigned value, hence the test.
  if (fd > 0) syscall(SYS_close_range, 0u, static_cast<unsigned>(fd - 1), 0u);
  syscall(SYS_close_range, static_cast<unsigned>(fd + 1), ~0u, 0u);
  // Standard descriptors on /dev/null, so that nothing written to them
  // lands in a file opened later.
  for (int target = 0; target <= 2; ++target)
    if (target != fd) {
      // open returns the lowest free number, which is normally the target itself; dup2 and close
      // are needed only when it is not.
      int null = open("/dev/null", O_RDWR);
      if (null >= 0 && null != target) {
        dup2(null, target);
        close(null);
      }
    }
  // Returns when the disk is ejected (or a signal ended the serving).
  if (ioctl(fd, USBEMU_INSERT_DISK, &disk) < 0 && errno != EINTR) {
    // Reported here and left with _exit: the child shares the caller's
    // stdio buffers and exit handlers, which belong to the caller alone.
    logIt(LOG_PRIO_LOCAL0_ERR, "loadDisk: ioctl: %s", std::strerror(errno));
    _exit(1);
  }
  _exit(0);
}

int ejectCommand(const char** message) {
  if (!diskInserted) {
    *message = MSG_NOT_INSERTED;
    return -1;
  }
  // Preset for the case where no driver is open: request is then skipped, and a stale EAGAIN or
  // ENOENT would pick the wrong message or clear diskInserted.
  errno = ENODEV;
  if (driverFd >= 0 && request(USBEMU_EJECT, nullptr) == 0) {
    *message = MSG_EJECTED;
    diskInserted = 0;
    return 0;
  }
  *message = errno == EAGAIN ? MSG_BUSY : MSG_EJECT_FAILED;
  if (errno == ENOENT) diskInserted = 0;  // someone else ejected it already
  return -1;
}

// Replaces the image with a freshly unpacked empty one and inserts it at once. The eject waits for
// a busy host but does not force it, so a disk in use leaves the old image untouched. Once
// removeImage has run the old content is gone, even if a later step fails.
int formatCommand(const char* packed, const char* done, const char** message) {
  if (diskInserted && diskEject(1, 0) != 0) {
    *message = MSG_EJECT_FIRST;
    return -1;
  }
  // The old name must go first: if it is a link left by mountcd, the shell's redirection would
  // follow it instead of creating a regular file.
  removeImage();
  if (unpackImage(packed) != 0 ||
      loadDisk(driverFd, unitPath(DISK_IMAGE_PATH).c_str(), 0) != 0) {
    *message = MSG_INSERT_FAILED;
    return -1;
  }
  diskInserted = 1;
  *message = done;
  return 0;
}

int mountCdCommand(const char** message, uint8_t* isURL) {
  *isURL = 1;
  // The URL comes from the saved configuration, not from the command, which is why testcd stores
  // its argument before it calls this.
  const char* url = cfgGet("cdromUrl");
  if (!diskUrlAcceptable(url)) {
    *message = MSG_CD_FAILED;
    return -1;
  }
  // Unlike formatting, this may force the eject, and its result is not examined.
  if (diskInserted) diskEject(1, 1);
  removeImage();
  // symlink fails if the name already exists, so it relies on removeImage just before. The link
  // only stores the URL text, for insertCommand to read back later.
  if (symlink(url, unitPath(DISK_IMAGE_PATH).c_str()) != 0 || diskStartNetdisk(url, 0) != 0) {
    *message = MSG_CD_FAILED;
    return -1;
  }
  *message = MSG_CDROM;
  return 0;
}

int insertCommand(const char** message, uint8_t* isURL) {
  if (diskInserted) {
    *message = MSG_ALREADY;
    return -1;
  }
  struct stat st;
  if (preparedImage(&st) == imageKind::LINK) {
    *isURL = 1;
    // One byte more than the longest URL that diskUrlAcceptable admits, so such a URL fits with
    // its terminator.
    char url[DISK_URL_MAX + 1];
    if (diskReadURL(url, sizeof url) != 0 || diskStartNetdisk(url, 0) != 0) {
      *message = MSG_LINK_INSERT_FAILED;
      return -1;
    }
    *message = MSG_CDROM;
    return 0;
  }
  if (loadDisk(driverFd, unitPath(DISK_IMAGE_PATH).c_str(), 0) != 0) {
    *message = MSG_INSERT_FAILED;
    return -1;
  }
  diskInserted = 1;
  *message = MSG_INSERTED;
  return 0;
}
}  // namespace

// Does nothing if the state is already known or transfers are disabled. A missing device node also
// returns quietly with gotDiskInfo still 0, so the next call tries to open it again; callers must
// therefore cope with driverFd being -1.
void diskSetup() {
  if (gotDiskInfo || transferDisabled()) return;
  if (driverFd < 0) {
    driverFd = open(unitPath(USBEMU_DEVICE).c_str(), O_RDWR | O_CLOEXEC);
    if (driverFd < 0) {
      if (errno == ENOENT) return;
      _pdie("diskSetup", "open /dev/usbemu");
    }
  }
  uint8_t status = 0;
  if (request(USBEMU_GET_STATUS, &status) < 0) _pdie("diskSetup", "USBEMU_GET_STATUS");
  diskHostAlive = (status & USBEMU_STATUS_DISK_READY) ? 1 : 0;
  diskUSBOkay = (status & USBEMU_STATUS_CONFIGURED) ? 1 : 0;
  gotDiskInfo = 1;

  // Success means the driver already holds a disk, possibly inserted by another process, and its
  // description goes straight into curDisk. ENOENT is the ordinary answer for no disk, and the
  // description is then derived from the prepared image.
  if (request(USBEMU_GET_DISK, &curDisk) == 0) {
    diskInserted = 1;
    return;
  }
  if (errno != ENOENT) _pdie("diskSetup", "USBEMU_GET_DISK");
  diskInserted = 0;
  curDisk = diskInfo_t{};
  struct stat st;
  switch (preparedImage(&st)) {
    case imageKind::FILE:
      curDisk.blockSize = 512;
      // Counts whole blocks only: 1000 bytes give 1 block here, whereas loadDisk rounds up to 2
      // when it inserts the file.
      curDisk.numBlocks = static_cast<uint32_t>(st.st_size / 512);
      curDisk.writable = 1;
      curDisk.personality = curDisk.numBlocks == DISK_FLOPPY_BYTES / 512 ? DISK_FLOPPY : DISK_HARDDISK;
      break;
    case imageKind::LINK:
      // numBlocks stays 0, since the link says nothing about the size of the remote image.
      curDisk.blockSize = 2048;
      curDisk.personality = DISK_CDROM;
      curDisk.writable = 0;
      break;
    case imageKind::NONE: break;
  }
}

// Asks the driver again through the descriptor that is already open. With transfers disabled the
// old values stay, and gotDiskInfo remains 0.
void diskRereadState() {
  gotDiskInfo = 0;
  diskSetup();
}

// Returns the module to its state before the first diskSetup, which will open the device afresh.
void diskForgetDriver() {
  if (driverFd >= 0) close(driverFd);
  driverFd = -1;
  gotDiskInfo = 0;
  diskInserted = 0;
  diskUSBOkay = 0;
  diskHostAlive = 0;
  curDisk = diskInfo_t{};
}

// Both outputs are set before anything can fail, so the caller may read them after every return. A
// null command becomes the empty string and ends as a bad command; a null argument is refused by
// testcd as an unacceptable URL.
int diskDoit(const char* command, const char* argument, const char** message, uint8_t* isURL) {
  *isURL = 0;
  *message = MSG_NONE;
  if (transferDisabled()) {
    logIt(LOG_PRIO_LOCAL0_NOTICE, "%s", MSG_DISABLED);
    *message = MSG_DISABLED;
    return -1;
  }
  diskSetup();
  const std::string cmd = command ? command : "";
  if (cmd == "format") return formatCommand("/etc/floppy14.gz", MSG_FORMATTED, message);
  if (cmd == "bigformat") return formatCommand("/etc/ramdisk.gz", MSG_BIGFORMATTED, message);
  if (cmd == "mountcd") return mountCdCommand(message, isURL);
  if (cmd == "testcd") {
    *isURL = 1;
    const char* url = argument ? argument : "";
    if (!diskUrlAcceptable(url)) {
      *message = MSG_TEST_FAILED;
      return -1;
    }
    // Saved before the test runs, so the new URL stays configured even if the test fails.
    cfgSet("cdromUrl", url);
    updateCfgSave();
    if (diskStartNetdisk(url, 1) != 0) {
      *message = MSG_TEST_FAILED;
      return -1;
    }
    return mountCdCommand(message, isURL);
  }
  if (cmd == "eject") return ejectCommand(message);
  if (cmd == "insert") return insertCommand(message, isURL);
  // Transfers nothing itself: it only tells the caller whether the image may be replaced now.
  if (cmd == "upload") {
    if (diskInserted) {
      *message = MSG_EJECT_FIRST;
      return -1;
    }
    return 0;
  }
  *message = MSG_BAD;
  return -1;
}

int diskInsert() {
  diskSetup();
  const char* message;
  uint8_t isURL;
  return diskDoit("insert", "", &message, &isURL);
}

// Returns 0 if nothing is inserted. Only EAGAIN, the busy answer, leads to a retry or to the
// forced eject; another error returns -1 at once, even with force set.
int diskEject(int retry, int force) {
  diskSetup();
  if (!diskInserted) return 0;
  if (driverFd < 0) return -1;
  for (int attempt = 0;; ++attempt) {
    if (request(USBEMU_EJECT, nullptr) == 0) return 0;
    if (errno != EAGAIN) return -1;
    if (!retry || attempt == EJECT_RETRIES) break;
    sleep(1);
  }
  if (!force) return -1;
  return request(USBEMU_FORCE_EJECT, nullptr) == 0 ? 0 : -1;
}

// Makes a single polite attempt, then forces, without sleeping. Unlinking frees the space only
// when the last mapping or descriptor of the file is gone, so the eject comes first.
void diskMakeSpace() {
  diskSetup();
  diskEject(0, 1);
  removeImage();
}

// An inserted disk counts as not writable here whatever its own flag says, because the host may be
// using it.
int diskIsWritable() {
  if (diskInserted) return 0;
  return curDisk.writable ? 1 : 0;
}

// readlink adds no terminator, so one byte is held back for it, and size 0 is refused before size
// - 1 could wrap. A longer target is cut without an error. On failure, also when the image is a
// regular file, the buffer holds N/A.
int diskReadURL(char* buffer, size_t size) {
  if (size == 0) return -1;
  ssize_t n = readlink(unitPath(DISK_IMAGE_PATH).c_str(), buffer, size - 1);
  if (n < 0) {
    strlcpy(buffer, "N/A", size);
    return -1;
  }
  buffer[n] = '\0';
  return 0;
}

// The exact floppy size wins over readOnly, so a read-only floppy keeps 512-byte blocks. Otherwise
// read-only means a CD-ROM with 2048-byte blocks. Sizes round up: 5000 read-only bytes give (5000
// + 2047) / 2048 = 3 blocks, or 6144 bytes served.
diskInfo_t diskDescribeImage(uint64_t bytes, bool readOnly) {
  diskInfo_t d{};
  d.blockSize = 512;
  d.personality = DISK_HARDDISK;
  d.writable = readOnly ? 0 : 1;
  if (bytes == DISK_FLOPPY_BYTES) {
    d.personality = DISK_FLOPPY;
  } else if (readOnly) {
    d.personality = DISK_CDROM;
    d.blockSize = 2048;
  }
  d.numBlocks = static_cast<uint32_t>((bytes + d.blockSize - 1) / d.blockSize);
  return d;
}

// Maps the image and forks a child that stays inside the driver's insert request until the disk is
// ejected. A return of 0 means the child was started; a refusal by the driver shows up only in the
// child's log entry. A file that cannot be opened for writing falls back to read-only, which also
// changes how it is described.
int loadDisk(int fd, const char* path, int readOnly) {
  bool openedReadOnly = readOnly != 0;
  int image = openedReadOnly ? -1 : open(path, O_RDWR | O_CLOEXEC);
  if (image < 0) {
    image = open(path, O_RDONLY | O_CLOEXEC);
    openedReadOnly = true;
  }
  if (image < 0) {
    perror(path);
    return -1;
  }
  struct stat st;
  if (fstat(image, &st) != 0) {
    perror(path);
    close(image);
    return -1;
  }
  diskInfo_t disk = diskDescribeImage(static_cast<uint64_t>(st.st_size), openedReadOnly);
  const uint64_t served = uint64_t{disk.numBlocks} * disk.blockSize;
  // A partial last block: a writable image grows to whole blocks, so the
  // host's writes there reach the file; a read-only one reads as zeros there.
  if (!openedReadOnly && served != static_cast<uint64_t>(st.st_size) && ftruncate(image, static_cast<off_t>(served)) != 0) {
    perror(path);
    close(image);
    return -1;
  }
  void* map = MAP_FAILED;
  if (served > 0) {
    // Reserve the whole served length first: pages past the end of a
    // read-only file then read as zeros instead of faulting.
    map = mmap(nullptr, served, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // MAP_FIXED lays the file over the reservation at the same address, and MAP_SHARED carries the
    // host's writes back into the file.
    if (map != MAP_FAILED &&
        mmap(map, openedReadOnly ? static_cast<size_t>(st.st_size) : served, openedReadOnly ? PROT_READ : PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, image, 0) == MAP_FAILED) {
      munmap(map, served);
      map = MAP_FAILED;
    }
  }
  if (map == MAP_FAILED) {
    int saved = errno;
    close(image);
    // An empty image never reaches mmap, so errno is given a definite value for perror.
    errno = served > 0 ? saved : EINVAL;
    perror("loadDisk mmap");
    return -1;
  }
  // The mapping outlives the descriptor, and fork hands it to the child at the same address, so
  // disk.image is valid there too.
  close(image);
  disk.image = map;
  curDisk = disk;
  saveDiskType(disk.personality);

  pid_t child = fork();
  if (child < 0) {
    perror("loadDisk fork");
    munmap(map, served);
    return -1;
  }
  if (child == 0) serveDisk(fd, disk);
  // The child serves from its own copy of the mapping.
  munmap(map, served);
  return 0;
}

int diskUrlAcceptable(const char* url) {
  static const char* const schemes[] = {"http://"};
  if (!url) return 0;
  const size_t length = std::strlen(url);
  if (length > DISK_URL_MAX) return 0;
  bool schemeOk = false;
  for (const char* scheme : schemes) {
    const size_t n = std::strlen(scheme);
    if (length > n && strncasecmp(url, scheme, n) == 0) schemeOk = true;
  }
  if (!schemeOk) return 0;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (c <= 0x20 || c >= 0x7F) return 0;
  }
  return 1;
}

int diskStartNetdisk(const char* url, int test) {
  if (!diskUrlAcceptable(url)) return -1;
  cfgSetN("diskType", DISK_CDROM);
  updateCfgSave();
  // The URL is the argument of -u: one word, never read as an option.
  const char* argv[5];
  int n = 0;
  argv[n++] = DISK_NETDISK_PROGRAM;
  if (test) argv[n++] = "-t";
  argv[n++] = "-u";
  argv[n++] = url;
  argv[n] = nullptr;
  return systemXArgv(argv, -1, -1) == 0 ? 0 : -1;
}

// A driver without the sharing requests makes this return -1 with *port at -1, which the two
// functions below report as a driver error.
int diskGetMulti(int* port) {
  *port = -1;
  diskSetup();
  int32_t owner = -1;
  if (driverFd < 0 || request(USBEMU_MULTI_OWNER, &owner) < 0) return -1;
  *port = owner;
  return 0;
}

int diskInsertMulti(int port, const char** message, uint8_t* error) {
  *error = 1;
  int owner = -1;
  // The owner is read beforehand only to word a later failure; the driver itself decides whether
  // the port may insert.
  if (diskGetMulti(&owner) < 0) {
    *message = MSG_DRIVER;
    return -1;
  }
  int32_t which = port;
  if (request(USBEMU_MULTI_INSERT, &which) < 0) {
    *message = owner < 0 ? "Error inserting disk." : "Could not insert, disk is being used by a different port.";
    return -1;
  }
  *message = MSG_NONE;
  *error = 0;
  return 0;
}

int diskEjectMulti(int port, const char** message, uint8_t* error) {
  *error = 1;
  int owner = -1;
  if (diskGetMulti(&owner) < 0) {
    *message = MSG_DRIVER;
    return -1;
  }
  int32_t which = port;
  if (request(USBEMU_MULTI_EJECT, &which) < 0) {
    *message = owner == port ? "Could not eject, disk is marked as busy."
                             : "Could not eject, disk is being used by a different port.";
    return -1;
  }
  *message = MSG_NONE;
  *error = 0;
  return 0;
}

// Turns a slash-separated path into the mtools form, where :: stands for the image given with -i.
// Repeated slashes collapse and a trailing one is kept: a//b/ becomes ::/a/b/, and an empty path
// becomes ::/. Dot components, backslashes and control characters are refused, and *argument is
// written only on success.
int diskImagePath(const char* path, std::string* argument) {
  if (!path) return -1;
  std::string out = "::";
  const char* p = path;
  while (*p == '/') ++p;
  if (!*p) {
    *argument = "::/";
    return 0;
  }
  while (*p) {
    const char* end = p;
    while (*end && *end != '/') ++end;
    const std::string part(p, end);
    if (part == "." || part == "..") return -1;
    for (unsigned char c : part)
      if (c < 0x20 || c == 0x7F || c == '\\') return -1;
    if (!part.empty()) out += "/" + part;
    p = end;
    while (*p == '/') ++p;
  }
  if (path[std::strlen(path) - 1] == '/') out += "/";
  *argument = out;
  return 0;
}

// The double dash ends the options, so a file name starting with a dash stays an operand. Too many
// operands return -1 before anything runs, and the array has one slot beyond the limit for the
// closing null.
int diskMtools(const char* tool, const char* option, const char* const operands[], int stdoutFd, int stdinFd) {
  const std::string image = unitPath(DISK_IMAGE_PATH);
  const char* argv[SYSTEMX_MAX_WORDS + 1];
  int n = 0;
  argv[n++] = tool;
  argv[n++] = "-i";
  argv[n++] = image.c_str();
  if (option && *option) {
    if (option[0] != '-') return -1;
    argv[n++] = option;
  }
  argv[n++] = "--";
  for (int i = 0; operands && operands[i]; ++i) {
    if (n == SYSTEMX_MAX_WORDS) return -1;
    argv[n++] = operands[i];
  }
  argv[n] = nullptr;
  return systemXArgv(argv, stdoutFd, stdinFd);
}
