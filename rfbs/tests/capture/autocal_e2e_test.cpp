// Production colour calibration (rfbs -F) on the simulated board: from
// perturbed gains and offsets it finds the calibration chart, brings every
// ramp to its slope and black level and saves the result; on a picture
// without the chart it fails cleanly and leaves the ADC as it was. Its
// capture child never outlives it.
#include <dirent.h>

#include <cstdio>
#include <sstream>

#include "core_testenv.h"
#include "rfbs/autocal.h"
#include "testsupport/e2e.h"
#include "testsupport/files.h"

namespace {
using testsupport::readFile;
constexpr const char* PERTURBED = "75,50,58,90";  // red, green, blue offset, gain


// Processes started on this unit root (their environment names it).
int processesOnRoot(const std::string& root) {
  int n = 0;
  DIR* d = opendir("/proc");
  for (dirent* e; d && (e = readdir(d));) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string env = readFile(std::string("/proc/") + e->d_name + "/environ");
    if (env.find("UNIT_ROOT=" + root + '\0') != std::string::npos) n++;
  }
  if (d) closedir(d);
  return n;
}

class FactoryCalibration : public ::testing::Test {
 protected:
  testsupport::Board board{"rfbs-autocal"};

  void SetUp() override {
    MACHINE_CANNOT_IF(testsupport::privateNamespace());
    board.addServerFiles();
    ASSERT_EQ(board.start(30), "");
    std::string out;
    ASSERT_EQ(testsupport::run({testsupport::binDir() + "/boardctl", "--root", board.root(), "config", "adcOffsets", PERTURBED}, &out), 0) << out;
  }
  void TearDown() override { board.stop(); }

  // Runs rfbs -F to its end; its exit code, with what it printed.
  int calibrate(std::string* output) {
    const std::string cmd = "UNIT_ROOT='" + board.root() + "' UNIT_LOG_FILE='" + board.root() + "/var/log/messages' '" +
                            testsupport::binDir() + "/rfbs' -F 2>&1";
    return testsupport::run({"/bin/sh", "-c", cmd}, output);
  }
  // Registers 8..13 (gains, offsets) as the chip holds them.
  std::vector<int> colourRegisters() {
    std::istringstream in(board.ctl({"adc", "status"}));
    std::vector<int> regs;
    for (std::string line; std::getline(in, line);)
      if (line.rfind("registers ", 0) == 0) {
        std::istringstream words(line.substr(10));
        for (std::string w; words >> w;) regs.push_back(std::stoi(w, nullptr, 16));
      }
    return regs.size() == 26 ? std::vector<int>(regs.begin() + 8, regs.begin() + 14) : std::vector<int>{};
  }
  std::string sampling() {
    std::istringstream in(board.ctl({"adc", "status"}));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("sampling ", 0) == 0) return line;
    return "";
  }
};

TEST_F(FactoryCalibration, FindsTheChartAndBringsPerturbedSettingsBack) {
  ASSERT_TRUE(board.ok({"picture", "colour-cal"}));
  std::string out;
  ASSERT_EQ(calibrate(&out), 0) << out;
  EXPECT_NE(out.find("START\n"), std::string::npos) << out;
  EXPECT_NE(out.find("AUTOCAL: Found test pattern. Working..."), std::string::npos) << out;
  EXPECT_NE(out.find("AUTOCAL: Done. Colors are now optimal for video card."), std::string::npos) << out;
  EXPECT_NE(out.find("DONE\n"), std::string::npos) << out;
  // The chart is made so that exact sampling is the loop's goal. The loop
  // stops within its tolerances: a slope within 0.01 of 0.676 (1.5%, plus
  // the fit's own error: 3% is allowed here) and a black level within 4 of
  // 496 column-sum units (half an 8-bit level; 2 levels allowed), where the
  // perturbed start was 12 levels and 4% away.
  int gain[3], offset[3];
  ASSERT_EQ(sscanf(sampling().c_str(), "sampling phase %*d best %*d pll %*d gain %d %d %d offset %d %d %d", &gain[0],
                   &gain[1], &gain[2], &offset[0], &offset[1], &offset[2]), 6) << sampling();
  for (int c = 0; c < 3; c++) {
    EXPECT_NEAR(gain[c], 256, 256 * 3 / 100) << "channel " << c << ": " << sampling();
    EXPECT_NEAR(offset[c], 0, 2) << "channel " << c << ": " << sampling();
  }
  const std::string config = readFile(board.path("/var/cur-config.txt"));
  EXPECT_EQ(config.find(std::string("adcOffsets=") + PERTURBED), std::string::npos) << config;
  EXPECT_NE(config.find("adcOffsets_"), std::string::npos) << config;
  EXPECT_TRUE(testsupport::waitFor([&] { return processesOnRoot(board.root()) == 0; }, 5)) << "a child of rfbs -F is left";
}

TEST_F(FactoryCalibration, APictureWithoutTheChartFailsAndChangesNothing) {
  ASSERT_TRUE(board.ok({"picture", "desktop"}));
  std::string out;
  ASSERT_EQ(calibrate(&out), 0) << out;
  EXPECT_NE(out.find("AUTOCAL: Unable to find test pattern on screen."), std::string::npos) << out;
  EXPECT_NE(out.find("FAILED\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("DONE\n"), std::string::npos) << out;
  const std::vector<int> regs = colourRegisters();
  ASSERT_EQ(regs.size(), 6u);
  EXPECT_EQ(regs[0], 90);
  EXPECT_EQ(regs[1], 90);
  EXPECT_EQ(regs[2], 90);
  EXPECT_EQ(regs[3] >> 1, 75);
  EXPECT_EQ(regs[4] >> 1, 50);
  EXPECT_EQ(regs[5] >> 1, 58);
  EXPECT_EQ(readFile(board.path("/var/cur-config.txt")).find("adcOffsets_"), std::string::npos);
  EXPECT_TRUE(testsupport::waitFor([&] { return processesOnRoot(board.root()) == 0; }, 5)) << "a child of rfbs -F is left";
}

// The ramp fit itself: a flat ramp has no rising step and no fit.
TEST(RampFit, ARampThatNeverRisesIsNoFit) {
  uint32_t flat[AUTOCAL_RAMP_COLUMNS];
  for (uint32_t& v : flat) v = 200;
  autocalFit_t fit{};
  EXPECT_FALSE(autocalFitRamp(flat, &fit));
  uint32_t black[AUTOCAL_RAMP_COLUMNS] = {};
  EXPECT_FALSE(autocalFitRamp(black, &fit));
  uint32_t ramp[AUTOCAL_RAMP_COLUMNS];
  for (int x = 0; x < AUTOCAL_RAMP_COLUMNS; x++) ramp[x] = static_cast<uint32_t>(std::min(496.0, AUTOCAL_TARGET_SLOPE * (x - 0.5) > 0 ? AUTOCAL_TARGET_SLOPE * (x - 0.5) : 0));
  ASSERT_TRUE(autocalFitRamp(ramp, &fit));
  EXPECT_NEAR(fit.slope, AUTOCAL_TARGET_SLOPE, 0.01);
  EXPECT_NEAR(fit.offset, 0, 4);
}
}  // namespace
