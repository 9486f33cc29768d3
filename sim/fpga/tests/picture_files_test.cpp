// What the host's screen can be told to show, as the control tool hands it
// over: the built-in desktop, a PNG (known by its signature, whatever its
// name), a picture script, and clear refusals for anything else. A mode the
// host cannot drive is refused with the list of those it can.
#include <filesystem>
#include <fstream>

#include "fpga_fixture.h"

namespace {
using PictureFiles = FpgaTest;

struct pictureCase {
  const char* name;
  const char* file;      // under the test's root, written from `content`; or a fixture when content is null
  const char* content;
  bool loads;
  const char* error;     // part of the error text when it does not load
};

const pictureCase pictureCases[] = {
    {"the built-in desktop", "desktop", nullptr, true, ""},
    {"a PNG", "halves-800x600.png", nullptr, true, ""},
    {"a script", "blink.anim", nullptr, true, ""},
    {"a script by its first step", "blink-copy", "# comment\nfill 0 0 8 8 ff0000\nwait 50\n", true, ""},
    {"a text file", "hostname", "myhost\n", false, "/hostname is neither a PNG picture nor a picture script (.anim)"},
    {"text called .png", "fake.png", "not a picture\n", false, "/fake.png is neither a PNG picture nor a picture script"},
    {"a script with a bad step", "broken.anim", "wait 10\nblink twice\n", false, "/broken.anim:2: bad step"},
    {"a missing file", "missing.png", nullptr, false, "/missing.png: cannot open"},
};

TEST_F(PictureFiles, LoadsWhatItKnowsAndSaysWhatItDoesNot) {
  for (const pictureCase& c : pictureCases) {
    SCOPED_TRACE(c.name);
    std::string path = c.file;
    if (c.content) {
      path = root + "/" + c.file;
      std::ofstream(path) << c.content;
    } else if (path != "desktop") {
      path = std::string(UNIT_TEST_FIXTURES) + "/" + c.file;
    }
    std::string err;
    const int rc = fpgaLoadPicture(m, path, &err);
    if (c.loads) {
      EXPECT_EQ(rc, 0) << err;
    } else {
      EXPECT_NE(rc, 0);
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
    }
  }
}

TEST_F(PictureFiles, APngIsKnownByItsSignatureNotItsName) {
  const std::string copy = root + "/photo-without-extension";
  std::filesystem::copy_file(std::string(UNIT_TEST_FIXTURES) + "/halves-800x600.png", copy,
                             std::filesystem::copy_options::overwrite_existing);
  std::string err;
  ASSERT_EQ(fpgaLoadPicture(m, copy, &err), 0) << err;
  EXPECT_STREQ(fpgaMode(m).name, "800x600");
  EXPECT_EQ(fpgaHostPixel(m, 10, 10), 0xC80000u);
}

TEST_F(PictureFiles, BackToTheDesktopAfterAPicture) {
  std::string err;
  ASSERT_EQ(fpgaLoadPicture(m, std::string(UNIT_TEST_FIXTURES) + "/halves-800x600.png", &err), 0) << err;
  const uint32_t photo = fpgaHostPixel(m, 10, 10);
  ASSERT_EQ(fpgaLoadPicture(m, "desktop", &err), 0) << err;
  EXPECT_NE(fpgaHostPixel(m, 10, 10), photo);
  EXPECT_NE(fpgaStateText(m).find("picture desktop"), std::string::npos) << fpgaStateText(m);
}

TEST_F(PictureFiles, AnUnknownModeListsTheModesTheHostCanDrive) {
  std::string err;
  EXPECT_NE(fpgaSetMode(m, "800x601@60", &err), 0);
  EXPECT_NE(err.find("unknown video mode 800x601@60"), std::string::npos) << err;
  for (const fpgaVideoMode& known : videoModes())
    EXPECT_NE(err.find(" " + videoModeName(known)), std::string::npos) << videoModeName(known) << " in: " << err;
  EXPECT_EQ(fpgaSetMode(m, "800x600@60", &err), 0) << err;
}
}  // namespace

