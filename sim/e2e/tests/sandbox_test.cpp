// The sandbox launcher as a person uses it: it starts a unit, says where its
// root and ports are, answers the control tool, and on SIGTERM stops leaving
// no process, no port and no record behind.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <rfb/rfbclient.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>
#include <functional>

#include "testsupport/e2e.h"
#include "testsupport/files.h"
#include "testsupport/sandbox.h"
#include "testsupport/viewer.h"

namespace {
using testsupport::readUntil;
using testsupport::whyNoSandbox;
// A socket connected to this port on the machine's loopback, with a 10 s
// receive time-out; -1 when nothing accepts there.
int connectLoopback(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
  close(s);
  return -1;
}

bool canConnect(int port) {
  const int s = connectLoopback(port);
  if (s >= 0) close(s);
  return s >= 0;
}

// Reads what the launcher prints until `done` says enough or `seconds` pass;
// false when the output ended (the pipe closed) first.
// The port of "PREFIX<digits>SUFFIX", or 0 when the text is not of that shape.
int portIn(const std::string& text, const std::string& prefix, const std::string& suffix) {
  if (text.size() <= prefix.size() + suffix.size() || text.compare(0, prefix.size(), prefix) != 0 ||
      text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0)
    return 0;
  std::string digits = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
  if (digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::stoi(digits);
}

// The "NAME: value" lines the launcher printed; the https web address as "https".
std::map<std::string, std::string> printedAddresses(const std::string& text) {
  std::map<std::string, std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    for (const char* key : {"root", "log", "vnc", "web", "snmp"})
      if (l.rfind(std::string(key) + ": ", 0) == 0) {
        const std::string value = l.substr(strlen(key) + 2);
        lines[value.rfind("https://", 0) == 0 ? "https" : key] = value;
      }
  return lines;
}

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The first 12 bytes a server sends on this port ("" when none within 10 s).
std::string rfbBanner(int port) {
  const int s = connectLoopback(port);
  std::string banner;
  if (s >= 0) {
    char buf[12];
    size_t got = 0;
    for (ssize_t n; got < sizeof buf && (n = read(s, buf + got, sizeof buf - got)) > 0;) got += static_cast<size_t>(n);
    banner.assign(buf, got);
    close(s);
  }
  return banner;
}

// A libvncclient viewer on the machine's loopback: whether it got past the
// security handshake with this password.
std::string viewerPassword;
char* givePassword(rfbClient*) { return strdup(viewerPassword.c_str()); }
void quiet(const char*, ...) {}

struct viewerCloser {
  void operator()(rfbClient* c) const {
    free(c->frameBuffer);  // libvncclient's default allocator leaves it to the application
    c->frameBuffer = nullptr;
    rfbClientCleanup(c);
  }
};
using viewer = std::unique_ptr<rfbClient, viewerCloser>;

viewer connectViewer(int port, const std::string& password) {
  viewerPassword = password;
  rfbClientLog = quiet;
  rfbClientErr = quiet;
  rfbClient* c = rfbGetClient(8, 3, 4);
  c->GetPassword = givePassword;
  free(c->serverHost);
  c->serverHost = strdup("127.0.0.1");
  c->serverPort = port;
  if (!rfbInitClient(c, nullptr, nullptr)) return viewer();  // it frees the client itself
  return viewer(c);
}

bool viewerLogsIn(int port, const std::string& password) { return connectViewer(port, password) != nullptr; }

// Opens the unit's internal command channel through the forwarded VNC port
// and asks for a redraw; the reply, or "" while nothing answers there yet.
std::string commandThroughForwarder(int port) {
  const int s = connectLoopback(port);
  if (s < 0) return "";
  std::string reply;
  char banner[12];
  if (recv(s, banner, sizeof banner, MSG_WAITALL) == 12) {
    const char opening[] = "Ferronaxis\n\0redraw\n";
    (void)!send(s, opening, sizeof opening - 1, MSG_NOSIGNAL);
    shutdown(s, SHUT_WR);
    char buf[256];
    ssize_t n;
    while ((n = recv(s, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  }
  close(s);
  return reply;
}

// What happened to the files of a folder from the moment this watch began:
// "created NAME" and "attributes of NAME" (its mode, owner or times set).
class folderWatch {
 public:
  explicit folderWatch(const std::string& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0 && inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_ATTRIB) < 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~folderWatch() {
    if (fd_ >= 0) close(fd_);
  }
  folderWatch(const folderWatch&) = delete;
  folderWatch& operator=(const folderWatch&) = delete;
  bool ok() const { return fd_ >= 0; }
  // What happened since the last call, oldest first.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;)
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->len > 0) out.push_back(std::string(e->mask & IN_CREATE ? "created " : "attributes of ") + e->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    return out;
  }

 private:
  int fd_;
};

TEST(Sandbox, StartsSaysWhereAndStopsLeavingNothing) {
  MACHINE_CANNOT_IF(whyNoSandbox());
  char tmpl[] = "/tmp/sandbox-e2e.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string work = tmpl, root = work + "/root", record = work + "/unit-current";
  // The launcher makes the unit's https key and certificate in this folder.
  const std::string certs = root + "/setup/certs";
  std::filesystem::create_directories(certs);
  const folderWatch certsWatch(certs);
  ASSERT_TRUE(certsWatch.ok()) << "inotify on " << certs;

  int out = -1;
  pid_t launcher = testsupport::spawn({UNIT_SANDBOX, UNIT_BUILD_DIR, "--root", root, "--record", record,
                               "--vnc-port", "0", "--web-port", "0", "--https-port", "0", "--snmp-port", "0"},
                              -1, &out);
  ASSERT_GT(launcher, 0);
  std::string text;
  std::map<std::string, std::string> lines;
  bool started = readUntil(out, text, [&] { return text.find("unit: running") != std::string::npos; }, 60);
  EXPECT_TRUE(started) << "the launcher printed:\n" << text;
  lines = printedAddresses(text);

  int vncPort = 0;
  if (started) {
    EXPECT_EQ(lines["root"], root);
    EXPECT_EQ(lines["log"], root + "/var/log/messages");
    vncPort = portIn(lines["vnc"], "127.0.0.1:", "");
    EXPECT_GT(vncPort, 0) << lines["vnc"];
    EXPECT_TRUE(canConnect(vncPort)) << "the VNC port is reachable from the machine's loopback";
    EXPECT_EQ(rfbBanner(vncPort), "RFB 003.003\n") << "the printed VNC address answers";
    // The unit's web server answers at the printed web address.
    const int webPort = portIn(lines["web"], "http://127.0.0.1:", "/");
    EXPECT_GT(webPort, 0) << text;
    EXPECT_TRUE(canConnect(webPort)) << "the web port is reachable from the machine's loopback";
    EXPECT_EQ(occurrences(text, "unit: the web interface is not built yet\n"), 0) << text;
    // The same pages over https, with the unit's certificate: a client that
    // trusts that certificate alone, for the unit's host name, gets them.
    const int httpsPort = portIn(lines["https"], "https://127.0.0.1:", "/");
    EXPECT_GT(httpsPort, 0) << text;
    const std::string at = "kvm-unit:" + std::to_string(httpsPort);
    std::string page;
    EXPECT_EQ(testsupport::run({"/usr/bin/curl", "-sS", "--max-time", "20", "--cacert", root + "/setup/certs/stunnel.pem",
                                "--resolve", at + ":127.0.0.1", "https://" + at + "/"},
                               &page),
              0)
        << page;
    EXPECT_NE(page.find("<html"), std::string::npos) << page;
    // That file holds the unit's private key: it is its owner's alone from
    // the moment it is made (made so, and its mode never set afterwards).
    const std::vector<std::string> happened = certsWatch.events();
    std::string said;
    for (const std::string& e : happened) said += e + "\n";
    EXPECT_EQ(std::count(happened.begin(), happened.end(), "created stunnel.pem"), 1) << said;
    EXPECT_EQ(std::count(happened.begin(), happened.end(), "attributes of stunnel.pem"), 0)
        << "the key's file was restricted only after it was made:\n" << said;
    struct stat key {};
    EXPECT_EQ(::stat((certs + "/stunnel.pem").c_str(), &key), 0);
    EXPECT_EQ(key.st_mode & 0777, 0600u) << std::oct << key.st_mode;
    // The SNMP agent's TCP port answers at the printed address.
    const int snmpPort = portIn(lines["snmp"], "tcp:127.0.0.1:", "");
    EXPECT_GT(snmpPort, 0) << text;
    EXPECT_TRUE(canConnect(snmpPort)) << "the SNMP port is reachable from the machine's loopback";
    EXPECT_EQ(occurrences(text, "127.0.0.1"), 4) << "the VNC, web, https and SNMP addresses are printed:\n" << text;
    // Outside clients come over the unit's LAN: its command channel, kept
    // for the unit's own programs, refuses them.
    std::string reply;
    EXPECT_TRUE(testsupport::waitFor([&] { return !(reply = commandThroughForwarder(vncPort)).empty(); }, 60))
        << "the unit's VNC server never answered through the forwarded port";
    EXPECT_EQ(reply, "FAILED Security check\n");

    std::string status;
    EXPECT_EQ(testsupport::run({testsupport::binDir() + "/boardctl", "--root", root, "status"}, &status), 0) << status;
    std::ifstream rec(record);
    std::string recorded;
    std::getline(rec, recorded);
    EXPECT_EQ(recorded, root) << "boardctl finds the running unit through this record";

    if (geteuid() == 0) {
      std::string inner, link;
      std::getline(std::ifstream(root + "/run/sandbox.pid"), inner);
      EXPECT_EQ(testsupport::run({"/usr/bin/nsenter", "--net=/proc/" + inner + "/ns/net", "/usr/sbin/ip", "-o", "link",
                          "show", "eth0"},
                         &link),
                0)
          << link;
      EXPECT_NE(link.find("02:00:00:00:00:01"), std::string::npos) << link;
    }
  }

  kill(launcher, SIGTERM);
  int status = testsupport::waitExit(launcher, 30);
  EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // Every process that inherited the launcher's output has closed it.
  bool closed = testsupport::waitFor([&] {
    pollfd p{out, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    char buf[1024];
    ssize_t n = read(out, buf, sizeof buf);
    if (n > 0) text.append(buf, static_cast<size_t>(n));
    return n == 0;
  }, 10);
  EXPECT_TRUE(closed) << "something still holds the launcher's output";
  close(out);
  EXPECT_EQ(testsupport::processesMentioning(root), std::vector<std::string>{});
  if (vncPort) {
    EXPECT_FALSE(canConnect(vncPort)) << "the forwarded port was closed";
  }
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_FALSE(std::filesystem::exists(root + "/run/boardsim.sock"));
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
}

// A newcomer's road: no password at first, one set through the control tool
// on the running unit, a wrong and a right one; the unit's log file shows the
// viewers' connections and the failed login, one syslog line each.
TEST(Sandbox, ConfigurationOnTheRunningUnitAndItsLog) {
  MACHINE_CANNOT_IF(whyNoSandbox());
  char tmpl[] = "/tmp/sandbox-log.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string work = tmpl, root = work + "/root", record = work + "/unit-current";
  const std::string boardctl = std::string(UNIT_BIN_DIR) + "/boardctl";

  int out = -1;
  pid_t launcher = testsupport::spawn({UNIT_SANDBOX, UNIT_BUILD_DIR, "--root", root, "--record", record,
                               "--vnc-port", "0", "--web-port", "0", "--https-port", "0", "--snmp-port", "0"},
                              -1, &out);
  ASSERT_GT(launcher, 0);
  std::string text;
  const bool started = readUntil(out, text, [&] { return text.find("unit: running") != std::string::npos; }, 60);
  const int port = portIn(printedAddresses(text)["vnc"], "127.0.0.1:", "");
  EXPECT_TRUE(started && port > 0) << "the launcher printed:\n" << text;

  if (started && port > 0) {
    std::string shown;
    EXPECT_EQ(testsupport::run({boardctl, "--root", root, "config", "passwd"}, &shown), 0) << shown;
    EXPECT_EQ(shown, "passwd (empty)\n");
    EXPECT_TRUE(viewerLogsIn(port, "")) << "an empty password lets every viewer in";

    // Settings the unit's own forms would refuse are refused, and nothing is
    // saved; addresses read as dotted quads.
    const struct {
      std::vector<std::string> words;
      std::string said;
    } refusals[] = {
        {{"bogusKey", "1"}, "boardctl: 'bogusKey' is not a configuration key; did you mean '"},
        {{"allshared", "1"}, "boardctl: 'allshared' is not a configuration key; did you mean 'allShared'?\n"},
        {{"ip", "10.77.0.300"}, "boardctl: ip: Bad syntax for dotted quad IP address.\n"},
        {{"ip", "172818531"}, "boardctl: ip: Bad syntax for dotted quad IP address.\n"},
        {{"vncPort", "99999"}, "boardctl: vncPort: Port number is out of range (0..65535). Try again.\n"},
        {{"dhcpEnable", "yes"}, "boardctl: dhcpEnable: Value is out of range (0..1). Try again.\n"},
        {{"hostname", "my host"}, "boardctl: hostname: Bad characters in value. Try again.\n"},
        {{"gateway", "192.168.1.1"}, "boardctl: gateway: DEFAULT Gateway router is not on same subnet as this machine?"},
    };
    const std::string savedBefore = testsupport::readFile(root + "/var/cur-config.txt");
    for (const auto& r : refusals) {
      std::vector<std::string> command = {boardctl, "--root", root, "config"};
      command.insert(command.end(), r.words.begin(), r.words.end());
      EXPECT_NE(testsupport::run(command, &shown), 0) << r.words[0] << ": " << shown;
      EXPECT_EQ(shown.rfind(r.said, 0), 0u) << shown;
    }
    EXPECT_EQ(testsupport::readFile(root + "/var/cur-config.txt"), savedBefore);
    EXPECT_EQ(testsupport::run({boardctl, "--root", root, "config", "ip"}, &shown), 0) << shown;
    EXPECT_EQ(shown, "ip=10.77.0.1\n");

    EXPECT_EQ(testsupport::run({boardctl, "--root", root, "config", "passwd", "s3cret"}, &shown), 0) << shown;
    EXPECT_EQ(testsupport::run({boardctl, "--root", root, "config", "passwd"}, &shown), 0) << shown;
    EXPECT_EQ(shown, "passwd (set, not shown)\n");
    // The server notices the saved configuration within its next second.
    EXPECT_TRUE(testsupport::waitFor([&] { return !viewerLogsIn(port, "wrong"); }, 20)) << "a wrong password is refused";
    viewer kept = connectViewer(port, "s3cret");
    EXPECT_NE(kept, nullptr);

    // The host's screen follows its video mode: the middle of an 800x600
    // picture is the middle of the host's screen.
    std::string reply;
    EXPECT_EQ(testsupport::run({boardctl, "--root", root, "mode", "800x600@60"}, &reply), 0) << reply;
    std::string received;
    int round = 0;
    const bool pointed = kept && testsupport::waitFor([&] {
      // As every viewer does, it takes the updates the server sends (the
      // new frame size, the toolbar moved under the new picture) and so
      // keeps asking for more.
      while (WaitForMessage(kept.get(), 0) > 0 && HandleRFBServerMessage(kept.get())) {
      }
      // The server passes on the last of the motions it read at once, and
      // the unit may take the new mode's size after the first of them: the
      // pointer moves away and back, one position per round, until the
      // middle of the picture is the middle of the host's screen.
      if (round++ % 2 == 0)
        SendPointerEvent(kept.get(), 10, 10, 0);
      else
        SendPointerEvent(kept.get(), 400, 300, 0);
      std::string more;
      testsupport::run({boardctl, "--root", root, "host-input"}, &more);
      received += more;
      return received.find("pointer 400 300 0 ") != std::string::npos;
    }, 20);
    EXPECT_TRUE(pointed) << "the host received:\n" << received;
    kept.reset();

    // The unit's host runs an operating system: its PS/2 mouse is enabled
    // without a word from the control tool, so the local mouse reaches it.
    EXPECT_TRUE(testsupport::waitFor([&] {
      testsupport::run({boardctl, "--root", root, "ps2", "state"}, &reply);
      return reply.find("host-mouse-streaming 1\n") != std::string::npos;
    }, 10)) << reply;
    // The local console ends its boot progress on the network summary page,
    // open on the local monitor; while it is open the local keyboard and
    // mouse belong to it. A person there closes it with Escape.
    std::string osd;
    EXPECT_TRUE(testsupport::waitFor([&] {
      testsupport::run({boardctl, "--root", root, "osd", "--text"}, &osd);
      return osd.find("Network Settings") != std::string::npos;
    }, 30)) << "the boot progress ends on the summary page:\n" << osd;
    // The viewer that pointed held control: the local console may still show
    // its lock-out until the server's next status file (every 15 s) says
    // that nobody holds it any more.
    EXPECT_TRUE(testsupport::waitFor([&] {
      testsupport::run({boardctl, "--root", root, "local-key", "ESC"}, &reply);
      testsupport::run({boardctl, "--root", root, "osd", "--text"}, &osd);
      return osd.empty();
    }, 40)) << "Escape closes the summary page:\n" << osd;
    testsupport::run({boardctl, "--root", root, "host-input"}, &reply);
    received.clear();
    EXPECT_TRUE(testsupport::waitFor([&] {
      testsupport::run({boardctl, "--root", root, "local-mouse", "7", "0", "0"}, &reply);
      std::string more;
      testsupport::run({boardctl, "--root", root, "host-input"}, &more);
      received += more;
      // The local console routes the local mouse: the host uses the unit's
      // USB devices, so the movement arrives through the emulated USB mouse.
      return received.find(" 0 usb\n") != std::string::npos;
    }, 10)) << "the host received:\n" << received;

    // The control tool's answers a person meets first.
    EXPECT_EQ(testsupport::run({boardctl, "--root", root, "picture", "desktop"}, &reply), 0) << reply;
    const std::string notAPicture = work + "/hostname";
    std::ofstream(notAPicture) << "myhost\n";
    EXPECT_NE(testsupport::run({boardctl, "--root", root, "picture", notAPicture}, &reply), 0);
    EXPECT_EQ(reply, "boardctl: " + notAPicture + " is neither a PNG picture nor a picture script (.anim)\n");
    EXPECT_NE(testsupport::run({boardctl, "--root", root, "mode", "800x601"}, &reply), 0);
    EXPECT_NE(reply.find("unknown video mode 800x601; the host can drive: "), std::string::npos) << reply;
    EXPECT_NE(reply.find(" 800x600@60 "), std::string::npos) << reply;

    const std::string log = root + "/var/log/messages";
    // The address is the peer rfbs finds behind the sandbox's forwarder.
    const std::string line = R"(^[A-Z][a-z]{2} [ 1-3][0-9] \d\d:\d\d:\d\d unit rfbs\[\d+\]: )";
    const std::regex newConnection(line + R"(VNC: New connection from [0-9.]+:\d+ \([^)]+\) \[RTT=.*\]$)");
    const std::regex failed(line + R"(VNC: Connect failed \(from [0-9.]+:\d+\)\.$)");
    const std::regex loggedIn(line + R"(Successful login \(user admin\).* via VNC admin$)");
    int connections = 0, failures = 0, logins = 0;
    const bool logged = testsupport::waitFor([&] {
      connections = failures = logins = 0;
      std::ifstream in(log);
      for (std::string l; std::getline(in, l);) {
        connections += std::regex_match(l, newConnection);
        failures += std::regex_match(l, failed);
        logins += std::regex_match(l, loggedIn);
      }
      return connections >= 3 && failures >= 1 && logins >= 1;
    }, 10);
    std::ifstream in(log);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(logged) << connections << " connections, " << failures << " failed, " << logins
                        << " logins in " << log << ":\n" << all;
    // Each failure is a viewer's that connected: nothing of the sandbox's own
    // (its port forwarder) knocks on the unit's port and leaves a failure behind.
    std::istringstream lines(all);
    std::set<std::string> connected;
    const std::regex from(R"(from ([0-9.]+:\d+))");
    for (std::string l; std::getline(lines, l);) {
      std::smatch peer;
      if (!std::regex_search(l, peer, from)) continue;
      if (std::regex_match(l, newConnection)) connected.insert(peer[1]);
      if (std::regex_match(l, failed)) {
        EXPECT_EQ(connected.count(peer[1]), 1u) << l << "\nin:\n" << all;
      }
    }
  }

  kill(launcher, SIGTERM);
  const int status = testsupport::waitExit(launcher, 30);
  EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  close(out);
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
}

// Stopping, however and whenever it is asked: Ctrl-C (SIGINT to the whole
// terminal group at once, the launcher, the forwarder and the unit's own
// programs alike) or SIGTERM to the launcher, during start-up, right after it
// or with a viewer connected. Each stop ends, with no process of the unit
// left and its temporary root removed. A stop that hung in about one of five
// tries is caught by ten cycles per moment with a chance of missing it below
// 11% per moment and 0.1% over the thirty. The launcher gives the unit a few
// seconds and then kills it; the deadline here only tells a hang from a slow
// stop on a loaded machine.
enum class stopMoment { duringStartUp, rightAfterStart, viewerConnected };
constexpr int STOP_CYCLES_PER_MOMENT = 10;
constexpr double STOP_DEADLINE = 30;

class SandboxStop : public testing::TestWithParam<stopMoment> {};

// The unit's temporary root under `work` ("" while there is none).
std::string rootIn(const std::string& work) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(work, ec))
    if (e.path().filename().string().rfind("unit.", 0) == 0) return e.path().string();
  return "";
}

// Moments of start-up, told by what the unit's root holds so far: none (the
// launcher's shell has just begun), the root, the board simulator's socket, the
// unit's programs' first output, the unit ready for the launcher.
bool startUpReached(pid_t launcher, const std::string& work, int stage) {
  const std::string root = rootIn(work);
  switch (stage) {
    case 0: return testsupport::readFile("/proc/" + std::to_string(launcher) + "/comm") == "bash\n";
    case 1: return !root.empty();
    case 2: return !root.empty() && std::filesystem::exists(root + "/run/boardsim.sock");
    case 3: return !root.empty() && std::filesystem::exists(root + "/var/log/rfbs.out");
    default: return !root.empty() && std::filesystem::exists(root + "/run/sandbox.ready");
  }
}

TEST_P(SandboxStop, EndsWithinSecondsLeavingNothing) {
  MACHINE_CANNOT_IF(whyNoSandbox());
  // The viewer may still be sending when the unit goes.
  signal(SIGPIPE, SIG_IGN);
  for (int cycle = 0; cycle < STOP_CYCLES_PER_MOMENT; cycle++) {
    const bool ctrlC = cycle % 2 == 0;
    SCOPED_TRACE("cycle " + std::to_string(cycle) + (ctrlC ? ", Ctrl-C" : ", SIGTERM"));
    char tmpl[] = "/tmp/sandbox-stop.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string work = tmpl;
    // Its own session and group, as a terminal's foreground job; every
    // process of the unit inherits TMPDIR, so the environment tells them.
    int out = -1;
    const pid_t launcher = testsupport::spawn(
        {"/usr/bin/setsid", "/usr/bin/env", "TMPDIR=" + work, UNIT_SANDBOX, UNIT_BUILD_DIR, "--record",
         work + "/unit-current", "--vnc-port", "0", "--web-port", "0", "--https-port", "0", "--snmp-port", "0"},
        -1, &out);
    ASSERT_GT(launcher, 0);
    std::string text;
    const auto running = [&] { return text.find("unit: running") != std::string::npos; };
    std::unique_ptr<testsupport::Viewer> watching;
    if (GetParam() == stopMoment::duringStartUp) {
      const int stage = cycle / 2;
      EXPECT_TRUE(testsupport::waitFor([&] { return startUpReached(launcher, work, stage); }, 60)) << "stage " << stage;
    } else {
      EXPECT_TRUE(readUntil(out, text, running, 60)) << "the launcher printed:\n" << text;
      if (GetParam() == stopMoment::viewerConnected) {
        const int port = portIn(printedAddresses(text)["vnc"], "127.0.0.1:", "");
        watching = testsupport::Viewer::connect(connectLoopback(port));
        EXPECT_NE(watching, nullptr) << "a viewer connects to port " << port;
        EXPECT_TRUE(watching && testsupport::waitFor([&] { return watching->width() > 0; }, 20));
      }
    }
    if (ctrlC)
      kill(-launcher, SIGINT);
    else
      kill(launcher, SIGTERM);
    const auto signalled = std::chrono::steady_clock::now();
    const int status = testsupport::waitExit(launcher, STOP_DEADLINE);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    EXPECT_NE(status, -1) << "the launcher did not end within " << STOP_DEADLINE << " s; it printed:\n" << text;
    // A signal that comes before the launcher made anything may end it at once:
    // killed by it, or (the shell's way, when a command substitution of its
    // start-up was interrupted) exiting with 128 + the signal's number.
    const int sig = ctrlC ? SIGINT : SIGTERM;
    const bool endedBySignal = (WIFSIGNALED(status) && WTERMSIG(status) == sig) ||
                               (WIFEXITED(status) && WEXITSTATUS(status) == 128 + sig);
    EXPECT_TRUE((WIFEXITED(status) && WEXITSTATUS(status) == 0) || endedBySignal)
        << "status " << status << " after " << took << " s";
    // The unit's processes are gone with it: none is left to wait for.
    EXPECT_EQ(testsupport::processesInheriting(work), std::vector<std::string>{}) << took << " s";
    kill(-launcher, SIGKILL);  // nothing, unless a test above failed
    EXPECT_EQ(rootIn(work), "") << "the temporary root is removed";
    EXPECT_FALSE(std::filesystem::exists(work + "/unit-current"));
    watching.reset();
    close(out);
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
  }
}

std::string momentName(const testing::TestParamInfo<stopMoment>& info) {
  constexpr const char* names[] = {"DuringStartUp", "RightAfterStart", "ViewerConnected"};
  return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Moments, SandboxStop,
                         testing::Values(stopMoment::duringStartUp, stopMoment::rightAfterStart,
                                         stopMoment::viewerConnected),
                         momentName);

// One unit for the tests of what it shows and how it heals itself.
class RunningSandbox : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!whyNoSandbox().empty()) return;
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/sandbox-run.XXXXXX";
    if (!mkdtemp(tmpl)) return;
    work_ = tmpl;
    launcher_ = testsupport::spawn({UNIT_SANDBOX, UNIT_BUILD_DIR, "--root", work_ + "/root", "--record",
                                    work_ + "/unit-current", "--vnc-port", "0", "--web-port", "0", "--https-port",
                                    "0", "--snmp-port", "0"},
                                   -1, &out_);
    readUntil(out_, printed_, [] { return printed_.find("unit: running") != std::string::npos; }, 90);
  }
  static void TearDownTestSuite() {
    testsupport::terminate(launcher_, 30);
    if (out_ >= 0) close(out_);
    std::error_code ec;
    if (!work_.empty()) std::filesystem::remove_all(work_, ec);
  }
  void SetUp() override {
    MACHINE_CANNOT_IF(whyNoSandbox());
    ASSERT_NE(printed_.find("unit: running"), std::string::npos) << "the launcher printed:\n" << printed_;
  }
  static std::string root() { return work_ + "/root"; }
  // The unit's first process, by its number on this machine.
  static std::string unitPid() {
    const std::string pid = testsupport::readFile(root() + "/run/sandbox.pid");
    return pid.substr(0, pid.find('\n'));
  }
  static int port(const char* name, const char* prefix) { return portIn(printedAddresses(printed_)[name], prefix, ""); }
  // What the unit's agent answers over its forwarded TCP port ("" on failure).
  static std::string snmp(const std::string& tool, const std::string& community, const std::string& oid) {
    std::string answer;
    const int status = testsupport::run({"/usr/bin/" + tool, "-v2c", "-c", community, "-On", "-Oq", "-t", "5", "-r", "1",
                                         "tcp:127.0.0.1:" + std::to_string(port("snmp", "tcp:127.0.0.1:")), oid},
                                        &answer);
    return status == 0 ? answer : "";
  }

