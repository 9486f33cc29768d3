// /var/stunnel.conf: the TLS tunnel front end's settings: certificate, the
// fixed template, the PPP sections and one section per listening port.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "common/fileio.h"
#include "common/tf.h"
#include "common/unitroot.h"
#include "common/util.h"
#include "hw/oem.h"
#include "hw/sysfiles.h"
#include "sysfiles/sysfiles_out.h"

namespace {
constexpr const char* kPPPBlock =
    "\n# Additions solely for PPP use. Hardcoded.\n"
    "[vnc-PPP]\n accept  = 99.99.99.99:15900\n connect = 127.0.0.1:5900\n"
    "[https-PPP]\n accept  = 99.99.99.99:443\n connect = 127.0.0.1:80\n TIMEOUTclose = 0\n\n\n";

// The fixed template, appended unchanged; false when it cannot be read.
bool appendTemplate(SysFile& file) {
  const std::string path = unitPath(STUNNEL_TEMPLATE);
  std::string text;
  if (!readWholeFile(path, &text)) {
    perror(path.c_str());
    return false;
  }
  file.put(text);
  return true;
}

// The viewer sections of one interface: the full-size view, then one per
// scaled view enabled in vncSizes, each on the next port up.
void putViewerSections(SysFile& file, int& n, const std::string& address, uint32_t port) {
  if (port == 0) return;
  file.putf("[vnc%d]\n accept  = %s:%u\n connect = 127.0.0.1:5900\n", n++, address.c_str(), port);
  uint32_t sizes = cfgGetN("vncSizes");
  uint32_t k = 0;
  for (int bit = 0; bit < 4; ++bit) {
    if (!(sizes & (1u << bit))) continue;
    ++k;
    file.putf("[vnc%d]\n accept  = %s:%u\n connect = 127.0.0.1:%u\n", n++, address.c_str(), port + k,
              5900 + k);
  }
}
}  // namespace

int updateStunnel() {
  SysFile file(SYSFILE_STUNNEL, 0600);
  if (!file.isOpen()) return -1;
  bool custom = ::access(unitPath(CERT_CUSTOM).c_str(), R_OK) == 0;
  file.putf("# Certificate file:\ncert = %s\n\n", custom ? CERT_CUSTOM : CERT_DEFAULT);
  bool ok = appendTemplate(file);
  file.put(kPPPBlock);

  const std::string own = ipToStr(oemGetEth0Addr());
  const bool wan = hasEthernetOption && cfgGetN("bridgeEnable") == 0;
  const std::string wanAddress = ipToStr(cfgGetN("ip2"));
  int n = 0;
  putViewerSections(file, n, own, cfgGetN("rfbsPort"));
  if (wan) putViewerSections(file, n, wanAddress, cfgGetN("rfbs2Port"));

  if (uint32_t port = cfgGetN("httpsPort"))
    file.putf("[https]\n accept  = %s:%u\n connect = 127.0.0.1:80\n TIMEOUTclose = 0\n", own.c_str(), port);
  if (uint32_t port = cfgGetN("https2Port"); port && wan)
    file.putf("[https2]\n accept  = %s:%u\n connect = 127.0.0.1:80\n TIMEOUTclose = 0\n", wanAddress.c_str(),
              port);
  // A missing template still leaves a usable file, but the writer failed.
  return file.finish() == 0 && ok ? 0 : -1;
}
