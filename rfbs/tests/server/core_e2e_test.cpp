// End to end on the simulated board: a real boardsim with its device files,
// a picture loaded through boardctl, the capture engine reading the FIFO
// through "/dev/vexa/0", and the rfbs program publishing the status file.
// Needs root (or user namespaces), /dev/fuse and the built boardsim.
#include <png.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <unistd.h>
#include <iterator>
#include <string>

#include "core_testenv.h"
#include "testsupport/e2e.h"

namespace core_e2e_test {

namespace {
constexpr double START_SECONDS = 30;
constexpr double STATUS_SECONDS = 40;  // the status file is written every 15 s
constexpr int W = 800, H = 600;

uint32_t pictureAt(int x, int y) {
  if (x >= 400 && y >= 300) return 0x2040C0;  // a solid quarter
  return static_cast<uint32_t>((x * 5) & 0xFF) << 16 | static_cast<uint32_t>((y * 3) & 0xFF) << 8 |
         static_cast<uint32_t>((x ^ y) & 0xFF);
}

bool writePicture(const std::string& path) {
  std::vector<uint8_t> rgb(static_cast<size_t>(W) * H * 3);
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++) {
      uint32_t c = pictureAt(x, y);
      uint8_t* p = &rgb[(static_cast<size_t>(y) * W + x) * 3];
      p[0] = c >> 16, p[1] = c >> 8 & 0xFF, p[2] = c & 0xFF;
    }
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = W;
  img.height = H;
  img.format = PNG_FORMAT_RGB;
  return png_image_write_to_file(&img, path.c_str(), 0, rgb.data(), 0, nullptr) != 0;
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int32_t word(const std::vector<uint8_t>& f, size_t offset) {
  int32_t v;
  memcpy(&v, f.data() + offset, 4);
  return v;
}

class CoreBoard : public ::testing::Test {
 protected:
  testsupport::Board board{"rfbs-e2e"};
  std::string root, previousRoot;

  void SetUp() override {
    MACHINE_CANNOT_IF(testsupport::privateNamespace());
    board.addServerFiles();
    root = board.root();
    ASSERT_EQ(board.start(START_SECONDS), "");
    previousRoot = unitRoot();
    unitRootSet(root);
    ASSERT_TRUE(writePicture(root + "/picture.png"));
    ASSERT_EQ(ctl({"picture", root + "/picture.png"}), 0);
  }

  void TearDown() override {
    board.stopServer();
    if (screen) {
      videoStop(screen);
      close(screen->fd);
      screenUnmap(screen);
      screen = nullptr;
    }
    regwinClose();
    board.stop();
    unitRootSet(previousRoot);
  }

  // 0 when the board's control socket accepted the command.
  int ctl(const std::vector<std::string>& words) { return board.ok(words) ? 0 : 1; }
};

TEST_F(CoreBoard, CaptureThroughTheDeviceHoldsThePicture) {
  ASSERT_EQ(videoSetupMaster(0, 0), 0);
  ASSERT_GT(videoStart(0), 0);
  auto matches = [&] {
    if (screen->status != VIDEO_OK || screen->width != W || !screen->freshFrame) return false;
    for (int r = 0; r < screen->rows; r++)
      for (int c = 0; c < screen->cols; c++) {
        const tile_t& t = screen->tiles[r][c];
        for (int y = 0; y < 16 && r * 16 + y < H; y++)
          for (int x = 0; x < 16; x++) {
            uint16_t got = (t.descriptor & TILE_SOLID) ? static_cast<uint16_t>(t.descriptor)
                                                            : loadBe16(t.pixels + 2 * (y * 16 + x));
            if (got != rgbTo565(pictureAt(c * 16 + x, r * 16 + y))) return false;
          }
      }
    return true;
  };
  EXPECT_TRUE(testsupport::waitFor(matches, 20)) << "status " << screen->status << ", " << screen->width << "x" << screen->height;
  EXPECT_EQ(screen->padLines, 8);
  EXPECT_TRUE(screen->tiles[30][30].descriptor & TILE_SOLID) << "the solid quarter";
}

TEST_F(CoreBoard, RfbsPublishesTheModeAndTheHostPowerState) {
  // Its own network namespace: an eth0 of its own and a free port 5900.
  ASSERT_EQ(board.startServer(), "");
  const std::string file = root + "/var/screen.bin";
  std::vector<uint8_t> f;
  auto statusIs = [&](int status) {
    f = readFile(file);
    return f.size() == 252 && word(f, 20) == status;
  };
  ASSERT_TRUE(testsupport::waitFor([&] { return statusIs(VIDEO_OK); }, STATUS_SECONDS)) << "status file of " << f.size() << " bytes";
  struct { size_t offset; int32_t value; } want[] = {{0, 50}, {4, 38}, {8, 800}, {12, 600}, {20, 0},
                                                    {40, 60}, {44, 800}, {48, 600}, {68, 1}};
  for (const auto& w : want) EXPECT_EQ(word(f, w.offset), w.value) << "byte " << w.offset;
  EXPECT_EQ(f[16], 8) << "padLines";
  EXPECT_EQ(f[72], 0) << "adcIdx";
  EXPECT_EQ(f[193], 0) << "channel";
  EXPECT_EQ(f[194], 1) << "host supply on";
  const pid_t capture = word(f, 188);
  std::ifstream cmd("/proc/" + std::to_string(capture) + "/cmdline");
  std::string title;
  std::getline(cmd, title, '\0');
  EXPECT_EQ(title, "VID-A");

  // Host off: the picture goes. Whether it reads "host off" or "no signal"
  // depends on the host's USB and PS/2 links, which the simulated host does
  // not yet drop when it is switched off.
  ASSERT_EQ(ctl({"power", "off"}), 0);
  EXPECT_TRUE(testsupport::waitFor([&] { return statusIs(VIDEO_HOST_OFF) || statusIs(VIDEO_NO_SIGNAL); }, STATUS_SECONDS))
      << "status " << word(f, 20);
  EXPECT_EQ(word(f, 8), 800) << "the picture keeps its size";

  EXPECT_GE(board.stopServer(10), 0);
  EXPECT_TRUE(testsupport::waitFor([&] { return kill(capture, 0) != 0; }, 5)) << "the capture child ended with its parent";
}

}  // namespace

}  // namespace core_e2e_test
