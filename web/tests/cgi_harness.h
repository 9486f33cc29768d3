// Runs nph-panel the way a web server does (CGI variables, a body on standard
// input) against a unit root of its own, inside a network namespace that has
// an eth0 (the program reads the unit's Ethernet address at start).
#pragma once
#include <map>
#include <string>
#include <vector>

namespace cgitest {
// What the template renderer makes of this text, in this process.
std::string renderText(const std::string& text);

struct result_t {
  int status = -1;     // exit status, -1 when it did not exit
  std::string output;  // everything on standard output
  std::string headers() const;  // up to and including the empty line
  std::string body() const;
};

class testRoot {
 public:
  testRoot();  // a new root with the pages and the default configuration
  ~testRoot();
  const std::string& path() const { return dir_; }
  // Rewrites the default configuration: the sandbox's defaults, then these keys.
  void config(const std::map<std::string, std::string>& keys);
  void write(const std::string& unitPath, const std::string& text, int mode = 0644);
  std::string read(const std::string& unitPath) const;

 private:
  std::string dir_;
};

// "" when this machine can run nph-panel in a network namespace, else why not.
std::string namespaceReason();
result_t runCgi(const testRoot& root, const std::map<std::string, std::string>& env,
                const std::vector<std::string>& args = {}, const std::string& input = "");
// The CGI variables lighttpd gives a GET of this path (PATH_INFO, QUERY_STRING...).
std::map<std::string, std::string> webGet(const std::string& pathInfo, const std::string& query = "");
}  // namespace cgitest
