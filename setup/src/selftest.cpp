// The hardware self tests of production: ATX power control, the EEPROM, the
// PS/2 ports (with the loopback fixture), the Tavlo bus power, the USB device
// and the USB host ports. Each prints PASSED or FAILED and gives its result.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log.h"
#include "common/unitroot.h"
#include "common/util.h"
#include "hw/boardio.h"
#include "ps2emu/ps2emu.h"
#include "tavlo/tavlo.h"
#include "setup.h"
#include "usbemu/usbemu.h"
#include "vexa/ioctl.h"

namespace {

// Runs one hardware test, chosen by the first letter of its name, and prints PASSED only for a
// result of 0; the other numbers tell failures apart. The tests open their device nodes, drive the
// hardware by ioctl, read or write, and compare what comes back with what they expect. The EEPROM
// and keyboard tests disturb state the unit needs, so they put it back before they return. Several
// open and ioctl failures go to _pdie instead of becoming a result.
int openUnit(const char* path, int flags) { return open(unitPath(path).c_str(), flags | O_CLOEXEC); }

int testATX() {
  int fd = openUnit("/dev/vexa/0", O_RDWR);
  if (fd < 0) _pdie("testATX", "open vexa/0");
  const int rc = ioctl(fd, VEXA_TEST_ATX, 0);
  close(fd);
  return rc == 0 ? 0 : 3;
}

// Writes the saved configuration text back with its terminating NUL.
int restoreEeprom(const uint8_t* saved) {
  // A text of 100 characters writes 101 bytes. When no NUL is found within the chip's size, the
  // whole buffer is written and nothing past it is read.
  const size_t length = strnlen(reinterpret_cast<const char*>(saved), EEPROM_SIZE);
  return eepromWrite(saved, length < EEPROM_SIZE ? length + 1 : EEPROM_SIZE);
}

int testEeprom() {
  static uint8_t saved[EEPROM_SIZE], pattern[EEPROM_SIZE], back[EEPROM_SIZE];
  // Nothing may be written until this copy is complete, as it is the sole source for the restore.
  if (eepromRead(saved) != 0) {
    std::fprintf(stderr, "eepromRead failed\n");
    return 1;
  }
  int result = 0;
  if (randomBytes(pattern, sizeof pattern) != 0) {
    result = 1;
  } else {
    // Turns each random byte into a capital letter: 200 % 26 is 18, which gives 'S'. No NUL can
    // then occur inside the pattern, so strcmp does not stop early.
    for (uint8_t& b : pattern) b = static_cast<uint8_t>('A' + b % 26);
    pattern[EEPROM_SIZE - 1] = 0;
    if (eepromWrite(pattern, EEPROM_SIZE - 1) != 0) {
      std::fprintf(stderr, "eepromWrite failed\n");
      result = 1;
    } else if (eepromRead(back) != 0) {
      std::fprintf(stderr, "eepromRead failed (2)\n");
      result = 1;
    } else if (std::strcmp(reinterpret_cast<char*>(pattern), reinterpret_cast<char*>(back)) != 0) {
      std::fprintf(stderr, "compare failed.\n");
      result = 1;
    }
  }
  // Whatever happened above, the configuration goes back; a failed restore is
  // reported and tried once more, so that no test letters stay in the chip.
  // A chip that refused a write fails the test even when the retry worked.
  if (restoreEeprom(saved) != 0) {
    std::fprintf(stderr, "restore failed.\n");
    result = 1;
    if (restoreEeprom(saved) != 0) std::fprintf(stderr, "restore failed.\n");
  }
  return result;
}

// The keyboard test's host port: forwarding goes back on whatever way the test ends.
volatile int keyboardHostFd = -1;

// Runs when the read in testKeyboard has waited a full second. It uses write and _exit because
// stdio must not be used in a signal handler, and prints FAILED itself since selfTest never gets
// control back.
void keyboardAlarm(int) {
  const int on = 1;
  if (keyboardHostFd >= 0) ioctl(keyboardHostFd, PS2EMU_SET_FORWARDING, &on);
  static const char failed[] = "FAILED\n";
  (void)!write(STDOUT_FILENO, failed, sizeof failed - 1);
  _exit(1);
}

// Writes to the host port and expects the fixture to bring the same bytes to the local port. Five
// good rounds are needed in total, not in a row; a garbled round uses up one of the 50 tries.
int testKeyboard() {
  static constexpr char kPattern[] = "VEXA!!";
  constexpr int kRounds = 5;
  constexpr int kMostTries = 50;  // a fixture that keeps garbling bytes fails instead of looping
  int local = openUnit("/dev/ps2/0", O_RDONLY);
  if (local < 0) _pdie("testK", "open dev kbd");
  int host = openUnit("/dev/ps2/2", O_WRONLY);
  if (host < 0) _pdie("testK", "open host kbd");
  int off = 0;
  if (ioctl(host, PS2EMU_SET_FORWARDING, &off) != 0) _pdie("testK", "PS2EMU_SET_FORWARDING");
  // Set before the handler is installed, so that the handler finds the port whose forwarding it
  // must turn on.
  keyboardHostFd = host;
  signal(SIGALRM, keyboardAlarm);

  int result = 1;
  int good = 0;
  for (int tries = 0; tries < kMostTries; ++tries) {
    if (write(host, kPattern, 6) != 6) {
      const int on = 1;
      ioctl(host, PS2EMU_SET_FORWARDING, &on);
      _pdie("testK", "write");
    }
    usleep(100 * 1000);
    // The read may block for ever without the fixture, so the alarm covers just this call and is
    // cancelled right after it.
    alarm(1);
    char buf[24];
    const ssize_t n = read(local, buf, sizeof buf);
    alarm(0);
    // Too few bytes end the test at once, unlike garbled ones, which are tried again.
    if (n < 6) {
      if (n < 0) std::fprintf(stderr, "readback: %s\n", strerror(errno));
      std::fprintf(stderr, "FAILED: Got back less than I wrote.\n");
      break;
    }
    // Only the last six bytes count, so stray bytes in front do no harm: with n = 8, bytes 2 to 7
    // are compared.
    if (std::memcmp(buf + n - 6, kPattern, 6) == 0) {
      if (++good == kRounds) {
        result = 0;
        break;
      }
    } else {
      std::fprintf(stderr, "BAD match.\n");
    }
  }
  const int on = 1;
  ioctl(host, PS2EMU_SET_FORWARDING, &on);
  // Cleared before the close, so the handler can't act on a closed descriptor.
  keyboardHostFd = -1;
  close(local);
  close(host);
  return result;
}

// Queues the work on the local port, gives it a second, then reads the outcome from the host
// port's status.
int testMouse() {
  int local = openUnit("/dev/ps2/1", O_RDONLY);
  if (local < 0) _pdie("testM", "open dev ms");
  int host = openUnit("/dev/ps2/3", O_RDONLY);
  if (host < 0) _pdie("testM", "open host ms");
  uint32_t work = PS2_WORK_RESET_EMULATIONS | PS2_WORK_HOST_MOUSE_SELFTEST | PS2_WORK_LOCAL_MOUSE_LATER;
  if (ioctl(local, PS2EMU_DELAY_CMD, &work) != 0) _pdie("testM", "ioctl PS2EMU_DELAY_CMD");
  sleep(1);
  ps2Status_t status{};
  if (ioctl(host, PS2EMU_GET_STATUS, &status) != 0) _pdie("testM", "PS2EMU_GET_STATUS");
  close(local);
  close(host);
  const uint8_t both = PS2_STATUS_MOUSE_REPORTING | PS2_STATUS_LOCAL_MOUSE_OK;
  // Comparing with the full mask demands both flags; a plain nonzero test would pass with just
  // one.
  return (status.flags & both) == both ? 0 : 1;
}

// Switches the bus supply on, off and on again, reading the driver's status
// after each step.
int testTavlo() {
  const int fd = openUnit("/dev/tavlo", O_RDWR);
  if (fd < 0) {
    perror("/dev/tavlo");
    return 99;
  }
  // Asks the driver afresh on each call, so st must be assigned again after every power change.
  const auto status = [fd] {
    tavloStatus_t st{};
    if (ioctl(fd, TAVLO_GET_STATUS, &st) != 0) _pdie("testTavlo", "TAVLO_GET_STATUS");
    return st;
  };
  const auto result = [fd](int r) {
    close(fd);
    return r;
  };
  std::printf("Turn on power... ");
  // The text has no newline yet, so it is flushed to be seen during the wait.
  std::fflush(stdout);
  // The result is not looked at here; the status read after the wait decides.
  ioctl(fd, TAVLO_POWER_ON, 0);
  usleep(100 * 1000);
  tavloStatus_t st = status();
  if (!st.powerOkay || st.powerDisabled) {
    std::printf("Power is off already? Check +12v working and no shorts on Tavlo.\n");
    return result(2);
  }
  std::printf("OK\nTurn off power... ");
  std::fflush(stdout);
  if (ioctl(fd, TAVLO_POWER_OFF, 0) != 0) {
    std::printf("Wrong version of driver running. Version skew.\n");
    _pdie("testTavlo", "TAVLO_POWER_OFF");
  }
  sleep(2);
  st = status();
  // The order separates two failures: 4 when the driver does not report the supply as disabled, 3
  // when it does but power is still present.
  if (!st.powerDisabled) {
    std::printf("Power is not disabled?\n");
    return result(4);
  }
  if (st.powerOkay) {
    std::printf("Power is still on? Kill sermux. Check regulator and resistor network.\n");
    return result(3);
  }
  std::printf("OK\nRestore power.\n");
  if (ioctl(fd, TAVLO_POWER_ON, 0) != 0) {
    std::printf("Unable to restore power?! Might be shorted.\n");
    return result(5);
  }
  sleep(1);
  st = status();
  if (!st.powerOkay || st.powerDisabled) {
    std::printf("Power is didn't come back?\n");
    return result(5);
  }
  return result(0);
}

// A missing device node counts as a pass, because the USB chip may not be fitted. Any other open
// error goes to _pdie.
int testUSB() {
  int fd = openUnit("/dev/usbemu", O_RDWR);
  if (fd < 0) {
    if (errno != ENOENT) _pdie("testUSB", "open dev");
    std::printf("\n*** NOTE: Looks like USB chip not installed.\n");
    return 0;
  }
  if (ioctl(fd, USBEMU_CONNECT, 0) != 0) _pdie("testUSB", "USBEMU_CONNECT");
  sleep(2);
  uint8_t status = 0;
  if (ioctl(fd, USBEMU_GET_STATUS, &status) != 0) _pdie("testUSB", "USBEMU_GET_STATUS");
  close(fd);
  std::fprintf(stderr, "usbGood=%d => kbdGood=%d msGood=%d fddGood=%d\n", (status >> 4) & 1, (status >> 7) & 1,
               (status >> 6) & 1, (status >> 5) & 1);
  // Bits 7 and 4 alone decide; the mouse and fdd bits are just printed. A status of 0x90 passes,
  // 0x80 fails.
  return (status & 0x80) && (status & 0x10) ? 0 : 1;
}

// First looks for the device in the kernel's USB list, then sends a key through the emulated
// keyboard and reads it back from the HID driver.
int testUSBHost(int port) {
  if (port < 1 || port > 3) {
    std::fprintf(stderr, "Port # out of range: %d\n", port);
    return 99;
  }
  // Indexed by port number, so entry 0 is filler. Port 3 searches for "Bus=02" and "Port=01".
  static constexpr int kBus[4] = {0, 2, 1, 2};
  static constexpr int kPort[4] = {0, 0, 1, 1};
  char line[80];
  std::snprintf(line, sizeof line, "T:  Bus=%02d Lev=01 Prnt=01 Port=%02d Cnt=01 Dev#", kBus[port], kPort[port]);
  // Quoting keeps the spaces and the '#' of the line within one grep argument.
  const std::string command = "grep -q " + shellQuote(line) + " " + shellQuote(unitPath("/proc/bus/usb/devices"));
  if (systemXS(command.c_str()) != 0) {
    std::printf("USB does not seem to be connected to port #%d\n", port);
    return 1;
  }
  int hid = openUnit("/dev/usb/hid/hiddev0", O_RDONLY);
  if (hid < 0) {
    std::printf("USB hid device driver not active? (%s)\n", strerror(errno));
    return 2;
  }
  int usb = openUnit("/dev/usbemu", O_RDWR);
  if (usb < 0) _pdie("testUSBHost", "open /dev/usbemu");
  int result = 0;
  // Press and release differ only in the second field, 1 and 0. Both are sent before the first
  // read, so the reads must find them in that order.
  keyEvent_t down{97, 1, {}}, up{97, 0, {}};
  if (ioctl(usb, USBEMU_KBD_SEND, &down) != 0 || ioctl(usb, USBEMU_KBD_SEND, &up) != 0) {
    std::printf("Couldn't send USB event (to device)?!\n");
    result = 3;
  } else {
    uint32_t first[2] = {}, second[2] = {};
    const ssize_t a = read(hid, first, sizeof first);
    const ssize_t b = read(hid, second, sizeof second);
    // Each event is two 32-bit words, a code and its value, hence exactly 8 bytes.
    if (a != 8 || b != 8) {
      std::printf("Couldn't read from HID devices: %d %d\n", static_cast<int>(a), static_cast<int>(b));
      result = 3;
    } else if (first[0] != 0x00070004u || first[1] != 1) {
      std::printf("Bad down event.\n");
      result = 4;
    } else if (second[0] != 0x00070004u || second[1] != 0) {
      std::printf("Bad up event.\n");
      result = 5;
    }
  }
  close(usb);
  close(hid);
  return result;
}

// Only the first letter counts, so "e" and "eeprom" run the same test. An empty name falls through
// to the unknown case.
int runTest(const char* name) {
  switch (name[0]) {
    case 'a': case 'A': return testATX();
    case 'e': case 'E': return testEeprom();
    case 'k': case 'K': return testKeyboard();
    case 'm': case 'M': return testMouse();
    case 'r': case 'R': return testTavlo();
    case 'u': case 'U': return testUSB();
    // "h" alone means port 1 and "h3" port 3; "hx" becomes 0 through atoi and is refused as out of
    // range. A capital H is not accepted.
    case 'h': return testUSBHost(name[1] ? std::atoi(name + 1) : 1);
    default:
      std::printf("Unknown test: %s\n", name);
      return 4;
  }
}

}  // namespace

int selfTest(const char* name) {
  const int result = runTest(name);
  std::printf(result == 0 ? "PASSED\n" : "FAILED\n");
  std::fflush(stdout);
  return result;
}
