// The online upgrade requests through the real web server of a running
// unit: an HTTP upgrade server (Python's http.server) in the unit's own
// network answers them, and records what it was sent. Who may ask, what
// the request carries (and what it must not: the configuration, anything in
// a URL), a signed image fetched and written into the simulated flash, the
// images the flash writer must refuse, and a server that cannot be reached.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "firmware_images.h"
#include "sandbox_harness.h"
#include "testsupport/files.h"
#include "testsupport/process.h"
#include "testsupport/skip.h"
#include "testsupport/wait.h"
#include "unit_suite.h"
#include "web_client.h"

using webtest::unit;
using webtest::unitFile;
using webtest::webClient;

namespace {
// Each test posts an upgrade action as a logged-in user, then checks the answer against two
// separate traces: the requests the Python server recorded and the files the unit left behind. The
// fixture starts a new server for each test inside the unit's network namespace and points the
// unit's upgradeServer setting at the port the server reports. That fixes the order: users and
// logins, server, setting, then removal of old traces. A test chooses the server's reply with
// offer() and reads the record with requests(). An empty file folder makes the server answer that
// there is nothing newer.
constexpr const char* UPGRADE_PATH = "/cgi-bin/mirel/upgrade2.cgi/firmware";
// What the server needs to choose an image, sorted; nothing of the
// configuration.
const std::vector<std::string> DESCRIPTION_FIELDS = {"board",  "brand", "fpga", "fs",   "hash",    "kernel",
                                                     "mux",    "oem",   "opt",  "prod", "serial",  "wantfile"};

// One request the server got.
struct served_t {
  // The members stand in the order of the tab-separated columns in the record file, because
  // requests() fills them by position.
  std::string method, path, type, body, description;
};

// The upgrade server, in the network namespace of the process `inside`
// (0: this test's own), serving the files of its folder.
class upgradeServer {
 public:
  // Failures are stored in `error`, since the fatal gtest assertions cannot be used in a
  // constructor. A caller has to check `error` before it uses the port.
  explicit upgradeServer(pid_t inside) {
    // The process id keeps parallel test programs apart, and the counter keeps apart two servers
    // in one program, as in the last test, where the fixture's server and a second one run
    // together.
    dir_ = testing::TempDir() + "/upgrade-server." + std::to_string(::getpid()) + "." + std::to_string(count_++);
    // A folder left by an earlier process with the same id could hold an old port file, which the
    // wait below would take for this server's.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ + "/files");
    int netns = -1;
    if (inside > 0) {
      // Opened before the fork so that a failure can be reported through `error`. O_CLOEXEC keeps
      // the descriptor from reaching the Python process.
      netns = ::open(("/proc/" + std::to_string(inside) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
      if (netns < 0) {
        error = "no network namespace for the unit's process " + std::to_string(inside);
        return;
      }
    }
    const std::string script = std::string(WEB_SOURCE_DIR) + "/tests/upgrade_server.py";
    const std::string portFile = dir_ + "/port", files = dir_ + "/files", record = dir_ + "/record";
    pid_ = ::fork();
    if (pid_ == 0) {
      if (netns >= 0 && ::setns(netns, CLONE_NEWNET) != 0) ::_exit(126);
      // The server's output is kept in a file, so that the error below can quote it when no port
      // appears.
      const int log = ::open((dir_ + "/server.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (log >= 0) {
        ::dup2(log, 1);
        ::dup2(log, 2);
      }
      ::execl("/usr/bin/python3", "python3", script.c_str(), portFile.c_str(), files.c_str(), record.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The child holds its own copy of the descriptor after the fork, so closing this one does not
    // disturb its setns.
    if (netns >= 0) ::close(netns);
    if (pid_ < 0) {
      error = "fork failed";
      return;
    }
    // The port file doubles as the ready signal. waitpid with WNOHANG returns 0 while the child
    // runs, so any other result means it has ended, and the wait stops early instead of running to
    // its limit.
    testsupport::waitFor([&] { return !testsupport::readFile(portFile).empty() || ::waitpid(pid_, nullptr, WNOHANG) != 0; }, 30);
    // atoi gives 0 for empty text, so one test covers both a missing port and an unusable one.
    port = std::atoi(testsupport::readFile(portFile).c_str());
    if (port <= 0) error = "the upgrade server did not start: " + testsupport::readFile(dir_ + "/server.out");
  }
  ~upgradeServer() { stop(); }
  void stop() {
    // Clearing the id afterwards matters when a test stops the server itself: the destructor calls
    // stop() again, and by then the system may have given the old number to another process.
    testsupport::terminate(pid_, 10);
    pid_ = -1;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  // The image (and its signature) the server answers with; none: "nothing newer".
  void offer(const std::string& image, const std::string& signature) const {
    // Both files go first, because copy_file throws when its target exists. An empty argument then
    // really means absent: an image offered without a signature cannot pick up the one from the
    // offer before.
    std::filesystem::remove(dir_ + "/files/firmware");
    std::filesystem::remove(dir_ + "/files/firmware.sig");
    if (!image.empty()) std::filesystem::copy_file(image, dir_ + "/files/firmware");
    if (!signature.empty()) std::filesystem::copy_file(signature, dir_ + "/files/firmware.sig");
  }
  std::vector<served_t> requests() const {
    std::vector<served_t> out;
    std::istringstream lines(testsupport::readFile(dir_ + "/record"));
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> f;
      size_t start = 0;
      // Cuts the line at each tab. For "POST", "/p", "t", "b", "d" joined by four tabs the loop
      // pushes the first four, and the push after it adds "d", which no tab follows.
      for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
        f.push_back(line.substr(start, tab - start));
      f.push_back(line.substr(start));
      // A short line is padded with empty strings, so the five indexes below exist; columns past
      // the fifth are dropped.
      f.resize(5);
      out.push_back({f[0], f[1], f[2], f[3], f[4]});
    }
    return out;
  }
  void forget() const { std::filesystem::remove(dir_ + "/record"); }
  std::string record() const { return dir_ + "/record"; }

  int port = 0;
  std::string error;

 private:
  static inline int count_ = 0;
  pid_t pid_ = -1;
  std::string dir_;
};

pid_t unitProcess() { return std::atoi(testsupport::readFile(unit->root() + "/run/sandbox.pid").c_str()); }

// The description's fields by name ("board" -> "X", ...).
std::map<std::string, std::string> fields(const std::string& description) {
  std::map<std::string, std::string> out;
  std::istringstream words(description);
  for (std::string w; words >> w;) {
    // Only the first '=' divides name from value, so "a=b=c" becomes "a" with "b=c". Words without
    // '=' are skipped, and a repeated name keeps its last value.
    const size_t eq = w.find('=');
    if (eq != std::string::npos) out[w.substr(0, eq)] = w.substr(eq + 1);
  }
  return out;
}

class UpgradeRequests : public webtest::UnitSuite {
 protected:
  void SetUp() override {
    UnitSuite::SetUp();
    // Without a ready unit the rest of the setup is left out and `server` stays null.
    if (!unitReady()) return;
    // The last number tells the two users apart: 0 makes ursula the plain user and 1 makes viola
    // the view-only one.
    ASSERT_NO_FATAL_FAILURE(setUsers("up-s3cret", {{"ursula", "ursulapw", 0}, {"viola", "violapw", 1}}));
    ASSERT_FALSE(admin.login("admin", "up-s3cret").empty());
    ASSERT_FALSE(user.login("ursula", "ursulapw").empty());
    ASSERT_FALSE(viewer.login("viola", "violapw").empty());
    // login() returns the answer even when the login was refused, so a non-empty answer proves
    // little. The key is set only when a session cookie came back.
    ASSERT_FALSE(admin.key.empty() || user.key.empty() || viewer.key.empty());
    server = std::make_unique<upgradeServer>(unitProcess());
    ASSERT_EQ(server->error, "");
    // Has to follow the start of the server, because the port is not known before.
    ASSERT_EQ(unit->ctl({"config", "upgradeServer", server->base()}), 0);
    // The tests read these files as evidence and compare some of them with "(none)", so traces of
    // an earlier test would give false results.
    std::filesystem::remove(unit->root() + "/var/log/fetch.log");
    std::filesystem::remove(unit->root() + "/tmp/upload");
    std::filesystem::remove(unit->root() + "/tmp/upload.sig");
    std::filesystem::remove(unit->root() + "/var/progress");
  }
  void TearDown() override { server.reset(); }
  std::string action(const webClient& who, const std::string& name) const {
    // postWithToken fetches the token from a page anew for each post, under the session of `who`.
    return who.postWithToken("upgrade.html", "formHandler=action&action=" + name);
  }
  webClient admin, user, viewer;
  std::unique_ptr<upgradeServer> server;
};

TEST_F(UpgradeRequests, OnlyAnAdministratorWithTheFormsTokenMayAsk) {
  const std::string permission = "You don't have permission to do that. Login as admin and try again.";
  const std::string token =
      "This form did not come from a page of this unit, or it has expired. Reload the page and try again.";
  for (const char* name : {"upgradenow", "getunique", "getlatest"}) {
    SCOPED_TRACE(name);
    struct row_t {
      const char* who;
      std::string answer;
      // A reference to one of the two texts above, which outlive the rows.
      const std::string& want;
    } rows[] = {
        {"view-only user", action(viewer, name), permission},
        {"plain user", action(user, name), permission},
        {"administrator without the token", admin.post("upgrade.html", std::string("formHandler=action&action=") + name),
         token},
    };
    // The posts were already made while the rows were being filled; this loop only judges the
    // answers.
    for (const row_t& r : rows) {
      SCOPED_TRACE(r.who);
      EXPECT_EQ(webtest::message(r.answer), r.want) << r.answer.substr(0, 400);
      EXPECT_EQ(r.answer.find("name=\"request\""), std::string::npos) << "the refused got the request form";
    }
  }
  // Checked once for all nine refused posts. The fetch log is the second witness, from the unit's
  // side.
  EXPECT_TRUE(server->requests().empty()) << "a refused request reached the upgrade server";
  EXPECT_EQ(unitFile("/var/log/fetch.log"), "(none)");
}

TEST_F(UpgradeRequests, TheRequestCarriesOnlyTheUnitsDescriptionInAPostBody) {
  std::string keyHash;
  ASSERT_EQ(testsupport::run({"/usr/bin/sha1sum", unit->root() + "/setup/certs/ssh_host_dsa_key"}, &keyHash), 0);
  // sha1sum prints 40 hex digits and then the file name; the digits alone are what the "hash"
  // field has to match.
  keyHash = keyHash.substr(0, 40);
  struct row_t {
    const char* action;
    const char* wantfile;
    const char* message;
  } rows[] = {
      {"upgradenow", "0", "You already have the latest version of all components. Nothing to upgrade."},
      {"getunique", "1", "You already have the latest branding data. Nothing to upgrade."},
  };
  std::vector<std::string> nonces;
  for (const row_t& r : rows) {
    SCOPED_TRACE(r.action);
    // Clears both records, so that the count of one request and the log text below belong to this
    // action alone.
    server->forget();
    std::filesystem::remove(unit->root() + "/var/log/fetch.log");
    const std::string answer = action(admin, r.action);
    EXPECT_EQ(webtest::message(answer), r.message) << answer.substr(0, 400);
    EXPECT_EQ(unitFile("/tmp/upload"), "(none)") << "nothing newer, yet a file was kept";

    // One POST to the fixed path with no query; the description in the body.
    const std::vector<served_t> got = server->requests();
    // Fatal, because the lines below index the first request.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].path, UPGRADE_PATH);
    EXPECT_EQ(got[0].type, "application/x-www-form-urlencoded");
    const std::map<std::string, std::string> f = fields(got[0].description);
    std::vector<std::string> names;
    for (const auto& [name, value] : f) names.push_back(name);
    // A std::map walks its keys in sorted order, so the expected list has to stay sorted too.
    // Comparing whole lists makes an extra field fail just as a missing one does.
    EXPECT_EQ(names, DESCRIPTION_FIELDS) << got[0].description;
    EXPECT_EQ(f.at("wantfile"), r.wantfile);
    EXPECT_EQ(f.at("hash"), keyHash);
    EXPECT_EQ(f.at("fs"), "10342");
    EXPECT_EQ(f.at("kernel"), "37");
    EXPECT_TRUE(std::regex_match(f.at("opt"), std::regex("[0-9a-f]{8}\\.[0-9a-f]{8}\\.[0-9a-f]{8}"))) << f.at("opt");
    // "opt" is three groups of eight hex digits with dots between them. The middle group starts
    // after eight digits and a dot, at index 9: "00000001.89abcdef.00000002" gives "89abcdef".
    nonces.push_back(f.at("opt").substr(9, 8));
    EXPECT_EQ(got[0].body.find("hostname"), std::string::npos);
    EXPECT_EQ(got[0].description.find("kvm-unit"), std::string::npos) << "configuration values were sent";

    // What the transport was asked: the URL holds nothing of the unit.
    const std::string asked = unitFile("/var/log/fetch.log");
    // The space before "request=" directly after the path shows that nothing was appended to the
    // URL.
    EXPECT_NE(asked.find("POST " + server->base() + UPGRADE_PATH + " request="), std::string::npos) << asked;
    EXPECT_EQ(asked.find('?'), std::string::npos) << asked;
  }
  EXPECT_NE(nonces[0], nonces[1]) << "the random word repeated";

  // Handed to the browser: a form posting the same request, no URL with it.
  server->forget();
  const std::string answer = action(admin, "getlatest");
  EXPECT_TRUE(server->requests().empty()) << "the unit asked the server itself";
  // Either header would send the browser on to a URL by itself; the request may leave only through
  // the form below.
  EXPECT_EQ(webtest::header(answer, "Refresh"), "");
  EXPECT_EQ(webtest::header(answer, "Location"), "");
  std::smatch m;
  const std::string page = webtest::body(answer);
  ASSERT_TRUE(std::regex_search(page, m, std::regex("<form method=\"POST\" action=\"([^\"]*)\" id=\"download\">"))) << page;
  EXPECT_EQ(m[1].str(), server->base() + UPGRADE_PATH);
  ASSERT_TRUE(std::regex_search(page, m, std::regex("name=\"request\" value=\"([A-Za-z0-9+/=]+)\""))) << page;
}

TEST_F(UpgradeRequests, ASignedImageIsWrittenAndOthersChangeNothing) {
  webtest::testImages images;
  ASSERT_NO_FATAL_FAILURE(webtest::makeTestImages(testing::TempDir() + "/upgrade-images", &images));
  const std::string before = webtest::fpgaFlash();
  // If the flash could not be read, "(none)" would equal "(none)" later and the unchanged checks
  // would pass without proof.
  ASSERT_NE(before, "(none)");
  // The refused images have to come before the good one, since each is compared with `before` and
  // the good one changes the flash.
  for (const webtest::imageRefusal& r : webtest::refusedImages(images)) {
    SCOPED_TRACE(r.what);
    server->offer(r.image, r.signature);
    webtest::expectRefused(action(admin, "upgradenow"), r, before);
  }
  server->offer(images.image, images.signature);
  webtest::expectWritten(action(admin, "upgradenow"), images, before, admin);
}

TEST_F(UpgradeRequests, AServerThatCannotBeReachedChangesNothing) {
  // A file uploaded earlier stays as it was.
  testsupport::writeFile(unit->root() + "/tmp/upload", "uploaded earlier");
  const std::string before = webtest::fpgaFlash();
  const std::string base = server->base();
  // The unit's setting still names this port, but nothing listens there any more.
  server->stop();
  const std::string answer = action(admin, "upgradenow");
  EXPECT_EQ(webtest::message(answer), "Couldn't access upgrade server directly (2).") << answer.substr(0, 400);
  // The browser is offered its own way to the server instead.
  EXPECT_NE(answer.find("action=\"" + base + UPGRADE_PATH + "\""), std::string::npos) << answer.substr(0, 800);
  EXPECT_EQ(unitFile("/tmp/upload"), "uploaded earlier");
  EXPECT_EQ(unitFile("/tmp/upload.sig"), "(none)");
  EXPECT_EQ(unitFile("/var/progress").find("Starting write"), std::string::npos);
  // A plain comparison inside EXPECT_TRUE keeps the flash contents out of the failure output.
  EXPECT_TRUE(webtest::fpgaFlash() == before);
  EXPECT_NE(unitFile("/var/log/messages").find("Couldn't access upgrade server directly (2)."), std::string::npos);
  std::error_code ec;
  // rfind with position 0 matches only at the start of the name, so this looks for the prefix
  // "upgrade-". The error code keeps a folder that cannot be opened from throwing.
  for (const auto& e : std::filesystem::directory_iterator(unit->root() + "/tmp", ec))
    EXPECT_EQ(e.path().filename().string().rfind("upgrade-", 0), std::string::npos) << "a temporary file stayed";
}

TEST_F(UpgradeRequests, AUnitThatCannotDescribeItselfAsksNothing) {
  const std::string key = unit->root() + "/setup/certs/ssh_host_dsa_key";
  // The other tests share this unit's key, so it is written back below. The checks in between are
  // non-fatal, because a fatal one would return before the key is restored.
  const std::string saved = testsupport::readFile(key);
  testsupport::writeFile(key, "short\n");
  for (const char* name : {"upgradenow", "getunique", "getlatest"}) {
    SCOPED_TRACE(name);
    const std::string answer = action(admin, name);
    EXPECT_EQ(webtest::message(answer), "Trouble determining version information. Try manual methods.");
    EXPECT_EQ(answer.find("id=\"download\""), std::string::npos) << answer.substr(0, 600);
  }
  testsupport::writeFile(key, saved);
  EXPECT_TRUE(server->requests().empty()) << "the server was asked without a description";
  EXPECT_EQ(unitFile("/var/log/fetch.log"), "(none)");
}

TEST_F(UpgradeRequests, TheBrowserPostsTheRequestItself) {
  // The browser runs outside the unit's network: it reaches a server here.
  upgradeServer reachable(0);
  ASSERT_EQ(reachable.error, "");
  // Replaces the address from SetUp, so the page the browser gets names the server outside the
  // unit's network.
  ASSERT_EQ(unit->ctl({"config", "upgradeServer", reachable.base()}), 0);
  std::string out;
  const int rc = testsupport::run({"/usr/bin/python3", std::string(WEB_SOURCE_DIR) + "/tests/upgrade_browser.py",
                                   unit->web(), "admin", "up-s3cret", reachable.base() + UPGRADE_PATH,
                                   reachable.record()}, &out);
  ASSERT_EQ(rc, 0) << out;
  // The record may be written a little after the browser script has ended, so the test waits for
  // it.
  ASSERT_TRUE(testsupport::waitFor([&] { return !reachable.requests().empty(); }, 30)) << "the browser posted nothing";
  const served_t got = reachable.requests()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.path, UPGRADE_PATH);
  const std::map<std::string, std::string> f = fields(got.description);
  std::vector<std::string> names;
  for (const auto& [name, value] : f) names.push_back(name);
  EXPECT_EQ(names, DESCRIPTION_FIELDS) << got.description;
  // Looks before reading, so a missing field shows up as a failed comparison instead of an
  // exception.
  EXPECT_EQ(f.count("wantfile") ? f.at("wantfile") : "", "0") << got.description;
  // The fixture's own server still runs inside the unit's network and must have received nothing.
  EXPECT_TRUE(server->requests().empty()) << "the unit asked the server itself";
}
}  // namespace
