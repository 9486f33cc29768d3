// The board simulator's control socket: where it lives and the exchange over it.
// A request is its words, one per line, ended by an empty line; the reply's
// first line is "ok" or "error: TEXT", any further lines are the command's output.
#pragma once
#include <string>
#include <string_view>
#include <vector>

// The socket of the unit whose root is `root` (the unit path "/run/boardsim.sock").
std::string controlSocketPath(std::string_view root);

// Text form of a request; words must not contain a newline.
std::string controlEncode(const std::vector<std::string>& words);
// Splits a request read from the socket; false when it is not complete yet.
bool controlDecode(std::string_view text, std::vector<std::string>& words);

struct controlReply {
  bool ok = false;
  std::string error;   // without the "error: " prefix
  std::string output;  // the lines after the first
};
std::string controlReplyEncode(const controlReply& reply);

// Connects, sends the request and reads the whole reply. A failure to reach the
// daemon comes back as ok == false with the system error in `error`.
controlReply controlRequest(const std::string& socketPath, const std::vector<std::string>& words);
