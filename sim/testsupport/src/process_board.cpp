/*
 * Keeps one Board for the whole test program: the first start brings it up, later ones find it
 * running, and it is destroyed at exit.
 */
#include "testsupport/process_board.h"

#include "testsupport/namespace.h"

namespace testsupport {

ProcessBoard& ProcessBoard::instance() {
  static ProcessBoard board;
  return board;
}

std::string ProcessBoard::missing() { return privateNamespace(); }

// A failure stays in error_, so later calls fail at once and do not wait again. `prepare` runs
// before the daemon starts and is skipped when it already runs.
bool ProcessBoard::start(const Prepare& prepare) {
  if (board_.pid() > 0) return true;
  if (!error_.empty()) return false;
  if (prepare) error_ = prepare(board_);
  if (error_.empty()) error_ = board_.start();
  return error_.empty();
}

}  // namespace testsupport
