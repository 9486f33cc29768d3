// Making the shared screen record, attaching later processes to it, and the
// small FPGA services other processes ask of it (power sense, refresh, flags).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/procsvc.h"
#include "common/tf.h"
#include "common/unitroot.h"
#include "fpga_regs.h"
#include "rfbs/tune.h"
#include "vexa/ioctl.h"

// Builds the shared screen record and publishes it through the global pointer below.
// videoSetupMaster has to run first: it opens the device, maps the registers, loads the FPGA image
// and brings the ADC, control bits, tiles and input state to their starting values. Because the
// record is an anonymous shared mapping, other processes get it by being forked afterwards;
// videoSetupSlave then adds a descriptor of their own to wait on. The later functions answer
// requests through fields of that record or through the FPGA control register.
screen_t* screen = nullptr;
int fpgaVersion = 0;

namespace {
int irqScreenChange = -1;  // this process's own descriptor for waiting on changes
constexpr const char* FPGA_IMAGE = "/setup/certs/fpga.sin";
// The control bits set up here: the noise filter, phase measuring, flatness.
constexpr uint32_t CONTROL_FILTER_FLATNESS = VCTL_FILTER_MASK | VCTL_PHASE_MEASURE | 0xFu << VCTL_FLATNESS_SHIFT;

void vexaPath(char* buf, size_t size, int n) { snprintf(buf, size, "/dev/vexa/%d", n); }

// Hands the FPGA image to the driver when the unit has one.
void loadFpgaImage(int fd) {
  size_t length = 0;
  void* image = mmapFile(FPGA_IMAGE, &length, 0);
  if (!image) return;
  ioctl(fd, VEXA_LOAD_FPGA, &image);  // the driver keeps what it had when this fails
  munmap(image, length);
}

int readFpgaVersion(int fd) {
  // The variable goes both ways: it names the item wanted and receives the answer. A failed call
  // yields 0, which the master then treats as a version number.
  int value = HWINFO_FPGA_VERSION;
  return ioctl(fd, VEXA_GET_HW_INFO, &value) == 0 ? value : 0;
}
}  // namespace

