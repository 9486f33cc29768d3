// The serial-unit and IPMI pages through the real web server of a running
// unit: the units the hub daemon found on the simulated Tavlo bus, a unit's
// log, settings posted with curl (and once with headless Chromium) checked in
// the simulated units' own memory, a full form of 16 units, and the sensors of
// the simulated management controller.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "sandbox_harness.h"
#include "testsupport/process.h"
#include "testsupport/skip.h"
#include "testsupport/wait.h"
#include "unit_suite.h"
#include "web_client.h"

using webtest::unit;

namespace {
const std::vector<std::string> SERIALS = {"00000a1100000001", "00000a1100000002", "00000a1100000003"};

// What a unit keeps in its own memory: its name and baud rate.
struct stored_t {
  std::string name;
  int baud = 0;
};
stored_t stored(const std::string& serial) {
  std::string out;
  unit->ctl({"tavlo", "nvram", serial}, &out);
  stored_t s;
  if (out.size() < 2 * 39) return s;
  auto byte = [&](size_t i) { return std::stoi(out.substr(2 * i, 2), nullptr, 16); };
  s.baud = (byte(1) << 8 | byte(2)) * 300;
  for (size_t i = 7; i < 39 && byte(i) != 0; i++) s.name += static_cast<char>(byte(i));
  return s;
}

class SerialWeb : public webtest::UnitSuite {
 protected:
  void SetUp() override {
    UnitSuite::SetUp();
    if (!unitReady()) return;
    ASSERT_EQ(unit->ctl({"config", "passwd", "s3cret"}), 0);
    const std::string answer = admin.login("admin", "s3cret");
    ASSERT_FALSE(key.empty()) << answer;
  }

  webtest::webClient admin;
  const std::string& key = admin.key;
  std::string get(const std::string& page) const { return webtest::body(admin.get(page)); }
  // Posts with the session's form token; the answer's message.
  std::string post(const std::string& page, const std::string& form) const {
    return webtest::message(admin.postWithToken(page, form));
  }
  // The units page once it lists every sandbox unit with its settings read.
  std::string unitsPage() const {
    std::string page;
    testsupport::waitFor(
        [&] {
          page = get("tavlo.html");
          for (const std::string& s : SERIALS)
            if (page.find("name=\"s" + s + ".chan\"") == std::string::npos) return false;
          return true;
        },
        60);
    return page;
  }
};

TEST_F(SerialWeb, TheUnitsPageListsTheBusUnitsAndTheirLogs) {
  const std::string page = unitsPage();
  for (const std::string& s : SERIALS) EXPECT_NE(page.find("id=\"u" + s + "\""), std::string::npos) << page;
  EXPECT_EQ(page.find("nodaemon"), std::string::npos);

  // Typing on a unit's serial port shows in its log.
  ASSERT_EQ(unit->ctl({"tavlo", "type", SERIALS[1], "hello <web>\\r\\n"}), 0);
  std::string log;
  EXPECT_TRUE(testsupport::waitFor(
      [&] { return (log = get("tavlolog.html?" + SERIALS[1])).find("hello &lt;web&gt;") != std::string::npos; }, 30))
      << log;
  EXPECT_EQ(log.find(SERIALS[0]), std::string::npos) << "one unit alone";
}

TEST_F(SerialWeb, SettingsPostedLandInTheUnitsMemory) {
  unitsPage();
  const std::string s = "s" + SERIALS[0] + ".";
  EXPECT_EQ(post("tavlo.html", s + "name=Rack+A%2F1&" + s + "baud=19200&" + s + "mode=8N1"),
            "Serial port changes committed.");
  stored_t got;
  EXPECT_TRUE(testsupport::waitFor([&] { got = stored(SERIALS[0]); return got.name == "Rack A/1" && got.baud == 19200; }, 30))
      << got.name << " " << got.baud;
  EXPECT_NE(unitsPage().find("value=\"Rack A/1\""), std::string::npos);

  EXPECT_EQ(post("tavlo.html", s + "mode=7N2"), "Sorry, unsupported mode: 7N2<BR>");
}

TEST_F(SerialWeb, AFullFormOfSixteenUnitsIsTakenWhole) {
  unitsPage();
  std::string body;
  std::vector<std::string> serials = SERIALS;
  for (int i = 3; i < 16; i++) {
    char s[17];
    std::snprintf(s, sizeof s, "00000b22%08x", i);  // units not (or no longer) on the bus
    serials.push_back(s);
  }
  std::string longName;
  for (int i = 0; i < 31; i++) longName += "%2B";
  for (size_t i = 0; i < serials.size(); i++) {
    const std::string s = "s" + serials[i] + ".";
    body += (i ? "&" : "") + s + "chan=" + std::to_string(40 + i) + "&" + s + "name=" + longName + "&" + s +
            "baud=2400&" + s + "mode=8N1&" + s + "dcd=N&" + s + "ipmi=N";
  }
  ASSERT_GT(body.size(), 2048u);
  EXPECT_EQ(post("tavlo.html", body), "Serial port changes committed.");
  for (const std::string& serial : SERIALS) {
    stored_t got;
    EXPECT_TRUE(testsupport::waitFor([&] { got = stored(serial); return got.name == std::string(31, '+') && got.baud == 2400; }, 30))
        << serial << ": " << got.name << " " << got.baud;
  }
}

TEST_F(SerialWeb, TheIpmiPageShowsTheControllersSensors) {
  const std::string page = get("ipmi.html");
  for (const char* name : {"CPU Temp", "System Fan 1", "+5V Standby"})
    EXPECT_NE(page.find(std::string("<td class=\"name\">") + name + "</td>"), std::string::npos) << page;
  ASSERT_EQ(unit->ctl({"ipmi", "value", "2", "1234"}), 0);
  EXPECT_NE(get("ipmi.html").find("<td class=\"value\">1234 RPM</td>"), std::string::npos);
  ASSERT_EQ(unit->ctl({"ipmi", "fail", "Controller", "busy"}), 0);
  const std::string trouble = get("ipmi.html");
  EXPECT_NE(trouble.find("id=\"trouble\">Controller busy<"), std::string::npos) << trouble;
  EXPECT_EQ(trouble.find("class=\"sensor"), std::string::npos);
  ASSERT_EQ(unit->ctl({"ipmi", "fail", "off"}), 0);
}

// A person's browser: the units page's form and the sensors page.
TEST_F(SerialWeb, InHeadlessChromium) {
  unitsPage();
  std::string out;
  const int rc = testsupport::run({"/usr/bin/python3", std::string(WEB_SOURCE_DIR) + "/tests/serial_browser.py",
                                   unit->web(), key, SERIALS[2], "Bench unit"},
                                  &out);
  EXPECT_EQ(rc, 0) << out;
  stored_t got;
  EXPECT_TRUE(testsupport::waitFor([&] { return (got = stored(SERIALS[2])).name == "Bench unit"; }, 30)) << got.name;
}

}  // namespace
