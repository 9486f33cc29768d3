// The video block: sync measurement and status, the capture of the host
// picture through the sampling settings into 16x16 tiles, change detection
// against the tiles last queued, the tile ring, frame marks and phase quality.
// Sampling a frame is the costly part: on the real clock it runs on the
// model's sampler thread from a snapshot taken under the big lock, and its
// result is published under the lock again, so that device requests do not
// wait behind it.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include "fpga_internal.h"
#include "video_modes.h"

namespace {
constexpr uint32_t V = VEXA_VIDEO0;
constexpr uint32_t MODEL_BITS = VST_VALID | VST_NO_VSYNC | VST_NO_HSYNC | VST_UNSTABLE | VST_TIMING_CHANGED | VST_FRAME_MASK;
constexpr uint32_t EVENT_BITS = VST_VALID | VST_NO_VSYNC | VST_NO_HSYNC | VST_UNSTABLE | VST_TIMING_CHANGED |
                                VST_FRESH_DONE | VST_OVERFLOW;
constexpr int MAX_TILES = 127;  // 7-bit row and column fields
constexpr int SAMPLING_THREADS = 4;  // per frame sampled off the lock

struct captureSetup {
  int width, height, winX, winY;
  bool eightBit, quiet, phaseMeasure;
  int filter, flatness;
};

// What the ADC's settings do to every sample, worked out once per frame.
struct samplingPlan {
  bool ideal = false;   // the host's pixels exactly
  int pllDivider = 0;   // > 0: samples per line - 1, stretching the line
  int htotal = 0;
  int blend = 0;        // 0..128: share of the next pixel (phase blur)
  bool levels = false;  // gains or offsets other than neutral
  int gain[3]{}, offset[3]{};
};

captureSetup readSetup(fpgaModel* m) {
  uint32_t g = windowLoad(m, V + VIDEO_GEOMETRY), w = windowLoad(m, V + VIDEO_WINSTART);
  uint32_t c = windowLoad(m, V + VIDEO_CONTROL);
  return captureSetup{static_cast<int>(g & 0xFFFF), static_cast<int>((g >> 16) & 0x3FFF),
                      static_cast<int>(w & 0xFFFF), static_cast<int>(w >> 16),
                      (c & VCTL_8BIT) != 0, (c & VCTL_QUIET) != 0, (c & VCTL_PHASE_MEASURE) != 0,
                      static_cast<int>(c & VCTL_FILTER_MASK), static_cast<int>((c >> VCTL_FLATNESS_SHIFT) & 0xF)};
}

}  // namespace

// One frame's sampling: what it needs, taken under the lock, and what it
// found, published under the lock.
struct sampleJob {
  captureSetup setup{};
  samplingPlan plan;
  const fpgaVideoMode* mode = nullptr;
  int offsetX = 0, offsetY = 0;  // the picture's shift against the mode's position
  int cols = 0, rows = 0;
  uint64_t signature = 0;
  // Off the lock: the model's settings epoch, and the value it had at the
  // snapshot; a change ends the sampling early and drops its result.
  const std::atomic<uint32_t>* epoch = nullptr;
  uint32_t epochAtStart = 0;
  bool abandoned = false;
  hostFrame frame;  // shares the host's pixels
  std::shared_ptr<const std::vector<uint8_t>> reference;
  // Results, per tile: pixels, whether they differ from the reference, and
  // the descriptor colour and solid flag of those that do.
  std::vector<uint8_t> pixels, changed, solid;
  std::vector<uint32_t> colour;
  uint64_t energy = 0;
};

