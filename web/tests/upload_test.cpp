// Multipart uploads through the real web server of a running unit, posted
// by curl as a browser posts them: files into the virtual disk (read back
// with mtools and through the browse URL), the refusals (a form without
// token or boundary, the wrong user, destinations outside the permitted
// places), certificates made by openssl, and a firmware image written by
// the flash writer into the simulated flash, checked byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "firmware_images.h"
#include "sandbox_harness.h"
#include "testsupport/files.h"
#include "testsupport/process.h"
#include "testsupport/skip.h"
#include "testsupport/wait.h"
#include "unit_suite.h"
#include "web/upload.h"
#include "web_client.h"

using webtest::unit;
using webtest::unitFile;
using webtest::webClient;

namespace {
// Files are built locally, posted as multipart forms by one of three logged-in users, and then
// looked for where the unit should have put them, by reading its root folder directly or by
// running mtools on its disk image. The answer's message alone is therefore not taken as proof.
// The tests share one running unit, so they format the disk or delete leftovers before relying on
// a file being absent. Refused cases run before accepted ones wherever both would touch the same
// target.
constexpr size_t KIB = 1024;

std::string work() { return testing::TempDir(); }

// A second call with the same name replaces the file, which the certificate rows use to send
// different contents under one name.
std::string localFile(const std::string& name, const std::string& content) {
  const std::string path = work() + "/" + name;
  testsupport::writeFile(path, content);
  return path;
}

// A xorshift generator: the same seed gives the same bytes on each run, so a failure can be
// repeated. Xorshift never leaves a state of zero, and the added 1 keeps seed 0 from starting
// there. Only the low byte of each 32-bit state is kept.
std::string randomBytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Collects the output in a local string, so callers that need only the exit code can leave `out`
// away. A given string is replaced, not appended to.
int runTool(const std::vector<std::string>& argv, std::string* out = nullptr) {
  std::string text;
  const int rc = testsupport::run(argv, &text);
  if (out) *out = text;
  return rc;
}

class Uploads : public webtest::UnitSuite {
 protected:
  void SetUp() override {
    UnitSuite::SetUp();
    if (!unitReady()) return;
    ASSERT_NO_FATAL_FAILURE(setUsers("s3cret", {{"olive", "olivepw", 0}, {"vera", "verapw", 1}}));
    ASSERT_FALSE(admin.login("admin", "s3cret").empty());
    ASSERT_FALSE(olive.login("olive", "olivepw").empty());
    ASSERT_FALSE(vera.login("vera", "verapw").empty());
    // login() hands back the answer even for a refused login; the session key is what shows that
    // it worked.
    ASSERT_FALSE(admin.key.empty() || olive.key.empty() || vera.key.empty());
  }
  // A fresh floppy in the driver.
  void freshDisk() {
    const std::string answer = admin.postWithToken("disk.html", "diskcmd=format");
    // The first letter is left out so that both "Format" and "format" match.
    ASSERT_NE(webtest::message(answer).find("ormat"), std::string::npos) << answer;
  }
  // Lists the image file itself, with subfolders, without going through the web server, so it is a
  // check independent of the code under test.
  std::string mdir(const std::string& path) {
    std::string out;
    runTool({"/usr/bin/mdir", "-i", unit->root() + "/var/disk-image", "-/", path}, &out);
    return out;
  }
  webClient admin, olive, vera;
};

TEST_F(Uploads, FilesLandInTheVirtualDisk) {
  freshDisk();
  // Data that looks like a separator without being one, and a name sent
  // with a Windows path.
  std::string data = "line\r\n--\r\n--not-the-boundary\r\n-";
  // Random bytes bring in zeros, line ends and values above 127, which code that treats the data
  // as text would damage.
  data += randomBytes(100 * KIB, 3);
  // The file ends with the same four bytes that start the real separator right after it. A parser
  // that has matched "\r\n--" has to give these bytes back to the file when the rest does not fit.
  data += "\r\n--";
  const std::string file = localFile("data.bin", data);
  const std::string answer = olive.upload(
      "browse.html/", {"formToken=" + olive.token(), "destPath=/", "postAction=7",
                       "file=@" + file + ";filename=C:\\Users\\olive\\Report 1.bin"});
  EXPECT_EQ(webtest::message(answer), "Successful upload.") << answer.substr(0, 400);
  // Only the part after the last backslash may become the name on the disk.
  EXPECT_NE(mdir("::/").find("Report 1.bin"), std::string::npos) << mdir("::/");
  std::string copied;
  ASSERT_EQ(runTool({"/usr/bin/mcopy", "-i", unit->root() + "/var/disk-image", "::/Report 1.bin", work() + "/back.bin"}), 0);
  // Compared inside EXPECT_TRUE, so a failure does not print 100 KiB of binary data.
  EXPECT_TRUE(testsupport::readFile(work() + "/back.bin") == data) << "the stored file differs from the upload";
  EXPECT_TRUE(webtest::body(olive.get("browse.html/Report%201.bin")) == data) << "the download differs";

  // Into a directory, back to the page that posted.
  ASSERT_EQ(runTool({"/usr/bin/mmd", "-i", unit->root() + "/var/disk-image", "::/Docs"}), 0);
  // Built with request() rather than upload(), because it needs a Referer header of its own. With
  // this postAction the answer is a redirect to that page instead of a message.
  const std::string back = olive.request(
      "nph-panel.cgi/browse.html/Docs/",
      {"-H", "Referer: " + unit->web() + "nph-panel.cgi/browse.html/Docs/", "-F", "formToken=" + olive.token(), "-F",
       "destPath=/Docs", "-F", "postAction=1", "-F", "file=@" + localFile("n.txt", "note") + ";filename=note.txt"});
  EXPECT_NE(back.find("302 Found"), std::string::npos) << back.substr(0, 300);
  EXPECT_EQ(webtest::header(back, "Location"), unit->web() + "nph-panel.cgi/browse.html/Docs/");
  // mdir pads the short name and the extension into columns and then prints the size: "note",
  // "txt" and the 4 bytes of the content.
  EXPECT_NE(mdir("::/Docs").find("note     txt         4"), std::string::npos) << mdir("::/Docs");
}

TEST_F(Uploads, RefusedUploadsKeepNothing) {
  freshDisk();
  const std::string passwdBefore = unitFile("/etc/passwd");
  const std::string file = localFile("evil.txt", "evil contents\n");
  const std::string permission = "You don't have permission to do that. Login as admin and try again.";
  struct row_t {
    const char* what;
    const webClient* who;
    // The order matters: the row with the destination after the file checks that a late field is
    // judged like an early one.
    std::vector<std::string> parts;  // the token is added unless told otherwise
    bool token;
    std::string want;
  } rows[] = {
      {"no token", &admin, {"file=@" + file}, false,
       "Upload failed: This form did not come from a page of this unit, or it has expired. Reload the page and try again."},
      {"view-only user", &vera, {"file=@" + file}, true, permission},
      {"user writes firmware", &olive, {"postAction=2", "file=@" + file}, true, permission},
      {"user installs a certificate", &olive, {"postAction=11", "file=@" + file}, true, permission},
      {"user keeps a file elsewhere", &olive, {"destFile=/tmp/x", "file=@" + file}, true, permission},
      {"file over the unit's passwords", &admin, {"destFile=/etc/passwd", "file=@" + file}, true,
       "Upload failed: Unable to write into that file."},
      {"climbing out of /tmp", &admin, {"destFile=/tmp/../etc/passwd", "file=@" + file}, true,
       "Upload failed: Unable to write into that file."},
      {"destination after the file", &admin, {"file=@" + file, "destFile=/etc/passwd"}, true,
       "Upload failed: Unable to write into that file."},
      {"climbing out of the disk", &admin, {"destPath=/..", "file=@" + file + ";filename=x.txt"}, true,
       "Upload failed: Unable to write into that file."},
      {"a name that climbs", &admin, {"destPath=/", "file=@" + file + ";filename=.."}, true,
       "Upload failed: Unable to write into that file."},
  };
  for (const row_t& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<std::string> parts = r.parts;
    // The token goes to the front, ahead of the file, and belongs to the user of the row. Thus the
    // other rows are refused for their own reason and not for a missing token.
    if (r.token) parts.insert(parts.begin(), "formToken=" + r.who->token());
    const std::string answer = r.who->upload("upgrade.html", parts);
    EXPECT_EQ(webtest::message(answer), r.want) << answer.substr(0, 400);
    // Checked after every row, so that the trace names the case that left something behind.
    EXPECT_EQ(unitFile("/etc/passwd"), passwdBefore);
    EXPECT_EQ(unitFile("/tmp/upload"), "(none)");
    EXPECT_EQ(unitFile("/tmp/x"), "(none)");
    std::error_code ec;
    // Partial files are found by the start of their name, since rfind with position 0 looks
    // nowhere else.
    for (const auto& e : std::filesystem::directory_iterator(unit->root() + "/tmp", ec))
      EXPECT_EQ(e.path().filename().string().rfind("upload-part", 0), std::string::npos) << "a partial file stayed";
  }
  // The name used by the row that climbs out of the disk: it must not have landed in the disk's
  // root either.
  EXPECT_EQ(mdir("::/").find("x.txt"), std::string::npos);

  // A body without a boundary is read to its end and refused.
  const std::string noBoundary = admin.request(
      "nph-panel.cgi/upgrade.html", {"--data-binary", "--x\r\n\r\nabc", "-H", "Content-Type: multipart/form-data"});
  EXPECT_EQ(webtest::message(noBoundary), "Upload failed: no boundary") << noBoundary.substr(0, 300);

  // A body over the size cap is read to its end and refused: the browser
  // gets the answer, not a reset.
  const std::string big = localFile("big.bin", "");
  // Growing an empty file sets its length without writing data, so the file passes the cap by 4096
  // bytes and, where the file system supports holes, takes almost no space.
  std::filesystem::resize_file(big, static_cast<uintmax_t>(UPLOAD_MAX_BYTES) + 4096);
  const std::string tooLarge = admin.upload("upgrade.html", {"formToken=" + admin.token(), "file=@" + big});
  // Removed before the check, so it is gone whatever the answer was.
  std::filesystem::remove(big);
  EXPECT_EQ(webtest::message(tooLarge), "Upload failed: file too large") << tooLarge.substr(0, 300);

  // The plain upload of a user: kept in the default place.
  const std::string ok = olive.upload("upgrade.html", {"formToken=" + olive.token(), "postAction=7", "file=@" + file});
  EXPECT_EQ(webtest::message(ok), "Successful upload.");
  EXPECT_EQ(unitFile("/tmp/upload"), "evil contents\n");
  // Later tests expect this path to be empty.
  std::filesystem::remove(unit->root() + "/tmp/upload");
}

TEST_F(Uploads, Certificates) {
  MACHINE_CANNOT_IF(testsupport::installed("openssl") ? "" : "openssl is not installed");
  const std::string key = work() + "/key.pem", rsaKey = work() + "/rsa.pem", cert = work() + "/cert.pem";
  std::string out;
  ASSERT_EQ(runTool({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days",
                     "2", "-subj", "/CN=unit.example"}, &out), 0) << out;
  // Rewrites the key in the older form that begins with "BEGIN RSA PRIVATE KEY", the line the
  // server certificate upload asks for. The key from the command above begins with "BEGIN PRIVATE
  // KEY".
  ASSERT_EQ(runTool({"/usr/bin/openssl", "rsa", "-traditional", "-in", key, "-out", rsaKey}, &out), 0) << out;
  const std::string certText = testsupport::readFile(cert);
  const std::string both = testsupport::readFile(rsaKey) + certText;
  // Starts without the folder, so a file found there later came from this test, and the accepted
  // uploads have to work although the folder was missing.
  std::filesystem::remove_all(unit->root() + "/setup/certs");
  struct row_t {
    const char* what;
    int postAction;
    std::string content;
    std::string want;
    const char* installed;  // "" nothing
    // The file holding the private key may be read by its owner alone (0600), while the CA
    // certificate is public (0644).
    unsigned mode;
  } rows[] = {
      {"too short", 11, std::string(40, 'x'), "Certificate wrong, too short: just 40 bytes.", "", 0},
      {"server without key", 10, certText, "Certificate wrong, missing: \"BEGIN RSA PRIVATE KEY\" line.", "", 0},
      {"CA without certificate", 11, testsupport::readFile(rsaKey),
       "Certificate wrong, missing: \"BEGIN CERTIFICATE\" line.", "", 0},
      {"CA certificate", 11, certText, "Successful certificate upload. Reboot unit to have it take effect.",
       "/setup/certs/custom-ca.pem", 0644},
      {"server key and certificate", 10, both, "Successful certificate upload. Reboot unit to have it take effect.",
       "/setup/certs/custom.pem", 0600},
  };
  for (const row_t& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string file = localFile("c.pem", r.content);
    const std::string answer = admin.upload(
        "upgrade.html", {"formToken=" + admin.token(), "postAction=" + std::to_string(r.postAction), "file=@" + file});
    EXPECT_EQ(webtest::message(answer), r.want) << answer.substr(0, 300);
    // An empty path marks a refused row. Those rows stand before the one that installs custom.pem,
    // so its absence can be checked after each of them.
    if (*r.installed) {
      EXPECT_EQ(unitFile(r.installed), r.content);
      struct stat st {};
      ASSERT_EQ(::stat((unit->root() + r.installed).c_str(), &st), 0);
      // The mask drops the file type bits that st_mode also carries.
      EXPECT_EQ(st.st_mode & 0777, r.mode);
    } else {
      EXPECT_EQ(unitFile("/setup/certs/custom.pem"), "(none)");
    }
  }
}

TEST_F(Uploads, ASignedFirmwareImageIsWrittenAndOthersChangeNothing) {
  webtest::testImages images;
  ASSERT_NO_FATAL_FAILURE(webtest::makeTestImages(work() + "/firmware", &images));
  const std::string before = webtest::fpgaFlash();
  // Two unreadable flashes would compare as equal, so the starting contents have to be real.
  ASSERT_NE(before, "(none)");
  // Each refused image is compared with the same `before`, so the accepted image, which changes
  // the flash, has to come last.
  for (const webtest::imageRefusal& r : webtest::refusedImages(images)) {
    SCOPED_TRACE(r.what);
    std::vector<std::string> parts = {"formToken=" + admin.token(), "postAction=2", "file=@" + r.image};
    // An unsigned case leaves the part out entirely rather than sending an empty one.
    if (!r.signature.empty()) parts.push_back("sig=@" + r.signature);
    webtest::expectRefused(admin.upload("upgrade.html", parts), r, before);
  }
  // The signature may come before the file it signs.
  webtest::expectWritten(admin.upload("upgrade.html", {"formToken=" + admin.token(), "postAction=2",
                                                       "sig=@" + images.signature, "file=@" + images.image}),
                         images, before, admin);
}
}  // namespace
