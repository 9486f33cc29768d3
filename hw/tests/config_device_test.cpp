// Saving and loading the configuration through the board simulator's EEPROM:
// what the chip and the mirror hold after a save, failed saves, the EEPROM as
// the fallback layer, blank and full chips, and saves by other processes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "boardio_sim.h"
#include "common/log.h"
#include "common/tf.h"
#include "hw/boardio.h"
#include "hw/config.h"

namespace {
using hwtest::BoardSim;
namespace fs = hwtest::fs;

class ConfigDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    HWTEST_NEED_BOARD();
    HWTEST_CTL({"eeprom", "fault", "clear"});
    HWTEST_CTL({"eeprom", "erase"});
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root() + "/var", ec))
      if (entry.path().filename().string().starts_with("cur-config")) fs::remove(entry.path(), ec);
    hwtest::writeFile(root() + CFG_DEFAULT_SOFTWARE, "vncPort=5900\nhostname=unit\n");
    cfgResetAll();
  }
  void TearDown() override {
    cfgResetAll();
    if (!BoardSim::missing().empty()) return;
    sim().ctl({"eeprom", "fault", "clear"});
    std::remove((root() + CFG_DEFAULT_SOFTWARE).c_str());
  }
  static BoardSim& sim() { return BoardSim::instance(); }
  static const std::string& root() { return sim().root(); }
  static std::string cells() { return hwtest::readFile(sim().eepromFile()); }
  static std::string eepromText() {
    std::string c = cells();
    return c.substr(0, c.find('\0'));
  }
  static std::string mirrorPath() { return root() + VAR_CONFIG_FILE; }
  static std::string mirror() { return hwtest::readFile(mirrorPath()); }
  static std::vector<std::string> leftovers() {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(root() + "/var"))
      if (entry.path().filename().string().starts_with("cur-config.txt.tmp")) found.push_back(entry.path());
    return found;
  }
  // One key whose line makes the table's text exactly `length` characters.
  static void tableOfLength(size_t length) {
    cfgResetAll();
    cfgSet("k", std::string(length - 3, 'v').c_str());  // "k=" value "\n"
  }
};

