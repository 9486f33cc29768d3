// The virtual-disk pages through the real web server of a running unit: the
// disk form puts a fresh floppy into the driver, files are put into the
// image with mtools (the real peer that reads FAT) and read back through the
// browse URL, directories are made and entries deleted through the browse
// form, and the simulated host reads what the image holds.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sandbox_harness.h"
#include "testsupport/files.h"
#include "testsupport/process.h"
#include "testsupport/skip.h"
#include "testsupport/wait.h"
#include "unit_suite.h"
#include "web_client.h"

using webtest::unit;
using webtest::webClient;

namespace {
// Drives the disk pages of a running unit and checks the results against the image file itself.
// The fixture signs in as the administrator and formats a floppy; the tests then change the disk
// from one side and look at it from another. The mtools helper works on the image file directly,
// webClient goes through the pages, and the simulated host reads blocks. The image is the state
// they share, so what one step leaves there is what the next one finds, until SetUp formats it
// again for the next test.
std::string image() { return unit->root() + "/var/disk-image"; }

// mtools on the unit's image, as a person checking it would; exit code.
int mtools(const std::vector<std::string>& args, std::string* out = nullptr) {
  // The image option goes right after the program name and before the other arguments: {"mdir",
  // "::/"} becomes /usr/bin/mdir -i IMAGE ::/. The list must not be empty, because args[0] names
  // the program.
  std::vector<std::string> argv = {"/usr/bin/" + args[0], "-i", image()};
  argv.insert(argv.end(), args.begin() + 1, args.end());
  std::string text;
  const int rc = testsupport::run(argv, &text);
  // The output is handed over whatever the exit code, so that a failed assertion can print what
  // the tool said.
  if (out) *out = text;
  return rc;
}

// Bitwise CRC-32, low bit first, inverted at the start and at the end; an empty input gives 0.
// TheHostReadsTheImage looks for this sum in the simulated host's output, so both sides must
// compute the same variant.
uint32_t crc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    crc ^= b;
    // The subtraction gives all ones when the low bit is set and 0 when it is not, so the
    // polynomial is mixed in only when a one is shifted out: a crc of 2 becomes 1, a crc of 1
    // becomes 0xEDB88320.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Puts the content in the test's temporary folder, outside the unit, and returns the full path for
// mcopy or the browser script to pick up.
std::string localFile(const std::string& name, const std::string& content) {
  const std::string path = testing::TempDir() + "/" + name;
  testsupport::writeFile(path, content);
  return path;
}

class DiskPages : public webtest::UnitSuite {
 protected:
  // The order matters: the users must exist before the login, and the form post needs the session
  // the login gives.
  void SetUp() override {
    UnitSuite::SetUp();
    // A return inside UnitSuite::SetUp does not end this function, so without this check the steps
    // below would run against a unit that is not there.
    if (!unitReady()) return;
    ASSERT_NO_FATAL_FAILURE(setUsers("s3cret", {{"vera", "verapw", 1}}));
    ASSERT_FALSE(admin.login("admin", "s3cret").empty());
    ASSERT_FALSE(admin.key.empty());
    // A fresh, empty floppy in the driver for every test.
    const std::string answer = admin.postWithToken("disk.html", "diskcmd=format");
    // The first letter is left out so that the message may say Format or format.
    ASSERT_NE(webtest::message(answer).find("ormat"), std::string::npos) << answer;
    std::string listing;
    // Listing the root proves that mtools accepts the new image as a FAT disk, which the tests
    // build on.
    ASSERT_EQ(mtools({"mdir", "::/"}, &listing), 0) << listing;
  }
  webClient admin;
};

// The numbers on the page and in the dump describe one disk: 2880 blocks of 512 bytes are
// 1,474,560 bytes, or 1,440 KiB.
TEST_F(DiskPages, DiskPageShowsTheInsertedFloppy) {
  const std::string page = admin.get("disk.html");
  for (const char* want : {"<td id=\"disk-state\">Inserted</td>", "<td id=\"disk-type\">Floppy</td>",
                           "<td id=\"disk-size\">1,440 KiBytes</td>", "<td id=\"disk-access\">Read-write</td>",
                           "<td id=\"disk-image\">Floppy</td>",  // a name: no page serves the image
                           "href=\"/nph-panel.cgi/browse.html/\""})
    EXPECT_NE(page.find(want), std::string::npos) << want << "\n" << page;
  // With retstat=1 the answer is lines of key=value. The newline in each wanted text closes the
  // value, so numBlocks=28800 would not pass for 2880.
  const std::string dump = webtest::body(admin.postWithToken("disk.html", "diskcmd=none&retstat=1"));
  for (const char* want : {"inserted=1\n", "type=0\n", "writeable=1\n", "blockSize=512\n", "numBlocks=2880\n",
                           "path=/var/disk-image\n"})
    EXPECT_NE(dump.find(want), std::string::npos) << want << "\n" << dump;

  ASSERT_EQ(webtest::message(admin.postWithToken("disk.html", "diskcmd=eject")).empty(), false);
  const std::string ejected = admin.get("disk.html");
  EXPECT_NE(ejected.find("<td id=\"disk-state\">Ejected</td>"), std::string::npos) << ejected;
  EXPECT_NE(ejected.find("<td id=\"disk-size\">N/A</td>"), std::string::npos) << ejected;
  EXPECT_EQ(ejected.find("browse.html"), std::string::npos) << "nothing to browse without a disk";
}

// Covers both listings, HTML and text, and the downloads. One file name holds a quote, an
// ampersand, a plus and a literal %41, so each missing or doubled escaping step shows up.
TEST_F(DiskPages, ListsAndDownloadsWhatTheImageHolds) {
  // Names with characters that mean something in a URL or in HTML.
  const std::string readme = "hello\r\n--not a boundary\r\n";
  // Since 7 is odd, each full run of 256 bytes holds every byte value, NUL, CR and LF among them.
  // The i / 256 term shifts each run: the first starts 0, 7, 14 and the second 1, 8, 15, so a
  // swapped block is noticed.
  std::string binary;
  for (int i = 0; i < 70000; i++) binary += static_cast<char>((i * 7 + i / 256) & 0xFF);
  ASSERT_EQ(mtools({"mcopy", localFile("readme.txt", readme), "::/README.TXT"}), 0);
  ASSERT_EQ(mtools({"mmd", "::/Sub"}), 0);
  ASSERT_EQ(mtools({"mcopy", localFile("bin", binary), "::/Sub/it's & a+b%41.html"}), 0);

  const std::string root = webtest::body(admin.get("browse.html/"));
  EXPECT_NE(root.find("<a href='README.TXT' target='_blank'><tt>README.TXT</tt></a>"), std::string::npos) << root;
  EXPECT_NE(root.find("<a href='Sub/'><tt>Sub</tt></a>"), std::string::npos) << root;
  // The length of readme: 7 bytes for the first line and 18 for the second, each with its CR and
  // LF.
  EXPECT_NE(root.find("<td class=\"size\">25</td>"), std::string::npos) << root;

  const std::string sub = webtest::body(admin.get("browse.html/Sub/"));
  EXPECT_NE(sub.find("<tt>it&#39;s &amp; a+b%41.html</tt>"), std::string::npos) << sub;
  EXPECT_EQ(sub.find("it's"), std::string::npos) << "a raw quote in a page breaks out of its attribute";
  EXPECT_NE(sub.find("<a href='..'><tt>..</tt> (parent directory)</a>"), std::string::npos) << sub;
  EXPECT_NE(sub.find("70,000"), std::string::npos) << sub;

  const std::string text = webtest::body(admin.get("browse.txt/Sub/"));
  EXPECT_NE(text.find("File\t70,000\t"), std::string::npos) << text;

  struct download_t {
    const char* path;
    std::string want;
  } downloads[] = {
      {"browse.html/README.TXT", readme},
      {"browse.html/Sub/it's%20%26%20a%2Bb%2541.html", binary},
  };
  for (const download_t& d : downloads) {
    SCOPED_TRACE(d.path);
    const std::string answer = admin.get(d.path);
    EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer.substr(0, 300);
    EXPECT_EQ(webtest::header(answer, "Content-Type"), "application/octet-stream");
    EXPECT_EQ(webtest::header(answer, "Content-Disposition").rfind("attachment;", 0), 0u);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts, up to 70,000 binary
    // bytes, on a mismatch.
    EXPECT_TRUE(webtest::body(answer) == d.want) << "the download is not byte-identical";
  }
  // The second path decodes once to a name ending in a+bA.html, which is what the real name would
  // turn into if its %41 were decoded again. It must not be found.
  for (const char* missing : {"browse.html/NOPE.TXT", "browse.html/Sub/it's%20%26%20a%2BbA.html", "browse.html/../etc/passwd"}) {
    const std::string answer = admin.get(missing);
    EXPECT_NE(answer.find("404"), std::string::npos) << missing << "\n" << answer.substr(0, 200);
  }
  webClient nobody{unit.get(), ""};
  EXPECT_EQ(nobody.get("browse.html/README.TXT").find(readme), std::string::npos) << "a download needs a session";

  // A download goes from mcopy straight to the browser: it needs no room in
  // the unit's /tmp (on the board RAM), here none at all.
  const std::string tmp = unit->root() + "/tmp";
  // A plain file takes the folder's place, so nothing can be created below /tmp while the two
  // requests run. The folder is put back before their answers are checked.
  std::filesystem::rename(tmp, tmp + ".away");
  testsupport::writeFile(tmp, "");
  const std::string streamed = admin.get("browse.html/Sub/it's%20%26%20a%2Bb%2541.html");
  const std::string missing = admin.get("browse.html/NOPE.TXT");
  std::filesystem::remove(tmp);
  std::filesystem::rename(tmp + ".away", tmp);
  EXPECT_NE(streamed.find("200 OK"), std::string::npos) << streamed.substr(0, 300);
  EXPECT_TRUE(webtest::body(streamed) == binary) << "the download is not byte-identical: " << webtest::body(streamed).size()
                                                 << " bytes\n" << streamed.substr(0, 400);
  EXPECT_NE(missing.find("404"), std::string::npos) << missing.substr(0, 200);
}

// The rows run in order on one disk and build on each other: Deep needs the New Dir made before
// it, and deleting New Dir must take Deep along.
TEST_F(DiskPages, BrowseFormMakesAndDeletesEntries) {
  ASSERT_EQ(mtools({"mcopy", localFile("x.txt", "x"), "::/X.TXT"}), 0);
  webClient vera{unit.get(), ""};
  ASSERT_FALSE(vera.login("vera", "verapw").empty());
  struct row_t {
    const char* what;
    const webClient* who;
    std::string form;
    std::string wantMessage;  // "" : done, back to the listing
    const char* present;      // afterwards in the root listing ("" none)
    const char* absent;
  } rows[] = {
      {"mkdir", &admin, "filecmd=mkdir&item=/&dirname=New+Dir", "", "New Dir", ""},
      {"mkdir below", &admin, "filecmd=mkdir&item=/New+Dir&dirname=Deep", "", "Deep", ""},
      {"colon", &admin, "filecmd=mkdir&item=/&dirname=a%3Ab", "Illegal directory name.", "", "a:b"},
      {"slash", &admin, "filecmd=mkdir&item=/&dirname=a%2Fb", "Illegal directory name.", "", "a/b"},
      {"view-only user", &vera, "filecmd=mkdir&item=/&dirname=Vera",
       "You don't have permission to do that. Login as admin and try again.", "", "Vera"},
      {"delete a file", &admin, "filecmd=delete&item=/X.TXT", "", "", "X.TXT"},
      {"delete a tree", &admin, "filecmd=delete&item=/New+Dir", "", "", "New Dir"},
      {"delete what climbs out", &admin, "filecmd=delete&item=/../X", "Unable to delete file/dir? Check permissions.", "", ""},
  };
  for (const row_t& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string answer = r.who->postWithToken("browse.html/", r.form);
    EXPECT_EQ(webtest::message(answer), r.wantMessage) << answer.substr(0, 300);
    std::string listing;
    // Deep lies one level down, so its row lists New Dir; the other rows list the root.
    ASSERT_EQ(mtools({"mdir", std::string(r.present) == "Deep" ? "::/New Dir" : "::/"}, &listing), 0);
    if (*r.present) {
      EXPECT_NE(listing.find(r.present), std::string::npos) << listing;
    }
    // An empty text is found at position 0 of any string, so without this condition a row with no
    // absent name would fail.
    if (*r.absent) {
      EXPECT_EQ(listing.find(r.absent), std::string::npos) << listing;
    }
  }
  // A plain post from the signed-in administrator, without the form token, must be refused: a
  // session alone is not enough.
  EXPECT_NE(webtest::message(admin.post("browse.html/", "filecmd=mkdir&item=/&dirname=NoToken")).find("expired"),
            std::string::npos);
}

TEST_F(DiskPages, TheHostReadsTheImage) {
  const std::string content(5000, 'Q');
  ASSERT_EQ(mtools({"mcopy", localFile("q.txt", content), "::/Q.TXT"}), 0);
  std::string status;
  // The host may notice the new disk only after a while, so its status is polled until it shows
  // both the medium and the full capacity. The last status is kept for the failure message.
  ASSERT_TRUE(testsupport::waitFor([&] {
    unit->ctl({"host-disk", "status"}, &status);
    return status.find("medium present") != std::string::npos && status.find("capacity 2880 blocks") != std::string::npos;
  }, 30)) << status;
  // The host's blocks and the image file are the same bytes.
  std::string read;
  ASSERT_EQ(unit->ctl({"host-disk", "read", "0", "2880"}, &read), 0) << read;
  const std::string file = testsupport::readFile(image());
  char crc[16];
  // Eight digits with leading zeros: a sum of 0x1a2b is looked for as 00001a2b.
  std::snprintf(crc, sizeof crc, "%08x", crc32(file));
  EXPECT_NE(read.find(crc), std::string::npos) << read.substr(read.size() > 300 ? read.size() - 300 : 0);
}
}  // namespace

