// The serial-unit table file: its claim by the daemon and mapping by clients
// (mode, who gets signalled), the finders, and the text and HTML renderings,
// with readers that stay inside the fields whatever the shared file holds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "boardio_sim.h"
#include "common/procsvc.h"
#include "hw/unittable.h"
#include "testsupport/unitrecord.h"

namespace {
using hwtest::TempRoot;
using testsupport::placeUnit;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Exercises the shared serial-unit table by claiming it as the daemon, mapping it as a client,
// searching it and printing it. The fixture claims an empty table under a temporary root before a
// test body runs, and the tests then write records straight into sharedData. Results are checked
// as returned pointers, captured stderr or stdout, or text. The log printers write to a FILE*, so
// dumpLog and printBytes collect their output through a memory stream, while addLine fills a
// unit's log ring by hand. Another unitSetup(0) wipes placed records, whereas unitSetup(1) keeps
// them.
std::string dumpLog(const unitInfo_t* u, int maxLines, int raw, int html) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  unitDumpLog(u, maxLines, raw, html, out);
  // The stream must be closed before text and size are read, because open_memstream settles both
  // only on a flush or close. The buffer then belongs to the caller, hence the free.
  std::fclose(out);
  std::string s(text, size);
  std::free(text);
  return s;
}

// The length is passed explicitly, so a NUL inside bytes is printed like other control bytes
// instead of ending the input.
std::string printBytes(const std::string& bytes, int html, int ipmi) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  unitLogPrintBytes(out, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()), html, ipmi);
  std::fclose(out);
  std::string s(text, size);
  std::free(text);
  return s;
}

// Writes at logHead and then advances it, so the head names the next entry to fill. logTail is not
// moved: callers must add fewer than UNIT_LOG_LINES lines and keep the text within the entry's
// text field.
void addLine(unitInfo_t& u, uint32_t time, const std::string& text, bool event = false) {
  unitLogLine_t& line = u.log[u.logHead];
  line.time = time;
  // One word carries both the byte count and the event flag: a plain "one\r\n" stores 5, an event
  // stores its length with UNIT_LOG_EVENT added.
  line.flags = (event ? UNIT_LOG_EVENT : 0) | static_cast<uint32_t>(text.size());
  std::memcpy(line.text, text.data(), text.size());
  u.logHead = static_cast<uint16_t>((u.logHead + 1) % UNIT_LOG_LINES);
}

// The root member is constructed before SetUp runs, so the claim creates its file under the
// temporary root, where the tests look it up with root.path(). A failed claim is fatal in SetUp
// and skips the test body, which would otherwise use sharedData unmapped.
class UnitTable : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(unitSetup(0), 0); }
  TempRoot root;
};