  static inline std::string work_, printed_;
  static inline pid_t launcher_ = -1;
  static inline int out_ = -1;
};

// The agent's table of running software lists the unit's processes and
// none of this machine's: the test's own process is not among them.
TEST_F(RunningSandbox, ProcessTableShowsOnlyTheUnit) {
  const std::string walk = snmp("snmpwalk", "public", "1.3.6.1.2.1.25.4.2.1.2");
  std::vector<std::string> names;
  std::istringstream in(walk);
  for (std::string l; std::getline(in, l);) {
    std::string name = l.substr(l.find(' ') + 1);
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    names.push_back(name);
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "rfbs"), names.end()) << walk;
  const std::string self = testsupport::readFile("/proc/self/comm");
  EXPECT_EQ(std::find(names.begin(), names.end(), self.substr(0, self.size() - 1)), names.end()) << walk;
  // As many as the unit runs, give or take the children it starts and ends.
  const std::string unitNs = std::filesystem::read_symlink("/proc/" + unitPid() + "/ns/pid").string();
  size_t inUnit = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path() / "ns/pid", ec).string() == unitNs) inUnit++;
  }
  EXPECT_LE(names.size(), inUnit + 5) << walk;
}

// The unit's restart of its agent (/etc/rc.snmp, run after an SNMP settings
// change) brings the new location and community into effect.
TEST_F(RunningSandbox, AgentRestartTakesChangedSettings) {
  const std::string boardctl = testsupport::binDir() + "/boardctl";
  std::string reply;
  const std::string location = "rack-" + std::to_string(getpid());
  ASSERT_EQ(testsupport::run({boardctl, "--root", root(), "config", "location", location}, &reply), 0) << reply;
  ASSERT_EQ(testsupport::run({boardctl, "--root", root(), "config", "snmpROCommunity", "lookout"}, &reply), 0) << reply;
  const std::string name = "lab-unit-" + std::to_string(getpid());
  ASSERT_EQ(testsupport::run({boardctl, "--root", root(), "config", "hostname", name}, &reply), 0) << reply;
  // As the settings pages do: the agent's files from the stored settings,
  // then its restart script, both in the unit.
  std::vector<std::string> inside = testsupport::enterNamespaces(unitPid(), {"-m", "-n"});
  std::vector<std::string> regenerate = inside;
  regenerate.insert(regenerate.end(), {"/usr/bin/env", "UNIT_ROOT=" + root(), testsupport::binDir() + "/setup", "-x"});
  EXPECT_EQ(testsupport::run(regenerate, &reply), 0) << reply;
  std::vector<std::string> restart = inside;
  restart.insert(restart.end(), {"/usr/bin/env", "UNIT_ROOT=" + root(), root() + "/etc/rc.snmp"});
  EXPECT_EQ(testsupport::run(restart, &reply), 0) << reply;
  std::string answer;
  EXPECT_TRUE(testsupport::waitFor([&] {
    answer = snmp("snmpget", "lookout", "1.3.6.1.2.1.1.6.0");
    return answer.find(location) != std::string::npos;
  }, 30)) << "sysLocation: " << answer;
  // The unit's name as now configured, not this machine's.
  answer = snmp("snmpget", "lookout", "1.3.6.1.2.1.1.5.0");
  EXPECT_NE(answer.find(name), std::string::npos) << "sysName: " << answer;
}

