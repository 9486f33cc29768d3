// The online upgrade request. The unit's description goes to the upgrade
// server base64-encoded in a POST body (never in a URL, where proxies, logs
// and the browser's history would keep it), and holds only what the server
// needs to choose an image: no configuration. A fetched image is kept only
// once the transport delivered it whole, and goes to the flash writer like
// an uploaded one, which checks its signature and trailer before it writes.
#include "web/upgrade.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/ioctl.h>

#include "common/fileio.h"
#include "common/log.h"
#include "common/tf.h"
#include "common/unitroot.h"
#include "common/util.h"
#include "hw/config.h"
#include "hw/machine.h"
#include "hw/oem.h"
#include "vexa/ioctl.h"
#include "web/form.h"
#include "web/forms.h"
#include "web/request.h"
#include "web/upload.h"

namespace {
// The server recomputes the check word from the unit and random words with
// the same constant: a request built by this firmware, not typed by hand.
constexpr uint32_t UPGRADE_CHECK_XOR = 0x5c1e7a93u;
// The unit keeps no word of its own for the server.
constexpr uint32_t UPGRADE_UNIT_WORD = 0;
constexpr const char* HOST_KEY_PATH = "/setup/certs/ssh_host_dsa_key";
// The flash writer takes an image's signature from this file beside it.
constexpr const char* SIGNATURE_SUFFIX = ".sig";

std::string formAction, formRequest;

std::string firstLine(const std::string& path) {
  std::string text;
  readWholeFile(path, &text);
  return text.substr(0, text.find('\n'));
}

// The FPGA's version, or -1 when the driver cannot be reached.
int fpgaVersion() {
  const int fd = ::open(unitPath("/dev/vexa/0").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  int value = HWINFO_FPGA_VERSION;
  const int rc = ::ioctl(fd, VEXA_GET_HW_INFO, &value);
  ::close(fd);
  return rc == 0 ? value : -1;
}

// The root file system's build number; a small one is the rescue system's,
// and the main system mounted at /mnt tells the real one.
long fsVersion() {
  const long own = std::atol(firstLine(unitPath("/etc/version.num")).c_str());
  if (own > 9999) return own;
  return std::atol(firstLine(unitPath("/mnt/etc/version.num")).c_str());
}

// The kernel's build number after the first "#" of /proc/version; -1 without one.
int kernelBuild() {
  const std::string line = firstLine(unitPath("/proc/version"));
  const size_t hash = line.find('#');
  if (hash == std::string::npos) return -1;
  return std::atoi(line.c_str() + hash + 1);
}

// The server's base address: http or https, nothing a program could take
// for an option, no blanks or controls.
std::string serverBase() {
  const char* set = cfgGet(UPGRADE_SERVER_KEY);
  std::string base = set && *set ? set : UPGRADE_SERVER_DEFAULT;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!base.starts_with("http://") && !base.starts_with("https://")) return "";
  for (const unsigned char c : base)
    if (c <= ' ' || c >= 0x7F || c == '?' || c == '#') return "";
  return base;
}

// A private file in the unit's /tmp holding `bytes`; "" when it cannot be made.
std::string tempFile(const char* pattern, const std::string& bytes) {
  std::string path = unitPath(pattern);
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return "";
  const bool ok = writeAll(fd, bytes.data(), bytes.size());
  if (::close(fd) != 0 || !ok) {
    ::unlink(path.c_str());
    return "";
  }
  return path;
}

// Runs the transport: POSTs the body file to url, the answer into out.
// Its exit status (-1 when it could not run).
int fetch(const std::string& out, const std::string& url, const std::string& bodyFile) {
  const std::string program = machineCommand("fetch");
  const char* argv[] = {program.c_str(), out.c_str(), url.c_str(), bodyFile.c_str(), nullptr};
  // The answer page goes to standard output: the transport gets none of it,
  // nor the request body on standard input.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const int status = systemXArgv(argv, null >= 0 ? null : 2, null);
  if (null >= 0) ::close(null);
  return status;
}

// Fetches the image and its signature; the transport's status for the
// image. On 0 the image is in /tmp/upload, with its signature beside it
// when the server sent one; otherwise nothing there changed.
int fetchImage(const std::string& url, const std::string& body) {
  const std::string bodyFile = tempFile("/tmp/upgrade-request.XXXXXX", body);
  if (bodyFile.empty()) return -1;
  std::string imageFile = unitPath("/tmp/upgrade-image.XXXXXX");
  const int fd = ::mkstemp(imageFile.data());
  if (fd < 0) {
    ::unlink(bodyFile.c_str());
    return -1;
  }
  ::close(fd);
  const std::string sigFile = imageFile + SIGNATURE_SUFFIX;
  int status = fetch(imageFile, url, bodyFile);
  const bool signedImage = status == 0 && fetch(sigFile, url + SIGNATURE_SUFFIX, bodyFile) == 0;
  ::unlink(bodyFile.c_str());
  const std::string kept = unitPath("/tmp/upload");
  if (status == 0) {
    // A stale signature of an earlier upload never stays beside this image.
    ::unlink((kept + SIGNATURE_SUFFIX).c_str());
    if (::rename(imageFile.c_str(), kept.c_str()) != 0 ||
        (signedImage && ::rename(sigFile.c_str(), (kept + SIGNATURE_SUFFIX).c_str()) != 0))
      status = -1;
  }
  ::unlink(imageFile.c_str());
  ::unlink(sigFile.c_str());
  return status;
}
}  // namespace

