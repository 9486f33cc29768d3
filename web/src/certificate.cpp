// The install of an uploaded TLS certificate into the setup area.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "common/unitroot.h"
#include "hw/boardio.h"
#include "hw/machine.h"
#include "web/upload.h"

namespace {
constexpr long CERT_MIN_BYTES = 50;
constexpr long CERT_MAX_BYTES = 64 * 1024;

bool readText(const std::string& path, std::string* text, long* size) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[4096];
  size_t n;
  // The size is tested before each append, so reading ends at most one buffer beyond the limit.
  // That bounds the memory used and still lets the caller see that the file is too long.
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text->size() <= static_cast<size_t>(CERT_MAX_BYTES))
    text->append(buf, n);
  std::fclose(f);
  *size = static_cast<long>(text->size());
  return true;
}
}  // namespace

// Every check of the text comes before the setup area is made writable, so a refused upload never
// touches the flash.
int installCertificate(bool server, const std::string& file, const char* target, std::string* failure) {
  std::string text;
  long size = 0;
  // A file that cannot be opened leaves size at 0 and is therefore reported as too short, with 0
  // bytes.
  if (!readText(file, &text, &size) || size < CERT_MIN_BYTES) {
    char line[128];
    std::snprintf(line, sizeof line, "Certificate wrong, too short: just %ld bytes.", size);
    *failure = line;
    return -1;
  }
  if (size > CERT_MAX_BYTES) {
    *failure = "Certificate wrong, too long.";
    return -1;
  }
  static constexpr const char* keyLines[] = {"BEGIN RSA PRIVATE KEY", "END RSA PRIVATE KEY"};
  static constexpr const char* certLines[] = {"BEGIN CERTIFICATE", "END CERTIFICATE"};
  auto missing = [&](const char* words) {
    return text.find(std::string("-----") + words + "-----") == std::string::npos;
  };
  // Only a server certificate must bring its private key in the same file, and only the RSA form
  // of the marker lines is accepted; a key headed "BEGIN PRIVATE KEY" is refused.
  if (server)
    for (const char* words : keyLines)
      if (missing(words)) {
        *failure = std::string("Certificate wrong, missing: \"") + words + "\" line.";
        return -1;
      }
  for (const char* words : certLines)
    if (missing(words)) {
      *failure = std::string("Certificate wrong, missing: \"") + words + "\" line.";
      return -1;
    }
  if (machineSetupWritable(true) != 0) {
    *failure = "Unable to mount flash area R/W. Can't save certificate.";
    return -1;
  }
  const std::string to = unitPath(target);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(to).parent_path(), ec);
  // Written beside the target and renamed over it: a reader never sees half.
  const std::string part = to + ".new";
  std::filesystem::copy_file(file, part, std::filesystem::copy_options::overwrite_existing, ec);
  // The mode is set before the rename, so the target never appears under its final name with other
  // permissions; the server file holds a private key and gets 0600.
  if (!ec && ::chmod(part.c_str(), server ? 0600 : 0644) == 0) std::filesystem::rename(part, to, ec);
  else if (!ec) ec = std::make_error_code(std::errc::operation_not_permitted);
  machineSetupWritable(false);
  if (ec) {
    std::filesystem::remove(part, ec);
    *failure = "Unable to save the certificate.";
    return -1;
  }
  return 0;
}
