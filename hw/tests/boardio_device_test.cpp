// EEPROM and real-time clock against the board simulator's chips: what lands
// in the EEPROM's cells (its backing file), busy pages, the caller's
// priority, and the clock's round trip and lost-time state.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "boardio_sim.h"
#include "hw/boardio.h"

namespace {
using hwtest::BoardSim;

// Drives the EEPROM and clock calls against simulated chips, then compares their results with what
// the chips hold. Every test begins with faults cleared and the EEPROM erased to 0xFF, and only
// then sets the driver up. The simulator is shared by the whole process, so a fault left armed
// would reach later tests; it is cleared again at the end.
class BoardDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    HWTEST_NEED_BOARD();
    HWTEST_CTL({"eeprom", "fault", "clear"});
    HWTEST_CTL({"eeprom", "erase"});
    ASSERT_EQ(eepromSetup(), 0);
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when there is no simulator to send commands to.
    if (!BoardSim::missing().empty()) return;
    sim().ctl({"eeprom", "fault", "clear"});
  }
  static BoardSim& sim() { return BoardSim::instance(); }
  // Reads the backing file anew at each call, so a write is checked without going through
  // eepromRead.
  static std::string cells() { return hwtest::readFile(hwtest::eepromFile()); }
};

TEST_F(BoardDevice, WritesWholePagesPaddedWithZeros) {
  struct Case {
    size_t length;
    size_t pages;
  };
  // Pages hold 32 bytes: 32 fills one exactly with no padding, 33 needs a second with 31 zeros,
  // and 100 takes four with 28 zeros.
  for (const Case c : {Case{32, 1}, Case{33, 2}, Case{1, 1}, Case{100, 4}}) {
    // Without this, the one-byte case would find the zeros the 33-byte case left in the second
    // page, where 0xFF is expected.
    HWTEST_CTL({"eeprom", "erase"});
    std::vector<uint8_t> data(c.length);
    // Letters differ from both the zero padding and the erased 0xFF.
    for (size_t i = 0; i < c.length; ++i) data[i] = static_cast<uint8_t>('A' + i % 26);
    ASSERT_EQ(eepromWrite(data.data(), data.size()), 0) << c.length;

    std::string file = cells();
    ASSERT_EQ(file.size(), static_cast<size_t>(EEPROM_SIZE));
    EXPECT_EQ(file.substr(0, c.length), std::string(data.begin(), data.end())) << c.length;
    const size_t end = c.pages * EEPROM_PAGE;
    EXPECT_EQ(file.substr(c.length, end - c.length), std::string(end - c.length, '\0')) << c.length;
    EXPECT_EQ(file.substr(end, 64), std::string(64, '\xff')) << "cells after the last page keep their contents, " << c.length;

    std::vector<uint8_t> back(EEPROM_SIZE);
    ASSERT_EQ(eepromRead(back.data()), 0);
    EXPECT_EQ(std::string(back.begin(), back.end()), file);
  }
}

TEST_F(BoardDevice, BusyPageIsRetriedFiveTimesAtMost) {
  const std::string page(EEPROM_PAGE, 'p');
  // Four refusals use up four attempts, and the fifth one writes the page.
  HWTEST_CTL({"eeprom", "fault", "refuse", "4"});
  EXPECT_EQ(eepromWrite(reinterpret_cast<const uint8_t*>(page.data()), page.size()), 0);
  EXPECT_EQ(cells().substr(0, EEPROM_PAGE), page);

  HWTEST_CTL({"eeprom", "erase"});
  // A fifth refusal uses up the last attempt, so the write fails and the page stays erased.
  HWTEST_CTL({"eeprom", "fault", "refuse", "5"});
  EXPECT_EQ(eepromWrite(reinterpret_cast<const uint8_t*>(page.data()), page.size()), -1);
  EXPECT_EQ(cells().substr(0, EEPROM_PAGE), std::string(EEPROM_PAGE, '\xff'));
}

TEST_F(BoardDevice, CallerKeepsItsOwnPriority) {
  const uint8_t byte = 0x5a;
  std::vector<uint8_t> buffer(EEPROM_SIZE);
  // getpriority can return -1 as a valid priority, so only errno tells an error apart, and it must
  // be cleared first.
  errno = 0;
  const int before = getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  for (int nice : {0, 5, -3}) {
    if (nice < 0 && geteuid() != 0) continue;  // only root may raise its priority
    ASSERT_EQ(setpriority(PRIO_PROCESS, 0, nice), 0);
    EXPECT_EQ(eepromWrite(&byte, 1), 0);
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), nice) << "after a write";
    EXPECT_EQ(eepromRead(buffer.data()), 0);
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), nice) << "after a read";
    HWTEST_CTL({"eeprom", "fault", "refuse", "5"});
    EXPECT_EQ(eepromWrite(&byte, 1), -1);
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), nice) << "after a failed write";
    // A single refusal is enough to fail a read, unlike a write, which tries again.
    HWTEST_CTL({"eeprom", "fault", "refuse", "1"});
    EXPECT_EQ(eepromRead(buffer.data()), -1);
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), nice) << "after a failed read";
    HWTEST_CTL({"eeprom", "fault", "clear"});
  }
  setpriority(PRIO_PROCESS, 0, before);
}

TEST_F(BoardDevice, ClockRoundTripAndLostTime) {
  ASSERT_EQ(rtcSetup(), 0);
  HWTEST_CTL({"rtc", "lost"});
  EXPECT_EQ(rtcIsValid(), 0);
  struct tm got {};
  EXPECT_EQ(rtcGetTime(&got), -1);

  struct tm set {};
  set.tm_year = 2031 - 1900;
  set.tm_mon = 6;   // July
  set.tm_mday = 14;
  set.tm_hour = 21;
  set.tm_min = 58;
  set.tm_sec = 30;
  // Lets mktime work out whether daylight saving applies.
  set.tm_isdst = -1;
  // mktime may adjust the structure it is given, so a copy keeps the original fields for the
  // comparisons below.
  struct tm normal = set;
  const time_t expected = mktime(&normal);
  ASSERT_EQ(rtcSetTime(&normal), 0);
  EXPECT_EQ(rtcIsValid(), 1);

  const time_t read = rtcGetTime(&got);
  ASSERT_NE(read, -1);
  // The chip's clock runs on; a few seconds may have passed since it was set.
  EXPECT_GE(read, expected);
  EXPECT_LE(read, expected + 5);
  // Only the date is compared, as the seconds move on; five seconds after 21:58:30 it is still the
  // same day.
  EXPECT_EQ(got.tm_year, set.tm_year);
  EXPECT_EQ(got.tm_mon, set.tm_mon);
  EXPECT_EQ(got.tm_mday, set.tm_mday);
  // The caller may pass null when only the returned time is wanted.
  EXPECT_NE(rtcGetTime(nullptr), -1);
}
}  // namespace
