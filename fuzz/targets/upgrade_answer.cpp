// What an upgrade server answers, as the unit takes it: the image the
// transport kept in /tmp/upload and the signature beside it, handed to the
// flash writer with the trailer option the web pages give it (trailer
// checks, bundle items), and the signature checked under the unit's key (the
// writer checks it only once every item has a flash device, and the
// harness's flash has none). Input: a big-endian 16-bit signature length,
// the signature, then the image.
//
// The writer must refuse every answer (status 5): nothing may ever be written.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/byteorder.h"
#include "flashwr/flashwr.h"
#include "fuzz_util.h"

namespace {
const std::string& rootOnce() {
  static const std::string root = [] {
    const std::string& r = fuzz::unitRootOnce({"/tmp", "/var", "/setup", "/proc"});
    // The seeds are signed with the tests' key: it is the unit's own here.
    std::filesystem::copy_file(UPGRADE_TEST_KEY, r + FIRMWARE_KEY_PATH);
    fuzz::writeFile(r + "/proc/cmdline", "console=ttyS0 TYPE=A\n");
    // The writer's report of each refusal is not wanted on the campaign's terminal.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) abort();
    ::close(null);
    return r;
  }();
  return root;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1 << 16)) return 0;
  const size_t sigLength = std::min<size_t>(loadBe16(data), size - 2);
  const std::string_view signature(reinterpret_cast<const char*>(data + 2), sigLength);
  const std::string_view image(reinterpret_cast<const char*>(data + 2 + sigLength), size - 2 - sigLength);
  // The writer dies on a file shorter than a trailer before it reads a byte
  // of it (there is nothing to check).
  if (image.size() < TRAILER_SIZE) return 0;
  const std::string upload = rootOnce() + "/tmp/upload";
  fuzz::writeFile(upload, image);
  if (sigLength) {
    fuzz::writeFile(upload + SIGNATURE_SUFFIX, signature);
  } else {
    ::unlink((upload + SIGNATURE_SUFFIX).c_str());
  }

  (void)signatureValid({reinterpret_cast<const uint8_t*>(image.data()), image.size()},
                       {reinterpret_cast<const uint8_t*>(signature.data()), signature.size()},
                       firmwarePublicKeyPem());

  char program[] = "flashwr", options[] = "-Tqf";
  char* argv[] = {program, options, const_cast<char*>(upload.c_str()), nullptr};
  const int status = flashwrMain(3, argv);
  if (status != 5) abort();  // anything but a refusal wrote, or tried to
  return 0;
}
