// The screen record as others see it: the 252-byte status file read back with
// a reader of its own, generations unique across processes and never 0, and
// the empty checkerboard.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <vector>

#include "core_testenv.h"
#include "rfbs/server.h"

namespace {

// Copies the bytes, since a pointer cast could be misaligned for T. The offset is not checked, so
// the caller must know that the file is long enough.
template <class T>
T at(const std::vector<uint8_t>& file, size_t offset) {
  T v;
  memcpy(&v, file.data() + offset, sizeof v);
  return v;
}

TEST(CoreScreen, StatusFileHoldsTheFieldsAtTheirOffsets) {
  // Has to exist before the status file is written, as the file is looked for below root.dir.
  CoreRoot root;
  screen_t* s = screenMap();
  s->cols = 64, s->rows = 48, s->width = 1024, s->height = 768, s->padLines = 6;
  s->status = VIDEO_HOST_OFF, s->prevStatus = -1;
  s->vmode = vmode_t{65000, 1344, 806, 60, 1024, 768, 294, 35, 1, 0x40000000};
  s->sixteen = 1, s->adcIdx = 0, s->autoPhase = 1, s->autoCentre = 1;
  // The four counters get four different values, so two of them swapped in the file would show.
  s->framesSinceStart = 11, s->tilesTotal = 12, s->frames = 13, s->tilesThisFrame = 14;
  s->waitingIrq = 1, s->filter = 21, s->flatness = 7, s->adjX = -3, s->adjY = 4;
  s->tuneFlags = 0xE0, s->centreTries = 2, s->phaseProgress = 99;
  s->thumbW = 256, s->thumbH = 192, s->thumbTime = 1;
  // A slot takes 12 bytes and the first begins at byte 120, so slot 4 is at 120 + 4 * 12 = 168,
  // with its flags at 176.
  s->slots[4] = screenSlot_t{4242, 17, SLOT_HAS_CONTROL};
  s->lastRefusedIp = 0x7F000001, s->lastRefusedTime = 1234, s->capturePid = 999;
  s->channel = 3, s->powerIn[0] = 1, s->powerIn[1] = 1;
  s->indev.hostAlive = 1, s->indev.maxX = 1023, s->indev.scanSet = 2;
  s->fd = 77;  // beyond the file

  ASSERT_EQ(screenStatusWrite(s), 0);
  std::ifstream in(root.dir + "/var/screen.bin", std::ios::binary);
  std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A fatal check, because the reads below trust the offsets of the table.
  ASSERT_EQ(f.size(), 252u);
  EXPECT_NE(access((root.dir + "/var/screen.bin.tmp").c_str(), F_OK), 0) << "renamed into place";

  // Each entry is an offset, the value expected there and its size in bytes, 1 or 4. The offsets
  // are written out as numbers, so a changed layout fails here even when writer and reader change
  // together. The input device's part begins at byte 196.
  struct { size_t offset; int64_t value; int size; } fields[] = {
      {0, 64, 4}, {4, 48, 4}, {8, 1024, 4}, {12, 768, 4}, {16, 6, 1}, {17, 0, 1}, {20, 5, 4}, {24, -1, 4},
      {28, 65000, 4}, {32, 1344, 4}, {36, 806, 4}, {40, 60, 4}, {44, 1024, 4}, {48, 768, 4}, {52, 294, 4},
      {56, 35, 4}, {60, 1, 4}, {64, 0x40000000, 4}, {68, 1, 4}, {72, 0, 1}, {73, 1, 1}, {74, 1, 1},
      {76, 11, 4}, {80, 12, 4}, {84, 13, 4}, {88, 14, 4}, {92, 1, 1}, {93, 21, 1}, {94, 7, 1}, {96, -3, 4},
      {100, 4, 4}, {104, 0xE0, 1}, {105, 2, 1}, {106, 99, 1}, {108, 256, 4}, {112, 192, 4}, {116, 1, 4},
      {168, 4242, 4}, {172, 17, 4}, {176, int64_t(0x80000000u), 4}, {180, 0x7F000001, 4}, {184, 1234, 4},
      {188, 999, 4}, {192, 0, 1}, {193, 3, 1}, {194, 1, 1}, {195, 1, 1}, {196 + 16, 2, 1},
      {207, 1, 1}, {196 + 44, 1023, 4}};
  for (const auto& fld : fields) {
    // Four-byte fields are read as signed, which lets -1 and -3 compare as they are; single bytes
    // are read as unsigned.
    int64_t got = fld.size == 1 ? f[fld.offset] : static_cast<int64_t>(at<int32_t>(f, fld.offset));
    // The control flag 0x80000000 would come out negative as a signed number, so values above
    // INT32_MAX are read again as unsigned.
    if (fld.size == 4 && fld.value > INT32_MAX) got = at<uint32_t>(f, fld.offset);
    EXPECT_EQ(got, fld.value) << "byte " << fld.offset;
  }

  // The other programs' reader sees the same record.
  screenStatusFields_t read;
  ASSERT_EQ(screenStatusReadFile(&read), SCREEN_STATUS_READ);
  EXPECT_EQ(read.status, VIDEO_HOST_OFF);
  EXPECT_EQ(std::memcmp(&read.vmode, &s->vmode, sizeof read.vmode), 0);
  EXPECT_EQ(read.thumbW, 256);
  EXPECT_EQ(read.thumbH, 192);
  EXPECT_EQ(read.thumbTime, 1);
  EXPECT_EQ(read.channel, 3);
  EXPECT_EQ(read.hostAlive, 1);
  screenUnmap(s);
}

TEST(CoreScreen, GenerationsAreNeverZeroAndNeverHandedOutTwice) {
  screen_t* s = screenMap();
  // The counter holds the last stamp given out: the next is 0xFFFFFFFF, and the one after would
  // wrap to 0. It also leaves the counter at 1, far from another wrap during the 40000 stamps
  // below.
  s->generationCounter = 0xFFFFFFFEu;
  EXPECT_EQ(videoNewGeneration(s), 0xFFFFFFFFu);
  EXPECT_EQ(videoNewGeneration(s), 1u) << "0 is skipped";

  // Two processes stamping at once, each keeping what it got in shared memory.
  constexpr int N = 20000;
  // The child fills the upper half and the parent the lower, so the two never write the same
  // element.
  auto* got = static_cast<uint32_t*>(mmap(nullptr, 2 * N * 4, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(got, MAP_FAILED);
  pid_t child = fork();
  if (child == 0) {
    for (int i = 0; i < N; i++) got[N + i] = videoNewGeneration(s);
    // _exit leaves out the exit handlers and buffered output which the child inherited from the
    // test program.
    _exit(0);
  }
  for (int i = 0; i < N; i++) got[i] = videoNewGeneration(s);
  // The results may be read only after the child has ended, or its half could still hold zeros.
  waitpid(child, nullptr, 0);
  // A set drops duplicates, so a stamp given out twice would make it smaller than 40000.
  std::set<uint32_t> unique(got, got + 2 * N);
  EXPECT_EQ(unique.size(), size_t(2 * N));
  EXPECT_EQ(unique.count(0), 0u);
  munmap(got, 2 * N * 4);
  screenUnmap(s);
}

TEST(CoreScreen, ARunOfStampsIsConsecutiveAndNeverPassesZero) {
  screen_t* s = screenMap();
  // Four generations from 0xFFFFFFFE would pass 0: the run is taken after it.
  s->generationCounter = 0xFFFFFFFDu;
  const uint16_t where[] = {3 << 8 | 1, 4 << 8 | 1, 0 << 8 | 2, 5 << 8 | 1}; // (column << 8) | row
  // Stamps follow the order of the list, not the place on the screen: the tile in row 2 is third
  // and gets 4, between two tiles of row 1. The run starts at 2, so 1 is passed over as well as 0.
  videoStampTiles(s, where, 4);
  EXPECT_EQ(s->tiles[1][3].generation, 2u);
  EXPECT_EQ(s->tiles[1][4].generation, 3u);
  EXPECT_EQ(s->tiles[2][0].generation, 4u);
  EXPECT_EQ(s->tiles[1][5].generation, 5u);
  EXPECT_EQ(s->rowGeneration[1], 5u) << "a row holds its newest tile's stamp";
  EXPECT_EQ(s->rowGeneration[2], 4u);
  EXPECT_EQ(s->latestGeneration, 5u);
  // The counter must be left at the end of the run, or the next stamp would repeat one of it.
  EXPECT_EQ(videoNewGeneration(s), 6u);
  screenUnmap(s);
}

TEST(CoreScreen, ResetGivesTheGreyCheckerboardWithOneStamp) {
  screen_t* s = screenMap();
  // The grey differs between 16-bit and 8-bit capture, so the reset has to follow the record's
  // current depth.
  for (int sixteen : {1, 0}) {
    s->sixteen = sixteen;
    videoResetTiles(s);
    const uint32_t g = s->latestGeneration;
    EXPECT_NE(g, 0u);
    const uint32_t grey = sixteen ? 0x0842 : 0x52;
    // These rows and columns cover both parities and the far edges: row 76 with column 0 is grey,
    // with column 99 black.
    for (int r : {0, 1, 76})
      for (int c : {0, 1, 99}) {
        const tile_t& t = s->tiles[r][c];
        EXPECT_TRUE(t.descriptor & TILE_SOLID);
        EXPECT_EQ(t.descriptor & 0xFFFF, (r & 1) == (c & 1) ? grey : 0u) << r << "," << c;
        EXPECT_EQ(t.generation, g);
      }
    EXPECT_EQ(s->rowGeneration[76], g);
  }
  screenUnmap(s);
}

TEST(CoreScreen, NoVideoPictureIsCentredWithoutAMode) {
  CoreRoot root;
  screen_t* s = screenMap();
  // With 8-bit pixels a tile is 256 bytes, one for each pixel, which the search for the red byte
  // below relies on.
  s->sixteen = 0;
  videoResetTiles(s);
  videoRenderNoVideo(s, VIDEO_NO_SIGNAL);
  // 720 x 400 without a mode: centred across, at a quarter of the height.
  int minRow = 99, maxRow = -1, minCol = 999, maxCol = -1;
  for (int r = 0; r < MAX_TILE_Y; r++)
    for (int c = 0; c < MAX_TILE_X; c++) {
      const tile_t& t = s->tiles[r][c];
      // One red pixel is enough to count a tile, so the box found covers each tile that the frame
      // or text touches.
      bool red = (t.descriptor & TILE_SOLID) ? (t.descriptor & 0xFF) == 0x07 : memchr(t.pixels, 0x07, 256) != nullptr;
      if (!red) continue;
      minRow = std::min(minRow, r), maxRow = std::max(maxRow, r);
      minCol = std::min(minCol, c), maxCol = std::max(maxCol, c);
    }
  // Catches a picture without any red, where the minimum and maximum would still hold their
  // starting values.
  ASSERT_GE(maxRow, 0) << "a red frame and text";
  // The middle of the box in pixels is (min + max + 1) / 2 tiles of 16: columns 10 to 34 would
  // give 45 * 8 = 360, half of 720. The tolerance is one tile, as the box is only known in whole
  // tiles.
  EXPECT_NEAR((minCol + maxCol + 1) * 8, 360, 16);
  EXPECT_NEAR((minRow + maxRow + 1) * 8, 100, 16);
  screenUnmap(s);
}

}  // namespace