namespace {
// Python drives the browser and gets the unit's web address, the sign-in and the file to upload.
// Its exit code decides first; then mtools checks the image independently of what the browser
// showed.
TEST_F(DiskPages, UploadInABrowser) {
  std::string bytes;
  for (int i = 0; i < 30000; i++) bytes += static_cast<char>(i * 31 + 7);
  const std::string file = localFile("from-browser.bin", bytes);
  std::string out;
  const int rc = testsupport::run({"/usr/bin/python3", std::string(WEB_SOURCE_DIR) + "/tests/disk_browser.py",
                                   unit->web(), "admin", "s3cret", file}, &out);
  ASSERT_EQ(rc, 0) << out;
  // What the browser sent is in the image, byte for byte.
  ASSERT_EQ(mtools({"mcopy", "::/from-browser.bin", testing::TempDir() + "/back.bin"}), 0);
  EXPECT_TRUE(testsupport::readFile(testing::TempDir() + "/back.bin") == bytes) << "the uploaded file differs";
  std::string listing;
  ASSERT_EQ(mtools({"mdir", "::/"}, &listing), 0);
  // The upload script is given no such name, so the entry must come from its own steps in the
  // browser.
  EXPECT_NE(listing.find("Made Here"), std::string::npos) << listing;
}
}  // namespace
