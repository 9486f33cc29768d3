// Running nph-panel under a CGI environment for the tests.
#include "cgi_harness.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "testsupport/files.h"
#include "testsupport/wait.h"
#include "web/render.h"

namespace fs = std::filesystem;

namespace cgitest {
std::string renderText(const std::string& text) {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&buffer, &size);
  renRenderText(text, out);
  // Closing the stream settles buffer and size, so the string is built only after it. The buffer
  // is malloc memory that the caller of open_memstream must free.
  std::fclose(out);
  std::string result(buffer, size);
  std::free(buffer);
  return result;
}

using testsupport::readFile;
namespace {
// The wrapper that gives the program an eth0 of its own.
std::vector<std::string> inNamespace(const std::vector<std::string>& command) {
  // Root needs only a new network namespace (-n). Another user also needs -r, which maps it to
  // root in a user namespace, or it could not create the interface.
  std::vector<std::string> argv = {"unshare", geteuid() == 0 ? "-n" : "-rn", "--", "sh", "-c",
                                   "ip link add eth0 address 02:00:00:00:00:01 type veth peer name peer0 >/dev/null 2>&1 "
                                   "&& ip link set eth0 up && exec \"$@\"",
                                   "sh"};
  // The last "sh" becomes the script's $0, so these words arrive as "$@" with their blanks intact.
  // As exec replaces the shell, the exit status is the command's own.
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

// Appends the program's standard output to *output and drops its standard error. Returns the exit
// status, 127 if the program could not be executed, or -1 if a pipe failed or a signal ended it.
int runPlain(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& input, std::string* output) {
  int in[2], out[2];
  // The copies dup2 makes lose close-on-exec, so the program keeps just those. If it inherited
  // in[1], it would never see the end of its own input.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    // The program sees only PATH and env, nothing of the test's environment. PATH is set first, so
    // an entry in env can replace it.
    clearenv();
    setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  // While the parent held out[1], the read loop below would never reach end of file.
  close(in[0]);
  close(out[1]);
  if (!input.empty()) (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  char buf[65536];
  // Output is drained before waitpid: a program blocked on a full pipe would never exit.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) output->append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
}  // namespace

// Keeps the blank line: "A: b\r\n\r\nhi" has its end at 4, giving 8 characters here and "hi" from
// body(). Without a blank line everything counts as headers and the body is empty.
std::string result_t::headers() const {
  const size_t end = output.find("\r\n\r\n");
  return end == std::string::npos ? output : output.substr(0, end + 4);
}

std::string result_t::body() const {
  const size_t end = output.find("\r\n\r\n");
  return end == std::string::npos ? "" : output.substr(end + 4);
}

testRoot::testRoot() {
  char tmpl[] = "/tmp/web-unit-XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  dir_ = tmpl;
  for (const char* d : {"var/log", "var/run", "etc", "setup", "dev", "web"}) fs::create_directories(fs::path(dir_) / d);
  fs::copy(WEB_SITE_DIR, fs::path(dir_) / "web", fs::copy_options::recursive);
  config({});
}

testRoot::~testRoot() { fs::remove_all(dir_); }

// Starts again from the default file, so keys of an earlier call are gone.
void testRoot::config(const std::map<std::string, std::string>& keys) {
  std::string text = readFile(fs::path(UNIT_SANDBOX).parent_path() / "rootfs/etc/default-config.cfg");
  for (const auto& [k, v] : keys) text += k + "=" + v + "\n";
  write("/etc/default-config.cfg", text);
}

void testRoot::write(const std::string& unitPath, const std::string& text, int mode) {
  testsupport::writeFile(dir_ + unitPath, text);
  fs::permissions(dir_ + unitPath, static_cast<fs::perms>(mode));
}

std::string testRoot::read(const std::string& unitPath) const { return readFile(dir_ + unitPath); }

std::string namespaceReason() {
  // Probed once per process through the same wrapper runCgi uses; empty means it works.
  static const std::string reason = [] {
    std::string out;
    const int rc = runPlain(inNamespace({"true"}), {}, "", &out);
    return rc == 0 ? std::string() : std::string("cannot make a network namespace with an eth0 (unshare, ip)");
  }();
  return reason;
}

result_t runCgi(const testRoot& root, const std::map<std::string, std::string>& env,
                const std::vector<std::string>& args, const std::string& input) {
  std::map<std::string, std::string> all = env;
  // Set after the copy, so these two override the caller's values.
  all["UNIT_ROOT"] = root.path();
  all["UNIT_LOG_FILE"] = root.path() + "/var/log/messages";
  std::vector<std::string> command = {std::string(UNIT_BIN_DIR) + "/nph-panel"};
  command.insert(command.end(), args.begin(), args.end());
  result_t r;
  r.status = runPlain(inNamespace(command), all, input, &r.output);
  return r;
}

std::map<std::string, std::string> webGet(const std::string& pathInfo, const std::string& query) {
  std::map<std::string, std::string> env = {
      {"GATEWAY_INTERFACE", "CGI/1.1"}, {"SERVER_SOFTWARE", "test"}, {"REQUEST_METHOD", "GET"},
      {"SERVER_PORT", "80"},            {"REMOTE_ADDR", "10.77.0.2"}, {"REMOTE_PORT", "40000"},
      {"HTTP_HOST", "10.77.0.1"},       {"HTTP_USER_AGENT", "test"}};
  // An empty argument leaves the variable unset, not set to "".
  if (!pathInfo.empty()) env["PATH_INFO"] = pathInfo;
  if (!query.empty()) env["QUERY_STRING"] = query;
  return env;
}
}  // namespace cgitest
