// The lightpen adapter: found among the USB devices by its vendor and
// product, spoken to in short bulk messages, and given the virtual pen's
// position and the remote-control flag.
#include "lightpen.h"

#include <fcntl.h>
#include <glob.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/mux.h"
#include "common/tf.h"
#include "common/unitroot.h"
#include "localcon.h"
#include "screens.h"

// Keeps at most one adapter in use, held in lpiFd and lpiPath. A scan opens USB device files,
// identifies and sets up a candidate, asks its version and only then adopts it; sendReceiveX drops
// it again when the device is gone, so a later scan can pick it up. The pen and remote-flag
// setters build a message, send it through sendReceiveX and check the acknowledgement. They send
// nothing until lpiSetup has enabled the interface. Screen positions become adapter counts through
// lpiCal, which the OSD calibration changes while the pen is in use.
uint8_t lpiEnabled = 0;
lpiCal_t lpiCal;
int lpiFd = -1;
std::string lpiPath;

namespace {
constexpr unsigned EP_OUT = 0x02, EP_IN = 0x81;
constexpr int SCAN_MS = 3000;
constexpr int DRAIN_TIMEOUT_MS = 500, WRITE_TIMEOUT_MS = 500, READ_TIMEOUT_MS = 250;
constexpr int RETRIES = 3;

struct {
  int width = 0, height = 0;
  uint32_t flags = 0;
} video;

struct {
  int x = 0, y = 0;
  bool jitter = false;
} pen;

// Remembered even while no adapter is present, so that lpiScan can send the current flag to one
// that turns up later.
bool remoteActive = false;

// One synchronous transfer: blocks for up to timeoutMs and returns the bytes moved, or -1 with
// errno set. The callers decide by errno what is worth a retry.
int bulk(int fd, unsigned ep, void* data, unsigned len, unsigned timeoutMs) {
  usbdevfs_bulktransfer bt{};
  bt.ep = ep;
  bt.len = len;
  bt.timeout = timeoutMs;
  bt.data = data;
  return ioctl(fd, USBDEVFS_BULK, &bt);
}

// Configuration 1, interface 0, then stale answers discarded. -1 when the
// adapter cannot be set up (also when it goes away while draining).
int setupConnection(int fd) {
  unsigned config = 1, iface = 0;
  usbdevfs_setinterface si{0, 0};
  if (ioctl(fd, USBDEVFS_SETCONFIGURATION, &config) < 0) return perror("USBDEVFS_SETCONFIGURATION"), -1;
  if (ioctl(fd, USBDEVFS_SETINTERFACE, &si) < 0) return perror("USBDEVFS_SETINTERFACE"), -1;
  if (ioctl(fd, USBDEVFS_CLAIMINTERFACE, &iface) < 0) return perror("USBDEVFS_CLAIMINTERFACE"), -1;
  usleep(100 * 1000);
  uint8_t junk[64];
  // A timeout is the successful way out: it means 500 ms passed with nothing left to read.
  // Leftover answers would otherwise be taken for the reply to the first command.
  for (;;) {
    if (bulk(fd, EP_IN, junk, sizeof junk, DRAIN_TIMEOUT_MS) >= 0) continue;
    if (errno == ETIMEDOUT) return 0;
    if (errno == EINTR) continue;
    // An adapter pulled out (or failing) now is treated like one that was
    // never there: the next scan finds it when it is back.
    perror("USBDEVFS_BULK read");
    return -1;
  }
}

void sendFailed(const char* what) { std::fputs(what, stderr); }

// The length counts itself and the command byte, so 'v' with 2 has no body and 'm' with 13 has
// eleven body bytes. The rest of the message is zero.
lpcMsg_t message(uint8_t cmd, uint8_t len) {
  lpcMsg_t m{};
  m.len = len;
  m.cmd = cmd;
  return m;
}

// Keeps the low 16 bits, high byte first: 300 becomes 0x01, 0x2C. Negative values would wrap to
// large ones, so callers clamp first.
void put16(uint8_t* at, int v) {
  at[0] = static_cast<uint8_t>(v >> 8);
  at[1] = static_cast<uint8_t>(v);
}

// Whether the file at path is the adapter: its device descriptor's vendor
// and product.
bool isAdapter(int fd) {
  // A usbfs device file begins with the 18-byte device descriptor, so the descriptor must be
  // freshly opened, at offset 0. Its fields are low byte first, the opposite of the adapter's own
  // messages.
  uint8_t d[18];
  if (read(fd, d, sizeof d) != static_cast<ssize_t>(sizeof d)) return false;
  return (d[8] | d[9] << 8) == LPI_VENDOR && (d[10] | d[11] << 8) == LPI_PRODUCT;
}
}  // namespace