screen_t* screenMap() {
  void* p = mmap(nullptr, sizeof(screen_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) _pdie("videoSetupMaster", "mmap screen buf");
  auto* s = static_cast<screen_t*>(p);
  // The mapping starts zero-filled, and 0 is a valid descriptor, so "not open" has to be set
  // explicitly.
  s->fd = -1;
  return s;
}

void screenUnmap(screen_t* s) {
  if (s) munmap(s, sizeof(screen_t));
}

void videoAttachWindow(screen_t* s, volatile uint8_t* base, int n) {
  s->fpgaRegs = base;
  // Bit 0 of n picks the tile area and the register block: 0 takes the first of each, 1 the
  // second.
  s->tileData = base + ((n & 1) ? VEXA_TILE_DATA1 : VEXA_TILE_DATA0);
  s->fpgaVideo = base + VEXA_VIDEO0 + (n & 1) * (VEXA_VIDEO1 - VEXA_VIDEO0);
  s->adcIdx = static_cast<uint8_t>(n);
}

int videoSetupMaster(int force8, int n) {
  char path[32];
  vexaPath(path, sizeof path, n);
  int fd = open(unitPath(path).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    // A missing device node is tolerated for inputs other than 0, so a caller can probe for them;
    // for input 0 it is fatal.
    if (errno == ENOENT && n != 0) return -1;
    _pdie("videoSetupMaster", "%s", path);
  }
  screen_t* s = screenMap();
  volatile uint8_t* regs = regwinOpen(n);
  if (!regs) _pdie("videoSetupMaster", "FPGA mmap failed");
  s->fd = fd;
  videoAttachWindow(s, regs, n);
  // Must be set before videoLoadAdcOffsets below, which reaches the ADC state through this global
  // and asserts it.
  screen = s;

  loadFpgaImage(fd);
  adcSetup(&s->adc, n);
  s->channel = 0;
  s->capturePid = getpid();
  // Decided before videoResetTiles, which picks the checkerboard colour by pixel format.
  s->sixteen = force8 == 0;
  s->prevStatus = -1;
  videoLoadAdcOffsets();

  fpgaVersion = readFpgaVersion(fd);
  if (fpgaVersion < FPGA_VERSION_AUTOPHASE)
    logIt(LOG_PRIO_LOCAL0_ERR, "Main FPGA version is %d. We require 28 or higher now. Autophase wont work, etc.",
          fpgaVersion);

  s->filter = static_cast<uint8_t>((cfgIsDefined("vidFilterN") ? cfgGetN("vidFilterN") : cfgGetN("vidFilterD")) & VCTL_FILTER_MASK);
  s->flatness = static_cast<uint8_t>((cfgIsDefined("flatness") ? cfgGetN("flatness") : 2) & 0xF);
  // Phase measuring is cleared along with the two fields but not set again, so it starts switched
  // off; the other control bits keep their values.
  uint32_t control = fpgaControl(s) & ~CONTROL_FILTER_FLATNESS;
  fpgaSetControl(s, control | s->filter | static_cast<uint32_t>(s->flatness) << VCTL_FLATNESS_SHIFT);
  regWrite32(videoBlock(s) + VIDEO_GEOMETRY, 0);
  videoSetFpgaFlag(s, 0);

  videoResetTiles(s);
  indevSetup(&s->indev, n);
  indevSelect(&s->indev, 0);
  indevLocalLockout(&s->indev, 0, nullptr);
  return 0;
}

void videoSetupSlave(int n) {
  (void)n;
  my_assert(screen);
  char path[32];
  // The path comes from the input number stored by the master, not from the argument.
  vexaPath(path, sizeof path, screen->adcIdx);
  irqScreenChange = open(unitPath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (irqScreenChange < 0) _pdie("videoSetupSlave", "%s", path);
}

int videoWaitActivity() {
  my_assert(irqScreenChange != -1);
  return irqScreenChange;
}

void videoPollPowerIn(screen_t* s) {
  uint8_t sense = 0;
  if (ioctl(s->fd, VEXA_GET_POWER_IN, &sense) == 0) {
    // Bit 7 is the first input and bit 6 the second, so 0x80 gives 1 and 0. When the call fails
    // the previous readings stay.
    s->powerIn[0] = (sense >> 7) & 1;
    s->powerIn[1] = (sense >> 6) & 1;
  } else {
    perror("VEXA_GET_POWER_IN");
  }
  // Pending centring steps go at most one a second: this runs on the tick.
  if ((s->tuneFlags & TUNE_CENTRE_WANTED) && !(s->tuneFlags & TUNE_USER_FIXED) && !s->autoCentre) s->autoCentre = 1;
}

void videoRequestRefresh(screen_t* s, int wait) {
  // Cleared before the request is raised, so that a frame finished in answer to it is not wiped
  // out here.
  s->freshFrame = 0;
  s->restartReq = 1;
  if (!wait || s->status != VIDEO_OK) return;
  // Gives up after 100 sleeps of 20 ms, about two seconds, or as soon as the video is lost. The
  // caller is not told which way it ended.
  for (int i = 0; i < 100 && s->status == VIDEO_OK; i++) {
    if (!s->restartReq && s->freshFrame) return;
    usleep(20 * 1000);
  }
}

int videoGetFd(screen_t* s) { return s->fd; }

int videoGetFps() {
  my_assert(screen);
  return static_cast<int>(regRead32(videoBlock(screen) + VIDEO_FPS) & 0xFF);
}

int videoSetFpgaFlag(screen_t* s, int value) {
  // Read once, both to keep the other bits and to return the flag as it was before the change.
  uint32_t control = fpgaControl(s);
  fpgaSetControl(s, (control & ~VCTL_QUIET) | (value & 1 ? VCTL_QUIET : 0));
  return (control & VCTL_QUIET) ? 1 : 0;
}
