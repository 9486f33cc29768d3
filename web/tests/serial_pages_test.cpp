// The serial-unit and IPMI groups and the serial-unit settings form in this
// process: a serial-unit table claimed here as its daemon would, and the
// board simulator's management controller model serving the IPMI pipe.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cgi_harness.h"
#include "common/unitroot.h"
#include "hw/unittable.h"
#include "ipmimodel/ipmimodel.h"
#include "testsupport/unitrecord.h"
#include "web/forms.h"
#include "web/render.h"
#include "web/request.h"

namespace {

// Tests the serial-unit pages, their settings form and the sensor page without a web server or
// daemon. The fixture makes a temporary unit root and sets up the serial-unit table there as the
// daemon would, so a test can write units straight into shared memory. It then either renders a
// small template and compares the text, or hands a form body to doTavloForm and checks the
// message, the unit's settings and its count of pending writes. The root, the table pointer and
// the query are process-wide, so they are set before each test; the root and query are put back
// afterwards. The sensor tests add a loaded controller model on top.
constexpr uint64_t TWO = 0x00000a1100000002, FIVE = 0x00000a1100000005, UNREAD = 0x00000a1100000007;

// Sixteen digits padded with zeros, plus the terminator, fill the 17 bytes. Queries, form field
// names and the socket's file name all use this form.
std::string hex(uint64_t serial) {
  char s[17];
  std::snprintf(s, sizeof s, "%016llx", static_cast<unsigned long long>(serial));
  return s;
}

// A temporary unit root whose serial-unit table this process holds as the daemon.
class SerialPages : public ::testing::Test {
 protected:
  std::string dir, previousRoot;

  void SetUp() override {
    char tmpl[] = "/tmp/web-serial-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::filesystem::create_directories(dir + "/var/run");
    previousRoot = unitRoot();
    // The root has to be switched before unitSetup, so that the table is made under the temporary
    // directory and not under the previous root.
    unitRootSet(dir);
    ASSERT_EQ(unitSetup(0), 0);
    request.query.clear();
    renReset();
  }
  void TearDown() override {
    request.query.clear();
    renReset();
    unitRootSet(previousRoot);
    std::error_code ignored;
    // The overload with an error code does not throw, so a failed clean-up cannot end the test
    // with an exception.
    std::filesystem::remove_all(dir, ignored);
  }

