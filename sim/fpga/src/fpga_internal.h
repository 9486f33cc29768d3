// The FPGA model's state, shared by its parts: window file, video block,
// host side (power, DPMS, button) and the driver.
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <vector>
#include "fpga/fpga_model.h"
#include "host_picture.h"
#include "band_workers.h"
#include "sampler_thread.h"
#include "vexa/ioctl.h"
#include "vexa/regwin_layout.h"
#include "vexa/symbols.h"

struct sampleJob;  // video_block.cpp

// How long the model's timer work and the publishing of sampled frames hold
// the big lock (real clock), for the state text and benchmarks.
struct lockHoldStats {
  uint64_t count = 0, totalNs = 0, maxNs = 0;
  void add(uint64_t ns) {
    count++;
    totalNs += ns;
    if (ns > maxNs) maxNs = ns;
  }
};

// Everything in fpgaModel is protected by the big lock, except the ring and
// mailbox of the window file, which are lock-free between the model and the
// capture process, and the sampling job while it is in flight, which only the
// sampler thread touches.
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
  // Per tile: the pixels last queued. Replaced, never resized, on a geometry
  // change, so that a sampling in flight keeps reading the one it compared to.
  std::shared_ptr<std::vector<uint8_t>> reference = std::make_shared<std::vector<uint8_t>>();
  std::vector<uint8_t> forced;          // per tile: queue whatever it holds (restart)
  int tileCols = 0, tileRows = 0;
  uint64_t sampledGeneration = ~0ull;   // host frame generation last compared
  uint64_t configSignature = 0;         // geometry, window, control, sampling, mode last sampled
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
  uint64_t energySignature = 0;         // the settings edgeEnergy was measured with
  uint32_t fpsCountedFrame = 0;         // frame last counted in fpsCount
  std::shared_ptr<sampleJob> job;       // the sampling of one frame (video_block.cpp)
  bool samplingInFlight = false;        // job is being sampled off the lock
  // Bumped on every change of the sampling or the mode: a sampling in flight
  // gives up at once instead of finishing a frame that will be dropped.
  std::atomic<uint32_t> settingsEpoch{0};
  uint64_t samplesDiscarded = 0;        // samplings whose settings changed meanwhile
  lockHoldStats tickHold, publishHold;
  bandWorkers samplingHelpers;  // before sampler: the sampler's work uses them until it ends
  samplerThread sampler;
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
// Under the real clock a frame is sampled on the sampler thread, which
// publishes its tiles under the lock; under the virtual clock at once.
void videoTick(fpgaModel* m, unsigned long now);
// Ends the sampler thread after its work in hand, and its helpers. Big lock NOT held.
void videoStopSampler(fpgaModel* m);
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
