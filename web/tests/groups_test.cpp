// The status groups against a unit root of their own: the video state from a
// status file, session ages, preferences, layouts and channels.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>

#include "cgi_harness.h"
#include "../src/screen_status.h"
#include "common/sessions.h"
#include "common/tf.h"
#include "common/unitroot.h"
#include "rfbs/screen.h"
#include "web/ages.h"
#include "web/render.h"
#include "web/request.h"

namespace {
class Groups : public ::testing::Test {
 protected:
  std::filesystem::path root;
  void SetUp() override {
    char tmpl[] = "/tmp/web-groups-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    std::filesystem::create_directories(root / "var");
    unitRootSet(root.string());
    usesDetach();
    renReset();
    cfgResetAll();
    screenStatusForget();
    request = requestInfo_t{};
    curSession = nullptr;
  }
  void TearDown() override {
    usesDetach();
    unitRootSet("");
    std::filesystem::remove_all(root);
  }
  void writeStatus(int32_t status, int32_t w, int32_t h, int32_t hz, uint8_t channel) {
    uint8_t bytes[SCREEN_STATUS_SIZE] = {};
    auto put = [&](size_t at, int32_t v) { std::memcpy(bytes + at, &v, sizeof v); };
    put(offsetof(screen_t, status), status);
    put(offsetof(screen_t, vmode) + offsetof(vmode_t, width), w);
    put(offsetof(screen_t, vmode) + offsetof(vmode_t, height), h);
    put(offsetof(screen_t, vmode) + offsetof(vmode_t, refresh), hz);
    bytes[offsetof(screen_t, channel)] = channel;
    std::ofstream(root / "var/screen.bin", std::ios::binary).write(reinterpret_cast<char*>(bytes), sizeof bytes);
    screenStatusForget();
  }
};

TEST_F(Groups, StatusWords) {
  const struct {
    int32_t status;
    uint8_t channel;
    const char* want;
  } cases[] = {
      {0, 255, "1280x1024 @ 75Hz|ON|"},
      {1, 0, "No signal|OFF|1"},
      {7, 8, "Viewing permission Denied|OFF|A"},
  };
  for (const auto& c : cases) {
    writeStatus(c.status, 1280, 1024, 75, c.channel);
    renReset();
    EXPECT_EQ(cgitest::renderText("^status.mode^|^status.pwr^|^status.chan^"), c.want) << c.status;
  }
  std::filesystem::remove(root / "var/screen.bin");
  screenStatusForget();
  renReset();
  EXPECT_EQ(cgitest::renderText("^status.mode^|^status.pwr^"), "0x0 @ 0Hz|ON");  // no file: all zero
}

TEST(Ages, Texts) {
  tm noon{};
  noon.tm_year = 126;
  noon.tm_mon = 5;
  noon.tm_mday = 15;
  noon.tm_hour = 12;
  noon.tm_isdst = -1;
  const time_t now = mktime(&noon);
  const struct {
    long ago;
    const char* want;
  } cases[] = {
      {0, "0 seconds ago"}, {1, "1 second ago"}, {60, "60 seconds ago"}, {61, "1 minute ago"},
      {3600, "60 minutes ago"}, {7200, "2 hours ago"},
  };
  for (const auto& c : cases) EXPECT_EQ(ageText(now - c.ago, now), c.want) << c.ago;
  EXPECT_EQ(ageText(100, now), "(system time invalid)");
  EXPECT_EQ(ageText(now + 5, now).find("ago"), std::string::npos);  // the future is a date
}

TEST_F(Groups, SessionsAndPreferences) {
  cfgSet("admin_prefs", "ce");
  session_t* slot = usesLogin("admin", nullptr, 0x0A4D0002, 4242, "Web <b>pw</b>", SESSION_WEB, 1);
  ASSERT_NE(slot, nullptr);
  curSession = slot;
  const std::string prefs = cgitest::renderText("^prefs.s-ace^|^prefs.y-x^|^prefs.n-x^|^prefs.zz^|^?prefs.e^E^/prefs.e^");
  EXPECT_EQ(prefs, std::string(usesHasPreference(slot, 'c') ? "ce" : "-") + "| |SELECTED|[bad prefs: zz]|E");
  renReset();
  const std::string rows = cgitest::renderText("^*uses^^uses.idx^ ^uses.name^ ^uses.type^ ^uses.from^ ^uses.how^^uses.admi^;^.uses^");
  EXPECT_EQ(rows, "1 admin Web 10.77.0.2:4242 Web &lt;b&gt;pw&lt;/b&gt;*;");
}

TEST_F(Groups, LocaleAndVersion) {
  cfgSet("kbdLocale", "3");
  const std::string list = cgitest::renderText("^locale.list^");
  EXPECT_NE(list.find("<option SELECTED value=3>French (AZERTY layout)</option>"), std::string::npos) << list;
  EXPECT_NE(list.find("<option  value=6>UK English (Shift-3 is &pound;)</option>"), std::string::npos) << list;
  renReset();
  EXPECT_EQ(cgitest::renderText("^?locale.fr^fr^/locale.fr^^?locale.jp^jp^/locale.jp^"), "fr");
  renReset();
  EXPECT_EQ(cgitest::renderText("^version.firm^|^version.cgi^"), "(unknown)|12.44.3142048");
  std::filesystem::create_directories(root / "etc");
  std::ofstream(root / "etc/version") << "1.2 <beta>";
  renReset();
  EXPECT_EQ(cgitest::renderText("^version.firm^"), "1.2 &lt;beta&gt;");
}
// The words no other test checks by value, each against this prepared root:
// a table of the template and what it must give (a regular expression).
TEST_F(Groups, MoreStatusWordsByValue) {
  std::filesystem::create_directories(root / "proc");
  std::filesystem::create_directories(root / "var/log");
  std::filesystem::create_directories(root / "var/run");
  cfgSet("numusers", "2");
  cfgSet("user_0_name", "olive");
  cfgSet("user_0_pass", "olivepw");
  cfgSet("user_1_name", "nopass");
  session_t* slot = usesLogin("olive", nullptr, 0x0A4D0002, 4242, "test", SESSION_WEB, 0);
  ASSERT_NE(slot, nullptr);
  curSession = slot;
  const struct {
    const char* name;
    std::function<void()> prepare;
    const char* templ;
    const char* want;
  } cases[] = {
      {"a user's password: set or not, never its length", [] {}, "^*users^^users.pass^;^.users^", "\\*{8};&nbsp;;"},
      {"the session's one-time password, and a new one", [] {}, "^user.otp^|^user.reke^|^user.otp^",
       "[0-9a-f]{16}\\|\\|[0-9a-f]{16}"},
      {"no lease with DHCP off", [] { cfgSet("dhcpEnable", "0"); }, "^misc.dhcp^", "\\(DHCP is disabled\\)\n"},
      {"no lease yet", [] { cfgSet("dhcpEnable", "1"); }, "^misc.dhcp^", "\\(No DHCP lease yet\\)\n"},
      {"the lease", [&] { std::ofstream(root / "var/run/dhcp-eth0.info") << "lease 10.77.0.10\n"; }, "^misc.dhcp^",
       "lease 10\\.77\\.0\\.10\n"},
      {"the time", [] {}, "^misc.now^", "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}\n"},
      {"no flash write", [] {}, "^?misc.fldo^running^/misc.fldo^", ""},
      {"no log, no network-disk record", [] {}, "^file.log^|^file.netd^", "\\(none\\)\\|\\(none\\)"},
      {"the log as text", [&] { std::ofstream(root / "var/log/messages") << "a <b>\n"; }, "^file.log^", "a &lt;b&gt;\n"},
      {"no progress record", [] {}, "^version.prog^", "Wait\\.\\.\\."},
      {"the progress record", [&] { std::ofstream(root / "var/progress") << "42%"; }, "^version.prog^", "42%"},
      {"no RADIUS attempt", [] {}, "^radius.form^|^radius.msg^", "\\|Bad username/password\\. Try again\\."},
      {"a unit with one interface", [] {}, "^?wan.yes^wan^/wan.yes^", ""},
      {"multi: tests false, loops once, inserts nothing", [] {}, "^?multi.x^T^/multi.x^|^*multi^L^.multi^|^multi.zz^", "\\|L\\|"},
  };
  for (const auto& c : cases) {
    c.prepare();
    renReset();
    const std::string got = cgitest::renderText(c.templ);
    EXPECT_TRUE(std::regex_match(got, std::regex(c.want))) << c.name << ": " << got;
  }
  // A new one-time password replaces the old one.
  renReset();
  const std::string pair = cgitest::renderText("^user.otp^|^user.reke^^user.otp^");
  EXPECT_NE(pair.substr(0, 16), pair.substr(18)) << pair;
}

TEST_F(Groups, ViewerPortsForTheClient) {
  cfgSet("vncPort", "5999");
  cfgSet("rfbsPort", "443");
  cfgSet("ip", "167772161");         // 10.0.0.1
  cfgSet("netmask", "4294967040");   // 255.255.255.0
  const struct {
    const char* name;
    uint32_t client;
    const char* want;  // plain, encrypted, chosen
  } cases[] = {
      {"modem peer: fixed ports", (99u << 24) | (99u << 16) | (99u << 8) | 100u, "5900 15900 15900"},
      {"on the unit's subnet: plain", 0x0A000042, "5999 443 5999"},
      {"elsewhere: encrypted", 0xC0A80105, "5999 443 443"},
  };
  for (const auto& c : cases) {
    request.clientIp = c.client;
    renReset();
    EXPECT_EQ(cgitest::renderText("^misc.vpor^ ^misc.vspo^ ^misc.vncp^"), c.want) << c.name;
  }
}
}  // namespace
