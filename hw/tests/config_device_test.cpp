// Saving and loading the configuration through the board simulator's EEPROM:
// what the chip and the mirror hold after a save, failed saves, the EEPROM as
// the fallback layer, blank and full chips, saves by other processes, and
// saves cut short by a full disk or a killed process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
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
  static std::string cells() { return hwtest::readFile(hwtest::eepromFile()); }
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

// A save that fails or is cut short leaves the EEPROM and the mirror holding
// the same text: the new one only when the save reported success, and after
// the next load whatever a restart would bring back.
class ConfigInterrupt : public ConfigDevice {
 protected:
  void TearDown() override {
    if (!smallVar_.empty()) ::umount2(smallVar_.c_str(), MNT_DETACH);
    ConfigDevice::TearDown();
  }
  // The table holding `value` for the key "saved", with enough other text to
  // make the EEPROM write take many pages.
  static void tableWith(const std::string& value) {
    cfgResetAll();
    cfgSet("payload", std::string(1500, 'p').c_str());
    cfgSet("saved", value.c_str());
  }
  static std::string textWith(const std::string& value) {
    tableWith(value);
    char* raw = nullptr;
    EXPECT_EQ(cfgWriteText(&raw), 0);
    std::string text = raw ? raw : "";
    std::free(raw);
    return text;
  }

  // Both stores agree, and a fresh load (as after a restart) gives that value.
  void expectBothHold(const std::string& value) {
    EXPECT_EQ(eepromText(), textWith(value));
    EXPECT_EQ(mirror(), textWith(value));
    cfgResetAll();
    ASSERT_EQ(readConfig(), 0);
    EXPECT_EQ(std::string(cfgGet("saved")), value);
    std::remove((root() + VAR_CONFIG_FILE).c_str());
    ASSERT_EQ(readConfig(), 0);  // as after a power cycle: the EEPROM alone
    EXPECT_EQ(std::string(cfgGet("saved")), value);
    hwtest::writeFile(root() + VAR_CONFIG_FILE, textWith(value));
  }

  std::string smallVar_;
};

// The unit's /var on a small filesystem filled up to 0, 1, 2... free pages:
// each save either succeeds with both stores new, or fails with both old.
TEST_F(ConfigInterrupt, DiskFullKeepsBothStoresAlike) {
  tableWith("first");
  ASSERT_EQ(updateCfgSave(), 0);
  const std::string kept = mirror();
  smallVar_ = root() + "/var";
  ASSERT_EQ(::mount("tmpfs", smallVar_.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
  fs::create_directories(smallVar_ + "/run");
  hwtest::writeFile(root() + VAR_CONFIG_FILE, kept);
  const std::string filler = smallVar_ + "/filler";
  FILE* f = std::fopen(filler.c_str(), "w");
  ASSERT_NE(f, nullptr);
  const std::string page(4096, 'f');
  size_t filled = 0;
  while (std::fwrite(page.data(), 1, page.size(), f) == page.size() && std::fflush(f) == 0) filled += page.size();
  std::fclose(f);

  std::string held = "first";
  int failed = 0, saved = 0;
  for (int freePages = 0; freePages <= 4; ++freePages) {
    SCOPED_TRACE(freePages);
    ASSERT_EQ(::truncate(filler.c_str(), static_cast<off_t>(filled - 4096 * size_t(freePages))), 0);
    const std::string value = "try" + std::to_string(freePages);
    tableWith(value);
    hwtest::LogCapture log;
    if (updateCfgSave() == 0) {
      held = value;
      ++saved;
    } else {
      ++failed;
    }
    EXPECT_FALSE(fs::exists(root() + "/var/cur-config.undo"));
    expectBothHold(held);
  }
  EXPECT_GT(failed, 0) << "the disk was never full enough";
  EXPECT_GT(saved, 0) << "no save had room";
}

// The saving process killed at points spread over a whole save: after the
// next load both stores hold the same text, the old value or the new one.
TEST_F(ConfigInterrupt, KilledSaveKeepsBothStoresAlike) {
  tableWith("v0");
  ASSERT_EQ(updateCfgSave(), 0);
  auto saveInChild = [](const std::string& value) {
    const pid_t child = fork();
    if (child == 0) {
      tableWith(value);
      _exit(updateCfgSave() == 0 ? 0 : 1);
    }
    return child;
  };
  const auto start = std::chrono::steady_clock::now();
  const pid_t timed = saveInChild("v0");
  int status = 0;
  ASSERT_EQ(waitpid(timed, &status, 0), timed);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto whole = std::chrono::steady_clock::now() - start;

  std::string held = "v0";
  constexpr int kPoints = 24;
  int undone = 0;
  for (int i = 1; i <= kPoints; ++i) {
    SCOPED_TRACE(i);
    const std::string value = "v" + std::to_string(i);
    const pid_t child = saveInChild(value);
    std::this_thread::sleep_for(whole * i / kPoints);  // the point of the kill, not a wait for a result
    ::kill(child, SIGKILL);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const bool reportedSaved = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (fs::exists(root() + "/var/cur-config.undo")) ++undone;
    cfgResetAll();
    ASSERT_EQ(readConfig(), 0);  // the next start
    const std::string now = cfgGet("saved");
    ASSERT_TRUE(now == held || now == value) << now;
    if (reportedSaved) {
      EXPECT_EQ(now, value) << "a save that said it was kept";
    }
    held = now;
    EXPECT_FALSE(fs::exists(root() + "/var/cur-config.undo"));
    expectBothHold(held);
  }
  std::printf("%d of %d killed saves were cut short and undone\n", undone, kPoints);
}

}  // namespace
