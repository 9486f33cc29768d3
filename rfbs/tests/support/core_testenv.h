// Shared by the server-core tests: a temporary unit root with the font, which
// gives the previous root back at the end, and an in-process FPGA model on the
// virtual kernel clock with the screen record pointed at its register window.
#pragma once
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "common/unitroot.h"
#include "fpga/fpga_model.h"
#include "vexa/regwin.h"
#include "rfbs/screen.h"
#include "rfbs/text.h"

inline constexpr const char* CORE_TEST_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

struct CoreRoot {
  std::string dir, previous;
  CoreRoot() {
    previous = unitRoot();
    char tmpl[] = "/tmp/rfbs-core-XXXXXX";
    dir = mkdtemp(tmpl);
    for (const char* d : {"/etc", "/var/run", "/var/log", "/run/board", "/setup/brand"})
      std::filesystem::create_directories(dir + d);
    std::filesystem::copy_file(CORE_TEST_FONT, dir + "/etc/small.font");
    unitRootSet(dir);
    typeSetup();
  }
  ~CoreRoot() {
    unitRootSet(previous);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

// BGR565 of an 0xRRGGBB colour as a big-endian load of the pixel bytes reads it.
inline uint16_t rgbTo565(uint32_t rgb) {
  uint32_t r = rgb >> 19 & 0x1F, g = rgb >> 10 & 0x3F, b = rgb >> 3 & 0x1F;
  return static_cast<uint16_t>((g & 7) << 13 | r << 8 | b << 3 | g >> 3);
}

// The FPGA model in process; the capture's event wait runs the test's script
// and then moves virtual time on by one host frame.
struct CaptureFixture : ::testing::Test {
  CoreRoot root;
  fpgaModel* m = nullptr;
  screen_t* s = nullptr;
  int (*savedWait)(screen_t*) = nullptr;
  static inline std::function<void()> onWait;
  static inline int waits = 0;

  virtual std::string mode() { return "1024x768@60"; }

  void SetUp() override {
    ksvcUseVirtualClock();
    ksvcSetLogFile(root.dir + "/kernel.log");
    fpgaConfig cfg;
    cfg.mode = mode();
    std::string err;
    m = fpgaCreate(cfg, &err);
    ASSERT_NE(m, nullptr) << err;
    ASSERT_EQ(ksvcLoadModule(&fpgaKernelModule), 0);
    volatile uint8_t* base = regwinOpen(0);
    ASSERT_NE(base, nullptr);
    s = screenMap();
    videoAttachWindow(s, base, 0);
    s->sixteen = 1;
    // No ADC on the bus here: its writes go nowhere.
    s->adc.fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    s->prevStatus = -1;
    s->status = VIDEO_NO_SIGNAL;
    videoResetTiles(s);
    screen = s;
    savedWait = videoEventWait;
    videoEventWait = frameWait;
    waits = 0;
    onWait = nullptr;
    settle();  // the FPGA has measured the host's timing
  }
  void TearDown() override {
    videoEventWait = savedWait;
    onWait = nullptr;
    regwinClose();
    if (s->adc.fd >= 0) close(s->adc.fd);
    fpgaDestroy(m);
    ksvcShutdown();
    ksvcSetLogFile("");
    screenUnmap(s);
    screen = nullptr;
  }

  static int frameWait(screen_t*) {
    fpgaModel* model = fpgaCurrent();
    if (onWait) onWait();
    if (++waits > 2000) fpgaPower(model, fpgaPowerAction::Off);  // a runaway loop ends
    uint64_t before = fpgaGetCounters(model).frames;
    for (int i = 0; i < 10 && fpgaGetCounters(model).frames == before; i++) ksvcAdvanceJiffies(1);
    return 0;
  }

  // Lets the host's timing settle after a change.
  void settle() { ksvcAdvanceJiffies(30); }
};
