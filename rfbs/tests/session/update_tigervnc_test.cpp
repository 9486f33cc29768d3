// End to end with a viewer no one here wrote: TigerVNC's viewer on a
// virtual X display connects to rfbs on the simulated board, and a
// screenshot of its window must show the host picture at 1:1, exact to the
// precision of the capture's 5/6/5 sampling.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "rfbs/inview.h"
#include "rfbs/text.h"

#include "ipmi_testutil.h"
#include "testsupport/files.h"
#include "tigervnc_testutil.h"
#include "update_e2e_util.h"

namespace update_tigervnc_test {

namespace {

constexpr int W = 800, H = 600;
constexpr int TOLERANCE = 0;  // full colour at 1:1: exact

uint32_t picture(int x, int y) {
  if (x >= 400 && y >= 300) return 0x2040C0;
  if (y >= 100 && y < 132 && x >= 48 && x < 600) return ((x / 3 + y / 4) % 5 == 0) ? 0x000000 : 0xFFFFFF;
  return static_cast<uint32_t>((x * 5) & 0xFF) << 16 | static_cast<uint32_t>((y * 3) & 0xFF) << 8 |
         static_cast<uint32_t>((x ^ y) & 0xFF);
}

// The picture as the viewer must show it: 8-bit channels of the 5/6/5
// sample (reference conversion to a 24-bit format).
std::vector<uint8_t> reference() {
  std::vector<uint8_t> ref(static_cast<size_t>(W) * H * 3);
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++) {
      const std::vector<uint8_t> px = updtest::referencePixel({32, 24, true, 255, 255, 255, 16, 8, 0}, picture(x, y));
      std::copy(px.begin() + 1, px.end(), ref.begin() + (static_cast<size_t>(y) * W + x) * 3);
    }
  return ref;
}

// Pixels of the picture region (placed at ox, oy in the shot, checking every
// step-th pixel) that differ by more than the tolerance in some channel.
int differing(const tvnc::shot_t& s, const std::vector<uint8_t>& ref, int ox, int oy, int step, std::string* first) {
  if (ox + W > s.w || oy + H > s.h) return W * H;
  int bad = 0;
  for (int y = 0; y < H; y += step)
    for (int x = 0; x < W; x += step) {
      const uint8_t* want = &ref[(static_cast<size_t>(y) * W + x) * 3];
      const uint8_t* got = s.at(x + ox, y + oy);
      for (int c = 0; c < 3; c++)
        if (std::abs(got[c] - want[c]) > TOLERANCE) {
          if (bad++ == 0 && first)
            *first = "at " + std::to_string(x) + "," + std::to_string(y) + " got " + std::to_string(got[0]) + "/" +
                     std::to_string(got[1]) + "/" + std::to_string(got[2]) + " want " + std::to_string(want[0]) +
                     "/" + std::to_string(want[1]) + "/" + std::to_string(want[2]);
          break;
        }
    }
  return bad;
}

class TigerVnc : public ::testing::Test {
 protected:
  updtest::Board board;
  tvnc::Display display;

  void SetUp() override {
    // The viewer, the X server and the screenshot tool come from tools/packages.txt.
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xtigervncviewer", "/usr/bin/import", "/usr/bin/nsenter"})
      ASSERT_EQ(access(tool, X_OK), 0) << tool << " is not installed (tools/packages.txt)";
    board.start();
    MACHINE_CANNOT_IF(board.machineLacks);
    ASSERT_EQ(board.startError, "");
  }
  // Once rfbs listens: Xvfb, and TigerVNC's viewer on it in rfbs's network
  // namespace, where 127.0.0.1:5900 is rfbs.
  void startViewer() {
    int fd = -1;
    ASSERT_TRUE(testsupport::waitFor([&] { return (fd = board.connectViewerPort()) >= 0; }, 30))
        << "rfbs does not listen";
    close(fd);
    ASSERT_EQ(display.startX(board.root() + "/xvfb.out"), "");
    display.startViewer(board.serverPid(), "127.0.0.1::5900", board.root() + "/viewer.out");
  }

