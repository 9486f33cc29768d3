// The status groups against a unit root of their own: the video state from a
// status file, session ages, preferences, layouts and channels.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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
#include "hw/oem.h"
#include "web/ages.h"
#include "web/render.h"
#include "web/request.h"

namespace {
// Renders small templates against a throwaway directory tree and compares the text with expected
// values or regular expressions. The fixture points the unit root at a fresh temporary directory
// and clears process-wide state such as the configuration, the request and the current session, so
// a test states only the settings it depends on. A typical test prepares files, settings or a
// session, calls renReset, then renders a template through cgitest. What was read from the status
// file is remembered between renders, so a changed or removed file must be followed by
// screenStatusForget. Age texts are tested apart, by plain calls with a fixed clock.
class Groups : public ::testing::Test {
 protected:
  std::filesystem::path root;
  // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
  // array and not a pointer to a literal. The root is set before the resets, and var is created
  // first because an ofstream opens files but makes no directories.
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
  // googletest runs this even after a fatal failure in SetUp. Sessions are detached while the root
  // still points at the temporary tree, and the tree is deleted last. curSession is left alone
  // here; the next SetUp sets it to null.
  void TearDown() override {
    usesDetach();
    unitRootSet("");
    std::filesystem::remove_all(root);
  }
  // Builds the whole status record in memory and replaces the file with it. Bytes that no argument
  // covers stay zero, and the numbers go in with memcpy in the machine's own byte order, so an
  // offset need not be aligned. The three thumbnail values default to zero for tests that don't
  // look at them.
  void writeStatus(int32_t status, int32_t w, int32_t h, int32_t hz, uint8_t channel, int32_t thumbW = 0,
                   int32_t thumbH = 0, int32_t thumbTime = 0) {
    uint8_t bytes[SCREEN_STATUS_SIZE] = {};
    auto put = [&](size_t at, int32_t v) { std::memcpy(bytes + at, &v, sizeof v); };
    put(SCREEN_STATUS_AT_STATUS, status);
    put(SCREEN_STATUS_AT_VMODE + offsetof(vmode_t, width), w);
    put(SCREEN_STATUS_AT_VMODE + offsetof(vmode_t, height), h);
    put(SCREEN_STATUS_AT_VMODE + offsetof(vmode_t, refresh), hz);
    put(SCREEN_STATUS_AT_THUMB_W, thumbW);
    put(SCREEN_STATUS_AT_THUMB_H, thumbH);
    put(SCREEN_STATUS_AT_THUMB_TIME, thumbTime);
    bytes[SCREEN_STATUS_AT_CHANNEL] = channel;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the remembered copy is dropped. The path is joined as plain text, which is why the
    // constant must begin with a slash.
    std::ofstream(root.string() + SCREEN_STATUS_FILE, std::ios::binary).write(reinterpret_cast<char*>(bytes), sizeof bytes);
    screenStatusForget();
  }
};

// The same 1280x1024 at 75 Hz is written each time, so the rows show that a status of 1 or 7
// replaces the mode text and turns the power word to OFF. The channel word is empty for 255, while
// 0 prints 1 and 8 prints A.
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
  // Without the forget, the record written by the last row could still answer in place of the
  // deleted file.
  std::filesystem::remove(root / "var/screen.bin");
  screenStatusForget();
  renReset();
  EXPECT_EQ(cgitest::renderText("^status.mode^|^status.pwr^"), "0x0 @ 0Hz|ON");  // no file: all zero
}

TEST(Ages, Texts) {
  // tm_year counts from 1900 and tm_mon from 0, so this is noon on 15 June 2026 in local time. The
  // -1 lets mktime work out daylight saving for the zone the test runs in.
  tm noon{};
  noon.tm_year = 126;
  noon.tm_mon = 5;
  noon.tm_mday = 15;
  noon.tm_hour = 12;
  noon.tm_isdst = -1;
  const time_t now = mktime(&noon);
  // The unit changes just after 60, not at it: 60 is still seconds, 61 gives 61 / 60 = 1 minute,
  // and 3600 is still 60 minutes. The 1 rows check the singular.
  const struct {
    long ago;
    const char* want;
  } cases[] = {
      {0, "0 seconds ago"}, {1, "1 second ago"}, {60, "60 seconds ago"}, {61, "1 minute ago"},
      {3600, "60 minutes ago"}, {7200, "2 hours ago"},
  };
  for (const auto& c : cases) EXPECT_EQ(ageText(now - c.ago, now), c.want) << c.ago;
  // A stamp of 100 lies in the first minutes of 1970 and is reported as a bad clock instead of a
  // huge age.
  EXPECT_EQ(ageText(100, now), "(system time invalid)");
  EXPECT_EQ(ageText(now + 5, now).find("ago"), std::string::npos);  // the future is a date
}

