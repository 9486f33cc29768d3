// The log ring of a unit: where lines end, events, and the wrap of 200 lines.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sermux/hub.h"

namespace {
struct piece {
  std::string bytes;
  bool event;
  uint32_t at;  // seconds
};
struct ringCase {
  const char* what;
  std::vector<piece> pieces;
  std::vector<std::string> lines;  // from tail to head
  std::vector<bool> events;
};

// Walks from the tail, the oldest line, for as many lines as the ring reports. The index is taken
// modulo UNIT_LOG_LINES, so a walk that begins near the end of the array goes on at slot 0.
// Lengths and event marks come from the flags.
std::vector<std::string> lines(const unitInfo_t& u, std::vector<bool>* events = nullptr) {
  std::vector<std::string> out;
  const int n = unitGetLogSize(&u);
  for (int k = 0; k < n; k++) {
    const unitLogLine_t& l = u.log[(u.logTail + k) % UNIT_LOG_LINES];
    out.emplace_back(l.text, l.flags & UNIT_LOG_COUNT_MASK);
    if (events) events->push_back(l.flags & UNIT_LOG_EVENT);
  }
  return out;
}

// Passes the time in explicitly, so the cases about pauses between pieces need no real waiting.
void feed(unitInfo_t* u, const piece& p) {
  rxLogDataAt(u, reinterpret_cast<const uint8_t*>(p.bytes.data()), static_cast<int>(p.bytes.size()), p.event, p.at);
}

TEST(LogRing, LinesEndWhereTheyShould) {
  const std::string eighty(80, 'x');
  // Times count from the start of a line: bytes at 102 still join a line begun at 100, while bytes
  // at 103 open a new one. The last two members list the expected texts and event marks in the
  // same order, oldest first.
  const std::vector<ringCase> cases = {
      {"a byte after CR LF starts a line", {{"ab\r\ncd", false, 100}}, {"ab\r\n", "cd"}, {false, false}},
      {"CR and LF in separate pieces stay together", {{"ab\r", false, 100}, {"\n", false, 100}, {"c", false, 101}},
       {"ab\r\n", "c"}, {false, false}},
      {"input 3 s after the line's start begins a new line", {{"ab", false, 100}, {"cd", false, 103}}, {"ab", "cd"},
       {false, false}},
      {"input within 2 s continues the line", {{"ab", false, 100}, {"cd", false, 102}}, {"abcd"}, {false}},
      {"a full line of 80 bytes ends", {{eighty + "y", false, 100}}, {eighty, "y"}, {false, false}},
      {"an event after two bytes goes to the next line",
       {{"ab", false, 100}, {"<gone>\r\n", true, 100}},
       {"ab", "<gone>\r\n"},
       {false, true}},
      {"an event on an empty ring takes the first line", {{"<up>\r\n", true, 100}}, {"<up>\r\n"}, {true}},
      {"serial bytes after an event start their own line",
       {{"<up>\r\n", true, 100}, {"\r\nok", false, 100}},
       {"<up>\r\n", "\r\n", "ok"},
       {true, false, false}},
  };
  for (const ringCase& c : cases) {
    // Each case gets its own cleared structure, so it starts with an empty ring.
    auto u = std::make_unique<unitInfo_t>();
    for (const piece& p : c.pieces) feed(u.get(), p);
    std::vector<bool> events;
    EXPECT_EQ(lines(*u, &events), c.lines) << c.what;
    EXPECT_EQ(events, c.events) << c.what;
  }
}

TEST(LogRing, The201stLineOverwritesTheOldest) {
  auto u = std::make_unique<unitInfo_t>();
  for (int i = 0; i < 201; i++) {
    const std::string line = "line " + std::to_string(i) + "\n";
    feed(u.get(), {line, false, 100});
  }
  feed(u.get(), {"x", false, 100});  // ends line 200
  const auto all = lines(*u);
  ASSERT_EQ(all.size(), static_cast<size_t>(UNIT_LOG_LINES));
  EXPECT_EQ(all.front(), "line 2\n");
  EXPECT_EQ(all.back(), "x");
  // This is how a full ring looks: the slot after the head is the tail, the next one to be
  // overwritten.
  EXPECT_EQ((u->logHead + 1) % UNIT_LOG_LINES, u->logTail) << "head and tail differ by one";
}

TEST(LogRing, IndexesOutOfRangeAreResetNotFollowed) {
  auto u = std::make_unique<unitInfo_t>();
  // The head lies far outside the 200 lines while the tail would be valid. Both are given up
  // together, so the ring afterwards holds just the new line.
  u->logHead = 60000;
  u->logTail = 7;
  feed(u.get(), {"ok", false, 100});
  EXPECT_EQ(lines(*u), std::vector<std::string>{"ok"});
}
}  // namespace