  void TearDown() override {
    display.stop();
    if (HasFailure())
      std::cerr << "viewer said:\n" << testsupport::readFile(board.root() + "/viewer.out") << "\nXvfb said:\n"
                << testsupport::readFile(board.root() + "/xvfb.out") << "\nrfbs said:\n" << board.serverOutput() << "\n";
    board.stop();
    // The toolbar some tests build here to know where its items lie.
    winResetAll();
    tbDiscard();
  }
};

TEST_F(TigerVnc, ViewerWindowShowsTheHostPictureAtOneToOne) {
  ASSERT_TRUE(board.picture(W, H, picture));
  // The viewer runs in rfbs's network namespace, where 127.0.0.1:5900 is
  // rfbs; the configuration has no password (security None).
  ASSERT_NO_FATAL_FAILURE(startViewer());
  const std::string path = board.root() + "/shot.png";
  std::string why = "no screenshot";
  int bestBad = W * H;
  const std::vector<uint8_t> ref = reference();
  auto matches = [&] {
    tvnc::shot_t s;
    if (!display.screenshot(path, &s)) return false;
    // Without a window manager the window sits at the origin; allow a
    // small frame around the picture.
    for (int oy = 0; oy <= 32; oy++)
      for (int ox = 0; ox <= 32; ox++) {
        std::string first;
        if (differing(s, ref, ox, oy, 37, nullptr) > 20) continue;
        const int bad = differing(s, ref, ox, oy, 1, &first);
        if (bad < bestBad) {
          bestBad = bad;
          why = std::to_string(bad) + " pixels differ, first " + first + " (window at " + std::to_string(ox) + "," +
                std::to_string(oy) + ")";
        }
        if (bad == 0) return true;
      }
    return false;
  };
  EXPECT_TRUE(testsupport::waitFor(matches, 40)) << why;
}

}  // namespace

// ---- the toolbar band as TigerVNC shows it ----

namespace {

uint32_t calmPicture(int, int) { return 0x305070; }

TEST_F(TigerVnc, TheToolbarBandShowsUnderThePicture) {
  constexpr int PW = 1024, PH = 768;
  ASSERT_TRUE(board.picture(PW, PH, calmPicture));
  // The band as this unit builds it (same root: same font and logo).
  typeSetup();
  {
    const BoardIpmiOpen ipmiOpen(board.root());
    ASSERT_TRUE(ipmiAvailable());
    tbSetup(nullptr);
  }
  win_t* bar = tbWindow();
  ASSERT_NE(bar, nullptr);
  ASSERT_NO_FATAL_FAILURE(startViewer());
  // Compared: the items that do not change while the unit runs (the logo,
  // the icon buttons and the "PS/2" and "USB" buttons of a viewer in
  // control), every pixel, at the band's place under the picture.
  std::vector<const winStep_t*> items;
  for (int i = 0; i < bar->numSteps; i++) {
    const winStep_t& s = bar->steps[i];
    if ((s.op == wsImage || s.op == wsImageButton || (s.op == wsButton && s.posX < 300)) && s.blt) items.push_back(&s);
  }
  ASSERT_GE(items.size(), 6u);
  const std::string path = board.root() + "/band.png";
  std::string why = "no screenshot";
  int best = 1 << 30;
  auto matches = [&] {
    tvnc::shot_t s;
    if (!display.screenshot(path, &s)) return false;
    // The window sits near the origin without a window manager, give or
    // take a frame: the band is looked for under each place the picture
    // may start at.
    for (int oy = 0; oy <= 40; oy++)
      for (int ox = 0; ox <= 40; ox++) {
        if (oy + PH + 32 > s.h) continue;
        int bad = 0;
        for (const winStep_t* it : items)
          for (int y = 0; y < it->blt->h; y++)
            for (int x = 0; x < it->blt->w; x++) {
              uint8_t want[3];
              tvnc::rgbOf233(it->blt->pixels[y * it->blt->w + x], want);
              const uint8_t* got = s.at(ox + it->posX + x, oy + PH + it->posY + y);
              bad += got[0] != want[0] || got[1] != want[1] || got[2] != want[2];
            }
        if (bad < best) {
          best = bad;
          why = std::to_string(bad) + " band pixels differ (window at " + std::to_string(ox) + "," +
                std::to_string(oy) + ")";
        }
        if (bad == 0) return true;
      }
    return false;
  };
  EXPECT_TRUE(testsupport::waitFor(matches, 40)) << why;
  // For people: the screenshot stays in the test output.
  tvnc::keepShot(path, "tigervnc-band.png");
}

}  // namespace