TEST_F(UnitTable, TheDaemonsClaimMakesAPrivateClearedFileWithItsPid) {
  struct stat st;
  ASSERT_EQ(stat(root.path(UNIT_TABLE_PATH).c_str(), &st), 0);
  // Daemon and clients map the same bytes, so the exact size guards the layout: a resized field or
  // changed padding shows up here.
  EXPECT_EQ(st.st_size, 283396);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds IPMI passwords";
  EXPECT_EQ(sharedData->serverPid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(unitInfo, &sharedData->units[0]);

  placeUnit(*sharedData, 3, 0x0000000100000002, 7, "printer");
  // The file already exists with a wide mode here, so the next claim has to correct the mode and
  // cannot rely on the one given at creation.
  chmod(root.path(UNIT_TABLE_PATH).c_str(), 0666);
  ASSERT_EQ(unitSetup(0), 0);
  ASSERT_EQ(stat(root.path(UNIT_TABLE_PATH).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a wider mode is narrowed again";
  EXPECT_EQ(sharedData->units[3].inUse, 0) << "a claim clears the table";
}

TEST_F(UnitTable, AClaimSignalsOnlyALiveSermux) {
  // A process that is not the daemon, named in the file, is left alone.
  const pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    pause();
    _exit(0);
  }
  sharedData->serverPid = static_cast<uint32_t>(other);
  ASSERT_EQ(unitSetup(0), 0);
  int status = 0;
  // With WNOHANG, 0 means the child is still running; had the claim ended it, its pid would come
  // back.
  EXPECT_EQ(waitpid(other, &status, WNOHANG), 0) << "an unrelated process got a signal";
  kill(other, SIGKILL);
  waitpid(other, &status, 0);

  // An older daemon (a process called sermux) is stopped.
  const pid_t daemon = fork();
  ASSERT_GE(daemon, 0);
  if (daemon == 0) {
    prctl(PR_SET_NAME, "sermux");
    pause();
    _exit(0);
  }
  // The claim goes by the process name, so it must not run before the child has renamed itself.
  // Otherwise the child would be left alone and the blocking waitpid below would never return.
  ASSERT_TRUE(testsupport::waitFor([&] { return processRunsProgram(daemon, "sermux") == 1; }, 10));
  sharedData->serverPid = static_cast<uint32_t>(daemon);
  ASSERT_EQ(unitSetup(0), 0);
  ASSERT_EQ(waitpid(daemon, &status, 0), daemon);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

  // As a pid_t these are 0 and -1, which kill() takes as the caller's own process group and as
  // every process it may signal. The claim has to succeed without passing them on, or the test run
  // itself would be hit.
  for (uint32_t pid : {0u, 0xFFFFFFFFu}) {
    sharedData->serverPid = pid;
    EXPECT_EQ(unitSetup(0), 0) << pid;
  }
}

TEST_F(UnitTable, AClientNeedsARunningServer) {
  placeUnit(*sharedData, 0, 0x0000000100000002, 7, "printer");
  placeUnit(*sharedData, 1, 0x0000000300000004, 0, "");
  placeUnit(*sharedData, 2, 0x0000000500000006, 9, "gone").state = UNIT_STATE_ABSENT;
  EXPECT_EQ(unitSetup(1), 0);
  EXPECT_EQ(unitCount, 2) << "records in use and present";

  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  // Reaping matters: an exited child that nobody has waited for still occupies its pid, and the
  // table must name a process that is really gone.
  waitpid(gone, nullptr, 0);
  sharedData->serverPid = static_cast<uint32_t>(gone);
  CaptureStderr();
  EXPECT_EQ(unitSetup(1), -1);
  EXPECT_EQ(GetCapturedStderr(), "No sermux server running.\n");

  std::filesystem::remove(root.path(UNIT_TABLE_PATH));
  EXPECT_EQ(unitSetup(1), -1) << "a client never creates the file";
  EXPECT_FALSE(root.exists(UNIT_TABLE_PATH));
}

TEST_F(UnitTable, FindersBySerialChannelAndName) {
  unitInfo_t& printer = placeUnit(*sharedData, 0, 0x0000000100000002, 7, "printer");
  unitInfo_t& router = placeUnit(*sharedData, 1, 0xabcdef0123456789, 12, "router");
  placeUnit(*sharedData, 2, 0x0000000900000009, 0, "");
  // The serial is split into two 32-bit words, high word first: 0xabcdef0123456789 becomes
  // 0xabcdef01 and 0x23456789.
  const uint32_t serial[2] = {0xabcdef01, 0x23456789};
  EXPECT_EQ(unitFind(serial), &router);
  // The rows follow the order in which an id is interpreted. Sixteen characters are a serial, in
  // either letter case; a number is a channel, with 0 and 100 out of range; the rest must equal a
  // whole name, so "print" does not find "printer". "8" is in range but belongs to no unit, so it
  // ends as a bad identifier.
  struct row {
    const char* id;
    unitInfo_t* found;
    const char* error;
  } rows[] = {
      {"0000000100000002", &printer, ""},
      {"ABCDEF0123456789", &router, ""},
      {"00000001000000ZZ", nullptr, "Badly formated serial num. Need 16 hex digits.\n"},
      {"0000000700000007", nullptr, "Unable to find unit with serial 0000000700000007.\n"},
      {"0", nullptr, "Channel # out of range.\n"},
      {"100", nullptr, "Channel # out of range.\n"},
      {"7", &printer, ""},
      {"12", &router, ""},
      {"printer", &printer, ""},
      {"print", nullptr, "Bad unit identifier: print\n"},
      {"8", nullptr, "Bad unit identifier: 8\n"},
  };
  for (const row& r : rows) {
    CaptureStderr();
    EXPECT_EQ(unitFindInteractive(r.id), r.found) << r.id;
    EXPECT_EQ(GetCapturedStderr(), r.error) << r.id;
  }
  router.state = UNIT_STATE_ABSENT;
  EXPECT_EQ(unitFind(serial), &router) << "absent units are found by serial";
  CaptureStderr();
  EXPECT_EQ(unitFindInteractive("abcdef0123456789"), nullptr) << "but not interactively";
  GetCapturedStderr();
}

TEST_F(UnitTable, NamesWithoutTerminationStayInsideTheirField) {
  unitInfo_t& u = placeUnit(*sharedData, 0, 0x0000001000000020, 5, "");
  std::memset(u.nvram.name, 'n', sizeof u.nvram.name);  // no NUL: the next field follows
  // A visible mark right behind the name: a reader that ran past the field would show an X after
  // the 32 n's.
  u.nvram.forceDcd = 'X';
  const std::string name(32, 'n');
  EXPECT_EQ(std::string(unitTextName(&u)), "Chan #5: " + name + " (serial 0000001000000020)");
  CaptureStderr();
  EXPECT_EQ(unitFindInteractive(name.c_str()), &u);
  GetCapturedStderr();
  EXPECT_EQ(std::string(unitTextBaud(&u, 1, 0)), "#5: " + name);
}

TEST_F(UnitTable, TextNamesAndSettings) {
  const unitInfo_t& valid = placeUnit(*sharedData, 0, 0x0000000100000002, 7, "printer");
  const unitInfo_t& fresh = placeUnit(*sharedData, 1, 0x0000000300000004, 0, "");
  // Each call reuses one static buffer: every text is taken before the next call.
  struct row {
    // This has to be a std::string. With a const char* the rows would share the static buffer and
    // show only the last text.
    std::string text;
    const char* expected;
  } rows[] = {
      {unitTextName(&valid), "Chan #7: printer (serial 0000000100000002)"},
      {unitTextName(&fresh), "Chan #?: ??? (serial 0000000300000004)"},
      {unitTextBaud(&valid, 1, 1), "#7: printer, 115200 bps, 8N1"},
      {unitTextBaud(&valid, 0, 1), "115200 bps, 8N1"},
      {unitTextBaud(&fresh, 1, 1), "#?: <noname>, 115kbps"},
      {unitTextBaud(&fresh, 1, 0), "#?: <noname>"},
  };
  for (const row& r : rows) EXPECT_EQ(r.text, r.expected);
}

TEST_F(UnitTable, LogSizeCountsAFilledHeadEntryAndDistrustsBadIndexes) {
  unitInfo_t& u = placeUnit(*sharedData, 0, 0x0000000100000002, 7, "p");
  // The expected count is head minus tail, modulo 200, plus one if the head entry already holds
  // bytes. For head 2, tail 198 and one byte that is 4 + 1 = 5. An index of 200 or more gives 0.
  struct row {
    uint16_t head, tail;
    uint32_t headCount;
    int lines;
  } rows[] = {
      {5, 5, 0, 0}, {5, 5, 3, 1}, {10, 5, 0, 5}, {2, 198, 1, 5},
      {200, 5, 0, 0}, {5, 999, 0, 0}, {5, 5, 255, 1},
  };
  for (const row& r : rows) {
    u.logHead = r.head;
    u.logTail = r.tail;
    // Head 200 lies outside the array, so the test must not write through it either.
    if (r.head < UNIT_LOG_LINES) u.log[r.head].flags = r.headCount;
    EXPECT_EQ(unitGetLogSize(&u), r.lines) << r.head << " " << r.tail << " " << r.headCount;
  }
  u.logHead = u.logTail = 0;
  u.log[0].flags = 255;  // a count past the text field
  EXPECT_EQ(dumpLog(&u, -1, 1, 0).size(), 80u) << "at most 80 text bytes are read";
}

TEST_F(UnitTable, LogBytesAsTextHtmlAndIpmi) {
  // HTML output escapes "<" and drops the carriage return, while plain output keeps both. Control
  // bytes appear in bold, as ^G or in octal, but tab and bytes such as 0xe9 pass through. In IPMI
  // mode the framing bytes become symbols and 0x01 is printed as two hex digits.
  struct row {
    std::string bytes;
    int html, ipmi;
    std::string printed;
  } rows[] = {
      {"a<b\r\n", 1, 0, "a&lt;b\n"},
      {"a<b\r\n", 0, 0, "a<b\r\n"},
      {"\x07", 0, 0, "\033[1m^G\033[0m"},
      {"\x07", 1, 0, "<b>^G</b>"},
      {"\x1b", 0, 0, "\033[1m\\033\033[0m"},
      {std::string(1, '\0'), 1, 0, "<b>\\000</b>"},
      {"\t\xe9", 0, 0, "\t\xe9"},
      {"\xa0\x01\xa5\xa6\xaa", 0, 1, "\n> 01 <\nHS ESC "},
      {"\xa0\xa5\xa6\xaa", 1, 1, "\n<b>&gt;</b> <b>&lt;</b>\n<b>HS</b> <b>ESC</b> "},
  };
  for (const row& r : rows) EXPECT_EQ(printBytes(r.bytes, r.html, r.ipmi), r.printed) << r.printed;
}

TEST_F(UnitTable, LogDumpHeadersGapsEventsAndTheLastLines) {
  unitInfo_t& u = placeUnit(*sharedData, 0, 0x0000000100000002, 7, "p");
  EXPECT_EQ(dumpLog(&u, -1, 0, 1), "<b>(no lines yet)</b>\n");
  EXPECT_EQ(dumpLog(&u, -1, 1, 0), "");
  // The expected headers contain local times, so the zone is fixed first; tzset makes the C
  // library take up the new value.
  setenv("TZ", "UTC", 1);
  tzset();
  const uint32_t t0 = 1700000000;  // Tue Nov 14 22:13:20 2023
  // The time gaps decide the headers: 30 seconds after "one" prints none, 600 seconds prints "10
  // minutes later", and the event gets one after only 5 seconds.
  addLine(u, t0, "one\r\n");
  addLine(u, t0 + 30, "two\r\n");
  addLine(u, t0 + 30 + 600, "three\r\n");
  addLine(u, t0 + 30 + 600 + 5, "Communication trouble\r\n", true);
  addLine(u, t0 + 30 + 600 + 5 + 2 * 86400, "four");
  EXPECT_EQ(dumpLog(&u, -1, 0, 1),
            "<b>[First entry at: Tue Nov 14 22:13:20 2023]</b>\none\ntwo\n"
            "<b>[10 minutes later: Tue Nov 14 22:23:50 2023]</b>\nthree\n"
            "<b>[5 seconds later: Tue Nov 14 22:23:55 2023]</b>\n<b>Event: Communication trouble\n</b>"
            "<b>[2 days later: Thu Nov 16 22:23:55 2023]</b>\nfour");
  EXPECT_EQ(dumpLog(&u, -1, 1, 0), "one\r\ntwo\r\nthree\r\nfour") << "raw: the serial bytes alone";

  unitInfo_t& big = placeUnit(*sharedData, 1, 0x0000000300000004, 8, "q");
  for (int i = 0; i < 50; i++) addLine(big, t0 + static_cast<uint32_t>(i), "L" + std::to_string(i) + "\n");
  const std::string last = dumpLog(&big, 10, 0, 0);
  // Fifty lines less the ten wanted leaves 40 skipped, and L40 was logged 40 seconds after
  // 22:13:20, hence 22:14:00. Searching backwards from position 0 matches only at the very start
  // of the text.
  EXPECT_EQ(last.rfind("\033[1m[40 earlier lines, this is: Tue Nov 14 22:14:00 2023]\033[0m\nL40\n", 0), 0u) << last;
  EXPECT_NE(last.find("L49\n"), std::string::npos);
  EXPECT_EQ(last.find("L39\n"), std::string::npos);
}

TEST_F(UnitTable, DumpListsEveryRecordInUse) {
  placeUnit(*sharedData, 0, 0x0000000100000002, 7, "printer");
  placeUnit(*sharedData, 1, 0x0000000300000004, 0, "").nvBlank = 1;
  placeUnit(*sharedData, 2, 0x0000000500000006, 0, "").state = UNIT_STATE_ABSENT;
  // Mapping as a client recounts the units: the absent record is left out of the 2 active ones,
  // yet unitDump still lists it as deleted.
  ASSERT_EQ(unitSetup(1), 0);
  testing::internal::CaptureStdout();
  unitDump();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "2 active units:\n"
            "# 0: n=10 s=0000000100000002 chan=7 name=\"printer\" baud=115200 8N1 \n"
            "# 1: n=11 s=0000000300000004 (blank nvram) \n"
            "# 2: n=12 s=0000000500000006 [DELETED] (no nvram yet) \n");
}
}  // namespace
