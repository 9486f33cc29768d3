// One pass of the daemon: serial input from the units, rescans, posted
// requests, and the terminal sockets' listeners and clients.
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "common/log.h"
#include "hw/unitposted.h"
#include "sermux/hub.h"
#include "sermux/proto.h"

namespace {
constexpr long NO_POWER_PAUSE_MS = 100;

// True for a slot that holds a unit which has not been marked absent; the daemon's pass skips all
// others.
bool present(const unitInfo_t& u) { return u.inUse && !(u.state & UNIT_STATE_ABSENT); }

// When a signal interrupts it, nanosleep stores the time left in t, so the loop sleeps only the
// rest. The value must stay below 1000, since the seconds are fixed at 0 and nanosleep refuses
// 1000000000 nanoseconds or more.
void pauseMs(long ms) {
  timespec t{0, ms * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// What a client typed, to the unit: retried until taken or the unit is gone.
void sendToUnit(unitInfo_t* u, const uint8_t* bytes, int count) {
  // The loop ends even for a dead unit: every failed try is counted by unitCommFailed, which
  // answers true once the limit is reached.
  while (protoSendRS232Data(u->node, bytes, count) != 0)
    if (unitCommFailed(u)) return;
  // In IPMI mode the typed bytes go into the log as well; in other modes only what the unit sends
  // is logged.
  if (u->nvValid && u->nvram.mode == UNIT_MODE_IPMI) rxLogData(u, bytes, count, false);
}

// A ready listener: one client accepted and admitted. False when the
// listener failed and was given up.
bool acceptClient(unitInfo_t* u) {
  const int fd = accept4(u->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    // These errors pass by themselves, for instance when the client left between poll and accept,
    // so the listener is kept.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
    std::perror("accept RS-232");
    close(u->listenFd);
    // A negative descriptor makes rxPoll leave this unit out of what it watches.
    u->listenFd = -1;
    return false;
  }
  // The descriptor now belongs to rxNewUser, which stores it in a client slot or closes it.
  rxNewUser(u, fd);
  return true;
}

void readClient(unitInfo_t* u, int index) {
  uint8_t buf[RX_CLIENT_READ];
  const ssize_t n = read(u->clientFds[index], buf, sizeof buf);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  // Zero means the client closed its end; other errors are treated the same way.
  if (n <= 0) {
    rxDropUser(u, index);
    return;
  }
  sendToUnit(u, buf, static_cast<int>(n));
}
}  // namespace

// Counts one failure and tells whether the unit is given up. The call that reaches
// UNIT_MAX_FAILURES marks it absent and logs that once, since later calls return at the first
// test. The slot stays taken, and a later unitScan can clear the mark.
bool unitCommFailed(unitInfo_t* u) {
  if (u->state & UNIT_STATE_ABSENT) return true;
  if (++u->commFailures < UNIT_MAX_FAILURES) return false;
  u->state |= UNIT_STATE_ABSENT;
  rxLogEvent(u, "Communication trouble; seems disconnected.");
  logIt(LOG_PRIO_LOCAL0_NOTICE, "%s: Comm. trouble; disconnected.", unitTextName(u));
  return true;
}

void rxAskRS232() {
  for (unitInfo_t& u : sharedData->units) {
    if (!present(u)) continue;
    bool failed = false;
    // The limit on reads keeps one busy unit from holding up the others; an empty answer ends its
    // turn early.
    for (int i = 0; i < RX_POLLS_PER_PASS; i++) {
      uint8_t area[PROTO_MAX_DATA];
      int count = 0;
      if (protoGetRS232(u.node, area, &count) != 0) {
        failed = true;
        unitCommFailed(&u);
        break;
      }
      if (count == 0) break;
      rxLogData(&u, area, count, false);
      rxSendToUsers(&u, area, count);
    }
    // A pass without a failure starts the count again, so scattered failures do not add up to a
    // lost unit.
    if (!failed) u.commFailures = 0;
  }
}

// Settings and control bits are taken off the list only after the unit accepted them, so a failed
// send is tried again on the next pass. A settings write also posts UNIT_CTL_SETTINGS, which comes
// before the control step below.
void rxPostedRequests(unitInfo_t* u) {
  if (unitPendingNv(u) > 0 && unitWriteNV(u) == 0) {
    unitTakeNv(u);
    unitPostCtl(u, UNIT_CTL_SETTINGS);
  }
  if (const uint8_t bits = unitPendingCtl(u); bits != 0 && protoSendRS232Ctl(u->node, bits) == 0) unitClearCtl(u, bits);
  if (unitPendingIpmi(u) > 0) {
    unitStartIpmi(u);
    unitTakeIpmi(u);
  }
}

// Returns 1 when ready sockets were handled, and 0 when there was no power or nothing was ready.
int rxPoll() {
  rxAskRS232();
  const int64_t now = std::time(nullptr);
  // With no units known, the bus is scanned on every pass instead of waiting for the interval.
  if (unitCount == 0 || now - unitLastScan > UNIT_SCAN_SECONDS) {
    unitLastScan = now;
    unitScan(false);
  }
  if (protoPowerOk() != 0) {
    pauseMs(NO_POWER_PAUSE_MS);
    return 0;
  }

  // What to watch: per present unit its listener, then its clients.
  struct watched {
    int slot;
    int client;  // -1: the listener
  };
  std::vector<pollfd> fds;
  std::vector<watched> who;
  for (int k = 0; k < MAX_UNITS; k++) {
    unitInfo_t& u = sharedData->units[k];
    if (!present(u) || u.listenFd < 0) continue;
    rxPostedRequests(&u);
    fds.push_back({u.listenFd, POLLIN, 0});
    who.push_back({k, -1});
    for (int i = 0; i < UNIT_MAX_CLIENTS; i++) {
      if (u.clientFds[i] < 0) continue;
      fds.push_back({u.clientFds[i], POLLIN, 0});
      who.push_back({k, i});
    }
  }
  // The timeout is 0 because serial input is not among the watched descriptors: it comes only from
  // asking the units again on the next pass.
  if (fds.empty() || poll(fds.data(), fds.size(), 0) <= 0) return 0;

  for (size_t i = 0; i < fds.size(); i++) {
    // Any event counts, including hangup and error, so a client that went away is read and then
    // dropped.
    if (!fds[i].revents) continue;
    unitInfo_t& u = sharedData->units[who[i].slot];
    // An earlier entry of this loop may have marked the unit absent while sending to it.
    if (!present(u)) continue;
    if (who[i].client < 0) {
      // Compare with the descriptor that was polled, because handling an earlier entry may have
      // closed or replaced it. On an IPMI port a newcomer drops the old client and takes slot 0,
      // so the old entry for that slot no longer matches and is skipped.
      if (u.listenFd != fds[i].fd) continue;
      if (!acceptClient(&u)) continue;
    } else if (u.clientFds[who[i].client] == fds[i].fd) {
      readClient(&u, who[i].client);
    }
  }
  return 1;
}
