// Collects what logIt sends while it lives, and gives the previous sink back.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log.h"

namespace testsupport {

class LogCapture {
 public:
  LogCapture() {
    previous_ = logSetSink([this](int priority, std::string_view message) {
      lines_.emplace_back(priority, std::string(message));
    });
  }
  ~LogCapture() { logSetSink(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line with its priority, in order.
  std::vector<std::pair<int, std::string>>& lines() { return lines_; }
  const std::vector<std::pair<int, std::string>>& lines() const { return lines_; }
  // The messages alone.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& line : lines_) out.push_back(line.second);
    return out;
  }
  bool has(int priority, std::string_view message) const {
    for (const auto& [p, m] : lines_)
      if (p == priority && m == message) return true;
    return false;
  }
  // Whether any message contains `text`.
  bool mentions(std::string_view text) const {
    for (const auto& line : lines_)
      if (line.second.find(text) != std::string::npos) return true;
    return false;
  }
  void clear() { lines_.clear(); }

 private:
  logSink_t previous_;
  std::vector<std::pair<int, std::string>> lines_;
};

}  // namespace testsupport
