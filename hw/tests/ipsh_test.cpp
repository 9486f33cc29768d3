// The IPMI service pipe client against the simulator's management controller
// and against services that hang, answer wrong or are gone.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "boardio_sim.h"
#include "common/unitroot.h"
#include "hw/ipsh.h"
#include "testsupport/wait.h"
#include "ipmimodel/ipmimodel.h"

namespace {
using hwtest::LogCapture;
using hwtest::TempRoot;
using Clock = std::chrono::steady_clock;

// The controller model on a fresh root, recording its power requests.
struct Controller {
  TempRoot root;
  // Collects the character of each power request in order of arrival, so tests can check both
  // content and sequence.
  std::string power;
  bool on = true;
  Controller() {
    ipmiModelHooks hooks;
    // Only '0' turns the host off; on, cycle and reset all leave it running. Both hooks capture
    // this, so the object must stay in place while the model is loaded.
    hooks.power = [this](char r) { power += r; on = r != '0'; };
    hooks.hostOn = [this] { return on; };
    std::string err;
    EXPECT_TRUE(ipmiModelLoad(root.dir(), hooks, &err)) << err;
  }
  // The body runs before the members are destroyed, so the model is gone before the root and the
  // fields its hooks use.
  ~Controller() { ipmiModelUnload(); }
  // A failed ASSERT_TRUE marks the test as failed but returns only from this helper; the calling
  // test goes on.
  void ctl(std::vector<std::string> words) {
    std::string out;
    ASSERT_TRUE(ipmiModelCommand(words, out)) << out;
  }
};

// Owns one descriptor and accepts -1 from a failed connection. Copies would close the same number
// twice, so pass it by reference.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// A socket at the pipe's path that accepts and then says nothing.
int silentListener(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections into the backlog by itself, so a client's connect succeeds
  // although nothing here calls accept. The caller owns the returned descriptor.
  EXPECT_EQ(listen(fd, 4), 0);
  return fd;
}

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

TEST(IpshPipe, PathsOfInstances) {
  EXPECT_EQ(ipshPipePath(0), "/var/ipsh-pipe");
  EXPECT_EQ(ipshPipePath(3), "/var/run/ipsh-pipe.3");
}

TEST(IpshPipe, ReadsStatusAndSensorsOfTheController) {
  Controller c;
  // Declared after the controller and so closed before the model is unloaded.
  Fd fd(ipshClientSetup(0));
  ASSERT_GE(fd.fd, 0);
  ipshStatus_t st{};
  ASSERT_EQ(ipshGetStatus(fd.fd, &st), 0);
  EXPECT_EQ(st.failed, 0);
  EXPECT_EQ(st.count, 8);
  char ready = 0;
  ASSERT_EQ(ipshAsk(fd.fd, IPSH_CHECK, &ready), 0);
  EXPECT_EQ(ready, IPSH_READY);
  std::vector<ipshSensor_t> sensors;
  ASSERT_EQ(ipshGetSensors(fd.fd, &sensors), 0);
  ASSERT_EQ(sensors.size(), 8u);
  EXPECT_STREQ(sensors[0].name, "CPU Temp");
  EXPECT_STREQ(sensors[0].unit, "degrees C");
  EXPECT_STREQ(sensors[2].name, "CPU Fan");
  EXPECT_NE(std::string(sensors[2].value), "0");  // the host runs: its fan turns

  // A failure the controller reports comes with its text.
  c.ctl({"fail", "BMC", "busy"});
  ASSERT_EQ(ipshGetStatus(fd.fd, &st), 0);
  // The call itself still returns 0: its result tells whether an answer arrived, while st.failed
  // carries what the controller reported.
  EXPECT_NE(st.failed, 0);
  EXPECT_STREQ(st.text, "BMC busy");
}

TEST(IpshPipe, PowerRequestsReachTheController) {
  Controller c;
  Fd fd(ipshClientSetup(0));
  ASSERT_GE(fd.fd, 0);
  // The order matters, as the recorded string "01cr" follows it: off, on, cycle, reset.
  for (char r : {IPSH_POWER_OFF, IPSH_POWER_ON, IPSH_POWER_CYCLE, IPSH_POWER_RESET}) {
    SCOPED_TRACE(r);
    EXPECT_EQ(ipshPower(fd.fd, r), 0);
  }
  EXPECT_EQ(c.power, "01cr");
  // Off stops the fans.
  ASSERT_EQ(ipshPower(fd.fd, IPSH_POWER_OFF), 0);
  std::vector<ipshSensor_t> sensors;
  ASSERT_EQ(ipshGetSensors(fd.fd, &sensors), 0);
  EXPECT_STREQ(sensors[2].value, "0");
}

TEST(IpshPipe, SensorCountFollowsTheController) {
  Controller c;
  Fd fd(ipshClientSetup(0));
  ASSERT_GE(fd.fd, 0);
  c.ctl({"sensors", "30"});
  std::vector<ipshSensor_t> sensors;
  ASSERT_EQ(ipshGetSensors(fd.fd, &sensors), 0);
  EXPECT_EQ(sensors.size(), 30u);
  c.ctl({"sensors", "0"});
  // The vector still holds 30 entries here, so this also checks that a new reading replaces the
  // old one.
  ASSERT_EQ(ipshGetSensors(fd.fd, &sensors), 0);
  EXPECT_TRUE(sensors.empty());
}

TEST(IpshPipe, WrongAnswersFailAndTextsStayBounded) {
  Controller c;
  Fd fd(ipshClientSetup(0));
  ASSERT_GE(fd.fd, 0);
  c.ctl({"wrong"});
  ipshStatus_t st{};
  ASSERT_EQ(ipshGetStatus(fd.fd, &st), 0);
  // A length below the field's size proves that the terminator lies inside the field.
  EXPECT_LT(strnlen(st.text, sizeof st.text), sizeof st.text);  // the 80 X's lost their last
  char ready = 0;
  ASSERT_EQ(ipshAsk(fd.fd, IPSH_CHECK, &ready), 0);
  EXPECT_NE(ready, IPSH_READY);
  EXPECT_EQ(ipshPower(fd.fd, IPSH_POWER_OFF), -1);
  // The failed request did not reach the power hook either.
  EXPECT_EQ(c.power, "");
  std::vector<ipshSensor_t> sensors;
  const auto start = Clock::now();
  EXPECT_EQ(ipshGetSensors(fd.fd, &sensors), -1);  // records cut short
  EXPECT_TRUE(sensors.empty());
  // A generous bound: cut records must end in an error and not in an endless wait for the rest.
  EXPECT_LT(secondsSince(start), 30);
}

TEST(IpshPipe, AbsentServiceGivesNoConnection) {
  TempRoot root;
  LogCapture log;
  EXPECT_EQ(ipshClientSetup(0), -1);
  EXPECT_TRUE(log.lines().empty());  // no socket file: nothing to report
  // A socket file nobody listens on is a refused connection, and reported.
  Fd stale(silentListener(root.path("/var/ipsh-pipe")));
  // Closing the listener does not remove the socket file that bind created, so the path exists but
  // connections to it are refused.
  close(stale.fd);
  // Keeps the destructor from closing the number a second time, when it might already belong to
  // another descriptor.
  stale.fd = -1;
  EXPECT_EQ(ipshClientSetup(0), -1);
  EXPECT_TRUE(log.mentions("/var/ipsh-pipe"));
}

TEST(IpshPipe, ModelGoesAwayAndComesBack) {
  Controller c;
  c.ctl({"absent"});
  // The test polls because the socket file need not be gone by the time the command returns.
  ASSERT_TRUE(testsupport::waitFor([&] { return !c.root.exists("/var/ipsh-pipe"); }, 10));
  EXPECT_EQ(ipshClientSetup(0), -1);
  c.ctl({"normal"});
  int fd = -1;
  // Failed attempts leave fd at -1; the one that succeeds ends the wait and leaves its connection
  // in fd.
  ASSERT_TRUE(testsupport::waitFor([&] { return (fd = ipshClientSetup(0)) >= 0; }, 10));
  close(fd);
}

TEST(IpshPipe, HungServiceDoesNotHangTheCaller) {
  TempRoot root;
  Fd listener(silentListener(root.path("/var/ipsh-pipe")));
  const auto start = Clock::now();
  EXPECT_EQ(ipshClientSetup(0), -1);
  const double took = secondsSince(start);
  // The half second is slack for a timeout that ends slightly early. The lower bound rules out an
  // immediate failure, the upper one a hang.
  EXPECT_GE(took, IPSH_TIMEOUT_MS / 1000.0 - 0.5);  // it did wait for the greeting
  EXPECT_LT(took, 60);
}

TEST(IpshPipe, SlowServiceWithinTheTimeOutStillAnswers) {
  Controller c;
  Fd fd(ipshClientSetup(0));
  ASSERT_GE(fd.fd, 0);
  c.ctl({"slow", "200"});
  EXPECT_EQ(ipshPower(fd.fd, IPSH_POWER_RESET), 0);
  // Three times the client's limit, so the delay clearly exceeds it even with coarse timing.
  c.ctl({"slow", std::to_string(IPSH_TIMEOUT_MS * 3)});
  EXPECT_EQ(ipshPower(fd.fd, IPSH_POWER_ON), -1);  // the answer came too late
}
}  // namespace