// The unit's processes whose command line (as a process listing shows it,
// titles included) holds `text`.
std::vector<pid_t> unitProcesses(const std::string& unitPid, const std::string& text) {
  std::error_code ec;
  const std::string unitNs = std::filesystem::read_symlink("/proc/" + unitPid + "/ns/pid", ec).string();
  std::vector<pid_t> found;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0 || std::filesystem::read_symlink(e.path() / "ns/pid", ec).string() != unitNs) continue;
    std::string cmd = testsupport::readFile(e.path().string() + "/cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(text) != std::string::npos) found.push_back(pid);
  }
  return found;
}

// The number the unit itself knows this process by (the last of its NSpid).
std::string numberInUnit(pid_t pid) {
  std::istringstream status(testsupport::readFile("/proc/" + std::to_string(pid) + "/status"));
  std::string last;
  for (std::string l; std::getline(status, l);)
    if (l.rfind("NSpid:", 0) == 0) last = l.substr(l.find_last_of(" \t") + 1);
  return last;
}

// Each long-running program of the unit killed outright: the unit serves
// again within seconds, and its log says what happened.
TEST_F(RunningSandbox, HealsAfterEachProgramIsKilled) {
  struct victim {
    const char* name;
    const char* shownAs;  // in its command line
    const char* logged;   // in the log line that tells of it
  };
  // The capture child is restarted by the server; the others by the unit's init.
  constexpr victim victims[] = {
      {"capture child", "VID-A", "Video capture process ("},
      {"rfbs", "MAIN", "rfbs -B' (pid "},
      {"localcon", "bin/localcon", "localcon -d' (pid "},
      {"sermux", "bin/sermux", "sermux' (pid "},
  };
  const int vncPort = port("vnc", "127.0.0.1:");
  const std::string log = root() + "/var/log/messages";
  for (const victim& v : victims) {
    SCOPED_TRACE(v.name);
    std::vector<pid_t> before;
    ASSERT_TRUE(testsupport::waitFor([&] { return (before = unitProcesses(unitPid(), v.shownAs)).size() == 1; }, 30))
        << before.size() << " processes show " << v.shownAs;
    const size_t logSize = testsupport::readFile(log).size();
    const std::string inUnit = numberInUnit(before[0]);
    ASSERT_EQ(kill(before[0], SIGKILL), 0);
    const auto killed = std::chrono::steady_clock::now();
    std::string said;
    const bool healed = testsupport::waitFor([&] {
      const std::vector<pid_t> now = unitProcesses(unitPid(), v.shownAs);
      if (now.size() != 1 || now[0] == before[0]) return false;
      said = testsupport::readFile(log).substr(logSize);
      return said.find(v.logged + inUnit + ")") != std::string::npos &&
             rfbBanner(vncPort) == "RFB 003.003\n";
    }, 30);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
    EXPECT_TRUE(healed) << "after " << took << " s the log says:\n" << said;
    RecordProperty(std::string(v.name) + " seconds to recover", std::to_string(took));
    std::cout << v.name << " recovered in " << took << " s\n";
  }
}

