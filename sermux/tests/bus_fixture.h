// The hub's end of a simulated Tavlo bus: one board simulator for the test
// process (its "tavlo" control command places units and faults), the bus
// device opened as the daemon opens it and handed to the protocol layer,
// and a second open file that hears every frame on the bus.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sermux/proto.h"
#include "tavlo/tavlo.h"
#include "testsupport/e2e.h"

namespace sermuxtest {

class Bus : public ::testing::Test {
 protected:
  void SetUp() override {
    MACHINE_CANNOT_IF(testsupport::privateNamespace());
    static testsupport::Board board("sermux-bus");
    static const std::string started = board.start();
    ASSERT_EQ(started, "");
    board_ = &board;
    ctl({"tavlo", "reset"});
    fd_ = open(board.path("/dev/tavlo").c_str(), O_RDWR);
    ASSERT_GE(fd_, 0);
    listener_ = open(board.path("/dev/tavlo").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(listener_, 0);
    protoSetFd(fd_);
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    if (listener_ >= 0) close(listener_);
    protoSetFd(-1);
  }

  // A control command that must be accepted; its output.
  std::string ctl(const std::vector<std::string>& words) {
    const std::string out = board_->ctl(words);
    EXPECT_NE(out.rfind("error: ", 0), 0u) << out;
    return out;
  }
  // Every frame the listener heard so far, in order.
  std::vector<std::vector<uint8_t>> heard() {
    std::vector<std::vector<uint8_t>> frames;
    uint8_t buf[TAVLO_MAX_FRAME];
    for (ssize_t n; (n = read(listener_, buf, sizeof buf)) > 0;) frames.emplace_back(buf, buf + n);
    return frames;
  }

  testsupport::Board* board_ = nullptr;
  int fd_ = -1, listener_ = -1;
};

}  // namespace sermuxtest