namespace {
bool hsyncPresent(const fpgaModel* m) {
  return m->hostOn && !m->booting && (m->dpms == fpgaDpms::On || m->dpms == fpgaDpms::Suspend);
}
bool vsyncPresent(const fpgaModel* m) {
  return m->hostOn && !m->booting && (m->dpms == fpgaDpms::On || m->dpms == fpgaDpms::Standby);
}
uint16_t vMeasure(const fpgaModel* m) { return static_cast<uint16_t>(m->mode->vtotal | (m->mode->vsyncPositive ? 0x8000 : 0)); }
uint16_t hMeasure(const fpgaModel* m) {
  return static_cast<uint16_t>(linePeriod10ns(*m->mode) | (m->mode->hsyncPositive ? 0x8000 : 0));
}

uint64_t mix(uint64_t h, uint64_t v) { return (h ^ v) * 0x100000001B3ull; }

uint64_t signature(const fpgaModel* m, const captureSetup& s) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (int v : {s.width, s.height, s.winX, s.winY, int(s.eightBit), int(s.phaseMeasure), s.filter, s.flatness,
                m->sampling.phase, m->sampling.bestPhase, m->sampling.pllDivider, m->sampling.offsetX,
                m->sampling.offsetY})
    h = mix(h, static_cast<uint64_t>(v));
  for (int i = 0; i < 3; i++) h = mix(mix(h, static_cast<uint64_t>(m->sampling.gain[i])), static_cast<uint64_t>(m->sampling.offset[i]));
  return mix(h, reinterpret_cast<uintptr_t>(m->mode));
}

// ---- pixels ----
void encode(uint32_t rgb, bool eightBit, uint8_t* out) {
  uint32_t r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
  if (eightBit) {  // BGR233 in the low byte of a 16-bit word
    out[0] = static_cast<uint8_t>((b >> 6) << 6 | (g >> 5) << 3 | (r >> 5));
    out[1] = 0;
  } else {  // BGR565 as a big-endian word: g2..g0 r4..r0 | b4..b0 g5..g3
    uint32_t g6 = g >> 2;
    out[0] = static_cast<uint8_t>((g6 & 7) << 5 | (r >> 3));
    out[1] = static_cast<uint8_t>((b >> 3) << 3 | (g6 >> 3));
  }
}

void decode(const uint8_t* p, bool eightBit, int* r, int* g, int* b) {
  if (eightBit) {
    *r = (p[0] & 7) << 5;
    *g = ((p[0] >> 3) & 7) << 5;
    *b = (p[0] >> 6) << 6;
  } else {
    *r = (p[0] & 0x1F) << 3;
    *g = ((p[1] & 7) << 3 | p[0] >> 5) << 2;
    *b = (p[1] >> 3) << 3;
  }
}

uint32_t colourWord(const uint8_t* p, bool eightBit) { return eightBit ? p[0] : static_cast<uint32_t>(p[0]) << 8 | p[1]; }


samplingPlan planSampling(const fpgaModel* m) {
  const fpgaSampling& s = m->sampling;
  samplingPlan p;
  int d = std::abs(s.phase - s.bestPhase) & 31;
  d = std::min(d, 32 - d);  // 0..16: how far off the sharp phase
  p.blend = d * 8;          // up to half of the neighbour
  p.pllDivider = s.pllDivider;
  p.htotal = m->mode->htotal;
  for (int i = 0; i < 3; i++) {
    p.gain[i] = s.gain[i];
    p.offset[i] = s.offset[i];
    if (s.gain[i] != 256 || s.offset[i] != 0) p.levels = true;
  }
  p.ideal = p.blend == 0 && p.pllDivider == 0 && !p.levels;
  return p;
}

uint32_t hostPixel(const hostFrame& f, int x, int y) {
  return x >= 0 && y >= 0 && x < f.width && y < f.height ? f.at(x, y) : 0;
}

