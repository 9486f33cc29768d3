// The daemon's work on the table against simulated units: scans and slots,
// settings, failures, terminal clients, serial traffic and posted requests.
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/byteorder.h"
#include "hub_fixture.h"
#include "hw/unitposted.h"
#include "testsupport/logcapture.h"
#include "testsupport/wait.h"

namespace {
using Hub = sermuxtest::Hub;

// Reads until read() gives 0 or an error, so the descriptor must be non-blocking: on a blocking
// one the call would wait until the peer closes. An empty result can mean either that nothing has
// arrived yet or that the peer has gone.
std::string readAll(int fd) {
  std::string got;
  char buf[256];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  return got;
}

// Runs passes until `cond` holds (at most `seconds`).
bool passUntil(const std::function<bool()>& cond, double seconds = 10) {
  // The daemon's work runs in the test's own thread, so nothing is accepted, forwarded or noticed
  // as closed unless a pass runs. Each try makes one pass first and then evaluates the condition
  // once, which lets a condition collect data as a side effect.
  return testsupport::waitFor([&] {
    rxPoll();
    return cond();
  }, seconds);
}

TEST_F(Hub, AScanGivesEachUnitASlotDefaultsAndASocket) {
  add(0x100000001);
  add(0x100000002);
  // A unit with stored settings keeps them.
  ctl({"tavlo", "add", "77"});
  // The adjacent literals join into one hexadecimal argument. The split only sets apart the
  // channel byte 05 and the name with its closing zero, which are checked below as channel 5 and
  // "printer".
  ctl({"tavlo", "nvram", "77", "10012c074e01" "05" "7072696e74657200"});
  unitScan(true);
  EXPECT_EQ(unitCount, 3);
  std::set<int> channels, nodes;
  for (uint64_t s : {0x100000001ull, 0x100000002ull, 0x77ull}) {
    unitInfo_t* u = unit(s);
    ASSERT_NE(u, nullptr) << hex(s);
    EXPECT_FALSE(u->state & UNIT_STATE_ABSENT);
    EXPECT_TRUE(u->nvValid);
    nodes.insert(u->node);
    channels.insert(u->nvram.channel);
    struct stat st{};
    ASSERT_EQ(stat(socketPath(u).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
  }
  // A node number is 16 plus the slot, so three units in slots 0 to 2 give 16, 17 and 18.
  // Comparing sets leaves open which unit got which slot.
  EXPECT_EQ(nodes, (std::set<int>{16, 17, 18}));
  const unitInfo_t* stored = unit(0x77);
  EXPECT_EQ(std::string(stored->nvram.name), "printer");
  EXPECT_EQ(stored->nvram.channel, 5);
  EXPECT_FALSE(stored->nvBlank);
  const unitInfo_t* fresh = unit(0x100000001);
  EXPECT_EQ(std::string(fresh->nvram.name), "(none)");
  EXPECT_EQ(loadBe16(fresh->nvram.baud300), 384);
  EXPECT_EQ(fresh->nvram.parity, 'N');
  EXPECT_EQ(channels.size(), 3u) << "defaults take the channel above the highest";
  // The defaults were written into the unit.
  EXPECT_EQ(ctl({"tavlo", "nvram", hex(0x100000001)}).substr(0, 12), "100180084e01");
}

TEST_F(Hub, SeventeenUnitsKeepTheirSlotsAcrossScans) {
  for (uint64_t s = 1; s <= 16; s++) add(s);
  unitScan(true);
  ASSERT_EQ(unitCount, 16);
  std::vector<uint32_t> before;
  // Copies the serials of the whole table in slot order, so the later comparison notices a moved
  // unit as well as a replaced one.
  for (const unitInfo_t& u : sharedData->units) before.push_back(u.serialLow);
  const int fd = client(unit(5));
  ASSERT_GE(fd, 0);
  // The connection can succeed on the client's side before the daemon has accepted it; the count
  // rises only once a pass takes it in.
  ASSERT_TRUE(passUntil([&] { return unit(5)->clientCount == 1; }));

  // Capturing starts after the first scan, so the messages counted below come only from the three
  // scans with the seventeenth unit present.
  testsupport::LogCapture log;
  add(17);
  for (int scan = 0; scan < 3; scan++) unitScan(false);
  std::vector<uint32_t> after;
  for (const unitInfo_t& u : sharedData->units) after.push_back(u.serialLow);
  EXPECT_EQ(after, before) << "no slot was given to the newcomer";
  EXPECT_EQ(unitCount, 16);
  EXPECT_EQ(unit(17), nullptr);
  EXPECT_EQ(unit(5)->clientCount, 1) << "the client of a unit in the table stays";
  int more = 0;
  for (const auto& m : log.messages()) more += m.find("More than 16 units!") != std::string::npos;
  EXPECT_EQ(more, 1) << "logged once, not at every scan";
  EXPECT_FALSE(log.mentions("dropped for new unit"));
  EXPECT_FALSE(log.mentions("Bus scan stopped")) << "the newcomer left out is no faulty unit";
  close(fd);
}

TEST_F(Hub, AnAbsentUnitsSlotGoesToANewcomer) {
  for (uint64_t s = 1; s <= 16; s++) add(s);
  unitScan(true);
  ctl({"tavlo", "remove", hex(3)});
  unitScan(false);
  // An absent unit stays in its slot and can still be looked up; only unitCount leaves it out,
  // hence 15.
  EXPECT_TRUE(unit(3)->state & UNIT_STATE_ABSENT);
  EXPECT_EQ(unitCount, 15);
  testsupport::LogCapture log;
  add(99);
  unitScan(false);
  ASSERT_NE(unit(99), nullptr);
  // Serial 3 was the third of the sixteen units and held slot 2, so the newcomer that takes over
  // that slot gets node 16 + 2 = 18.
  EXPECT_EQ(unit(99)->node, 18) << "slot 2 was the absent unit's";
  EXPECT_EQ(unit(3), nullptr);
  EXPECT_TRUE(log.mentions("dropped for new unit."));
  EXPECT_EQ(unitCount, 16);
}

TEST_F(Hub, ElevenFailedPollsInARowMarkAUnitAbsent) {
  add(0x42);
  unitScan(true);
  unitInfo_t* u = unit(0x42);
  ASSERT_NE(u, nullptr);
  // Ten replies get lost and the eleventh arrives. The unit thus comes as close to the limit as it
  // can without being marked absent.
  ctl({"tavlo", "fault", hex(0x42), "lost", "10"});
  for (int i = 0; i < 10; i++) rxAskRS232();
  EXPECT_EQ(u->commFailures, 10u);
  rxAskRS232();
  EXPECT_EQ(u->commFailures, 0u) << "one good poll and the count starts again";
  EXPECT_FALSE(u->state & UNIT_STATE_ABSENT);

  testsupport::LogCapture log;
  ctl({"tavlo", "fault", hex(0x42), "lost", "on"});
  // The good poll above set the count back to zero, so this run needs its own eleven failures: ten
  // leave the unit present and the next call marks it absent.
  for (int i = 0; i < 10; i++) rxAskRS232();
  EXPECT_FALSE(u->state & UNIT_STATE_ABSENT);
  rxAskRS232();
  EXPECT_TRUE(u->state & UNIT_STATE_ABSENT);
  EXPECT_TRUE(log.mentions("Comm. trouble; disconnected."));
  // The text of a log line is not taken as zero-terminated. Its length sits in the flags under
  // UNIT_LOG_COUNT_MASK, beside the event bit.
  const unitLogLine_t& last = u->log[u->logHead];
  EXPECT_EQ(std::string(last.text, last.flags & UNIT_LOG_COUNT_MASK), "<Communication trouble; seems disconnected.>\r\n");
  EXPECT_TRUE(last.flags & UNIT_LOG_EVENT);

  ctl({"tavlo", "fault", hex(0x42), "lost", "off"});
  unitScan(false);
  // The pointer taken before the failures is still good here, because the unit kept its slot while
  // it was absent.
  EXPECT_FALSE(u->state & UNIT_STATE_ABSENT) << "the next scan brings it back";
}

TEST_F(Hub, SerialTrafficGoesBothWays) {
  add(0x42);
  unitScan(true);
  unitInfo_t* u = unit(0x42);
  const int fd = client(u);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(passUntil([&] { return u->clientCount == 1; }));
  EXPECT_NE(output(0x42).find("controls 16"), std::string::npos) << "the unit heard of its user";

  ctl({"tavlo", "type", hex(0x42), "login: "});
  std::string got;
  // The text may arrive in several pieces, so each pass adds what it read and the comparison is
  // made on the sum.
  ASSERT_TRUE(passUntil([&] { return (got += readAll(fd)) == "login: "; })) << got;
  const unitLogLine_t& line = u->log[u->logHead];
  EXPECT_EQ(std::string(line.text, line.flags & UNIT_LOG_COUNT_MASK), "login: ");

  const std::string typed(250, 'k');
  ASSERT_EQ(write(fd, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  std::string sent;
  ASSERT_TRUE(passUntil([&] {
    const std::string o = output(0x42);
    // The simulator reports "sent <bytes>", a line end, then "controls ...". Skipping the five
    // characters of "sent " and stopping at "\ncontrols" leaves the bytes alone. Each call reports
    // only what came since the previous one, so the parts are added up until all 250 are there.
    sent += o.substr(5, o.find("\ncontrols") - 5);
    return sent.size() >= typed.size();
  })) << sent;
  EXPECT_EQ(sent, typed);

  close(fd);
  ASSERT_TRUE(passUntil([&] { return u->clientCount == 0; }));
  EXPECT_NE(output(0x42).find("controls 32"), std::string::npos) << "the last user left";
}

TEST_F(Hub, AFifthClientIsRefusedAndAnIpmiPortKeepsTheNewest) {
  add(0x42);
  unitScan(true);
  unitInfo_t* u = unit(0x42);
  std::vector<int> fds;
  for (int i = 0; i < 4; i++) {
    fds.push_back(client(u));
    // Waiting after each connection makes sure that this client holds a place before the next one
    // asks, so the fifth is certain to be the one too many.
    ASSERT_TRUE(passUntil([&] { return u->clientCount == i + 1; }));
  }
  // Connecting still works for the fifth client; the refusal is a line of text that it reads from
  // the accepted connection.
  const int fifth = client(u);
  ASSERT_GE(fifth, 0);
  std::string got;
  ASSERT_TRUE(passUntil([&] {
    got += readAll(fifth);
    return got.find('\n') != std::string::npos;
  }));
  EXPECT_EQ(got, "Too many concurrent users on that port!\n");
  EXPECT_EQ(u->clientCount, 4);
  for (int fd : fds) close(fd);
  close(fifth);
  // The four places must be free again before the mode changes, or the counts of the second half
  // would include old clients.
  ASSERT_TRUE(passUntil([&] { return u->clientCount == 0; }));

  u->nvram.mode = UNIT_MODE_IPMI;
  const int first = client(u);
  ASSERT_TRUE(passUntil([&] { return u->clientCount == 1; }));
  const int second = client(u);
  char c;
  // Only a result of 0 means that the daemon closed the connection; while it is open and silent,
  // read() gives -1 and the passes go on. The count stays at 1 because the newcomer takes the
  // place of the first client.
  ASSERT_TRUE(passUntil([&] { return read(first, &c, 1) == 0; })) << "the first client was closed";
  EXPECT_EQ(u->clientCount, 1);
  close(first);
  close(second);
}

TEST_F(Hub, ViewOnlyAccountsMayNotUseTheTerminalSockets) {
  struct peer {
    uid_t uid;
    gid_t gid;
    bool allowed;
  };
  // Being let in can come from the user id alone (0, or the daemon's own id with an unrelated
  // group 5000) or from the group alone (0 or 1000). Groups 2000 and 3000 are refused.
  for (const peer& p : {peer{0, 0, true}, peer{geteuid(), 5000, true}, peer{100, 0, true}, peer{101, 1000, true},
                        peer{102, 2000, false}, peer{103, 3000, false}})
    EXPECT_EQ(rxPeerAllowed(p.uid, p.gid), p.allowed) << p.uid << ":" << p.gid;
}

// A client of another account: a child that takes the account's ids,
// connects and waits for the daemon to close the connection (exit 0), or
// exits 1 when it could not connect.
pid_t clientAs(const std::string& path, uid_t uid, gid_t gid) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // The order matters: groups first, user id last, because a process that has given up root may no
  // longer change its groups. The child leaves through _exit() so that the exit handlers and
  // buffered output it inherited from the test program do not run twice.
  if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) _exit(1);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(1);
  char c;
  while (read(fd, &c, 1) > 0) {
  }
  _exit(0);
}

TEST_F(Hub, ViewOnlyAccountsAreTurnedAwayAtTheSocket) {
  MACHINE_CANNOT_IF(geteuid() == 0 ? "" : "connecting as other accounts needs root");
  add(0x42);
  unitScan(true);
  unitInfo_t* u = unit(0x42);
  // The child connects under another account, which needs search permission on each directory
  // above the socket.
  for (const std::string& d : {std::string(""), std::string("/var"), std::string("/var/run")})
    chmod((board_->root() + d).c_str(), 0755);

  const pid_t viewer = clientAs(socketPath(u), 102, 2000);
  int status = -1;
  // WNOHANG keeps the passes running. A blocking wait would never end, as the child itself waits
  // for the daemon in this process to close its connection.
  ASSERT_TRUE(passUntil([&] { return waitpid(viewer, &status, WNOHANG) == viewer; }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "it connected and was closed: " << status;
  EXPECT_EQ(u->clientCount, 0);

  const pid_t user = clientAs(socketPath(u), 101, 1000);
  EXPECT_TRUE(passUntil([&] { return u->clientCount == 1; })) << "a user-class account is let in";
  // An accepted child sits in its read loop for as long as the connection is open, so it has to be
  // killed and then collected.
  kill(user, SIGKILL);
  waitpid(user, &status, 0);
}

TEST_F(Hub, PostedRequestsReachTheUnit) {
  add(0x42);
  unitScan(true);
  unitInfo_t* u = unit(0x42);
  // Discards what the simulator recorded during the scan, so the exact comparison below sees only
  // the posted requests.
  output(0x42);
  unitPostCtl(u, UNIT_CTL_BREAK);
  unitPostCtl(u, UNIT_CTL_HANGUP);
  rxPostedRequests(u);
  // Both requests travel in one control byte: 12 is 4 for the break plus 8 for the hang-up, the 8
  // being seen alone further down.
  EXPECT_EQ(output(0x42), "sent \ncontrols 12\n");
  EXPECT_EQ(unitPendingCtl(u), 0);

  std::strcpy(u->nvram.name, "router");
  unitPostNv(u);
  rxPostedRequests(u);
  EXPECT_EQ(unitPendingNv(u), 0);
  EXPECT_EQ(output(0x42), "sent \ncontrols 1\n") << "the unit hears its settings changed";
  EXPECT_NE(ctl({"tavlo", "nvram", hex(0x42)}).find("726f75746572"), std::string::npos);

  // A bit posted after the daemon read the byte survives the clearing of
  // the bits it sent.
  unitPostCtl(u, UNIT_CTL_BREAK);
  const uint8_t sent = unitPendingCtl(u);
  unitPostCtl(u, UNIT_CTL_HANGUP);
  // Clears only the bits that were read, here the break. Storing zero instead would also wipe the
  // hang-up posted in between, and it would never be sent.
  unitClearCtl(u, sent);
  EXPECT_EQ(unitPendingCtl(u), UNIT_CTL_HANGUP);

  // A failed send keeps the bits for the next pass (the unit acted on the
  // first one too: only its reply was lost).
  ctl({"tavlo", "fault", hex(0x42), "lost", "1"});
  rxPostedRequests(u);
  EXPECT_EQ(unitPendingCtl(u), UNIT_CTL_HANGUP);
  rxPostedRequests(u);
  EXPECT_EQ(unitPendingCtl(u), 0);
  EXPECT_EQ(output(0x42), "sent \ncontrols 8 8\n");
}

TEST_F(Hub, PostsFromManyThreadsAreNotLost) {
  auto u = std::make_unique<unitInfo_t>();
  constexpr int rounds = 20000;
  // The poster holds back while more than 200 posts are pending, so the count stays bounded while
  // both threads work on it at the same time.
  std::thread poster([&] {
    for (int i = 0; i < rounds; i++) {
      while (unitPendingNv(u.get()) > 200) std::this_thread::yield();
      unitPostNv(u.get());
    }
  });
  // Each successful take counts one post. If one got lost, the loop would not reach its total; the
  // zero checked after the join shows that none was counted twice either.
  int taken = 0;
  while (taken < rounds)
    if (unitTakeNv(u.get()) > 0) taken++;
  poster.join();
  EXPECT_EQ(unitPendingNv(u.get()), 0);
}

TEST_F(Hub, WithoutBusPowerAPassOnlyPollsAndRescans) {
  add(0x42);
  unitScan(true);
  const int fd = client(unit(0x42));
  ctl({"tavlo", "power", "off"});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rxPoll(), 0);
  // A pass without bus power has to take at least 100 ms, so a daemon that calls it in a loop does
  // not spin.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(unit(0x42)->clientCount, 0) << "the waiting client was not accepted";
  close(fd);
}
}  // namespace