namespace {

// A 1024 x 768 picture with a calm blue block at the bottom right, where the
// floater goes.
constexpr int FW = 1024, FH = 768;
uint32_t busyWithCalmCorner(int x, int y) {
  if (x >= 512 && y >= 384) return 0x2040C0;
  return static_cast<uint32_t>((x * 5) & 0xFF) << 16 | static_cast<uint32_t>((y * 3) & 0xFF) << 8 |
         static_cast<uint32_t>((x ^ y) & 0xFF);
}

TEST_F(TigerVnc, FoldingTheBandShowsTheFloaterAndUnfoldingRestoresThePictureExactly) {
  ASSERT_EQ(access("/usr/bin/xdotool", X_OK), 0) << "xdotool is not installed (tools/packages.txt)";
  ASSERT_TRUE(board.picture(FW, FH, busyWithCalmCorner));
  typeSetup();
  {
    const BoardIpmiOpen ipmiOpen(board.root());
    ASSERT_TRUE(ipmiAvailable());
    tbSetup(nullptr);
  }
  const winStep_t* fold = nullptr;
  for (int i = 0; i < tbWindow()->numSteps; i++)
    if (tbWindow()->steps[i].op == wsPlainButton && tbWindow()->steps[i].text &&
        strcmp(tbWindow()->steps[i].text, "<<") == 0)
      fold = &tbWindow()->steps[i];
  ASSERT_NE(fold, nullptr);

  ASSERT_NO_FATAL_FAILURE(startViewer());

  std::vector<uint8_t> ref(static_cast<size_t>(FW) * FH * 3);
  for (int y = 0; y < FH; y++)
    for (int x = 0; x < FW; x++) {
      const std::vector<uint8_t> px =
          updtest::referencePixel({32, 24, true, 255, 255, 255, 16, 8, 0}, busyWithCalmCorner(x, y));
      std::copy(px.begin() + 1, px.end(), ref.begin() + (static_cast<size_t>(y) * FW + x) * 3);
    }
  const std::string path = board.root() + "/fold.png";
  tvnc::shot_t s;
  int ox = -1, oy = -1;
  // Pixels of the picture that differ from the host's, and the box they lie in.
  int bad = 0, x0 = FW, y0 = FH, x1 = -1, y1 = -1;
  auto compare = [&] {
    bad = 0;
    x0 = FW, y0 = FH, x1 = -1, y1 = -1;
    for (int y = 0; y < FH; y++)
      for (int x = 0; x < FW; x++) {
        const uint8_t* want = &ref[(static_cast<size_t>(y) * FW + x) * 3];
        const uint8_t* got = &s.rgb[(static_cast<size_t>(y + oy) * s.w + x + ox) * 3];
        if (got[0] != want[0] || got[1] != want[1] || got[2] != want[2]) {
          bad++;
          x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        }
      }
  };
  // A quick look at every 37th pixel before the whole comparison.
  auto sampleMatches = [&] {
    int off = 0;
    for (int y = 0; y < FH; y += 37)
      for (int x = 0; x < FW; x += 37)
        off += std::memcmp(&s.rgb[(static_cast<size_t>(y + oy) * s.w + x + ox) * 3],
                           &ref[(static_cast<size_t>(y) * FW + x) * 3], 3) != 0;
    return off <= 20;
  };
  auto shoot = [&] { return display.screenshot(path, &s); };
  // The picture, exact, somewhere near the origin.
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        if (!shoot()) return false;
        for (oy = 0; oy <= 40; oy++)
          for (ox = 0; ox <= 40; ox++) {
            if (oy + FH > s.h || !sampleMatches()) continue;
            compare();
            if (bad == 0) return true;
          }
        return false;
      },
      40))
      << "the picture never showed exactly";
  const int bx = ox, by = oy;
  // "<<": the band goes, the floater shows over the calm corner.
  const int cx = bx + fold->posX + 4, cy = by + FH + fold->posY + fold->sizeH / 2;
  ASSERT_EQ(display.click(cx, cy), 0);
  ox = bx, oy = by;
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        if (!shoot()) return false;
        compare();
        return bad > 0 && x0 >= 512 && y0 >= 384 && (x1 - x0 + 1) <= 160 && (y1 - y0 + 1) <= 48;
      },
      30))
      << "no floater over the calm corner: " << bad << " pixels differ in " << x0 << "," << y0 << "-" << x1 << ","
      << y1;
  tvnc::keepShot(path, "tigervnc-floater.png");
  // ">>" at the floater's right end (keys would need a window manager's
  // focus): the band is back and the picture is exactly the host's again
  // where the floater was.
  ASSERT_EQ(display.click(bx + x1 - 12, by + (y0 + y1) / 2), 0);
  EXPECT_TRUE(testsupport::waitFor(
      [&] {
        if (!shoot()) return false;
        compare();
        return bad == 0;
      },
      30))
      << bad << " pixels still differ in " << x0 << "," << y0 << "-" << x1 << "," << y1;
}

}  // namespace