// A sample from the host's pixel and the one after it: phase blur, gain and offset.
// The blur weighs red and blue in one multiplication and green in another:
// each 8-bit channel times at most 256 stays within its 16-bit lane.
uint32_t shade(const samplingPlan& p, uint32_t px, uint32_t next) {
  if (p.ideal) return px;
  if (p.blend) {
    const uint32_t keep = 256 - static_cast<uint32_t>(p.blend), take = static_cast<uint32_t>(p.blend);
    const uint32_t redBlue = ((px & 0xFF00FFu) * keep + (next & 0xFF00FFu) * take) >> 8 & 0xFF00FFu;
    const uint32_t grn = ((px & 0xFF00u) * keep + (next & 0xFF00u) * take) >> 8 & 0xFF00u;
    px = redBlue | grn;
  }
  if (!p.levels) return px;
  int ch[3] = {int(px >> 16 & 0xFF), int(px >> 8 & 0xFF), int(px & 0xFF)};
  for (int i = 0; i < 3; i++) ch[i] = std::clamp((ch[i] * p.gain[i] >> 8) + p.offset[i], 0, 255);
  return static_cast<uint32_t>(ch[0] << 16 | ch[1] << 8 | ch[2]);
}

constexpr int LINE_SAMPLES = 18;  // one before the tile, its 16, one after it

// Samples hx0 .. hx0 + 17 of host line hy. Without a PLL stretch the samples
// are neighbours on the line, so each host pixel is read once.
void sampleLine(const hostFrame& f, const samplingPlan& p, int hx0, int hy, uint32_t* out) {
  if (p.pllDivider > 0 || hy < 0 || hy >= f.height) {
    for (int i = 0; i < LINE_SAMPLES; i++) {
      int hx = hx0 + i;
      if (p.pllDivider > 0) hx = hx * p.htotal / (p.pllDivider + 1);
      out[i] = shade(p, hostPixel(f, hx, hy), hostPixel(f, hx + 1, hy));
    }
    return;
  }
  const uint32_t* row = f.row(hy);
  auto at = [&](int hx) { return hx >= 0 && hx < f.width ? row[hx] : 0u; };
  uint32_t cur = at(hx0);
  for (int i = 0; i < LINE_SAMPLES; i++) {
    const uint32_t next = at(hx0 + i + 1);
    out[i] = shade(p, cur, next);
    cur = next;
  }
}

int green(uint32_t rgb) { return static_cast<int>((rgb >> 8) & 0xFF); }

// Captures tile (r, c) into out[512]; adds its horizontal edge energy. The
// energy sums squared steps between neighbours along each line, including the
// step from the tile to its left neighbour and, for the last tile of a line,
// the step to the sample after it, so that a blurred edge (two half steps)
// scores lower than a sharp one wherever it lies, the picture's own left and
// right ends against the blanking included.
void sampleTile(const sampleJob& j, int r, int c, bool lastCol, uint8_t* out, uint64_t* energy) {
  const int dx = j.setup.winX - (nominalWindowX(*j.mode) + j.offsetX);
  const int dy = j.setup.winY - (nominalWindowY(*j.mode) + j.offsetY);
  uint32_t line[LINE_SAMPLES];
  for (int y = 0; y < 16; y++) {
    sampleLine(j.frame, j.plan, c * 16 - 1 + dx, r * 16 + y + dy, line);
    for (int x = 0; x < 16; x++) encode(line[x + 1], j.setup.eightBit, out + 2 * (y * 16 + x));
    if (!energy) continue;
    const int steps = lastCol ? 17 : 16;
    for (int x = 0; x < steps; x++) {
      const int d = green(line[x + 1]) - green(line[x]);
      *energy += static_cast<uint64_t>(d * d);
    }
  }
}

bool tileDiffers(const uint8_t* a, const uint8_t* b, const captureSetup& s) {
  if (!memcmp(a, b, VEXA_TILE_BYTES)) return false;
  if (s.filter == 0) return true;
  for (int i = 0; i < 256; i++) {  // the noise filter ignores small differences
    int r1, g1, b1, r2, g2, b2;
    decode(a + 2 * i, s.eightBit, &r1, &g1, &b1);
    decode(b + 2 * i, s.eightBit, &r2, &g2, &b2);
    if (std::abs(r1 - r2) > s.filter || std::abs(g1 - g2) > s.filter || std::abs(b1 - b2) > s.filter) return true;
  }
  return false;
}

