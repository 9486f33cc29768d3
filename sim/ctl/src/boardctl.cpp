// boardctl: the control tool of a running unit's board simulator.
// Finds the unit through --root DIR, then UNIT_ROOT, then the record the
// sandbox launcher leaves in the build folder ("unit-current").
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "boardctl/commands.h"
#include "boardctl/control.h"
#include "unit_config.h"

namespace {
void printHelp() { std::fputs(controlHelpText().c_str(), stdout); }

// The root recorded by the launcher next to the build's bin folder.
std::string recordedRoot() {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "";
  std::string dir(exe, static_cast<size_t>(n));
  dir.erase(dir.rfind('/'));                                  // .../bin
  std::ifstream in(dir.substr(0, dir.rfind('/')) + "/unit-current");
  std::string root;
  std::getline(in, root);
  return root;
}

std::string findRoot(const std::string& given) {
  if (!given.empty()) return given;
  if (const char* env = std::getenv("UNIT_ROOT"); env && *env) return env;
  return recordedRoot();
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string rootGiven;
  if (args.size() >= 2 && args[0] == "--root") {
    rootGiven = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    printHelp();
    return args.empty() ? 2 : 0;
  }
  const controlCommand* cmd = controlCommandFind(args[0]);
  int nargs = static_cast<int>(args.size()) - 1;
  if (!cmd || nargs < cmd->minArgs || nargs > cmd->maxArgs) {
    std::fprintf(stderr, "boardctl: %s '%s'\n", cmd ? "wrong arguments for" : "unknown command",
                 args[0].c_str());
    printHelp();
    return 2;
  }
  // A word without '/' or '.' names a built-in picture (the daemon knows them).
  const bool builtinPicture = cmd->name == "picture" && args[1].find_first_of("/.") == std::string::npos &&
                              access(args[1].c_str(), F_OK) != 0;
  if (cmd->name == "picture" && !builtinPicture) {
    // The daemon reads the file itself, from wherever it runs.
    char resolved[PATH_MAX];
    if (!realpath(args[1].c_str(), resolved) || access(resolved, R_OK) != 0) {
      std::fprintf(stderr, "boardctl: cannot read %s\n", args[1].c_str());
      return 1;
    }
    args[1] = resolved;
  }
  if (cmd->name == "osd" && args[1].size() > 4 && args[1].compare(args[1].size() - 4, 4, ".png") == 0) {
    // The daemon writes the picture itself, from wherever it runs.
    std::string path = args[1], dir = path.rfind('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
    char resolved[PATH_MAX];
    if (dir.empty()) dir = "/";
    if (!realpath(dir.c_str(), resolved) || access(resolved, W_OK) != 0) {
      std::fprintf(stderr, "boardctl: cannot write into %s\n", dir.c_str());
      return 1;
    }
    args[1] = std::string(resolved) + "/" + path.substr(path.rfind('/') + 1);
  }
  std::string root = findRoot(rootGiven);
  if (root.empty()) {
    std::fprintf(stderr, "boardctl: no running unit found (start one with ./unit run, or give --root DIR)\n");
    return 1;
  }
  if (cmd->name == "config") return unitConfigCommand(root, std::vector<std::string>(args.begin() + 1, args.end()));
  controlReply reply = controlRequest(controlSocketPath(root), args);
  std::fputs(reply.output.c_str(), stdout);
  if (!reply.ok) {
    std::fprintf(stderr, "boardctl: %s\n", reply.error.c_str());
    return 1;
  }
  return 0;
}