TEST_F(ConfigDevice, SaveFillsTheEepromThenTheMirror) {
  tableOfLength(8189);
  hwtest::LogCapture log;
  ASSERT_EQ(updateCfgSave(), 0);
  const std::string text = "k=" + std::string(8186, 'v') + "\n";
  const std::string chip = cells();
  EXPECT_EQ(chip.substr(0, text.size() + 1), text + '\0');
  EXPECT_EQ(chip.substr(text.size() + 1), std::string(EEPROM_SIZE - text.size() - 1, '\0')) << "rest of the last page";
  EXPECT_EQ(mirror(), text);
  struct stat st;
  ASSERT_EQ(stat(mirrorPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(log.lines().empty());

  tableOfLength(8190);
  EXPECT_EQ(updateCfgSave(), -1);
  EXPECT_TRUE(log.has(LOG_PRIO_LOCAL0_ERR, "Config file too big for EPROM!!!"));
  EXPECT_EQ(cells(), chip) << "nothing written to the EEPROM";
  EXPECT_EQ(mirror(), text);
}

TEST_F(ConfigDevice, FailedSaveLeavesTheMirrorAsItWas) {
  struct Case {
    std::vector<std::string> fault;
    const char* message;
  };
  const Case cases[] = {
      {{"eeprom", "fault", "refuse", "5"}, "EEPROM write failed!"},
      {{"eeprom", "fault", "corrupt", "3"}, "EEPROM verify failed!"},
  };
  for (const auto& c : cases) {
    cfgResetAll();
    cfgSet("saved", "first");
    ASSERT_EQ(updateCfgSave(), 0);
    cfgSet("saved", "second");
    HWTEST_CTL(c.fault);
    hwtest::LogCapture log;
    EXPECT_EQ(updateCfgSave(), -1) << c.message;
    EXPECT_TRUE(log.has(LOG_PRIO_LOCAL0_ERR, c.message)) << c.message;
    EXPECT_EQ(mirror(), "saved=first\n") << c.message;
    EXPECT_TRUE(leftovers().empty());
    EXPECT_STREQ(cfgGet("saved"), "second") << "the table in memory is kept";
    HWTEST_CTL({"eeprom", "fault", "clear"});
  }
}

TEST_F(ConfigDevice, EepromIsReadOnlyWhenTheMirrorIsMissing) {
  cfgSet("where", "eeprom");
  ASSERT_EQ(updateCfgSave(), 0);
  std::remove(mirrorPath().c_str());
  cfgResetAll();
  ASSERT_EQ(readConfig(), 0);
  EXPECT_STREQ(cfgGet("where"), "eeprom");
  EXPECT_STREQ(cfgGet("vncPort"), "5900") << "defaults below the EEPROM text";

  hwtest::writeFile(mirrorPath(), "where=mirror\n");
  ASSERT_EQ(readConfig(), 0);
  EXPECT_STREQ(cfgGet("where"), "mirror");
  EXPECT_EQ(eepromText(), "where=eeprom\n");
}

TEST_F(ConfigDevice, BlankEepromReadsAsAnEmptyText) {
  ASSERT_EQ(readConfig(), 0);
  std::vector<std::string> keys;
  tfEntry_t* cursor = nullptr;
  const char *key, *value;
  while (cfgWalk(&cursor, &key, &value) == 0) keys.push_back(key);
  EXPECT_EQ(keys.size(), 2u) << "only the default layer's keys";
  EXPECT_STREQ(cfgGet("hostname"), "unit");
}

// A chip filled to its last byte has no terminator: the text ends with the chip.
TEST_F(ConfigDevice, FullEepromWithoutTerminatorEndsAtTheChipsEnd) {
  std::string full = "a=1\nb=" + std::string(EEPROM_SIZE - 6, 'x');
  ASSERT_EQ(full.size(), static_cast<size_t>(EEPROM_SIZE));
  ASSERT_EQ(eepromWrite(reinterpret_cast<const uint8_t*>(full.data()), full.size()), 0);
  ASSERT_EQ(readConfig(), 0);
  EXPECT_STREQ(cfgGet("a"), "1");
  EXPECT_EQ(std::string(cfgGet("b")), std::string(EEPROM_SIZE - 6, 'x'));
}

TEST_F(ConfigDevice, AnotherProcessesSaveIsNoticed) {
  cfgSet("x", "parent");
  ASSERT_EQ(updateCfgSave(), 0);
  ASSERT_EQ(readConfig(), 0);
  EXPECT_EQ(readConfigUpdate(), 0);

  pid_t child = fork();
  if (child == 0) {
    cfgSet("x", "child");
    _exit(updateCfgSave() == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's save failed";

  EXPECT_EQ(readConfigUpdate(), 1);
  EXPECT_STREQ(cfgGet("x"), "child");
  EXPECT_EQ(readConfigUpdate(), 0);
}

// Saves of several programs at once each complete whole: no verify failure
// from another saver's pages, no shared temporary file.
TEST_F(ConfigDevice, ConcurrentSavesAreSerialised) {
  constexpr int savers = 3, rounds = 4;
  std::vector<pid_t> children;
  for (int s = 0; s < savers; ++s) {
    pid_t child = fork();
    if (child == 0) {
      int failures = 0;
      for (int r = 0; r < rounds; ++r) {
        cfgResetAll();
        cfgSet("saver", std::to_string(s).c_str());
        cfgSet("payload", std::string(300 + 100 * s, static_cast<char>('a' + s)).c_str());
        if (updateCfgSave() != 0) ++failures;
      }
      _exit(failures);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "saver killed";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed saves of one saver";
  }
  EXPECT_EQ(mirror(), eepromText()) << "the mirror is the EEPROM's text";
  EXPECT_TRUE(leftovers().empty());
}
}  // namespace