TEST_F(Groups, SessionsAndPreferences) {
  cfgSet("admin_prefs", "ce");
  session_t* slot = usesLogin("admin", nullptr, 0x0A4D0002, 4242, "Web <b>pw</b>", SESSION_WEB, 1);
  ASSERT_NE(slot, nullptr);
  curSession = slot;
  // In order: which of the letters a, c and e are set, the yes and no halves of a choice for the
  // unset letter x, a malformed name, and a conditional block on e. As x is unset, the no half is
  // SELECTED and the yes half gives a blank.
  const std::string prefs = cgitest::renderText("^prefs.s-ace^|^prefs.y-x^|^prefs.n-x^|^prefs.zz^|^?prefs.e^E^/prefs.e^");
  EXPECT_EQ(prefs, std::string(usesHasPreference(slot, 'c') ? "ce" : "-") + "| |SELECTED|[bad prefs: zz]|E");
  renReset();
  // The starred word opens a loop over the sessions and the dotted one closes it. One login gives
  // one row, numbered from 1.
  const std::string rows = cgitest::renderText("^*uses^^uses.idx^ ^uses.name^ ^uses.type^ ^uses.from^ ^uses.how^^uses.admi^;^.uses^");
  EXPECT_EQ(rows, "1 admin Web 10.77.0.2:4242 Web &lt;b&gt;pw&lt;/b&gt;*;");
}

