// Capture on the real clock, where frames are sampled on the model's own
// thread and published under the big lock: what the capture engine reads
// must be what the same settings give on the virtual clock, where sampling
// runs inside the tick.
#include <array>
#include <map>
#include <set>
#include "fpga_fixture.h"
#include "testsupport/wait.h"

namespace {
using SamplingThreadTest = FpgaTest;
using tileKey = std::pair<uint32_t, uint32_t>;
using tilePixels = std::array<uint8_t, VEXA_TILE_BYTES>;

struct realClock {
  realClock() { ksvcUseRealClock(); }
  ~realClock() { ksvcUseVirtualClock(); }
};

fpgaSampling withPhase(int phase) {
  fpgaSampling s;
  s.bestPhase = 12;
  s.phase = phase;
  return s;
}

uint32_t quality() { return regRead32(VEXA_PHASE_Q0); }

// A quality value that appears after a phase change was measured with that
// phase, never with the one before: the automatic phase search keeps the
// first new value it reads.
TEST_F(SamplingThreadTest, PhaseQualityAfterAChangeIsMeasuredWithTheNewPhase) {
  settle(VCTL_QUIET | VCTL_PHASE_MEASURE);
  const int phases[] = {12, 20, 14, 28, 13, 16};
  std::map<int, uint32_t> expected;
  for (int p : phases) {
    fpgaSetSampling(m, withPhase(p));
    frames(2);
    expected[p] = quality() >> 4;
    drain();
  }
  std::set<uint32_t> distinct;
  for (auto& [p, q] : expected) distinct.insert(q);
  ASSERT_EQ(distinct.size(), expected.size()) << "each phase must have its own quality";

  realClock clock;
  for (int round = 0; round < 3; round++)
    for (int p : phases) {
      SCOPED_TRACE(testing::Message() << "round " << round << " phase " << p);
      fpgaSetSampling(m, withPhase(p));
      const uint32_t last = quality();
      uint32_t q = last;
      ASSERT_TRUE(testsupport::waitFor([&] { return (q = quality()) != last; }, 20)) << "no new quality value";
      EXPECT_EQ(q >> 4, expected[p]);
      drain();
    }
}

// After a restart on the real clock every tile ends up as the virtual clock
// sampled it with the same settings, whatever the settings were before.
TEST_F(SamplingThreadTest, TilesSampledOffTheLockMatchTheTick) {
  fpgaSampling blurred = withPhase(20);
  blurred.gain[1] = 300;
  blurred.offset[2] = -20;
  auto fullFrame = [&](const fpgaSampling& s) {
    fpgaSetSampling(m, s);
    startCapture();
    frames(1);
    std::map<tileKey, tilePixels> tiles;
    for (const tile_t& t : drain()) std::copy_n(t.pixels, VEXA_TILE_BYTES, tiles[{tileRow(t.descriptor), tileCol(t.descriptor)}].begin());
    return tiles;
  };
  const auto expected = fullFrame(blurred);
  ASSERT_EQ(expected.size(), 3072u);
  const auto sharp = fullFrame(fpgaSampling{});
  ASSERT_EQ(sharp.size(), 3072u);
  ASSERT_NE(sharp, expected);

  realClock clock;
  std::map<tileKey, tilePixels> seen = sharp;
  fpgaSampling s = blurred;
  // Settings that change while a frame is being sampled: only the last
  // ones may end up in the tiles.
  for (int phase : {3, 7, 9}) {
    s.phase = phase;
    fpgaSetSampling(m, s);
  }
  fpgaSetSampling(m, blurred);
  startCapture();
  EXPECT_TRUE(testsupport::waitFor(
      [&] {
        for (const tile_t& t : drain())
          std::copy_n(t.pixels, VEXA_TILE_BYTES, seen[{tileRow(t.descriptor), tileCol(t.descriptor)}].begin());
        return seen == expected;
      },
      20))
      << "tiles differ from the virtual clock's sampling of the same settings";
}
}  // namespace
