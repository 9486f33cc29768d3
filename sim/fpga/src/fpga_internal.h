// The FPGA model's state, shared by its parts: window file, video block,
// host side (power, DPMS, button) and the driver.
#pragma once
#include <string>
#include <vector>
#include "fpga/fpga_model.h"
#include "host_picture.h"
#include "vexa/ioctl.h"
#include "vexa/regwin_layout.h"
#include "vexa/symbols.h"

// Everything in fpgaModel is protected by the big lock, except the ring and
// mailbox of the window file, which are lock-free between the model and the
// capture process.
struct fpgaModel {
  fpgaConfig cfg;
  // Window file.
  std::string windowPath, windowLink;
  regwinShared* win = nullptr;

  // Host.
  const fpgaVideoMode* mode = nullptr;
  videoSource source;
  hostFrame frame;
  fpgaSampling sampling;
  fpgaHwFacts facts;
  bool hostOn = true;
  unsigned long bootUntil = 0;    // no signal while the host starts
  bool booting = false;
  unsigned long settleUntil = 0;  // timing unstable until then (mode switch)
  bool settling = false;
  fpgaDpms dpms = fpgaDpms::On;
  bool buttonHeld = false;
  unsigned long buttonReleaseAt = 0;

  // Video block.
  uint32_t latchedV = 0, latchedH = 0;  // timing latched at capture start
  std::vector<uint8_t> reference;       // per tile: the pixels last queued
  std::vector<uint8_t> forced;          // per tile: queue whatever it holds (restart)
  int tileCols = 0, tileRows = 0;
  uint64_t sampledGeneration = ~0ull;   // host frame generation last compared
  uint64_t configSignature = 0;         // geometry, window, control, sampling, mode
  bool deferredTiles = false;           // some changes wait for room in the ring
  bool freshPending = false;            // a restart's full frame is not complete yet
  uint32_t sweep = 0;                   // tile re-sent to mark a frame without changes
  uint32_t frameCounter = 0;
  uint32_t frameAccumulator = 0;        // refresh * jiffies, in units of HZ
  unsigned long lastVideoTick = 0;      // jiffies of the last video tick
  uint32_t fpsCount = 0;
  unsigned long fpsWindowStart = 0;
  uint32_t lastEventStatus = 0;
  uint64_t edgeEnergy = 0;              // phase quality source of the last frame
  fpgaCounters counters{};
  bool fifoStall = false;

  // Driver.
  wait_queue_head_t readQ;
  uint32_t eventSeq = 0;
  timer_list tick;
  bool loaded = false;
  int videoFlag = 0;
  int overlay = 0;
  pid_t watcherPid = 0;
  const kFile* watcherFile = nullptr;
  bool powerBusy = false;
  bool atxFault = false;
  size_t fpgaImageBytes = 0;
  uint32_t fpgaImageSum = 0;
  vexaPs2Hook ps2Hook = nullptr;  // the "ps2intr" slot
  fpgaPs2Ports ps2;
};

// Window file (fpga_window.cpp).
bool windowCreate(fpgaModel* m, std::string* err);
void windowDestroy(fpgaModel* m);
uint32_t* windowWord(fpgaModel* m, uint32_t off);
uint32_t windowLoad(fpgaModel* m, uint32_t off);
void windowStore(fpgaModel* m, uint32_t off, uint32_t v);
void windowStore16(fpgaModel* m, uint32_t off, uint16_t v);
// Free slots in the ring.
uint32_t ringRoom(const fpgaModel* m);
tile_t* ringNextSlot(fpgaModel* m);
void ringPublish(fpgaModel* m);

// Video block (video_block.cpp). Big lock held.
void videoTick(fpgaModel* m, unsigned long now);
void videoHostChanged(fpgaModel* m);  // mode, power or sync changed
uint32_t videoStatus(fpgaModel* m);   // status word as the capture reads it
bool signalPresent(const fpgaModel* m);

// Host side (host_power.cpp). Big lock held.
void hostTick(fpgaModel* m, unsigned long now);
void hostPowerOn(fpgaModel* m);
void hostPowerOff(fpgaModel* m);
void hostReset(fpgaModel* m);
void hostSetMode(fpgaModel* m, const fpgaVideoMode* mode);
uint8_t hostPowerIn(const fpgaModel* m);

// Driver (vexa_driver.cpp).
void vexaVideoInterrupt(fpgaModel* m);  // big lock held