// Bytes the files of a folder hold.
uintmax_t bytesIn(const std::string& dir) {
  uintmax_t total = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file(ec)) total += e.file_size(ec);
  return total;
}

// A body larger than any upload the pages take, sent without signing in, is
// refused from its length alone: none of it is stored in the unit's /tmp.
TEST_F(RunningSandbox, OversizedBodyIsRefusedBeforeItIsStored) {
  const int s = connectLoopback(portIn(printedAddresses(printed_)["web"], "http://127.0.0.1:", "/"));
  ASSERT_GE(s, 0);
  const std::string head =
      "POST /nph-panel.cgi HTTP/1.1\r\nHost: kvm-unit\r\nContent-Type: multipart/form-data; boundary=x\r\n"
      "Content-Length: " + std::to_string(80L << 20) + "\r\n\r\n";
  ASSERT_EQ(send(s, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // The answer may come before the body; then four MiB of the body, as far
  // as the server takes them.
  std::string reply;
  const auto readReply = [&](int ms) {
    pollfd p{s, POLLIN, 0};
    char buf[64];
    ssize_t n = 0;
    if (reply.empty() && poll(&p, 1, ms) > 0 && (n = recv(s, buf, sizeof buf, 0)) > 0) reply.assign(buf, static_cast<size_t>(n));
  };
  readReply(10000);
  const std::string chunk(64 * 1024, 'A');
  uintmax_t stored = 0;
  for (int i = 0; i < 64; i++) {
    if (send(s, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
    stored = std::max(stored, bytesIn(root() + "/tmp"));
  }
  readReply(10000);
  close(s);
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 413") << reply;
  EXPECT_EQ(stored, 0u) << "bytes stored in the unit's /tmp while the body came";
}
}  // namespace
