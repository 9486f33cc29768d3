// Keys and pointer from a libvncclient viewer through a real rfbs to the
// simulated host on the board simulator, over USB and over PS/2: locales,
// AltGr emulation, the held menu key, and control between two viewers.
// Needs root (or user namespaces), /dev/fuse and the built boardsim.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/mount.h>
#include <fcntl.h>
#include <rfb/rfbclient.h>
#include <sched.h>
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../../sim/e2e/tests/e2e_util.h"
#include "common/unitroot.h"

namespace {
// Upper limit in seconds for the board simulator to come up and for a viewer to get its session;
// waitFor gets it in both places.
constexpr double START_SECONDS = 30;

// Lets a unique_ptr own a libvncclient client, so a viewer is disconnected at the end of the test
// body, before TearDown stops the server.
struct ClientDeleter {
  void operator()(rfbClient* c) const {
    if (c) rfbClientCleanup(c);
  }
};
using Client = std::unique_ptr<rfbClient, ClientDeleter>;

void quiet(const char*, ...) {}
// libvncclient frees the returned password, so it has to be a heap copy. The text must match
// passwd in the configuration that start() writes.
char* password(rfbClient*) { return strdup("inputpw1"); }

struct Transport {
  const char* name;
  const char* config;  // added to the unit's configuration
};

// Runs boardsim and rfbs as child processes over a temporary root directory. A test calls start(),
// then viewer(), sends keys, and compares what boardctl reports as received by the host. The
// parameter selects the transport.
class InputBoard : public ::testing::TestWithParam<Transport> {
 protected:
  std::string root;
  // The 0 and -1 defaults mean "not started" and "not opened", so TearDown can run after start()
  // has stopped at any point.
  pid_t board = 0, server = 0;
  int homeNet = -1, serverNet = -1;

