// The daemon's end of the control socket: one thread answering one request per
// connection with the handler registered for the command's name.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "boardctl/control.h"

// Gets the command's arguments (the name removed).
using controlHandler = std::function<controlReply(const std::vector<std::string>& args)>;
using controlTable = std::map<std::string, controlHandler, std::less<>>;

struct controlServer;
struct controlServerDeleter {
  void operator()(controlServer* s) const;  // stops the thread, removes the socket
};
using controlServerPtr = std::unique_ptr<controlServer, controlServerDeleter>;

// Binds the socket (replacing a stale one) and starts serving; nullptr with
// errno set when the socket cannot be made.
controlServerPtr controlServerStart(const std::string& socketPath, controlTable handlers);