// Descriptor colour and solid flag: solid when every pixel is within the
// flatness of the first; otherwise the tile's average colour.
uint32_t describe(const uint8_t* px, const captureSetup& s, bool* solid) {
  const uint16_t* w = reinterpret_cast<const uint16_t*>(px);
  *solid = std::all_of(w, w + 256, [&](uint16_t v) { return v == w[0]; });
  int r0, g0, b0;
  decode(px, s.eightBit, &r0, &g0, &b0);
  int sr = 0, sg = 0, sb = 0;
  bool flat = s.flatness > 0;
  for (int i = 0; i < 256 && (!*solid); i++) {
    int r, g, b;
    decode(px + 2 * i, s.eightBit, &r, &g, &b);
    sr += r, sg += g, sb += b;
    if (std::abs(r - r0) > s.flatness || std::abs(g - g0) > s.flatness || std::abs(b - b0) > s.flatness) flat = false;
  }
  if (*solid || flat) {
    *solid = true;
    return colourWord(px, s.eightBit);
  }
  uint8_t avg[2];
  encode(static_cast<uint32_t>((sr / 256) << 16 | (sg / 256) << 8 | (sb / 256)), s.eightBit, avg);
  return colourWord(avg, s.eightBit);
}

bool queueTile(fpgaModel* m, int r, int c, const uint8_t* px, uint32_t colour, bool solid, bool first) {
  if (m->fifoStall || ringRoom(m) == 0) return false;
  tile_t* slot = ringNextSlot(m);
  slot->descriptor = tileDescriptor(static_cast<uint32_t>(r), static_cast<uint32_t>(c), colour, solid, first);
  slot->generation = m->frameCounter;
  slot->heat = 0;
  memcpy(slot->pixels, px, VEXA_TILE_BYTES);
  ringPublish(m);
  return true;
}

