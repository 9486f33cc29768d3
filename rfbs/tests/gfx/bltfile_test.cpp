// The .blt file: big-endian header written and read, a file made elsewhere
// loaded, short or hostile files refused, and the brand logos replacing the
// built-in ones only when both files load.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gfx_testutil.h"

namespace {

// The path is used as given, so callers with a path inside the test root pass it through unitPath
// first. A file that cannot be opened gives an empty vector, which the size checks or the load
// then catch.
std::vector<uint8_t> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Takes the path as the toolkit sees it and maps it with unitPath. Earlier content is dropped, so
// a short file keeps no tail of a longer one written under the same name. The stream closes on
// return, before anything loads the file.
void writeBytes(const std::string& unitFile, const std::vector<uint8_t>& bytes) {
  std::ofstream out(unitPath(unitFile), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Loaded images are not owned by the toolkit; the test gives them back itself.
struct Loaded {
  blt_t* p;
  explicit Loaded(const char* path) : p(bltLoad(path)) {}
  // A refused load leaves p null, which free accepts. Do not copy a Loaded: both copies would free
  // the same image.
  ~Loaded() { std::free(p); }
};

TEST(BltFile, SaveWritesBigEndianHeaderAndLoadReadsItBack) {
  gfxTestRoot();
  Img img;
  // 258 is 0x0102, so two different bytes of the width are in use and a wrong byte order would
  // show in the header.
  bltCreate(&img.p, 258, 3, 0x40);
  for (int i = 0; i < 258 * 3; ++i) img->pixels[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(bltSave("/tmp-roundtrip.blt", img), 0);

  std::vector<uint8_t> bytes = readBytes(unitPath("/tmp-roundtrip.blt"));
  ASSERT_EQ(bytes.size(), 12u + 258 * 3);
  // Width, height and capacity, four bytes each. The capacity is written as 0 although this image
  // owns its storage, and it is 0 again after loading.
  const std::vector<uint8_t> header = {0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 12), header);
  // Pixels follow the 12 header bytes directly; pixel 5 was set to 5 * 7 = 35.
  EXPECT_EQ(bytes[12 + 5], 35);

  Loaded back("/tmp-roundtrip.blt");
  ASSERT_NE(back.p, nullptr);
  EXPECT_EQ(back.p->w, 258);
  EXPECT_EQ(back.p->h, 3);
  EXPECT_EQ(back.p->capacity, 0);
  EXPECT_EQ(std::vector<uint8_t>(back.p->pixels, back.p->pixels + 258 * 3),
            std::vector<uint8_t>(img->pixels, img->pixels + 258 * 3));
}

TEST(BltFile, LoadsAFileMadeElsewhere) {
  gfxTestRoot();
  writeBytes("/tiny.blt", readBytes(fixture("tiny.blt")));
  Loaded img("/tiny.blt");
  ASSERT_NE(img.p, nullptr);
  EXPECT_EQ(img.p->w, 3);
  EXPECT_EQ(img.p->h, 2);
  EXPECT_EQ(std::vector<uint8_t>(img.p->pixels, img.p->pixels + 6),
            (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x40, 0x3F, 0xFF}));
}

// pixelBytes is independent of w and h, so a header can promise more or less than the file holds.
// The pixels are all 0x40.
std::vector<uint8_t> bltBytes(uint32_t w, uint32_t h, size_t pixelBytes) {
  std::vector<uint8_t> b = {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w),
                            uint8_t(h >> 24), uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h),
                            0,                0,                0,               0};
  b.resize(12 + pixelBytes, 0x40);
  return b;
}