  static unitInfo_t& add(int slot, uint64_t serial, int channel, const char* name) {
    return testsupport::placeUnit(*sharedData, slot, serial, channel, name, 9600);
  }
  // Units 5 (slot 0), 2 (slot 2), one without settings (slot 3), one absent (slot 5).
  void threeUnits() {
    // The slots are deliberately out of channel order: channel 5 sits before channel 2. A listing
    // in slot order would therefore fail the tests that expect channel order.
    add(0, FIVE, 5, "five");
    add(2, TWO, 2, "two").nvram.forceDcd = 1;
    add(3, UNREAD, 0, "");
    add(5, 0x00000a11000000ffull, 1, "gone").state = UNIT_STATE_ABSENT;
  }
  static std::string render(const std::string& text) {
    renReset();
    return cgitest::renderText(text);
  }
  static unitInfo_t* find(uint64_t serial) {
    // The lookup takes the serial as two 32-bit words, high word first: TWO becomes 0x00000a11 and
    // 0x00000002.
    const uint32_t s[2] = {static_cast<uint32_t>(serial >> 32), static_cast<uint32_t>(serial)};
    return unitFind(s);
  }
};

TEST_F(SerialPages, UnitsAreListedByChannelWithTheirSettings) {
  threeUnits();
  // idx counts rows from 0 and idx2 from 1. The unit with channel 0 comes last, with blanks for
  // channel and name, and the absent unit gets no row.
  const std::string row = "^*tavlo^[^tavlo.idx^/^tavlo.idx2^ ^tavlo.seri^ ^tavlo.chan^ ^tavlo.name^ ^tavlo.baud^ "
                          "^tavlo.mode^ ^tavlo.dcd^ ^tavlo.ipmi^ ^tavlo.iden^]^.tavlo^";
  EXPECT_EQ(render(row),
            "[0/1 00000a1100000002 2 two 9600 8N1 Y N #2: two]"
            "[1/2 00000a1100000005 5 five 9600 8N1 N N #5: five]"
            "[2/3 00000a1100000007 &nbsp; &nbsp; 115200 8N1 N N #?: &lt;noname&gt;]");

  // One unit named by the query; an unknown or malformed one shows them all.
  const std::string serials = "^*tavlo^^tavlo.seri^,^.tavlo^";
  const struct {
    const char* query;
    const char* shown;
  } queries[] = {
      {"00000a1100000005", "00000a1100000005,"},
      {"00000a1100000099", "00000a1100000002,00000a1100000005,00000a1100000007,"},
      {"x00000a1100000005", "00000a1100000002,00000a1100000005,00000a1100000007,"},
      {"", "00000a1100000002,00000a1100000005,00000a1100000007,"},
  };
  for (const auto& q : queries) {
    SCOPED_TRACE(q.query);
    request.query = q.query;
    EXPECT_EQ(render(serials), q.shown);
  }
}

TEST_F(SerialPages, TestWordsStateAndLogs) {
  unitInfo_t& u = add(0, FIVE, 5, "<b>five</b> & co");
  u.nvram.mode = 1;
  u.state = UNIT_STATE_IDENTIFY;
  u.clientCount = 2;
  EXPECT_EQ(render("^*tavlo^^?tavlo.nvra^N^/tavlo.nvra^^?tavlo.ipmi^I^/tavlo.ipmi^ ^tavlo.ipas^ ^tavlo.user^ "
                   "^tavlo.led1^ ^tavlo.led2^ ^tavlo.name^^.tavlo^^?tavlo.none^none^/tavlo.none^"),
            "NI (empty) 2 <blink>Flashing Green</blink> Stop flashing &lt;b&gt;five&lt;/b&gt; &amp; co");
  // From here on the page says only that a password is defined; the password itself is not shown.
  std::memcpy(u.nvram.ipmiPassword, "pw", 2);
  EXPECT_EQ(render("^*tavlo^^tavlo.ipas^^.tavlo^"), "(defined)");

  // The log: its size in words, and the bytes of the unit shown as text.
  const struct {
    int head, tail;
    std::vector<std::string> lines;  // from the tail
    const char* size;
  } logs[] = {
      {0, 0, {}, "(none yet)"},
      {0, 0, {"a"}, "one line"},
      {1, 0, {"<script>x\n", "b"}, "2 lines"},
      {2, 3, std::vector<std::string>(UNIT_LOG_LINES, "l"), "200 lines"},
  };
  for (const auto& l : logs) {
    SCOPED_TRACE(l.size);
    std::memset(u.log, 0, sizeof u.log);
    u.logHead = static_cast<uint16_t>(l.head);
    u.logTail = static_cast<uint16_t>(l.tail);
    for (size_t k = 0; k < l.lines.size(); k++) {
      unitLogLine_t& line = u.log[(l.tail + k) % UNIT_LOG_LINES];
      line.time = 1700000000;
      line.flags = static_cast<uint32_t>(l.lines[k].size());
      std::memcpy(line.text, l.lines[k].data(), l.lines[k].size());
    }
    EXPECT_EQ(render("^*tavlo^^tavlo.lsiz^^.tavlo^"), l.size);
  }
  u.nvram.mode = 0;
  u.logHead = 1, u.logTail = 0;
  std::memset(u.log, 0, sizeof u.log);
  for (int k = 0; k < 2; k++) {
    const char* text = k ? "b" : "<script>x\n";
    u.log[k].time = 1700000000;
    u.log[k].flags = static_cast<uint32_t>(std::strlen(text));
    std::memcpy(u.log[k].text, text, std::strlen(text));
  }
  const std::string log = render("^*tavlo^^tavlo.log^^.tavlo^");
  EXPECT_EQ(log.find("<script>"), std::string::npos) << log;
  // The first line brings its own newline, so the second follows directly with nothing added
  // between them.
  EXPECT_NE(log.find("&lt;script&gt;x\nb"), std::string::npos) << log;
  EXPECT_EQ(render("^*tavlo^^tavlo.rlog^^.tavlo^"), "&lt;script&gt;x\nb") << "the raw log on an HTML page";
}

TEST_F(SerialPages, AskingForAUnitsIpmiServicePostsOneStart) {
  unitInfo_t& u = add(0, FIVE, 5, "five");
  u.nvram.mode = 1;
  // The service's socket is there already; no daemon takes the request here.
  std::FILE* socketFile = std::fopen((dir + "/var/run/tipmi." + hex(FIVE)).c_str(), "w");
  ASSERT_NE(socketFile, nullptr);
  std::fclose(socketFile);
  request.query = hex(FIVE);
  EXPECT_EQ(render("^*tavlo^^tavlo.geta^done^.tavlo^"), "done");
  EXPECT_EQ(u.pendingIpmi, 1);
}

TEST_F(SerialPages, WithoutADaemonNothingIsShownAndTheFormSaysSo) {
  // Clearing the pid leaves the table without a server, and clearing the pointers makes the next
  // call look the table up again instead of using this process's mapping.
  sharedData->serverPid = 0;
  sharedData = nullptr;  // a fresh process: it maps the table as a client
  unitInfo = nullptr;
  EXPECT_EQ(render("^?tavlo.fail^fail^/tavlo.fail^^*tavlo^row^.tavlo^^?tavlo.none^none^/tavlo.none^"), "failnone");
  std::string message;
  EXPECT_EQ(doTavloForm("s00000a1100000005.chan=3", message), 0);
  EXPECT_EQ(message, "No sermux server running.");
}

TEST_F(SerialPages, TheSettingsFormChecksEachValueAndCountsItsChanges) {
  // A field is named by "s", the 16 digits of the serial, a dot and the setting, so one body can
  // carry settings for several units.
  const std::string A = "s" + hex(FIVE) + ".", B = "s" + hex(TWO) + ".";
  const struct {
    const char* what;
    std::string body;
    std::string message;
    // The writes expected per unit, not per setting: changing both channel and name of one unit
    // still counts as one.
    int nvWritesA, nvWritesB;
  } cases[] = {
      {"the same values", A + "chan=5&" + A + "name=five&" + A + "baud=9600&" + A + "mode=8N1&" + A + "dcd=n&" + A +
                              "ipmi=N",
       "Nothing was changed.", 0, 0},
      {"new values, two units", A + "chan=7&" + A + "name=Rack+7%2Fa&" + B + "baud=115200&" + B + "mode=8e2",
       "Serial port changes committed.", 1, 1},
      {"the page's other fields", "formToken=abc&" + A + "chan=8&submit", "Serial port changes committed.", 1, 0},
      {"a unit no longer there", "s00000a1100000099.chan=4", "Nothing was changed.", 0, 0},
      {"7N2", A + "mode=7N2", "Sorry, unsupported mode: 7N2<BR>", 0, 0},
      {"bad values", A + "chan=0&" + A + "chan=100&" + A + "baud=100&" + A + "baud=115500&" + A + "mode=9N1&" + A +
                         "mode=8N3&" + A + "mode=8X1&" + A + "mode=8&" + A + "dcd=maybe&" + A + "ipmi=x",
       "Bad channel number: 0<BR>Bad channel number: 100<BR>Invalid baud rate: 100<BR>Invalid baud rate: 115500<BR>"
       "Invalid # of bits: 9N1<BR>Invalid # of stop bits: 8N3<BR>Invalid parity mode (use EONMS): 8X1<BR>"
       "Invalid mode: 8<BR>Invalid value for Force DCD (use Y or N): maybe<BR>"
       "Invalid value for IPMI (use Y or N): x<BR>",
       0, 0},
      {"an error beside a change", A + "chan=abc&" + A + "ipmi=y",
       "Bad channel number: abc<BR><br><br>.. but 1 other changes committed.\n", 1, 0},
      {"a password too long", A + "ipass=12345678901234567", "IPMI password must be no more than 16 chars <BR>", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Placing the units again gives each case the same starting settings and a pending count of
    // zero; otherwise changes from the case before would add up.
    threeUnits();
    std::string message;
    // Refused values still return 0 and are reported only in the message. Valid settings beside
    // them are committed, as the case with a bad channel and a good IPMI value shows.
    ASSERT_EQ(doTavloForm(c.body.c_str(), message), 0);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(find(FIVE)->pendingNv, c.nvWritesA);
    EXPECT_EQ(find(TWO)->pendingNv, c.nvWritesB);
  }

  threeUnits();
  std::string message;
  ASSERT_EQ(doTavloForm((A + "chan=7&" + A + "name=Rack+7%2Fa&" + B + "baud=115200&" + B + "mode=8e2").c_str(), message), 0);
  EXPECT_EQ(find(FIVE)->nvram.channel, 7);
  EXPECT_STREQ(find(FIVE)->nvram.name, "Rack 7/a");
  // The rate is kept in units of 300 as two bytes, high byte first: 115200 / 300 = 384, stored as
  // 1 and 128.
  EXPECT_EQ(find(TWO)->nvram.baud300[0] << 8 | find(TWO)->nvram.baud300[1], 384);
  EXPECT_EQ(find(TWO)->nvram.parity, 'E');
  EXPECT_EQ(find(TWO)->nvram.stopBits, 2);
  EXPECT_EQ(find(FIVE)->nvram.channel, 7);
}

TEST_F(SerialPages, AnUnknownSettingFailsTheWholeFormAndChangesNothing) {
  threeUnits();
  const std::string A = "s" + hex(FIVE) + ".";
  std::string message;
  // The valid channel comes before the unknown setting, yet it must stay 5. This holds only if
  // nothing is applied until the whole body has been accepted.
  EXPECT_NE(doTavloForm((A + "chan=9&" + A + "colour=red").c_str(), message), 0);
  EXPECT_EQ(find(FIVE)->nvram.channel, 5);
  EXPECT_EQ(find(FIVE)->pendingNv, 0);
}

TEST_F(SerialPages, ThePasswordIsKeptBoundedAndNeverEchoed) {
  threeUnits();
  unitInfo_t* u = find(FIVE);
  const std::string A = "s" + hex(FIVE) + ".";
  std::string message;
  ASSERT_EQ(doTavloForm((A + "ipass=0123456789abcdef").c_str(), message), 0);
  // Sixteen characters fill the field and leave no room for a terminator, so the string is built
  // with an explicit size.
  EXPECT_EQ(std::string(u->nvram.ipmiPassword, UNIT_IPMI_PASSWORD_SIZE), "0123456789abcdef");
  // These are the words the page shows in place of a password. Posted back, they must leave the
  // stored password alone and not become the new one.
  for (const char* kept : {"(defined)", "(empty)"}) {
    ASSERT_EQ(doTavloForm((A + "ipass=" + kept).c_str(), message), 0);
    EXPECT_EQ(std::string(u->nvram.ipmiPassword, UNIT_IPMI_PASSWORD_SIZE), "0123456789abcdef") << kept;
  }
  // Seventeen characters, one too many. The refusal must not repeat the value, since the message
  // is shown on a page.
  ASSERT_EQ(doTavloForm((A + "ipass=SECRETsecret12345").c_str(), message), 0);
  EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
  // An empty value clears the password, unlike the two words above. A name that is too long is cut
  // to 31 characters rather than refused.
  ASSERT_EQ(doTavloForm((A + "ipass=&" + A + "name=" + std::string(40, 'n')).c_str(), message), 0);
  EXPECT_EQ(u->nvram.ipmiPassword[0], '\0');
  EXPECT_EQ(std::string(u->nvram.name), std::string(31, 'n'));
}

TEST_F(SerialPages, AFullFormOfSixteenUnitsFitsTheFormsLimitAndIsTakenWhole) {
  std::string body = "formToken=" + std::string(64, 'f');
  for (int slot = 0; slot < MAX_UNITS; slot++) {
    const uint64_t serial = 0xfedcba9800000000ull + static_cast<uint64_t>(slot);
    add(slot, serial, slot + 1, "x");
    const std::string s = "&s" + hex(serial) + ".";
    // The longest values the page lets through, every byte encoded.
    std::string name, pass;
    for (int i = 0; i < 31; i++) name += "%25";
    for (int i = 0; i < 16; i++) pass += "%26";
    // Each unit takes 322 bytes: seven field prefixes of 19 and 189 bytes of names and values.
    // Sixteen units and the token's 74 bytes make 5226. The channels run down from 99, so they
    // differ from the ones the units were placed with.
    body += s + "chan=" + std::to_string(99 - slot) + s + "name=" + name + s + "baud=115200" + s + "mode=7E1" + s +
            "dcd=Y" + s + "ipmi=Y" + s + "ipass=" + pass;
  }
  // The body must exceed the general limit, or the test would not show that this form needs its
  // own larger one.
  EXPECT_GT(static_cast<long>(body.size()), FORM_MAX_BODY);
  ASSERT_LE(static_cast<long>(body.size()), TAVLO_FORM_MAX_BODY);
  std::string message;
  ASSERT_EQ(doTavloForm(body.c_str(), message), 0);
  EXPECT_EQ(message, "Serial port changes committed.");
  for (int slot = 0; slot < MAX_UNITS; slot++) {
    const unitInfo_t& u = sharedData->units[slot];
    SCOPED_TRACE(slot);
    EXPECT_EQ(u.nvram.channel, 99 - slot);
    EXPECT_EQ(std::string(u.nvram.name), std::string(31, '%'));
    // Each %26 decodes to "&", which belongs to the password; splitting the fields after decoding
    // would break it apart.
    EXPECT_EQ(std::string(u.nvram.ipmiPassword, UNIT_IPMI_PASSWORD_SIZE), std::string(16, '&'));
    EXPECT_EQ(u.nvram.mode, 1);
    EXPECT_EQ(u.pendingNv, 1);
  }
}

// ---- the IPMI sensors ----

class IpmiGroup : public SerialPages {
 protected:
  void SetUp() override {
    // The base fixture goes first because it creates the directory the model is loaded from.
    // TearDown runs the other way round, unloading the model before the directory is removed.
    SerialPages::SetUp();
    ipmiModelHooks hooks;
    hooks.power = [](char) {};
    hooks.hostOn = [] { return true; };
    std::string err;
    ASSERT_TRUE(ipmiModelLoad(dir, hooks, &err)) << err;
  }
  void TearDown() override {
    ipmiModelUnload();
    SerialPages::TearDown();
  }
  static void ctl(std::vector<std::string> words) {
    std::string out;
    // ASSERT_TRUE needs a function returning void. A failure here leaves only ctl, and the calling
    // test goes on.
    ASSERT_TRUE(ipmiModelCommand(words, out)) << out;
  }
  // One template shows both the rows and the state words, so a single comparison also proves that
  // no unexpected word appears. The bar marks a break before a row.
  static constexpr const char* ROWS =
      "^*ipmi^^?ipmi.brea^|^/ipmi.brea^[^ipmi.idx^ ^ipmi.colo^ ^ipmi.name^=^ipmi.valu^ ^ipmi.unit^]^.ipmi^"
      "^?ipmi.fail^ fail^/ipmi.fail^^?ipmi.none^ none^/ipmi.none^^?!ipmi.powe^ nopower^/ipmi.powe^ (^ipmi.trou^)";
};

TEST_F(IpmiGroup, ListsTheControllersSensorsInRowPairsAndUnitGroups) {
  ctl({"sensors", "5"});
  const struct {
    const char* name;
    const char* value;
  } sensors[] = {{"T1", "40"}, {"T2", "41"}, {"Fan <1>", "3000"}, {"V1", "3.30"}, {"V2", "5.00"}};
  for (int i = 0; i < 5; i++) {
    ctl({"name", std::to_string(i), sensors[i].name});
    ctl({"value", std::to_string(i), sensors[i].value});
  }
  const std::string page = render(ROWS);
  // The units the model gives its first sensors: degrees, degrees, RPM, RPM, volts.
  EXPECT_EQ(page,
            "[1 0 T1=40 degrees C][2 0 T2=41 degrees C]|[3 1 Fan &lt;1&gt;=3000 RPM][4 1 V1=3.30 RPM]"
            "|[5 0 V2=5.00 Volts] ()");
}

TEST_F(IpmiGroup, AServiceInTroubleShowsWhyAndNoRows) {
  const struct {
    std::vector<std::vector<std::string>> setup;
    const char* page;
  } cases[] = {
      {{{"fail", "Controller", "busy"}}, " nopower (Controller busy)"},
      {{{"absent"}}, " fail none nopower (Internal error #1)"},
      {{{"sensors", "0"}}, " none ()"},
      {{{"wrong"}}, " fail none nopower (Internal error #2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    // The model keeps its state between cases, so these three commands undo an earlier absence,
    // failure or empty sensor list before the case's own setup.
    ctl({"normal"});
    ctl({"fail", "off"});
    ctl({"sensors", "8"});
    for (const auto& words : c.setup) ctl(words);
    EXPECT_EQ(render(ROWS), c.page);
  }
}

}  // namespace
