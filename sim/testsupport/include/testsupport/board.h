// One simulated board for a test: boardsim on a fresh temporary root (the
// caller is in a private mount namespace, see namespace.h), driven through
// its control socket, and when the test needs it the rfbs program started on
// that root in a network namespace of its own. Everything it started is
// stopped, and the mount and the root removed, when it goes.
#pragma once
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace testsupport {

class Board {
 public:
  // `stem` names the temporary root (/tmp/<stem>.XXXXXX).
  explicit Board(std::string stem = "boardsim-e2e");
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // The root, made on first use, so that a test can put files in it before start().
  const std::string& root();
  std::string path(const std::string& unitPath) { return root() + unitPath; }
  // Writes a file under the root, making its folders.
  void write(const std::string& unitPath, const std::string& text);
  // The folders, font and kernel command line rfbs reads when it starts.
  void addServerFiles();

  // Arguments added to the daemon's command line by the next start().
  void addDaemonArgs(const std::vector<std::string>& args) { daemonArgs_.insert(daemonArgs_.end(), args.begin(), args.end()); }

  // Starts the daemon and waits (bounded; sanitizer builds start slowly) until
  // it mounted <root>/dev and wrote its pid file. "" or why it did not.
  // hostOs: the host runs an operating system that enumerates its USB and
  // sets up its PS/2 devices by itself, as in the sandbox (boardsim --host-os).
  std::string start(double seconds = 30, bool hostOs = false);
  // Stops rfbs when it runs, then the daemon: SIGTERM and a bounded wait;
  // the daemon's wait status (-1: it had to be killed).
  int stop(double seconds = 30);
  pid_t pid() const { return pid_; }

  // One control command; its output, or "error: ..." when it failed.
  std::string ctl(const std::vector<std::string>& words) const;
  bool ok(const std::vector<std::string>& words) const { return ctl(words).rfind("error: ", 0) != 0; }

  // The lines `host-input` gave (what the simulated host computer received),
  // taken until `enough` holds for all of them or `seconds` pass.
  std::vector<std::string> hostInputUntil(const std::function<bool(const std::vector<std::string>&)>& enough,
                                          double seconds = 15) const;
  // ... until there are at least n.
  std::vector<std::string> hostInput(size_t n, double seconds = 15) const;

  // What the daemon printed on its standard output and error.
  std::string output() const;

  // Starts rfbs -B on this root in a network namespace of its own with
  // loopback up and an eth0 (a veth whose peer is lan0); with `lanIp`, eth0
  // has that address (/24) and lan0 is up too. "" or why it could not start.
  std::string startServer(const std::string& lanIp = "");
  int stopServer(double seconds = 10);
  pid_t serverPid() const { return server_; }
  std::string serverOutput() const;
  // A descriptor of rfbs's network namespace, or -1.
  int serverNet() const;
  // A TCP connection to ip:port made inside rfbs's network namespace (from a
  // thread that enters it for the socket call only), or -1.
  int connectInServerNet(const std::string& ip, int port) const;
  // Whether rfbs has read all its viewers on `port` sent so far: no connection
  // to that port has bytes waiting in rfbs's receive queue. What a viewer
  // sent before this holds was read, and handled, under the state of then.
  bool serverReadAll(int port) const;

 private:
  std::string stem_;
  std::string root_;
  std::vector<std::string> daemonArgs_;
  pid_t pid_ = 0;
  pid_t server_ = 0;
};

}  // namespace testsupport
