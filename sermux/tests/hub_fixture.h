// The daemon's side in-process: the simulated bus of sermuxtest::Bus, the
// board's root as the unit root, and the serial-unit table claimed as its
// server. Helpers add units and connect terminal clients.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bus_fixture.h"
#include "common/unitroot.h"
#include "sermux/hub.h"

namespace sermuxtest {

class Hub : public Bus {
 protected:
  void SetUp() override {
    Bus::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    unitRootSet(board_->root());
    mkdir((board_->root() + "/var").c_str(), 0755);
    mkdir((board_->root() + "/var/run").c_str(), 0755);
    ASSERT_EQ(unitSetup(0), 0);
    unitLastScan = 0;
  }
  void TearDown() override {
    if (sharedData)
      for (unitInfo_t& u : sharedData->units)
        if (u.inUse) rxPipeClose(&u);
    unitRootSet("");
    Bus::TearDown();
  }

  static std::string hex(uint64_t serial) {
    char s[17];
    std::snprintf(s, sizeof s, "%016llx", static_cast<unsigned long long>(serial));
    return s;
  }
  void add(uint64_t serial) { ctl({"tavlo", "add", hex(serial)}); }
  unitInfo_t* unit(uint64_t serial) {
    const uint32_t s[2] = {static_cast<uint32_t>(serial >> 32), static_cast<uint32_t>(serial)};
    return unitFind(s);
  }
  static std::string socketPath(const unitInfo_t* u) {
    char name[64];
    std::snprintf(name, sizeof name, RS232_SOCKET_FORMAT, u->serialHigh, u->serialLow);
    return unitPath(name);
  }
  // A client of the unit's terminal socket (non-blocking), or -1.
  static int client(const unitInfo_t* u) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socketPath(u);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return -1;
    }
    (void)fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
  }
  // What the unit's port sent out and the control bytes it got ("sent ...\ncontrols ...\n").
  std::string output(uint64_t serial) { return ctl({"tavlo", "output", hex(serial)}); }
};

}  // namespace sermuxtest