void updateStatus(fpgaModel* m) {
  bool h = hsyncPresent(m), v = vsyncPresent(m);
  uint32_t s = 0;
  if (!h) s |= VST_NO_HSYNC;
  if (!v) s |= VST_NO_VSYNC;
  if (h && v) s |= m->settling ? VST_UNSTABLE : VST_VALID;
  if ((s & VST_VALID) && (vMeasure(m) != m->latchedV || hMeasure(m) != m->latchedH)) s |= VST_TIMING_CHANGED;
  s |= m->frameCounter & VST_FRAME_MASK;
  windowStore16(m, V + VIDEO_VMEASURE, v ? vMeasure(m) : 0);
  windowStore16(m, V + VIDEO_HMEASURE, h ? hMeasure(m) : 0);
  windowStore16(m, VEXA_VSYNC_WIDTH, v ? static_cast<uint16_t>(m->mode->vsyncEnd - m->mode->vsyncStart) : 0);
  uint32_t* word = windowWord(m, V + VIDEO_STATUS);
  uint32_t old = __atomic_load_n(word, __ATOMIC_ACQUIRE);
  while (!__atomic_compare_exchange_n(word, &old, (old & ~MODEL_BITS) | s, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
  }
}

void takeCommands(fpgaModel* m) {
  uint32_t cmds = m->win->mailbox.exchange(0, std::memory_order_acq_rel);
  if (cmds & VCMD_LATCH) {
    m->latchedV = vsyncPresent(m) ? vMeasure(m) : 0;
    m->latchedH = hsyncPresent(m) ? hMeasure(m) : 0;
  }
  if (cmds & VCMD_RESTART) {
    std::fill(m->forced.begin(), m->forced.end(), 1);
    m->freshPending = true;
    __atomic_fetch_and(windowWord(m, V + VIDEO_STATUS), ~VST_FRESH_DONE, __ATOMIC_ACQ_REL);
  }
}

// Samples tile rows [r0, r1) of the job's frame and compares them with the
// reference; adds their edge energy. Reads nothing but the job and writes
// only these rows' results, so parts run side by side without the big lock.
// False when the settings changed meanwhile.
bool sampleRows(sampleJob& j, int r0, int r1, uint64_t* energy) {
  for (int r = r0; r < r1; r++) {
    if (j.epoch && j.epoch->load(std::memory_order_relaxed) != j.epochAtStart) return false;
    for (int c = 0; c < j.cols; c++) {
      const size_t t = static_cast<size_t>(r) * j.cols + c;
      uint8_t* px = &j.pixels[t * VEXA_TILE_BYTES];
      sampleTile(j, r, c, c == j.cols - 1, px, j.setup.phaseMeasure ? energy : nullptr);
      if (!tileDiffers(px, &(*j.reference)[t * VEXA_TILE_BYTES], j.setup)) continue;
      bool solid;
      j.colour[t] = describe(px, j.setup, &solid);
      j.solid[t] = solid;
      j.changed[t] = 1;
    }
  }
  return true;
}

// Samples the whole frame, on the calling thread alone or in bands of rows
// with the helpers (the first band on the calling thread): a board starved by
// other work still gets a frame done in time.
void runSampling(sampleJob& j, bandWorkers* helpers = nullptr, int parts = 1) {
  const size_t tiles = static_cast<size_t>(j.cols) * j.rows;
  j.pixels.resize(tiles * VEXA_TILE_BYTES);
  j.changed.assign(tiles, 0);
  j.solid.assign(tiles, 0);
  j.colour.assign(tiles, 0);
  parts = std::clamp(parts, 1, std::max(j.rows, 1));
  std::vector<uint64_t> energy(static_cast<size_t>(parts), 0);
  std::vector<uint8_t> done(static_cast<size_t>(parts), 0);
  const std::function<void(int)> band = [&](int k) {
    done[k] = sampleRows(j, j.rows * k / parts, j.rows * (k + 1) / parts, &energy[k]);
  };
  if (helpers && parts > 1)
    helpers->run(parts, band);
  else
    band(0);
  j.abandoned = std::find(done.begin(), done.end(), 0) != done.end();
  j.energy = 0;
  for (uint64_t e : energy) j.energy += e;
  j.frame = hostFrame{};  // the host may draw again without a copy
}

void markFreshDone(fpgaModel* m) {
  if (m->freshPending && std::none_of(m->forced.begin(), m->forced.end(), [](uint8_t f) { return f != 0; })) {
    m->freshPending = false;
    __atomic_fetch_or(windowWord(m, V + VIDEO_STATUS), VST_FRESH_DONE, __ATOMIC_ACQ_REL);
  }
}

// The phase quality, new each frame, but only once measured with the current
// settings: a value from before a phase change must not pass for after it.
void storePhaseQuality(fpgaModel* m, bool measuring, uint64_t sig) {
  if (!measuring) {
    windowStore(m, VEXA_PHASE_Q0, 0);
  } else if (m->energySignature == sig) {
    uint32_t q = static_cast<uint32_t>(std::clamp<uint64_t>(m->edgeEnergy >> 6, 1, 0x0FFFFFFF));
    windowStore(m, VEXA_PHASE_Q0, q << 4 | (m->frameCounter & 0xF));
  }
}

// Queues the tiles a finished sampling found changed, and those a restart
// asks for, as the current frame's. Returns the number queued. A sampling
// whose settings or geometry changed meanwhile is dropped: the next frame
// samples again.
int publishSampling(fpgaModel* m, const sampleJob& j) {
  m->samplingInFlight = false;
  const captureSetup s = readSetup(m);
  if (j.abandoned || j.reference != m->reference || signature(m, s) != j.signature) {
    m->samplesDiscarded++;
    m->sampledGeneration = ~0ull;  // the next frame samples again, even with the same settings
    return 0;
  }
  m->deferredTiles = false;
  int queued = 0;
  for (int r = 0; r < j.rows; r++)
    for (int c = 0; c < j.cols; c++) {
      const size_t t = static_cast<size_t>(r) * j.cols + c;
      if (!m->forced[t] && !j.changed[t]) continue;
      const uint8_t* px = &j.pixels[t * VEXA_TILE_BYTES];
      bool solid = j.solid[t];
      const uint32_t colour = j.changed[t] ? j.colour[t] : describe(px, j.setup, &solid);
      // A full ring leaves the reference alone: the tile stays changed and
      // goes out in a later frame.
      if (!queueTile(m, r, c, px, colour, solid, queued == 0)) {
        m->deferredTiles = true;
        m->counters.tilesDeferred++;
        continue;
      }
      memcpy(&(*m->reference)[t * VEXA_TILE_BYTES], px, VEXA_TILE_BYTES);
      m->forced[t] = 0;
      queued++;
    }
  if (j.setup.phaseMeasure) {
    m->edgeEnergy = j.energy;
    m->energySignature = j.signature;
  }
  if (m->deferredTiles) __atomic_fetch_or(windowWord(m, V + VIDEO_STATUS), VST_OVERFLOW, __ATOMIC_ACQ_REL);
  markFreshDone(m);
  storePhaseQuality(m, j.setup.phaseMeasure, j.signature);
  return queued;
}

void countFrameWithTiles(fpgaModel* m) {
  if (m->fpsCountedFrame == m->frameCounter) return;
  m->fpsCountedFrame = m->frameCounter;
  m->fpsCount++;
}

void raiseVideoEvents(fpgaModel* m, int queued) {
  uint32_t events = windowLoad(m, V + VIDEO_STATUS) & EVENT_BITS;
  if (queued || events != m->lastEventStatus) {
    m->lastEventStatus = events;
    vexaVideoInterrupt(m);
  }
}

uint64_t nanosSince(std::chrono::steady_clock::time_point t) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t).count());
}