int fileSha1Hex(char out[41], const char* path) {
  out[0] = '\0';
  std::string text;
  if (!readWholeFile(path, &text) || text.size() <= 9) return -1;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr) != 1 || length != 20) return -1;
  for (unsigned int i = 0; i < length; i++) std::snprintf(out + 2 * i, 3, "%02x", digest[i]);
  return 0;
}

int upgradeDescription(int wantfile, std::string* line) {
  const int fpga = fpgaVersion();
  const int kernel = kernelBuild();
  char hash[41];
  if (fpga < 0 || kernel < 0 || fileSha1Hex(hash, unitPath(HOST_KEY_PATH).c_str()) != 0) return -1;
  uint32_t nonce = 0;
  if (randomBytes(&nonce, sizeof nonce) != 0) return -1;
  const uint32_t check = (UPGRADE_UNIT_WORD * nonce) ^ UPGRADE_CHECK_XOR;
  const char* brand = tfGet(oemDatabase, "brand");
  char text[512];
  std::snprintf(text, sizeof text,
                "board=%c serial=%u prod=%c fpga=%d mux=%d oem=%u opt=%08x.%08x.%08x fs=%ld kernel=%d brand=%s "
                "wantfile=%d hash=%s",
                oem ? oem->board : 'X', unitSerialNumber, oem ? oem->code : 'X', fpga, 0,
                oem ? static_cast<unsigned>(oem->version) : 0u, UPGRADE_UNIT_WORD, nonce, check, fsVersion(), kernel,
                brand ? brand : "", wantfile, hash);
  *line = text;
  return 0;
}

int upgradeRequest(int wantfile, int fetchNow, std::string& message, std::string& page) {
  formAction.clear();
  formRequest.clear();
  std::string line;
  if (upgradeDescription(wantfile, &line) != 0) {
    message = "Trouble determining version information. Try manual methods.";
    return 0;
  }
  const std::string base = serverBase();
  if (base.empty()) {
    message = "The upgrade server's address is not usable.";
    return 0;
  }
  char* encoded = base64Encode(reinterpret_cast<const unsigned char*>(line.data()), line.size(), 0);
  if (!encoded) {
    message = "Trouble determining version information. Try manual methods.";
    return 0;
  }
  const std::string description = encoded;
  std::free(encoded);
  const std::string url = base + UPGRADE_PATH;

  if (fetchNow) {
    const int status = fetchImage(url, std::string(UPGRADE_FIELD) + "=" + urlEncode(description));
    if (status == FETCH_NOTHING_NEWER) {
      message = wantfile ? "You already have the latest branding data. Nothing to upgrade."
                         : "You already have the latest version of all components. Nothing to upgrade.";
      return 0;
    }
    if (status == 0) {
      page = "flashwr.html";
      backURL = "flashwr.html";
      startFlashWrite(unitPath("/tmp/upload"));
      return 0;
    }
    logIt(LOG_PRIO_LOCAL0_NOTICE, "Couldn't access upgrade server directly (2).");
    message = "Couldn't access upgrade server directly (2).";
  }
  // The browser posts the same request itself.
  formAction = url;
  formRequest = description;
  page = "download.html";
  return 0;
}

const std::string& upgradeFormAction() { return formAction; }
const std::string& upgradeFormRequest() { return formRequest; }
