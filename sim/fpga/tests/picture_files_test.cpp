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
