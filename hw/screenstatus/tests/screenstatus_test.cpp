// The status file as the other programs read it: each field from its offset,
// and nothing but zeros from a missing or cut-off file.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "common/unitroot.h"
#include "screenstatus/screenstatus.h"
#include "testsupport/files.h"

namespace {

// Gives each test its own temporary directory as the unit root, so the reader opens the file
// writeStatus put there and no test sees another's file.
class ScreenStatus : public ::testing::Test {
 protected:
  std::string root;
  void SetUp() override {
    // A writable array, since mkdtemp replaces the six X characters in place.
    char tmpl[] = "/tmp/screenstatus-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    unitRootSet(root);
  }
  void TearDown() override {
    unitRootSet("");
    std::filesystem::remove_all(root);
  }
  void writeStatus(std::string_view bytes) { testsupport::writeFile(root + SCREEN_STATUS_FILE, bytes); }
};

// Overwrites sizeof(T) bytes and never grows the string, so it must already reach at + sizeof(T).
// Callers name T where deduction would pick the wrong width: a plain 3 is an int and would write
// bytes 193 to 196 instead of 193 alone.
template <typename T>
void put(std::string& bytes, size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

TEST_F(ScreenStatus, EachFieldComesFromItsOffset) {
  std::string bytes(SCREEN_STATUS_SIZE, '\xAA');  // every byte the reader should not look at is noise
  put<int32_t>(bytes, SCREEN_STATUS_AT_STATUS, VIDEO_DPMS_OFF);
  put(bytes, SCREEN_STATUS_AT_VMODE, vmode_t{65000, 1344, 806, 60, 1024, 768, 294, 35, 1, VMODE_VSYNC_NEG});
  put<int32_t>(bytes, SCREEN_STATUS_AT_THUMB_W, 256);
  put<int32_t>(bytes, SCREEN_STATUS_AT_THUMB_H, 192);
  put<int32_t>(bytes, SCREEN_STATUS_AT_THUMB_TIME, 1700000000);
  put<uint8_t>(bytes, SCREEN_STATUS_AT_CHANNEL, 3);
  // The value 2 shows that the byte is passed through unchanged, not reduced to 0 or 1.
  put<uint8_t>(bytes, SCREEN_STATUS_AT_HOST_ALIVE, 2);
  writeStatus(bytes);

  screenStatusFields_t got;
  ASSERT_EQ(screenStatusReadFile(&got), SCREEN_STATUS_READ);
  EXPECT_EQ(got.status, VIDEO_DPMS_OFF);
  EXPECT_EQ(got.vmode.clock, 65000);
  EXPECT_EQ(got.vmode.width, 1024);
  EXPECT_EQ(got.vmode.height, 768);
  EXPECT_EQ(got.vmode.refresh, 60);
  EXPECT_EQ(got.vmode.flags, VMODE_VSYNC_NEG);
  EXPECT_EQ(got.thumbW, 256);
  EXPECT_EQ(got.thumbH, 192);
  EXPECT_EQ(got.thumbTime, 1700000000);
  EXPECT_EQ(got.channel, 3);
  EXPECT_EQ(got.hostAlive, 2);
}

TEST_F(ScreenStatus, AMissingOrShortFileGivesZeros) {
  const struct {
    const char* name;
    bool present;
    size_t size;
    screenStatusRead_t want;
  } cases[] = {
      {"missing", false, 0, SCREEN_STATUS_MISSING},
      {"empty", true, 0, SCREEN_STATUS_SHORT},
      {"one byte short", true, SCREEN_STATUS_SIZE - 1, SCREEN_STATUS_SHORT},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left; for a path that does not exist, remove just returns
    // false.
    std::filesystem::remove(root + SCREEN_STATUS_FILE);
    // Non-zero filler, so decoding a partial record would show up as a status of 0x01010101.
    if (c.present) writeStatus(std::string(c.size, '\x01'));
    screenStatusFields_t got;
    // Starts from garbage, so the zeros expected below can only come from the reader clearing its
    // output before it fails.
    std::memset(&got, 0x55, sizeof got);
    EXPECT_EQ(screenStatusReadFile(&got), c.want) << c.name;
    EXPECT_EQ(got.status, 0) << c.name;
    EXPECT_EQ(got.vmode.width, 0) << c.name;
    EXPECT_EQ(got.hostAlive, 0) << c.name;
  }
}

}  // namespace
