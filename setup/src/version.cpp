// The version report for production scripts: identity, FPGA facts, USB chip,
// boot loader banner and brand, as key=value lines.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/tf.h"
#include "common/unitroot.h"
#include "hw/boardio.h"
#include "hw/oem.h"
#include "setup.h"
#include "vexa/ioctl.h"

namespace {
constexpr const char* kHwInfoNames[8] = {"fpga", "pci_dev", "cpld", "serial", "uid_l24", "uid_h24", "num_adcs", "num_inputs"};
constexpr unsigned kBootPartition = 0x200;

// The boot loader's banner: the text from '(' through ')' of the 79 bytes
// after the partition's first 4, when they mention "Boot"; "" otherwise.
std::string bootBanner() {
  uint32_t offset = 0;
  const char* device = mtdLookupPartition(kBootPartition, &offset);
  if (!device) return "";
  int fd = open(unitPath(device).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char text[80] = {};
  const bool read4 = lseek(fd, 4, SEEK_SET) == 4;
  const ssize_t n = read4 ? read(fd, text, 79) : -1;
  close(fd);
  if (n <= 0) return "";
  text[n] = '\0';
  if (!std::strstr(text, "Boot")) return "";
  const char* open = std::strchr(text, '(');
  const char* close = open ? std::strchr(open + 1, ')') : nullptr;
  if (!close) return "";
  return std::string(open, close + 1);
}
}  // namespace

int versionReport(FILE* out) {
  std::fprintf(out, "product=%c\n", oem ? oem->code : '?');
  std::fprintf(out, "board=%c\n", oem ? oem->board : '?');
  int fd = open(unitPath("/dev/vexa/0").c_str(), O_RDWR | O_CLOEXEC);
  for (int i = 0; i < 8; ++i) {
    int value = i;
    if (fd < 0 || ioctl(fd, VEXA_GET_HW_INFO, &value) != 0) value = 0;
    std::fprintf(out, "%s=%d\n", kHwInfoNames[i], value);
  }
  if (fd >= 0) close(fd);
  int usb = open(unitPath("/dev/usbemu").c_str(), O_RDWR | O_CLOEXEC);
  std::fprintf(out, "usb_chip=%d\n", usb >= 0 ? 1 : 0);
  if (usb >= 0) close(usb);
  const std::string banner = bootBanner();
  if (!banner.empty()) std::fprintf(out, "bootrom=\"%s\"\n", banner.c_str());
  std::fprintf(out, "oem_version=%d\noem_brand=%s\n", oem ? static_cast<int>(oem->version) : 0,
               tfGet(oemDatabase, "brand"));
  return 0;
}