  // Builds the root, then starts the board before the server. The extra configuration lines follow
  // those of the transport.
  void start(const std::string& extraConfig) {
    if (std::string why = e2e::privateNamespace(); !why.empty()) GTEST_SKIP() << why;
    if (access(RFBS_BIN_DIR "/boardsim", X_OK) != 0 || access(RFBS_BIN_DIR "/rfbs", X_OK) != 0)
      GTEST_SKIP() << "boardsim or rfbs is not built";
    char tmpl[] = "/tmp/rfbs-input.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    for (const char* d : {"/var/run", "/var/log", "/etc", "/setup/brand", "/run", "/dev", "/proc"})
      std::filesystem::create_directories(root + d);
    std::filesystem::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", root + "/etc/small.font");
    std::ofstream(root + "/proc/cmdline") << "console=ttyS0 TYPE=R\n";
    std::ofstream(root + "/etc/default-config.cfg") << "passwd=inputpw1\nvncPort=5800\n" << GetParam().config << extraConfig;
    int log = open((root + "/boardsim.out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    board = e2e::spawn({RFBS_BIN_DIR "/boardsim", "--root", root}, log);
    close(log);
    // Both the /dev mount and the pid file must be there before rfbs starts, because rfbs uses
    // this root with the simulated devices in it.
    ASSERT_TRUE(e2e::waitFor(
        [&] { return e2e::mountedAt(root + "/dev") && access((root + "/run/boardsim.pid").c_str(), F_OK) == 0; },
        START_SECONDS));
    // Set just around the spawn: the child inherits the variable, and the test process does not
    // keep it.
    setenv("UNIT_ROOT", root.c_str(), 1);
    log = open((root + "/rfbs.out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    // unshare, the shell and finally rfbs replace one another by exec, so the pid in server ends
    // up being that of rfbs itself. That makes it right both for SIGTERM and for finding the
    // network namespace under /proc. The shell's $0 is the rfbs path given after the script.
    server = e2e::spawn({"/usr/bin/unshare", "-n", "/bin/sh", "-c",
                         "ip link set lo up && ip link add eth0 type veth peer name lan0 && ip addr add 10.77.0.1/24 dev eth0 && "
                         "ip link set eth0 up && ip link set lan0 up && exec \"$0\" -B",
                         RFBS_BIN_DIR "/rfbs"},
                        log);
    close(log);
    unsetenv("UNIT_ROOT");
    // Kept so that viewer() can bring this thread back after visiting the server's namespace.
    homeNet = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(homeNet, 0);
    rfbClientLog = rfbClientErr = quiet;
  }

  void TearDown() override {
    // The server's output is printed only on failure, and has to be read here, before the root is
    // deleted.
    if (HasFailure() && !root.empty()) {
      std::ifstream out(root + "/rfbs.out");
      std::cerr << "rfbs output:\n" << std::string(std::istreambuf_iterator<char>(out), {}) << "\n";
    }
    // The server stops before the board whose devices it uses. A /dev mount that is still there is
    // then detached, so that remove_all does not descend into it.
    if (server > 0) kill(server, SIGTERM), e2e::waitExit(server, 10);
    if (board > 0) kill(board, SIGTERM), e2e::waitExit(board, 30);
    if (!root.empty() && e2e::mountedAt(root + "/dev")) umount2((root + "/dev").c_str(), MNT_DETACH);
    if (homeNet >= 0) close(homeNet);
    if (serverNet >= 0) close(serverNet);
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }

  // Runs boardctl against this root and returns its output. The exit status is not looked at, so a
  // failed call shows up as missing lines.
  std::string ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {RFBS_BIN_DIR "/boardctl", "--root", root});
    std::string out;
    e2e::run(args, &out);
    return out;
  }

  // A viewer on the LAN port inside rfbs's network namespace.
  Client viewer() {
    // Retries until rfbs accepts a session, and returns null when the time runs out.
    Client c;
    e2e::waitFor(
        [&] {
          if (serverNet < 0) serverNet = open(("/proc/" + std::to_string(server) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
          if (serverNet < 0 || setns(serverNet, CLONE_NEWNET) != 0) return false;
          // 8 bits per sample, 3 samples and 4 bytes per pixel, that is 32-bit colour.
          rfbClient* raw = rfbGetClient(8, 3, 4);
          raw->GetPassword = password;
          raw->serverHost = strdup("10.77.0.1");
          raw->serverPort = 5800;
          const bool ok = rfbInitClient(raw, nullptr, nullptr) != 0;
          // The connected socket stays in the namespace where it was created, so the thread can go
          // home at once and the session keeps working.
          setns(homeNet, CLONE_NEWNET);
          // Ownership is taken only on success, since rfbInitClient has already cleaned up the
          // client when it fails.
          if (ok) c.reset(raw);
          return ok;
        },
        START_SECONDS);
    if (c) SendFramebufferUpdateRequest(c.get(), 0, 0, 16, 16, FALSE);  // the session starts its loop
    return c;
  }

  // Everything the host received until all wanted lines are there (bounded).
  std::string hostInputUntil(const std::vector<std::string>& wanted) {
    // Output is collected over several calls, as the wanted lines may arrive in pieces. On a
    // timeout the text seen so far is returned, so the caller's comparison can show what is
    // missing. Order is not checked here.
    std::string seen;
    e2e::waitFor(
        [&] {
          seen += ctl({"host-input"});
          for (const std::string& line : wanted)
            if (seen.find(line) == std::string::npos) return false;
          return true;
        },
        15);
    return seen;
  }

  // The host's key lines only, in order.
  static std::vector<std::string> keyLines(const std::string& log) {
    std::vector<std::string> keys;
    size_t at = 0;
    while (at < log.size()) {
      size_t end = log.find('\n', at);
      // A last line without a newline ends at the end of the text; at then becomes size + 1 and
      // the loop stops.
      if (end == std::string::npos) end = log.size();
      std::string line = log.substr(at, end - at);
      if (line.rfind("key ", 0) == 0) keys.push_back(line);
      at = end + 1;
    }
    return keys;
  }
  // The suffix on the host's lines, for example " usb", which shows that the key came over the
  // transport under test.
  std::string via() const { return std::string(" ") + GetParam().name; }
};

// Each key is released before the next is pressed, and no modifier keys are sent, so modifiers at
// the host come from rfbs.
void type(rfbClient* c, const std::vector<uint32_t>& keysyms) {
  for (uint32_t k : keysyms) SendKeyEvent(c, k, TRUE), SendKeyEvent(c, k, FALSE);
}

// The host sees key positions, so 'y' must arrive as Z. AltGr goes out as left Ctrl plus right Alt
// around Q, and waiting for the last release is enough to have the whole sequence.
TEST_P(InputBoard, GermanAltGrCharactersAndSwappedKeysArriveAsTheRightKeys) {
  start("kbdLocale=2\n");
  Client c = viewer();
  ASSERT_TRUE(c) << "no viewer session";
  ctl({"host-input"});  // forget what came before
  // y and z change places; '@' is AltGr+Q.
  type(c.get(), {'y', 'z', '@'});
  const std::string v = via();
  const std::vector<std::string> want = {
      "key down Z" + v, "key up Z" + v, "key down Y" + v, "key up Y" + v,
      "key down LEFTCTRL" + v, "key down RIGHTALT" + v, "key down Q" + v, "key up Q" + v,
      "key up LEFTCTRL" + v, "key up RIGHTALT" + v};
  const std::string log = hostInputUntil({want.back()});
  EXPECT_EQ(keyLines(log), want) << log;
}

// 0xFFC4 is the keysym of F7, the menu key here. Both its press and its release must reach the
// host ahead of A.
TEST_P(InputBoard, HeldMenuKeyIsSentBeforeTheNextKey) {
  start("");
  Client c = viewer();
  ASSERT_TRUE(c) << "no viewer session";
  ctl({"host-input"});
  type(c.get(), {0xFFC4, 'a'});
  const std::string v = via();
  const std::vector<std::string> want = {"key down F7" + v, "key up F7" + v, "key down A" + v, "key up A" + v};
  const std::string log = hostInputUntil({want.back()});
  EXPECT_EQ(keyLines(log), want) << log;
}

// The first viewer to connect holds control. Comparing the complete list of key lines makes a
// single line for B fail the test.
TEST_P(InputBoard, OnlyTheViewerWithControlReachesTheHost) {
  start("");
  Client first = viewer();
  ASSERT_TRUE(first);
  Client second = viewer();
  ASSERT_TRUE(second);
  ctl({"host-input"});
  type(second.get(), {'b'});  // view-only: nothing
  type(first.get(), {'a'});
  const std::string v = via();
  const std::string log = hostInputUntil({"key up A" + v});
  EXPECT_EQ(keyLines(log), (std::vector<std::string>{"key down A" + v, "key up A" + v})) << log;
}

// Disabled until a run on the board simulator has passed (see the issue).
INSTANTIATE_TEST_SUITE_P(DISABLED_Transports, InputBoard,
                         ::testing::Values(Transport{"usb", ""}, Transport{"ps2", "ukmDisable=1\nusbMSDisable=1\n"}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
