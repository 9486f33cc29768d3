// In-view windows laid out in a test process as a unit on the simulated board
// lays them out: that board's IPMI service answers, and the toolbar and the
// main menu offer host power and the sensor window when it does.
#pragma once

#include <string>

#include "common/unitroot.h"
#include "rfbs/ipmi.h"

// Opens the IPMI client of the unit under `root` for its lifetime.
class BoardIpmiOpen {
 public:
  explicit BoardIpmiOpen(const std::string& root) : previousRoot_(unitRoot()) {
    unitRootSet(root);
    ipmiSetup();
  }
  ~BoardIpmiOpen() {
    ipmiDiscard();
    unitRootSet(previousRoot_);
  }
  BoardIpmiOpen(const BoardIpmiOpen&) = delete;
  BoardIpmiOpen& operator=(const BoardIpmiOpen&) = delete;

 private:
  std::string previousRoot_;
};