lpiReading_t lpiParseReading(const uint8_t* b) {
  lpiReading_t r;
  r.button = b[0];
  r.clicks = b[1];
  r.edges = b[2];
  r.beams = b[3];
  r.vStart = b[4] << 8 | b[5];
  r.vEnd = b[6] << 8 | b[7];
  r.hStart = b[8] << 8 | b[9];
  r.hEnd = b[10] << 8 | b[11];
  return r;
}

bool lpiParseCal(const char* text, lpiCal_t* cal) {
  // Parsed into a copy, so a refused text leaves *cal untouched.
  lpiCal_t c = *cal;
  const int n = std::sscanf(text, "%d,%d,%d,%d,%d,%d,%d,%d", &c.offX, &c.offY, &c.scaleX, &c.scaleY, &c.lenX, &c.lenY,
                            &c.fineX, &c.fineY);
  // The copy started with the caller's fine corrections; a six-value text must not keep them.
  if (n == 6) c.fineX = c.fineY = 0;
  if (n != 6 && n != 8) return false;
  *cal = c;
  return true;
}

std::string lpiCalText(const lpiCal_t& c) {
  // Eight values of at most 11 characters and 10 separator characters need 98 bytes, so the text
  // is not cut.
  char buf[128];
  std::snprintf(buf, sizeof buf, "%d,%d, %d,%d, %d,%d, %d,%d", c.offX, c.offY, c.scaleX, c.scaleY, c.lenX, c.lenY,
                c.fineX, c.fineY);
  return buf;
}

void lpiSetup() {
  lpiEnabled = cfgIsDefined("lightpenCal") || cfgIsDefined("lpiDetected") ? 1 : 0;
  if (!lpiEnabled) return;
  osdMenu.mainMenu = SCR_MAIN_LIGHTPEN;  // the main menu offers the calibration
  logIt(LOG_PRIO_LOCAL0_NOTICE, "Lightpen low-level interface enabled.");
  const char* value = cfgIsDefined("lightpenCal") ? cfgGet("lightpenCal") : "";
  // A refused calibration does not stop the set-up: lpiCal stays as it was and scanning starts all
  // the same, because calibrating on the OSD needs a connected adapter.
  if (!lpiParseCal(value, &lpiCal)) {
    logIt(LOG_PRIO_LOCAL0_ERR, "Bad lightpen calibration values: '%s'", *value ? value : "NONE");
    if (!*value) logIt(LOG_PRIO_LOCAL0_ERR, "Please calibrate the light pen using the OSD menu!");
  }
  lpiScan();
  muxTimer(SCAN_MS, 0, lpiScan, nullptr);
}

// Clearing the path matters as much as closing: lpiScan skips lpiPath, so an adapter plugged back
// in under the same name would never be tried. Calling this with no adapter is harmless.
void lpiDisconnect() {
  if (lpiFd >= 0) close(lpiFd);
  lpiFd = -1;
  lpiPath.clear();
}

void lpiScan(void*) {
  glob_t found{};
  if (glob(unitPath("/proc/bus/usb/00?/???").c_str(), 0, nullptr, &found) != 0) {
    globfree(&found);
    return;
  }
  for (size_t i = 0; i < found.gl_pathc; ++i) {
    const std::string path = found.gl_pathv[i];
    // The adapter in use is left alone; setting it up again would reconfigure it and drain answers
    // from under the live connection.
    if (path == lpiPath) continue;
    const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      perror(path.c_str());
      continue;
    }
    if (!isAdapter(fd) || setupConnection(fd) != 0) {
      close(fd);
      continue;
    }
    // The version is asked before the descriptor is adopted. Should the device vanish here,
    // sendReceiveX sees that fd is not lpiFd and keeps the current adapter, and the close below
    // remains the only one for this descriptor.
    lpcMsg_t v = message('v', 2);
    uint8_t answer[64];
    int len = sizeof answer;
    if (sendReceiveX(&v, fd, answer, &len) != 0 || len != LPC_VERSION_LEN || answer[0] != LPC_VERSION_LEN ||
        answer[1] != LPC_MY_VERSION) {
      // An adapter that does not say who it is (or went away meanwhile).
      close(fd);
      continue;
    }
    // The first byte is widened before the shift because 0x80 or more shifted by 24 does not fit
    // an int. Bytes 01 02 03 04 give 0x01020304.
    const uint32_t version =
        static_cast<uint32_t>(answer[4]) << 24 | answer[5] << 16 | answer[6] << 8 | answer[7];
    logIt(LOG_PRIO_LOCAL0_NOTICE, "LPI: Adapter detected: fpga %d, rev %c, software 0x%08x", answer[2], answer[3],
          version);
    if (lpiFd >= 0) {
      logIt(LOG_PRIO_LOCAL0_NOTICE, "LPI: Disconnecting old instance.");
      lpiDisconnect();
    }
    // Adopted before lpiSetRemote, which sends through lpiFd.
    lpiFd = fd;
    lpiPath = path;
    lpiSetRemote(remoteActive, 1);
    break;
  }
  globfree(&found);
}