// ---- the in-view login as TigerVNC shows it ----

namespace {

constexpr int LW = 800, LH = 600;
const std::string LOGIN_REFERENCE = std::string(UNIT_TEST_FIXTURES) + "/tigervnc-login.png";

class TigerVncLogin : public TigerVnc {
 protected:
  void SetUp() override {
    board.defaultConfig =
        "hostname=login-test\npasswd=adminpw1\nfancyLogin=1\nnumusers=1\nuser_0_name=alice\nuser_0_pass=alicepw1\n"
        // No welcome window after the login: the picture is compared where the login window was.
        "user_0_prefs=w\n";
    TigerVnc::SetUp();
  }
};

TEST_F(TigerVncLogin, TheLoginWindowShowsAsInTheReferenceAndATypedLoginRevealsTheHostPicture) {
  ASSERT_EQ(access("/usr/bin/xdotool", X_OK), 0) << "xdotool is not installed (tools/packages.txt)";
  ASSERT_TRUE(board.picture(LW, LH, picture));
  ASSERT_NO_FATAL_FAILURE(startViewer());
  const std::string path = board.root() + "/login.png";
  auto shoot = [&](tvnc::shot_t* s) { return display.screenshot(path, s); };

  // The login window over the frame, against the reference looked at by
  // hand. Window pixels are exact in full colour; only the blinking caret
  // of the focused field (3 pixels wide, one field high) may be on or off,
  // so up to CARET pixels may differ.
  constexpr int CARET = 3 * 20;
  tvnc::shot_t ref;
  ASSERT_TRUE(tvnc::readPng(LOGIN_REFERENCE, &ref)) << LOGIN_REFERENCE;
  int bx = -1, by = -1, best = 1 << 30;
  std::string why = "no screenshot";
  tvnc::shot_t s;
  const bool shown = testsupport::waitFor(
      [&] {
        if (!shoot(&s)) return false;
        for (int oy = 0; oy <= 40; oy++)
          for (int ox = 0; ox <= 40; ox++) {
            if (ox + ref.w > s.w || oy + ref.h > s.h) continue;
            int bad = 0;
            for (int y = 0; y < ref.h && bad <= CARET; y++)
              bad += std::memcmp(&s.rgb[(static_cast<size_t>(y + oy) * s.w + ox) * 3],
                                 &ref.rgb[static_cast<size_t>(y) * ref.w * 3], static_cast<size_t>(ref.w) * 3) != 0
                         ? [&] {
                             int n = 0;
                             for (int x = 0; x < ref.w; x++)
                               n += std::memcmp(&s.rgb[(static_cast<size_t>(y + oy) * s.w + ox + x) * 3],
                                                &ref.rgb[(static_cast<size_t>(y) * ref.w + x) * 3], 3) != 0;
                             return n;
                           }()
                         : 0;
            if (bad < best) {
              best = bad;
              why = std::to_string(bad) + " pixels differ from the reference (window at " + std::to_string(ox) +
                    "," + std::to_string(oy) + ")";
            }
            if (bad <= CARET) {
              bx = ox, by = oy;
              return true;
            }
          }
        return false;
      },
      40);
  // For people: the screenshot stays in the test output, also when it differs.
  tvnc::keepShot(path, "tigervnc-login.png");
  ASSERT_TRUE(shown) << why;

  // Where the window lies in the frame: what differs from the fill around it.
  int x0 = ref.w, y0 = ref.h, x1 = -1, y1 = -1;
  for (int y = 0; y < ref.h; y++)
    for (int x = 0; x < ref.w; x++)
      if (std::memcmp(&ref.rgb[(static_cast<size_t>(y) * ref.w + x) * 3], &ref.rgb[0], 3) != 0)
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
  ASSERT_TRUE(x0 > 0 && y0 > 0 && x1 < LW && y1 < LH) << "the reference's window is not inside the host picture";

  // The login typed on the viewer's keyboard. Without a window manager
  // nobody gives the viewer the input focus: xdotool sets it on the
  // viewer's window, then types there.
  ASSERT_EQ(display.focusViewer(), 0);
  ASSERT_EQ(display.xdotool({"type", "--delay", "40", "alice"}), 0);
  ASSERT_EQ(display.xdotool({"key", "--delay", "40", "Tab"}), 0);
  ASSERT_EQ(display.xdotool({"type", "--delay", "40", "alicepw1"}), 0);
  ASSERT_EQ(display.xdotool({"key", "--delay", "40", "Return"}), 0);

  // The window goes and the host's picture is there, exact, where it was.
  const std::vector<uint8_t> host = reference();
  int bad = 0;
  std::string first;
  const bool revealed = testsupport::waitFor(
      [&] {
        if (!shoot(&s)) return false;
        bad = 0;
        first.clear();
        for (int y = y0; y <= y1; y++)
          for (int x = x0; x <= x1; x++) {
            const uint8_t* want = &host[(static_cast<size_t>(y) * LW + x) * 3];
            const uint8_t* got = &s.rgb[(static_cast<size_t>(y + by) * s.w + x + bx) * 3];
            if (std::memcmp(got, want, 3) != 0 && bad++ == 0)
              first = "at " + std::to_string(x) + "," + std::to_string(y) + " got " + std::to_string(got[0]) + "/" +
                      std::to_string(got[1]) + "/" + std::to_string(got[2]) + " want " + std::to_string(want[0]) +
                      "/" + std::to_string(want[1]) + "/" + std::to_string(want[2]);
          }
        return bad == 0;
      },
      40);
  tvnc::keepShot(path, "tigervnc-after-login.png");
  EXPECT_TRUE(revealed) << bad << " pixels of the window's place (" << x0 << "," << y0 << "-" << x1 << "," << y1
                        << ") are not the host's, first " << first;
}

}  // namespace

}  // namespace update_tigervnc_test
