// A whole unit started by the sandbox launcher, as `./unit run` starts it,
// for the tests that go through the real web server; stopped at the end.
#pragma once
#include <string>
#include <vector>

namespace webtest {
class runningUnit {
 public:
  runningUnit();   // starts it; check ok()
  ~runningUnit();  // SIGTERM, and waits for the launcher to finish
  bool ok() const { return !web_.empty(); }
  const std::string& why() const { return why_; }  // what went wrong when not ok()
  const std::string& root() const { return root_; }
  const std::string& web() const { return web_; }  // "http://127.0.0.1:PORT/"
  int vncPort() const { return vncPort_; }          // on the machine's loopback
  // boardctl against this unit; its exit code, output in *out when given.
  int ctl(const std::vector<std::string>& args, std::string* out = nullptr) const;

 private:
  int pid_ = -1;
  int fd_ = -1;
  int vncPort_ = 0;
  std::string root_, web_, why_, printed_;
};

// "" when this machine can run a sandboxed unit, else why not.
std::string sandboxReason();
// curl with these arguments; exit code, everything it printed in *out.
int curl(const std::vector<std::string>& args, std::string* out);
}  // namespace webtest
