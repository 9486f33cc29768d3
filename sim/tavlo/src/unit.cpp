// The remote units' firmware: which frames a unit takes, what it answers, and
// how its faults spoil the answer. A unit ignores frames whose check bytes are
// wrong, frames for other addresses, and types it does not know.
#include <algorithm>

#include "tavlo_internal.h"

namespace {
constexpr uint8_t NODE_ALL = 218;        // "C" and "N" go to every unit
constexpr uint8_t NODE_DISCOVER = 213;   // "D": every unit without an address answers
constexpr size_t MAX_INPUT_PER_REPLY = 119;  // a "3" reply's body stays below 123 bytes

std::string serialBytes(uint64_t serial) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; i++) s[static_cast<size_t>(i)] = static_cast<char>(serial >> (56 - 8 * i));
  return s;
}

// The units' own check-byte arithmetic (8 bits, wrapping).
void checkBytes(const std::string& frameWithoutChecks, uint8_t* sum, uint8_t* xsum) {
  uint8_t s = 0, x = 0xFF;  // the xsum's "- 1"
  for (char c : frameWithoutChecks) {
    const auto b = static_cast<uint8_t>(c);
    s = static_cast<uint8_t>(s + b);
    x = static_cast<uint8_t>(x + static_cast<uint8_t>(~b));
  }
  *sum = s;
  *xsum = x;
}
}  // namespace

std::string tavloMakeFrame(uint8_t node, char type, uint8_t seq, const std::string& data) {
  std::string f;
  f += static_cast<char>(node);
  f += static_cast<char>(data.size() + 2);
  f += type;
  f += static_cast<char>(seq);
  f += data;
  uint8_t sum, xsum;
  checkBytes(f, &sum, &xsum);
  f += static_cast<char>(sum);
  f += static_cast<char>(xsum);
  return f;
}

bool tavloFrameGood(const std::string& frame) {
  if (frame.size() < 6) return false;
  const size_t len = static_cast<uint8_t>(frame[1]);
  if (len < 2 || frame.size() != len + 4) return false;
  uint8_t sum, xsum;
  checkBytes(frame.substr(0, len + 2), &sum, &xsum);
  return static_cast<uint8_t>(frame[len + 2]) == sum && static_cast<uint8_t>(frame[len + 3]) == xsum;
}

void tavloUnitHear(tavloUnit& unit, const std::string& frame, std::vector<std::string>& replies) {
  const auto dest = static_cast<uint8_t>(frame[0]);
  const char type = frame[2];
  const auto seq = static_cast<uint8_t>(frame[3]);
  const std::string data = frame.substr(4, static_cast<uint8_t>(frame[1]) - 2u);
  const auto reply = [&](char replyType, const std::string& body) {
    if (unit.lost.strikes()) return;
    const uint8_t from = unit.node ? unit.node : NODE_DISCOVER;
    std::string f = tavloMakeFrame(from, replyType, unit.badSeq.strikes() ? static_cast<uint8_t>(seq + 1) : seq, body);
    if (unit.badCheck.strikes()) f[f.size() - 2] = static_cast<char>(f[f.size() - 2] + 1);
    replies.push_back(std::move(f));
  };

  if (dest == NODE_ALL && type == 'C') {
    unit.node = 0;
    unit.writeArmed = false;
    return;
  }
  if (dest == NODE_ALL && type == 'N') {
    if (data.size() < 9 || data.substr(1, 8) != serialBytes(unit.serial)) return;
    const auto node = static_cast<uint8_t>(data[0]);
    if (node == 0 || node == NODE_ALL || node == NODE_DISCOVER || unit.noNode.strikes()) return;
    unit.node = node;
    reply('K', "");
    return;
  }
  if (dest == NODE_DISCOVER && type == 'D') {
    if (unit.node == 0) reply('D', serialBytes(unit.serial));
    return;
  }
  if (unit.node == 0 || dest != unit.node) return;
  switch (type) {
    case 'R':
      reply('R', std::string(unit.nvram.begin(), unit.nvram.end()));
      return;
    case 'E':
      unit.writeArmed = true;
      reply('K', "");
      return;
    case 'W':
      // Only after an erase; a write without one leaves the settings as they were.
      if (unit.writeArmed && data.size() >= unit.nvram.size()) std::copy_n(data.begin(), unit.nvram.size(), unit.nvram.begin());
      unit.writeArmed = false;
      reply('R', std::string(unit.nvram.begin(), unit.nvram.end()));
      return;
    case '3':
      // The input stays until the hub acknowledges it with "P": a lost reply
      // loses nothing.
      reply('3', std::string(1, '\0') + unit.input.substr(0, MAX_INPUT_PER_REPLY));
      return;
    case 'P':
      if (data.empty()) return;
      unit.input.erase(0, std::min<size_t>(static_cast<uint8_t>(data[0]), unit.input.size()));
      reply('K', "");
      return;
    case '2':
      if (data.empty()) return;
      if (data[0]) unit.controls.push_back(static_cast<uint8_t>(data[0]));
      unit.output += data.substr(1);
      reply('K', "");
      return;
    case 'L':
    case 'X':
      reply('K', "");
      return;
    default:
      return;
  }
}

void tavloUnitsLosePower() {
  for (tavloUnit& u : tavloBus.units) {
    u.node = 0;
    u.writeArmed = false;
  }
}

tavloUnit* tavloFindUnit(uint64_t serial) {
  for (tavloUnit& u : tavloBus.units)
    if (u.serial == serial) return &u;
  return nullptr;
}
