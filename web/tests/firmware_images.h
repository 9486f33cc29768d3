// Firmware images for the flash writer of the running unit, and what it
// made of them: the tests that hand it an image (an upload, an online
// upgrade) make the same images and check the flash the same way.
#pragma once
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/files.h"
#include "testsupport/process.h"
#include "testsupport/wait.h"
#include "unit_suite.h"
#include "web_client.h"

namespace webtest {

// fwimage with these arguments; fails the test when it fails.
inline void fwimage(std::vector<std::string> args) {
  args.insert(args.begin(), testsupport::binDir() + "/fwimage");
  std::string out;
  ASSERT_EQ(testsupport::run(args, &out), 0) << out;
}

// An FPGA image of 150 KiB (more than one erase block) signed with the
// test key, and the ways it may come wrong.
struct testImages {
  std::string image, signature;  // the image and its good signature
  std::string otherSignature;    // the image signed by a key the unit does not trust
  std::string corrupted;         // the image with one bit changed after signing
};

// Makes the images in the folder dir and has the running unit trust the
// test key. Wrap in ASSERT_NO_FATAL_FAILURE.
inline void makeTestImages(const std::string& dir, testImages* out) {
  const std::string keys = FLASHWR_TEST_KEYS;
  testsupport::writeFile(unit->root() + "/setup/firmware-key.pem", testsupport::readFile(keys + "/test-key.pub.pem"));
  std::filesystem::create_directories(dir);
  std::string data(150 * 1024, '\0');
  uint32_t x = 2654435761u;
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  testsupport::writeFile(dir + "/fw.data", data);
  const testImages made{dir + "/fpga.img", dir + "/fpga.img.sig", dir + "/other.sig", dir + "/bad.img"};
  ASSERT_NO_FATAL_FAILURE(fwimage(
      {"item", "-o", made.image, "-i", dir + "/fw.data", "-c", "fpga.img", "-F", std::to_string(0x300), "-t", "1700000000"}));
  ASSERT_NO_FATAL_FAILURE(fwimage({"sign", "-k", keys + "/other-key.pem", made.image}));
  std::filesystem::rename(made.signature, made.otherSignature);
  ASSERT_NO_FATAL_FAILURE(fwimage({"sign", "-k", keys + "/test-key.pem", made.image}));
  std::string corrupted = testsupport::readFile(made.image);
  corrupted[1000] ^= 0x10;
  testsupport::writeFile(made.corrupted, corrupted);
  *out = made;
}

// The images the writer must refuse, with a signature ("" none) and the
// reason its progress text must give.
struct imageRefusal {
  const char* what;
  std::string image, signature;
  const char* why;
};
inline std::vector<imageRefusal> refusedImages(const testImages& t) {
  return {
      {"unsigned", t.image, "", "Missing or bad signature."},
      {"signed by another key", t.image, t.otherSignature, "Missing or bad signature."},
      {"corrupted after signing", t.corrupted, t.signature, "Corrupt file data"},
  };
}

// The FPGA partition of the simulated flash.
inline std::string fpgaFlash() { return unitFile("/run/board/flash/fpga.bin"); }

// Waits (bounded) for the writer to finish: started, and no longer running
// on this unit's upload. Its last progress text.
inline std::string writerFinished() {
  const auto progress = [] { return unitFile("/var/progress"); };
  testsupport::waitFor(
      [&] {
        return progress().find("Starting write to flash") != std::string::npos &&
               testsupport::processesMentioning(unit->root() + "/tmp/upload").empty();
      },
      120);
  return progress();
}

// The answer that handed the writer a refused image, and after it: the
// writer's reason, and the flash as it was before.
inline void expectRefused(const std::string& answer, const imageRefusal& r, const std::string& flashBefore) {
  EXPECT_NE(answer.find("<h1>Writing the firmware</h1>"), std::string::npos) << answer.substr(0, 400);
  const std::string text = writerFinished();
  EXPECT_NE(text.find(r.why), std::string::npos) << text;
  EXPECT_NE(text.find("(Flash memory was not changed.)"), std::string::npos) << text;
  EXPECT_TRUE(fpgaFlash() == flashBefore) << "a refused image changed the flash";
}

// The answer that handed the writer the good image, and after it: the
// image at the start of the partition, the blocks past its two erase blocks
// as they were, and the writer's page saying so to the administrator.
inline void expectWritten(const std::string& answer, const testImages& t, const std::string& flashBefore,
                          const webClient& admin) {
  EXPECT_NE(answer.find("<h1>Writing the firmware</h1>"), std::string::npos) << answer.substr(0, 400);
  const std::string text = writerFinished();
  EXPECT_NE(text.find("Done (success)."), std::string::npos) << text;
  const std::string written = testsupport::readFile(t.image);
  const std::string now = fpgaFlash();
  ASSERT_EQ(now.size(), flashBefore.size());
  ASSERT_GE(now.size(), 256 * 1024u);
  EXPECT_TRUE(now.substr(0, written.size()) == written) << "the flash does not hold the image";
  EXPECT_TRUE(now.substr(256 * 1024) == flashBefore.substr(256 * 1024)) << "the writer touched blocks past the image";
  const std::string page = admin.get("flashwr.html");
  EXPECT_NE(page.find("Done (success)."), std::string::npos) << page;
}

}  // namespace webtest
