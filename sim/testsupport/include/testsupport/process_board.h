// One simulated board for the whole test process: libhw keeps its I2C
// descriptor for the life of the process, so the board it opened must stay
// until the process ends. Made on first use, started by the first start().
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "testsupport/board.h"

namespace testsupport {

class ProcessBoard {
 public:
  static ProcessBoard& instance();

  // Why this machine cannot run the board simulator, or "" when it can.
  static std::string missing();

  // What the test program needs before the daemon starts (folders, files, a
  // network): "" or why it could not be done.
  using Prepare = std::function<std::string(Board&)>;
  // Starts the daemon on first use, after `prepare`; false with the reason in
  // error(). Later calls return at once.
  bool start(const Prepare& prepare = {});

  const std::string& root() { return board_.root(); }
  std::string path(const std::string& unitPath) { return board_.path(unitPath); }
  const std::string& error() const { return error_; }

  // One control command; its output, or "error: ..." when refused.
  std::string ctl(const std::vector<std::string>& words) const { return board_.ctl(words); }
  bool ok(const std::vector<std::string>& words) const { return board_.ok(words); }
  Board& board() { return board_; }

 private:
  ProcessBoard() : board_("testboard") {}

  Board board_;
  std::string error_;
};

}  // namespace testsupport