TEST(BltFile, RefusesShortAndHostileFiles) {
  gfxTestRoot();
  // The reason logged says whether the header itself was unsound (checked
  // before anything is allocated) or the file too short for a header.
  constexpr const char* NOT_IMAGE = "not an image file";
  // 2049 x 1 comes with all its 2049 pixels, so only the limit of 2048 a side can refuse it.
  // 0x80000000 * 2 wraps to 0 in 32 bits, and 0xFFFFFFFF squared wraps to 1; either would look
  // small enough for 16 bytes if the product were taken before the sides are checked.
  constexpr const char* BAD_SIZE = "bad image size";
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* reason;
  } cases[] = {
      {"empty", {}, NOT_IMAGE},
      {"half a header", {0, 0, 0, 3, 0, 0}, NOT_IMAGE},
      {"header only, pixels missing", bltBytes(3, 2, 0), BAD_SIZE},
      {"one pixel short", bltBytes(3, 2, 5), BAD_SIZE},
      {"claims far more than it holds", bltBytes(2048, 2048, 16), BAD_SIZE},
      {"zero width", bltBytes(0, 5, 0), BAD_SIZE},
      {"zero height", bltBytes(5, 0, 0), BAD_SIZE},
      {"too wide", bltBytes(2049, 1, 2049), BAD_SIZE},
      {"too tall", bltBytes(1, 2049, 2049), BAD_SIZE},
      {"sizes that wrap when multiplied", bltBytes(0x80000000u, 2, 16), BAD_SIZE},
      {"negative when read as signed", bltBytes(0xFFFFFFFFu, 0xFFFFFFFFu, 16), BAD_SIZE},
  };
  for (const Case& c : cases) {
    writeBytes("/bad.blt", c.bytes);
    // Emptied before each load, so the single line expected below belongs to this case.
    gfxTestLog().clear();
    Loaded img("/bad.blt");
    EXPECT_EQ(img.p, nullptr) << c.name;
    // Must stop the test on failure, since the next lines read entry 0.
    ASSERT_EQ(gfxTestLog().lines().size(), 1u) << c.name;
    EXPECT_NE(gfxTestLog().lines()[0].second.find("/bad.blt"), std::string::npos) << gfxTestLog().lines()[0].second;
    EXPECT_NE(gfxTestLog().lines()[0].second.find(c.reason), std::string::npos) << c.name << ": " << gfxTestLog().lines()[0].second;
  }
  Loaded missing("/no-such-file.blt");
  EXPECT_EQ(missing.p, nullptr);
}

TEST(BltFile, LargestSoundImageLoads) {
  gfxTestRoot();
  // The limit itself is allowed. Reading the last of the 4194304 pixels shows the file was taken
  // in to its end.
  writeBytes("/big.blt", bltBytes(2048, 2048, 2048u * 2048));
  Loaded img("/big.blt");
  ASSERT_NE(img.p, nullptr);
  EXPECT_EQ(img.p->pixels[2048 * 2048 - 1], 0x40);
}

TEST(Logos, BrandFilesReplaceTheBuiltInOnesOnlyWhenBothLoad) {
  gfxTestRoot();
  // Files left by an earlier run would spoil the first step, which needs the small logo missing.
  // It does not matter if there is nothing to remove.
  std::remove(unitPath("/setup/brand/osd-logo.blt").c_str());
  std::remove(unitPath("/setup/brand/osd-logo-sm.blt").c_str());
  blt_t* logo = bltBuiltinLogo();
  blt_t* small = bltBuiltinLogoSmall();

  writeBytes("/setup/brand/osd-logo.blt", bltBytes(100, 40, 4000));
  // One file alone gives 0 and leaves both pointers on the built-in logos, even though the large
  // one is sound.
  EXPECT_EQ(bltLogosLoad(&logo, &small), 0);
  EXPECT_EQ(logo, bltBuiltinLogo());
  EXPECT_EQ(small, bltBuiltinLogoSmall());

  // 16 x 16 needs 256 pixels and only 100 are there, so the pair is refused as a whole.
  writeBytes("/setup/brand/osd-logo-sm.blt", bltBytes(16, 16, 100));  // truncated
  EXPECT_EQ(bltLogosLoad(&logo, &small), 0);
  EXPECT_EQ(logo, bltBuiltinLogo());

  writeBytes("/setup/brand/osd-logo-sm.blt", bltBytes(16, 16, 256));
  // Has to be an ASSERT: if the load failed, the pointers would still be the built-in logos, which
  // must not be passed to free.
  ASSERT_EQ(bltLogosLoad(&logo, &small), 1);
  EXPECT_EQ(logo->w, 100);
  EXPECT_EQ(logo->h, 40);
  EXPECT_EQ(small->w, 16);
  std::free(logo);
  std::free(small);
}

}  // namespace
