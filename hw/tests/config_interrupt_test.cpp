// A settings save that fails or is cut short leaves the EEPROM and the mirror
// holding the same text: the new one only when the save reported success, and
// after the next load whatever a restart would bring back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "boardio_sim.h"
#include "common/tf.h"
#include "hw/boardio.h"
#include "hw/config.h"

namespace {
using hwtest::BoardSim;
namespace fs = hwtest::fs;

class ConfigInterrupt : public ::testing::Test {
 protected:
  void SetUp() override {
    HWTEST_NEED_BOARD();
    HWTEST_CTL({"eeprom", "fault", "clear"});
    HWTEST_CTL({"eeprom", "erase"});
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root() + "/var", ec))
      if (entry.path().filename().string().starts_with("cur-config")) fs::remove(entry.path(), ec);
    cfgResetAll();
  }
  void TearDown() override {
    if (!smallVar_.empty()) ::umount2(smallVar_.c_str(), MNT_DETACH);
    cfgResetAll();
  }
  static BoardSim& sim() { return BoardSim::instance(); }
  static const std::string& root() { return sim().root(); }
  static std::string eepromText() {
    const std::string c = hwtest::readFile(sim().eepromFile());
    return c.substr(0, c.find('\0'));
  }
  static std::string mirror() { return hwtest::readFile(root() + VAR_CONFIG_FILE); }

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