namespace {
// The built-in test pictures, checked pixel by pixel where their purpose
// depends on it: black exactly where the centring must find it, and a
// calibration chart whose marker and ramps sit where the search looks.
bool black(fpgaModel* m, int x, int y) { return fpgaHostPixel(m, x, y) == 0; }

TEST_F(PictureFiles, BuiltInPicturesHaveTheirBlackEdgesExactlyWhereSaid) {
  std::string err;
  const int w = 1024, h = 768;
  ASSERT_EQ(fpgaSetMode(m, "1024x768@60", &err), 0) << err;
  ASSERT_EQ(fpgaLoadPicture(m, "desktop", &err), 0) << err;
  for (int x : {0, w / 2, w - 1})
    for (int y : {0, h / 2, h - 1}) EXPECT_FALSE(black(m, x, y)) << "desktop at " << x << "," << y;

  ASSERT_EQ(fpgaLoadPicture(m, "bordered", &err), 0) << err;
  for (int i : {0, 23}) {
    EXPECT_TRUE(black(m, i, h / 2) && black(m, w - 1 - i, h / 2) && black(m, w / 2, i) && black(m, w / 2, h - 1 - i));
  }
  EXPECT_FALSE(black(m, 24, 24));
  EXPECT_FALSE(black(m, w - 25, h - 25));

  ASSERT_EQ(fpgaLoadPicture(m, "inset", &err), 0) << err;
  EXPECT_TRUE(black(m, 35, h - 1) && black(m, w - 1, 19) && black(m, 0, 0));
  EXPECT_FALSE(black(m, 36, 20));
  EXPECT_FALSE(black(m, w - 1, h - 1));
  EXPECT_NE(fpgaStateText(m).find("picture inset"), std::string::npos) << fpgaStateText(m);
}

TEST_F(PictureFiles, TheCalibrationChartHasItsMarkerRowAndFourRisingRamps) {
  std::string err;
  ASSERT_EQ(fpgaSetMode(m, "1024x768@60", &err), 0) << err;
  ASSERT_EQ(fpgaLoadPicture(m, "colour-cal", &err), 0) << err;
  const bool bright[16] = {1, 0, 1, 0, 1, 0, 1, 0, 0, 1, 0, 1, 0, 1, 0, 1};
  for (int k = 0; k < 16; k++) {
    const int x = (4 + 3 * k) * 16 + 8;
    EXPECT_EQ(fpgaHostPixel(m, x, 8 * 16 + 8), bright[k] ? 0xFFFFFFu : 0u) << "marker " << k;
    EXPECT_EQ(fpgaHostPixel(m, x, 20 * 16 + 8), bright[k] ? 0u : 0xFFFFFFu) << "reversed marker " << k;
  }
  const uint32_t channelMask[4] = {0xFFFFFF, 0xFF0000, 0x00FF00, 0x0000FF};
  for (int band = 0; band < 4; band++) {
    const int y = (9 + 3 * band) * 16 + 5;
    uint32_t previous = 0;
    for (int x = 0; x < 832; x++) {
      const uint32_t p = fpgaHostPixel(m, 32 + x, y);
      ASSERT_EQ(p & ~channelMask[band], 0u) << "band " << band << " column " << x;
      ASSERT_GE(p, previous) << "band " << band << " column " << x;
      previous = p;
    }
    EXPECT_EQ(fpgaHostPixel(m, 32, y) & 0xF8F8F8, 0u) << "band " << band << " starts black (at 5 bits)";
    EXPECT_EQ(fpgaHostPixel(m, 32 + 831, y) & 0xF8F8F8, 0xF8F8F8 & channelMask[band]) << "band " << band << " ends at full scale";
  }
}
}  // namespace
