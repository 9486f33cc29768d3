// Discovery against several simulated units: one round, repeated rounds with
// addressing, and the bound that ends a scan a faulty unit would keep going.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "sermux/discovery.h"
#include "testsupport/logcapture.h"

namespace {
using Discovery = sermuxtest::Bus;
using serialSet = std::set<std::pair<uint32_t, uint32_t>>;

// Runs single discovery rounds and whole scans against simulated units and checks who was found,
// who got which node and why a scan ended. A single round fills a list, which setOf() makes a set
// so that the order of the replies does not matter. A scan works through discoveryHooks: the first
// hook chooses a node for a serial, the second hears whether the unit took it. addressBook
// supplies both and keeps a record for the tests. Each scan test calls protoClearAll() after
// adding its units and before the first round.
serialSet setOf(const protoSerial_t* serials, int count) {
  serialSet s;
  for (int i = 0; i < count; i++) s.insert({serials[i].high, serials[i].low});
  return s;
}

TEST_F(Discovery, OneRoundCollectsEveryUnitWithoutAnAddress) {
  for (const char* s : {"0000000100000002", "00000001000000a0", "deadbeef00000007"}) ctl({"tavlo", "add", s});
  ASSERT_EQ(protoClearAll(), 0);
  protoSerial_t serials[16];
  // Goes in as the room in the list and comes back as the number found, so it is set anew before
  // each call.
  int count = 16;
  EXPECT_EQ(protoDiscover(&count, serials), 1);
  EXPECT_EQ(setOf(serials, count), (serialSet{{1, 2}, {1, 0xa0}, {0xdeadbeef, 7}}));

  count = 2;
  EXPECT_EQ(protoDiscover(&count, serials), 1) << "a full list ends the round at once";
  EXPECT_EQ(count, 2);
}

TEST_F(Discovery, AnEmptyBusEndsWithNothingFound) {
  protoSerial_t serials[16];
  int count = 16;
  EXPECT_EQ(protoDiscover(&count, serials), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(heard().size(), 1u) << "the request alone was on the bus";
}

TEST_F(Discovery, RepliesThatDoNotCheckOrMatchAreNotCounted) {
  ctl({"tavlo", "add", "11"});
  ctl({"tavlo", "add", "22"});
  ctl({"tavlo", "add", "33"});
  ctl({"tavlo", "fault", "22", "badcheck", "1"});
  ctl({"tavlo", "fault", "33", "badseq", "1"});
  protoSerial_t serials[16];
  int count = 16;
  // One good reply is enough for 1; the two spoiled ones take no place in the list.
  EXPECT_EQ(protoDiscover(&count, serials), 1);
  EXPECT_EQ(setOf(serials, count), (serialSet{{0, 0x11}}));
}

// The nodes a scan would give: slot order of first sight, 16 upwards.
struct addressBook {
  std::map<std::pair<uint32_t, uint32_t>, int> nodes;
  std::vector<std::string> outcomes;
  // Both hooks hold this book by pointer, so it must outlive the scan that uses them.
  discoveryHooks hooks() {
    return {[this](const protoSerial_t& s) {
              // The size is taken before the insertion, so the first serial gets 16 and the next
              // 17. A serial seen before keeps its node, as try_emplace leaves an existing entry
              // alone.
              auto [it, fresh] = nodes.try_emplace({s.high, s.low}, PROTO_NODE_FIRST + static_cast<int>(nodes.size()));
              return it->second;
            },
            [this](const protoSerial_t& s, uint8_t node, bool ok) {
              char line[64];
              std::snprintf(line, sizeof line, "%08x%08x %d %s", s.high, s.low, node, ok ? "ok" : "failed");
              outcomes.push_back(line);
            }};
  }
};

TEST_F(Discovery, RoundsGoOnUntilOneFindsNobody) {
  for (const char* s : {"a1", "a2", "a3", "a4"}) ctl({"tavlo", "add", s});
  ASSERT_EQ(protoClearAll(), 0);
  addressBook book;
  bool complete = false;
  // The first round addresses all four; the second hears nobody and ends the scan.
  EXPECT_EQ(protoDiscoverRounds(book.hooks(), &complete), 2);
  EXPECT_TRUE(complete);
  EXPECT_EQ(book.outcomes.size(), 4u);
  const std::string status = ctl({"tavlo", "status"});
  for (const auto& [serial, node] : book.nodes) {
    char line[64];
    // The blank after the number keeps node 16 from matching a longer number such as 160.
    std::snprintf(line, sizeof line, "%08x%08x node %d ", serial.first, serial.second, node);
    EXPECT_NE(status.find(line), std::string::npos) << line << " in\n" << status;
  }
}

TEST_F(Discovery, AUnitThatMissedItsNodeIsAddressedByTheNextRound) {
  for (const char* s : {"b1", "b2"}) ctl({"tavlo", "add", s});
  ctl({"tavlo", "fault", "b2", "nonode", "1"});
  ASSERT_EQ(protoClearAll(), 0);
  addressBook book;
  bool complete = false;
  // Round one addresses b1 and fails with b2, round two finds b2 again and offers the same 17,
  // round three is empty.
  EXPECT_EQ(protoDiscoverRounds(book.hooks(), &complete), 3);
  EXPECT_TRUE(complete);
  EXPECT_EQ(book.outcomes, (std::vector<std::string>{"00000000000000b1 16 ok", "00000000000000b2 17 failed",
                                                     "00000000000000b2 17 ok"}));
}

TEST_F(Discovery, AUnitThatNeverTakesItsNodeDoesNotKeepTheScanGoing) {
  for (const char* s : {"c1", "c2", "c3"}) ctl({"tavlo", "add", s});
  ctl({"tavlo", "fault", "c2", "nonode", "on"});
  ASSERT_EQ(protoClearAll(), 0);
  testsupport::LogCapture log;
  addressBook book;
  // Starts as the opposite of what is expected, so the scan itself has to write it.
  bool complete = true;
  const int rounds = protoDiscoverRounds(book.hooks(), &complete);
  EXPECT_FALSE(complete);
  EXPECT_EQ(rounds, 1 + DISCOVERY_MAX_FRUITLESS) << "one round addresses the others, then two fruitless ones";
  EXPECT_TRUE(log.has(LOG_PRIO_LOCAL0_NOTICE, "Bus scan stopped after 3 rounds: a unit does not take its address."));
  const std::string status = ctl({"tavlo", "status"});
  EXPECT_NE(status.find("00000000000000c1 node 16"), std::string::npos) << status;
  // c3 gets 18 because the book keeps 17 for c2, even though c2 never takes it.
  EXPECT_NE(status.find("00000000000000c3 node 18"), std::string::npos) << status;
  EXPECT_NE(status.find("00000000000000c2 node 0"), std::string::npos) << status;
}

TEST_F(Discovery, UnitsLeftWithoutANodeOnPurposeEndTheScan) {
  for (const char* s : {"d1", "d2"}) ctl({"tavlo", "add", s});
  ASSERT_EQ(protoClearAll(), 0);
  testsupport::LogCapture log;
  int asked = 0;
  // A negative node means the unit is to be left without one. The second hook is empty, so the
  // scan must do without a listener for outcomes.
  discoveryHooks hooks{[&](const protoSerial_t& s) { return s.low == 0xd1 ? (asked++, -1) : 16; }, nullptr};
  bool complete = false;
  EXPECT_EQ(protoDiscoverRounds(hooks, &complete), 2) << "d2 addressed, then only d1 answers";
  EXPECT_TRUE(complete);
  // d1 is asked about once in each of the two rounds. A round that brings only declined units
  // counts as the end, not as a fruitless one.
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(log.mentions("Bus scan stopped"));
}

TEST_F(Discovery, MoreUnitsThanARoundAsksForTakeMoreRounds) {
  for (int i = 1; i <= 20; i++) ctl({"tavlo", "add", std::to_string(100 + i)});
  ASSERT_EQ(protoClearAll(), 0);
  addressBook book;
  bool complete = false;
  // Two rounds share the twenty units, and the third finds nobody.
  EXPECT_EQ(protoDiscoverRounds(book.hooks(), &complete), 3);
  EXPECT_TRUE(complete);
  EXPECT_EQ(book.nodes.size(), 20u);
  EXPECT_EQ(std::count_if(book.outcomes.begin(), book.outcomes.end(),
                          [](const std::string& o) { return o.ends_with(" ok"); }),
            20);
}
}  // namespace