// The sampler thread's work: sample without the lock, publish with it.
void sampleOffLock(fpgaModel* m, const std::shared_ptr<sampleJob>& job) {
  runSampling(*job, &m->samplingHelpers, SAMPLING_THREADS);
  kIrqGuard g;
  const auto held = std::chrono::steady_clock::now();
  const int queued = publishSampling(m, *job);
  if (queued) countFrameWithTiles(m);
  raiseVideoEvents(m, queued);
  m->publishHold.add(nanosSince(held));
}

// Takes the snapshot a sampling needs. On the virtual clock samples and
// publishes at once (returns the tiles queued); on the real clock hands it to
// the sampler thread (returns 0).
int startSampling(fpgaModel* m, const captureSetup& s, uint64_t sig) {
  m->configSignature = sig;
  m->sampledGeneration = m->frame.generation;
  if (!m->job) m->job = std::make_shared<sampleJob>();
  sampleJob& j = *m->job;
  j.setup = s;
  j.plan = planSampling(m);
  j.mode = m->mode;
  j.offsetX = m->sampling.offsetX;
  j.offsetY = m->sampling.offsetY;
  j.cols = m->tileCols;
  j.rows = m->tileRows;
  j.signature = sig;
  j.frame = m->frame;
  j.reference = m->reference;
  j.epoch = &m->settingsEpoch;
  j.epochAtStart = m->settingsEpoch.load(std::memory_order_relaxed);
  if (ksvcVirtualClock()) {
    runSampling(j);
    return publishSampling(m, j);
  }
  m->samplingInFlight = m->sampler.post([m, job = m->job] { sampleOffLock(m, job); });
  if (!m->samplingInFlight) m->configSignature = ~sig;  // stopping: try again next frame
  return 0;
}