TEST_F(Groups, LocaleAndVersion) {
  cfgSet("kbdLocale", "3");
  const std::string list = cgitest::renderText("^locale.list^");
  // Only the configured entry carries SELECTED. The others keep an empty slot there, hence the two
  // spaces before value=6 in the next check.
  EXPECT_NE(list.find("<option SELECTED value=3>French (AZERTY layout)</option>"), std::string::npos) << list;
  EXPECT_NE(list.find("<option  value=6>UK English (Shift-3 is &pound;)</option>"), std::string::npos) << list;
  renReset();
  // Both blocks are in the template, but with locale 3 only the fr one keeps its contents.
  EXPECT_EQ(cgitest::renderText("^?locale.fr^fr^/locale.fr^^?locale.jp^jp^/locale.jp^"), "fr");
  renReset();
  // The firmware version is read from etc/version under the root, which does not exist yet, so the
  // fallback text appears. The CGI version is compared with a literal and has to be changed here
  // along with it.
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
  // One user has a password and one has none. The first must show eight stars although olivepw has
  // seven characters, so the length doesn't leak; the second shows a blank.
  cfgSet("numusers", "2");
  cfgSet("user_0_name", "olive");
  cfgSet("user_0_pass", "olivepw");
  cfgSet("user_1_name", "nopass");
  session_t* slot = usesLogin("olive", nullptr, 0x0A4D0002, 4242, "test", SESSION_WEB, 0);
  ASSERT_NE(slot, nullptr);
  curSession = slot;
  // A brand record of this test's own, put back afterwards.
  oemInfo_t brand{};
  brand.product = "Console <One>";
  brand.from = "Maker & Co";
  brand.model = "M-8";
  brand.productNS = "c1";
  brand.domain = "maker.example";
  brand.url = "http://maker.example/";
  brand.version = 7;
  brand.board = 'F';
  oemInfo_t* const oemBefore = oem;
  oem = &brand;
  tfSet(oemDatabase, "brand", "house");
  const uint8_t macBefore[6] = {unitMacAddress[0], unitMacAddress[1], unitMacAddress[2],
                                unitMacAddress[3], unitMacAddress[4], unitMacAddress[5]};
  // The addresses differ only in the last byte, de against df, so swapping the two interface words
  // would show.
  const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x0a, 0xbc, 0xde}, mac2[6] = {0x02, 0x00, 0x00, 0x0a, 0xbc, 0xdf};
  std::memcpy(unitMacAddress, mac, 6);
  std::memcpy(unitMacAddress2, mac2, 6);
  const uint8_t secondBefore = hasEthernetOption;
  // Writes into the live session slot, which curSession also points at, so the next render sees
  // the new letters. snprintf cuts at the array size and always terminates.
  const auto prefs = [&](const char* letters) { std::snprintf(slot->prefs, sizeof slot->prefs, "%s", letters); };
  // Rows run in order and share one root, configuration and session, so a later row may rest on an
  // earlier one: the lease row needs dhcpEnable still at 1. Where a fixed time is printed, the
  // pattern accepts 8 or 9 September and any hour, because 1000000000 is 01:46:40 UTC on the 9th
  // and local zones shift it. The minute must still end in 6, which holds for offsets in steps of
  // ten minutes.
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
      {"the brand record", [] {},
       "^oem.prod^|^oem.make^|^oem.from^|^oem.mode^|^oem.pro2^|^oem.doma^|^oem.url^|^oem.vers^|^oem.boar^|^oem.bran^|"
       "^oem.mac^|^oem.mac2^|^?oem.gene^G^/oem.gene^|^oem.zzz^",
       "Console &lt;One&gt;\\|Maker &amp; Co\\|from Maker &amp; Co\\|M-8\\|c1\\|maker\\.example\\|http://maker\\.example/\\|7\\|F\\|"
       "house\\|02:00:00:0a:bc:de\\|02:00:00:0a:bc:df\\|\\|\\['zzz' unknown\\]"},
      {"a brand without a maker is generic", [&] { brand.from = ""; }, "^oem.make^|^oem.from^|^?oem.gene^G^/oem.gene^",
       "\\|\\|G"},
      {"the unit's name and address, one interface",
       [] {
         // With the option off only one address is printed. The next row turns it on and adds ip2,
         // keeping this hostname and ip: 167772418 is 10 * 16777216 + 258, or 10.0.1.2.
         hasEthernetOption = 0;
         cfgSet("hostname", "lab<7>");
         cfgSet("bridgeEnable", "1");  // no br0 here: the configured address
         cfgSet("ip", "167772161");     // 10.0.0.1
       },
       "^misc.iden^", "lab&lt;7&gt; \\(10\\.0\\.0\\.1\\)"},
      {"two interfaces", [] { hasEthernetOption = 1, cfgSet("ip2", "167772418"); }, "^misc.iden^",
       "lab&lt;7&gt; \\(10\\.0\\.0\\.1/10\\.0\\.1\\.2\\)"},
      {"no reverse connection", [&] { prefs(""); }, "^misc.call^|^?misc.call^Y^/misc.call^", "Java VNC client used\\.\\|"},
      {"reverse connection chosen, no client address",
       [&] {
         // The row after this one keeps these letters and the zero address and adds only the
         // query, so its different answer comes from disc=1 alone.
         prefs("ca");
         request.clientIp = 0;
       },
       "^misc.call^|^?misc.call^Y^/misc.call^", "No remote IP\\?\\|Y"},
      {"reverse connection ended by the query", [&] { request.query = "disc=1"; },
       "^misc.call^|^?misc.call^Y^/misc.call^", "Killing callback client\\|"},
      {"the thumbnail", [&] { writeStatus(0, 1024, 768, 60, 0, 160, 120, 1000000000); },
       "^status.pngW^x^status.pngH^|^status.ttm^", "160x120\\|[A-Z][a-z]{2} Sep  [89] \\d\\d:\\d6:40 2001\n"},
      {"no thumbnail time", [&] { writeStatus(0, 1024, 768, 60, 0, 160, 120, 946702799); }, "^status.ttm^", "&nbsp;"},
      {"the unit's kernel, not this machine's",
       [&] {
         // Both parenthesised parts are dropped, including the nested one around Debian, and the
         // spaces on either side remain. That explains the two spaces before #37 in the pattern.
         std::ofstream(root / "proc/version")
             << "Linux version 4.19.0-unit (builder@unit) (gcc version 12.2.0 (Debian)) #37 PREEMPT <x>\n";
       },
       "^version.linu^", "4\\.19\\.0-unit  #37 PREEMPT &lt;x&gt;\n"},
      {"a session's login and last activity",
       [&] {
         slot->loginTime = 1000000000;
         // Activity is stamped with the real clock, so the pattern takes any single-digit age to
         // allow for a slow run.
         slot->lastActive = static_cast<uint32_t>(std::time(nullptr));
       },
       "^*uses^^uses.time^|^uses.last^^.uses^",
       "[A-Z][a-z]{2} Sep  [89] \\d\\d:\\d6:40 2001\n\\|[0-9] seconds? ago"},
      {"multi: tests false, loops once, inserts nothing", [] {}, "^?multi.x^T^/multi.x^|^*multi^L^.multi^|^multi.zz^", "\\|L\\|"},
  };
  for (const auto& c : cases) {
    c.prepare();
    renReset();
    const std::string got = cgitest::renderText(c.templ);
    // regex_match has to cover the whole output, so stray text fails a row. EXPECT is needed here:
    // an ASSERT would leave the function at once and skip restoring the globals below.
    EXPECT_TRUE(std::regex_match(got, std::regex(c.want))) << c.name << ": " << got;
  }
  oem = oemBefore;
  std::memcpy(unitMacAddress, macBefore, 6);
  hasEthernetOption = secondBefore;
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
