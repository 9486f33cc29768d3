// The scheduler in process, against a viewer end of a socketpair: slow-link
// pacing on the monotonic clock, a pixel-format change that arrives while a
// rectangle waits for a request, the frame-size announcement before anything
// of the new size, and the tile reduction of scaled views.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "common/clock.h"
#include "common/sessions.h"
#include "enc_harness.h"
#include "rfbs/inview.h"
#include "rfbs/client.h"
#include "rfbs/messages.h"
#include "rfbs/screen.h"
#include "rfbs/update.h"
#include "testsupport/wait.h"
#include "update_reference.h"

namespace update_scheduling_test {

namespace {

constexpr int W = 256, H = 64;  // 16 x 4 tiles

constexpr updtest::format_t RGB888{32, 24, false, 255, 255, 255, 16, 8, 0};
constexpr uint8_t RGB888_WIRE[16] = {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
constexpr uint8_t RGB565_WIRE[16] = {16, 16, 0, 1, 0, 31, 0, 63, 0, 31, 11, 5, 0, 0, 0, 0};

// Noise that no encoder can shrink: every tile goes out as raw Hextile.
uint32_t noise(int x, int y) {
  uint32_t v = static_cast<uint32_t>(x * 2654435761u) ^ static_cast<uint32_t>(y * 40503u + 12345u);
  v ^= v >> 13;
  return (v * 2246822519u) & 0xFFFFFF;
}

vncClient_t cl;
session_t floaterUser;

class Scheduler : public ::testing::Test {
 protected:
  int viewer = -1;
  std::thread reader;
  std::atomic<bool> stopReading{false};
  std::atomic<bool> holdReading{false};  // the viewer reads nothing for now
  std::atomic<bool> reading{false};  // between the reader's read and its keeping of the bytes
  std::vector<uint8_t> received;
  std::mutex mu;

  void SetUp() override {
    screen = screenMap();
    screen->sixteen = 1;
    screen->status = VIDEO_OK;
    screen->width = W;
    screen->height = H;
    screen->cols = W / 16;
    screen->rows = H / 16;
    paint(noise);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    viewer = sv[1];
    cl = vncClient_t{};
    cl.fd = sv[0];
    cl.maxScreenW = W;
    cl.maxScreenH = H;
    cl.tileCols = W / 16;
    cl.tileRows = H / 16;
    cl.scale = 0;
    cl.slot = -1;
    cl.sixteen = true;
    cl.indev = &screen->indev;
    cl.mode = vncWithZlibLevel(0, 5);
    cl.linkFlags = LINK_HEXTILE;
    cl.modeGen = screen->modeGeneration;
    // A frame without the toolbar band: the user keeps the toolbar folded.
    floaterUser = session_t{};
    floaterUser.prefs[0] = 's';
    cl.user = &floaterUser;
    tbSetShown(0);  // as the session's start sets it for such a user
    ASSERT_EQ(vncPixelFormat(&cl, RGB888_WIRE), 0);
    cl.wantFull = 0;
    vncInputReset(&cl);
    vncSyncEncoder(&cl);
    reader = std::thread([this] {
      uint8_t buf[65536];
      while (!stopReading) {
        if (holdReading) {
          poll(nullptr, 0, 2);
          continue;
        }
        pollfd p{viewer, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        reading = true;
        ssize_t n = read(viewer, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(mu);
        received.insert(received.end(), buf, buf + n);
        reading = false;
      }
    });
  }
  void TearDown() override {
    tbSetShown(1);
    stopReading = true;
    if (reader.joinable()) reader.join();
    encodeSessionFree(&cl.enc);
    close(cl.fd);
    close(viewer);
    clockUseReal();
    screenUnmap(screen);
    screen = nullptr;
  }
  // Every tile from the picture function, stamped with a new generation.
  using picture_t = std::function<uint32_t(int, int)>;
  void paint(const picture_t& pic, int rows = H / 16) {
    for (int r = 0; r < rows; r++)
      for (int c = 0; c < W / 16; c++) {
        tile_t& t = screen->tiles[r][c];
        t.descriptor = tileDescriptor(r, c, 0, false);
        for (int i = 0; i < 256; i++) storeBe16(t.pixels + 2 * i, updtest::hostTo565(pic(c * 16 + i % 16, r * 16 + i / 16)));
        videoStampTile(screen, r, c);
      }
  }
  // What the viewer got so far, once the socket has been drained.
  std::vector<uint8_t> drained() {
    // Nothing left on its way, and the reader has kept what it read.
    testsupport::waitFor([&] {
      int unsent = 0, unread = 0;
      return ioctl(cl.fd, SIOCOUTQ, &unsent) == 0 && unsent == 0 && ioctl(viewer, FIONREAD, &unread) == 0 &&
             unread == 0 && !reading;
    }, 5);
    std::lock_guard<std::mutex> lock(mu);
    return received;
  }
  // Passes until the viewer has every tile, draining in between; the
  // number of passes that sent something (bounded).
  int pushAll() {
    int sent = 0;
    for (int i = 0; i < 20 && cl.gens.lastGen != screen->latestGeneration; i++) {
      sent += vncPushUpdate(&cl) > 0;
      drained();
    }
    EXPECT_EQ(cl.gens.lastGen, screen->latestGeneration) << "the passes never completed";
    return sent > 0;
  }
  void viewerSends(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(write(viewer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Decodes everything received at 32 bits and compares the frame with the
  // picture where the viewer was sent something.
  void expectDecodesAs888(const std::vector<uint8_t>& bytes, const picture_t& pic, int rows) {
    StrictDecoder d(W, H, 4);
    ASSERT_TRUE(d.decode(bytes.data(), bytes.size())) << d.error();
    for (int y = 0; y < rows * 16; y++)
      for (int x = 0; x < W; x++)
        ASSERT_EQ(0, memcmp(d.frame.at(x, y), updtest::referencePixel(RGB888, pic(x, y)).data(), 4))
            << "pixel " << x << "," << y;
  }
};

std::vector<uint8_t> updateRequest(bool incremental) {
  return {3, static_cast<uint8_t>(incremental), 0, 0, 0, 0, W >> 8, W & 0xFF, 0, H};
}

TEST_F(Scheduler, APixelFormatArrivingWhileARectangleWaitsComesAfterIt) {
  cl.updateRequests = 1;  // the first strip uses it; the next must wait
  std::vector<uint8_t> msg = {0, 0, 0, 0};
  msg.insert(msg.end(), RGB565_WIRE, RGB565_WIRE + 16);
  const std::vector<uint8_t> req = updateRequest(true);
  for (int i = 0; i < 8; i++) msg.insert(msg.end(), req.begin(), req.end());
  viewerSends(msg);
  // Passes end early while the viewer has not read what they sent.
  EXPECT_EQ(pushAll(), 1);
  // Everything the passes sent is in the format in force when they began.
  expectDecodesAs888(drained(), noise, H / 16);
  EXPECT_EQ(cl.pixFmt.bitsPerPixel, 32) << "the new format waits for the main loop";
  // The main loop then takes the new format and the request.
  EXPECT_EQ(vncReadMessage(&cl, cl.fd, 1), 0);
  EXPECT_EQ(vncReadMessage(&cl, cl.fd, 1), 0);
  EXPECT_EQ(cl.pixFmt.bitsPerPixel, 16);
  EXPECT_TRUE(cl.wantFull);
}

struct PaceCase {
  const char* name;
  uint8_t buttons;
  int64_t advanceMs;
  bool sends;
};
const PaceCase PACE_CASES[] = {
    {"at once", 0, 0, false},
    {"before 20 ms", 0, 19, false},
    {"at 20 ms", 0, 20, true},
    {"button held, at 20 ms", 1, 20, false},
    {"button held, before 250 ms", 1, 249, false},
    {"button held, at 250 ms", 1, 250, true},
};

TEST_F(Scheduler, ASlowLinkIsPacedOnTheMonotonicClock) {
  for (const PaceCase& pc : PACE_CASES) {
    SCOPED_TRACE(pc.name);
    clockUseVirtual(1000000);
    cl.linkFlags |= LINK_SLOW;
    cl.updateRequests = 100;
    cl.ptrButtons = 0;
    memset(&cl.lastUpdateTime, 0, sizeof cl.lastUpdateTime);
    paint(noise);
    ASSERT_EQ(pushAll(), 1) << "the first passes are not held";
    // A small complete pass notes when the last update went out.
    screen->tilesTotal = 0;
    paint([](int x, int y) { return noise(x + 2, y); }, 1);
    ASSERT_EQ(vncPushUpdate(&cl), 1) << "a small change is not held";
    const std::vector<uint8_t> before = drained();
    // One row changes while the capture reports many changed tiles.
    paint([](int x, int y) { return noise(x + 1, y); }, 1);
    screen->tilesTotal = 60;
    cl.ptrButtons = pc.buttons;
    clockAdvanceMs(pc.advanceMs);
    EXPECT_EQ(vncPushUpdate(&cl), pc.sends ? 1 : 0);
    EXPECT_EQ(drained().size() > before.size(), pc.sends) << "bytes on the wire";
  }
}

TEST_F(Scheduler, NothingOfTheOldFrameFollowsTheNewSize) {
  // A 1600 x 1200 mode, then 1024 x 768: smaller in both directions.
  cl.rfbSupport = FB_RESIZE;
  screen->width = 1600;
  screen->height = 1200;
  vncComputeFrame(&cl);
  const int oldW = cl.maxScreenW;
  screen->width = 1024;
  screen->height = 768;
  cl.updateRequests = 5;
  sendNewFBSize(&cl, 1);
  EXPECT_EQ(drained().size(), 0u) << "the pass's check does not shrink the frame";
  sendNewFBSize(&cl, 0);
  const int newW = cl.maxScreenW, newH = cl.maxScreenH;
  ASSERT_LT(newW, oldW);
  // A move whose source lies in the old frame only, and one across the edge.
  ASSERT_EQ(vncShiftArea(&cl.enc, 1200, 0, 64, 64, 0, 0), 0);
  ASSERT_EQ(vncShiftArea(&cl.enc, 0, 0, 64, 64, newW - 32, newH - 32), 0);
  const std::vector<uint8_t> got = drained();
  // FramebufferUpdates of header-only rectangles: NewFBSize first, then
  // CopyRects inside the new frame.
  size_t at = 0;
  int rects = 0;
  bool sized = false;
  while (at + 4 <= got.size()) {
    ASSERT_EQ(got[at], 0);
    const int n = got[at + 2] << 8 | got[at + 3];
    at += 4;
    for (int i = 0; i < n; i++, rects++) {
      ASSERT_LE(at + 12, got.size());
      const uint8_t* h = &got[at];
      const int x = h[0] << 8 | h[1], y = h[2] << 8 | h[3], w = h[4] << 8 | h[5], hh = h[6] << 8 | h[7];
      const int32_t enc = static_cast<int32_t>(static_cast<uint32_t>(h[8]) << 24 | h[9] << 16 | h[10] << 8 | h[11]);
      at += 12;
      if (enc == RFB_ENCODING_NEWFBSIZE) {
        EXPECT_EQ(rects, 0) << "the size comes first";
        EXPECT_EQ(w, newW);
        EXPECT_EQ(hh, newH);
        sized = true;
        continue;
      }
      ASSERT_EQ(enc, RFB_ENCODING_COPYRECT);
      ASSERT_LE(at + 4, got.size());
      const int sx = got[at] << 8 | got[at + 1], sy = got[at + 2] << 8 | got[at + 3];
      at += 4;
      EXPECT_LE(x + w, newW);
      EXPECT_LE(y + hh, newH);
      EXPECT_LE(sx + w, newW);
      EXPECT_LE(sy + hh, newH);
    }
  }
  EXPECT_EQ(at, got.size());
  EXPECT_TRUE(sized);
  EXPECT_EQ(rects, 2) << "the move from outside the new frame is not sent";
}

// A fast link gets a whole pass as one FramebufferUpdate (one request, one
// round trip); other links keep a message per row of this size.
TEST_F(Scheduler, AFastLinkGetsAWholePassAsOneUpdate) {
  struct { const char* name; uint32_t flags; int updates; } cases[] = {
      {"fast", LINK_FAST, 1},
      {"medium", 0, H / 16},
      {"fast and slow", LINK_FAST | LINK_SLOW, H / 16},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cl.linkFlags = LINK_HEXTILE | c.flags;
    cl.updateRequests = 10;
    cl.updatesSent = 0;
    memset(&cl.lastUpdateTime, 0, sizeof cl.lastUpdateTime);  // no pacing
    paint([&](int x, int y) { return noise(x + static_cast<int>(seen), y); });
    EXPECT_EQ(pushAll(), 1);
    EXPECT_EQ(cl.updatesSent, static_cast<uint32_t>(c.updates));
    const std::vector<uint8_t> got = drained();
    const std::vector<uint8_t> mine(got.begin() + static_cast<ptrdiff_t>(seen), got.end());
    StrictDecoder d(W, H, 4);
    ASSERT_TRUE(d.decode(mine.data(), mine.size())) << d.error();
    EXPECT_EQ(d.updates, c.updates);
    expectDecodesAs888(mine, [&](int x, int y) { return noise(x + static_cast<int>(seen), y); }, H / 16);
    seen = got.size();
  }
}

// While a gathered pass waits for the viewer to read, the viewer's keys,
// pointer and requests are still read (queued for the main loop), so a
// viewer that writes while it does not read is never stuck behind us.
TEST_F(Scheduler, TheViewersInputIsReadWhileAPassWaitsForRoom) {
  cl.linkFlags = LINK_HEXTILE | LINK_FAST;
  cl.updateRequests = 1;
  int small = 4096;
  ASSERT_EQ(setsockopt(cl.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(setsockopt(viewer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  ASSERT_EQ(fcntl(cl.fd, F_SETFL, fcntl(cl.fd, F_GETFL) | O_NONBLOCK), 0);
  holdReading = true;
  std::thread pass([] { vncPushUpdate(&cl); });
  std::vector<uint8_t> msgs;
  for (int i = 0; i < 20; i++) {
    const std::vector<uint8_t> key = {4, static_cast<uint8_t>(i & 1), 0, 0, 0, 0, 0, 0x61};
    msgs.insert(msgs.end(), key.begin(), key.end());
  }
  const std::vector<uint8_t> req = updateRequest(true);
  for (int i = 0; i < H / 16; i++) msgs.insert(msgs.end(), req.begin(), req.end());
  viewerSends(msgs);
  // Everything the viewer sent is read while the pass still waits for room.
  const bool readAll = testsupport::waitFor([&] {
    int unread = -1;
    return ioctl(cl.fd, FIONREAD, &unread) == 0 && unread == 0;
  }, 10);
  int unsent = 0;
  EXPECT_TRUE(ioctl(cl.fd, SIOCOUTQ, &unsent) == 0 && unsent > 0) << "the pass was not waiting";
  holdReading = false;
  pass.join();
  EXPECT_TRUE(readAll) << "the viewer's messages waited for the whole pass";
  EXPECT_EQ(vncInputQueued(&cl), 1) << "keys are queued for the main loop";
  EXPECT_EQ(cl.updateRequests, H / 16) << "the requests read meanwhile are counted, one update used none";
  expectDecodesAs888(drained(), noise, H / 16);
}

// Tile reduction: 16-bit and 8-bit tiles halved down to one colour.
TEST(TileScale, QuartersBecomeOneColourAndAverageRoundsDown) {
  tile_t src{}, out{};
  src.descriptor = tileDescriptor(1, 2, 0x1234, false);
  // Four uniform quadrants of BGR233: 0x00, 0xFF, 0x49, 0x92.
  const uint8_t q[4] = {0x00, 0xFF, 0x49, 0x92};
  for (int i = 0; i < 256; i++) src.pixels[i] = q[(i / 16 >= 8) * 2 + (i % 16 >= 8)];
  tileScale(4, &src, &out, false);
  EXPECT_FALSE(tileIsSolid(out)) << "4 x 4 still shows the quadrants";
  EXPECT_EQ(out.pixels[0], 0x00);
  EXPECT_EQ(out.pixels[3], 0xFF);
  EXPECT_EQ(out.pixels[12], 0x49);
  EXPECT_EQ(out.pixels[15], 0x92);
  tileScale(16, &src, &out, false);
  EXPECT_TRUE(tileIsSolid(out));
  EXPECT_EQ(tileColour(out, false), 0x34u) << "scale 16 keeps the colour field";
  // A uniform 16-bit tile that is not marked solid becomes solid in its
  // colour (green averages with its five high bits: an even green here).
  for (int i = 0; i < 256; i++) storeBe16(src.pixels + 2 * i, 0x5FF8);
  tileScale(2, &src, &out, true);
  EXPECT_TRUE(tileIsSolid(out));
  EXPECT_EQ(tileColour(out, true), 0x5FF8u);
  // Channel averages round down: red 5-bit 31 and 0 average to 15.
  for (int i = 0; i < 256; i++) storeBe16(src.pixels + 2 * i, (i % 2) ? 0x1F00 : 0x0000);
  tileScale(2, &src, &out, true);
  EXPECT_TRUE(tileIsSolid(out));
  EXPECT_EQ(tileColour(out, true), 0x0F00u);
}

}  // namespace

}  // namespace update_scheduling_test