// One frame of capture. Returns the number of tiles queued.
int captureFrame(fpgaModel* m) {
  captureSetup s = readSetup(m);
  if (s.width == 0 || s.height == 0) return 0;
  int cols = std::min((s.width + 15) / 16, MAX_TILES), rows = std::min((s.height + 15) / 16, MAX_TILES);
  if (cols != m->tileCols || rows != m->tileRows) {
    m->tileCols = cols;
    m->tileRows = rows;
    m->reference = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(cols) * rows * VEXA_TILE_BYTES, 0);
    m->forced.assign(static_cast<size_t>(cols) * rows, 1);
    m->sweep = 0;
  }
  const uint64_t sig = signature(m, s);
  int queued = 0;
  if (!m->samplingInFlight) {
    // Tiles left over from a full ring are looked at again only once the ring
    // has room: with no slot free a new look could queue nothing, and what it
    // would measure is what the last look measured.
    const bool ringFull = !m->fifoStall && ringRoom(m) == 0;
    bool dirty = sig != m->configSignature || m->frame.generation != m->sampledGeneration ||
                 (m->deferredTiles && !ringFull) || m->freshPending;
    if (!dirty && m->deferredTiles)
      __atomic_fetch_or(windowWord(m, V + VIDEO_STATUS), VST_OVERFLOW, __ATOMIC_ACQ_REL);
    if (dirty) queued = startSampling(m, s, sig);
  }
  if (queued == 0 && !s.quiet) {
    // Nothing new to queue: re-send one tile, sweeping the screen, so that
    // the frame still starts with a marked tile. A tile never queued since
    // the geometry changed or a restart has nothing to re-send.
    size_t t = m->sweep++ % (static_cast<size_t>(cols) * rows);
    const uint8_t* px = &(*m->reference)[t * VEXA_TILE_BYTES];
    bool solid;
    const uint32_t colour = describe(px, s, &solid);
    if (!m->forced[t] && queueTile(m, static_cast<int>(t / cols), static_cast<int>(t % cols), px, colour, solid, true))
      queued++;
  }
  markFreshDone(m);
  storePhaseQuality(m, s.phaseMeasure, sig);
  return queued;
}
}  // namespace

bool signalPresent(const fpgaModel* m) { return hsyncPresent(m) && vsyncPresent(m) && !m->settling; }

uint32_t videoStatus(fpgaModel* m) {
  uint32_t s = windowLoad(m, V + VIDEO_STATUS) & ~VST_FIFO_NOT_EMPTY;
  uint32_t waiting = regwinQueued(*m->win) - m->win->latched.load(std::memory_order_relaxed);
  return waiting ? s | VST_FIFO_NOT_EMPTY : s;
}

void videoHostChanged(fpgaModel* m) { m->sampledGeneration = ~0ull; }

void videoTick(fpgaModel* m, unsigned long now) {
  takeCommands(m);
  // The host sends a frame every refresh whatever the simulator is doing: a
  // tick that runs late counts every frame whose time has passed since the
  // last one (at most a second's worth), and captures the newest.
  const unsigned long elapsed = std::min<unsigned long>(now - m->lastVideoTick, HZ);
  m->lastVideoTick = now;
  if (elapsed > 1) m->counters.lateTicks++;
  int queued = 0;
  if (vsyncPresent(m)) {
    m->frameAccumulator += static_cast<uint32_t>(m->mode->refreshHz()) * static_cast<uint32_t>(elapsed);
    uint32_t frames = m->frameAccumulator / HZ;
    m->frameAccumulator %= HZ;
    if (frames) {
      m->frameCounter += frames;
      m->counters.frames += frames;
      updateStatus(m);
      if (signalPresent(m)) queued = captureFrame(m);  // only the newest frame of this tick matters
    }
  }
  updateStatus(m);
  if (queued) countFrameWithTiles(m);
  if (time_after_eq(now, m->fpsWindowStart + HZ)) {
    windowStore(m, V + VIDEO_FPS, std::min<uint32_t>(m->fpsCount, 255));
    m->fpsCount = 0;
    m->fpsWindowStart = now;
  }
  raiseVideoEvents(m, queued);
}

void videoStopSampler(fpgaModel* m) {
  m->sampler.stop();
  m->samplingHelpers.stop();
}