// Success only means that some answer arrived; its length and content are for the caller to check.
// *answerLen is overwritten, so it must be set to the buffer size before each call.
int sendReceiveX(const lpcMsg_t* m, int fd, uint8_t* answer, int* answerLen) {
  my_assert(m->len >= 2);
  if (fd < 0) return -1;
  int retries = 0;
  for (;;) {
    if (bulk(fd, EP_OUT, const_cast<lpcMsg_t*>(m), m->len, WRITE_TIMEOUT_MS) >= 0) break;
    // One retry budget covers both loops: after two write timeouts, only one read timeout is still
    // forgiven.
    if (errno == ETIMEDOUT && retries++ < RETRIES) continue;
    if (errno == ENODEV) {
      // Unplugged: forget it, so that it is found again wherever it comes back.
      if (fd == lpiFd) lpiDisconnect();
      return -1;
    }
    perror("Send command");
    return -1;
  }
  for (;;) {
    const int n = bulk(fd, EP_IN, answer, static_cast<unsigned>(*answerLen), READ_TIMEOUT_MS);
    if (n >= 0) {
      *answerLen = n;
      return 0;
    }
    // Only the read is repeated, so a slow answer does not make the adapter carry out the command
    // twice.
    if (errno == ETIMEDOUT && retries++ < RETRIES) continue;
    perror("Read response");
    if (errno == ENODEV && fd == lpiFd) lpiDisconnect();
    return -1;
  }
}

void lpiSetVirtualPen(int x, int y, int button) {
  if (!lpiEnabled) return;
  // The position is stored without the fine corrections, so lpiMoveAgain can send the same spot
  // with corrections changed since.
  pen.x = x;
  pen.y = y;
  // The offset alternates between +3 and -3 pixels, so a repeated position is sent 6 pixels away
  // from the previous one.
  pen.jitter = !pen.jitter;
  const int xf = x + lpiCal.fineX + (pen.jitter ? 3 : -3);
  const int yf = y + lpiCal.fineY;
  // With offX 400, scaleX 250, fineX 2 and x 100, the +3 turn gives xf 105 and 400 + 262 - 30 =
  // 632; the -3 turn gives xf 99 and 617. The clamp at 0 keeps a negative result from wrapping in
  // put16.
  const int hStart = std::max(0, lpiCal.offX + lpiCal.scaleX * xf / 100 - 30);
  const int vStart = std::max(0, lpiCal.offY + lpiCal.scaleY * yf / 100);
  lpcMsg_t m = message('m', 13);
  m.body[0] = button > 0 ? 1 : 0;
  m.body[1] = (video.flags >> 30) & 1;
  m.body[2] = (video.flags >> 31) & 1;
  put16(&m.body[3], vStart);
  put16(&m.body[5], vStart + lpiCal.lenY);
  put16(&m.body[7], hStart);
  put16(&m.body[9], hStart + lpiCal.lenX);
  uint8_t answer[LPC_ACK_LEN];
  int len = sizeof answer;
  // The order of the tests matters: len is valid only after a successful exchange, and answer[1]
  // only once two bytes have arrived.
  if (lpiFd < 0 || sendReceiveX(&m, lpiFd, answer, &len) != 0 || len < 2 || answer[1] != '!')
    sendFailed("Failed to update virtual lightpen position.\n");
}

void lpiMoveAgain() { lpiSetVirtualPen(pen.x, pen.y, 0); }

void lpiSetRemote(int active, int one) {
  // Recorded before the early return and whatever becomes of the message, since lpiScan reads it
  // for the next adapter.
  remoteActive = active != 0;
  if (!lpiEnabled) return;
  lpcMsg_t m = message('s', 4);
  m.body[0] = active ? 1 : 0;
  m.body[1] = static_cast<uint8_t>(one);
  uint8_t answer[LPC_ACK_LEN];
  int len = sizeof answer;
  if (lpiFd < 0 || sendReceiveX(&m, lpiFd, answer, &len) != 0 || len < 2 || answer[1] != '!')
    sendFailed("Failed to update remote control flag.\n");
}

// videoModeChange calls this only for a mode with status 0, so the last usable size stays
// available to calibration while there is no picture.
void lpiSetVMode(const vmode_t& mode) {
  video.width = mode.width;
  video.height = mode.height;
  video.flags = mode.flags;
}

int lpiVideoWidth() { return video.width; }
int lpiVideoHeight() { return video.height; }

// The local console's names for these.
void lightpenSetup() { lpiSetup(); }
void lightpenMoveTo(int x, int y, int buttons) { lpiSetVirtualPen(x, y, buttons); }
void lightpenSetVideo(const vmode_t& mode) { lpiSetVMode(mode); }
