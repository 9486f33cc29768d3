// Cookie headers from a browser: any text is searched for session keys
// without fault, finds no session but the one whose key it names, and a
// valid key after any text still finds its session.
#include <cstdlib>
#include <string>

#include "common/clock.h"
#include "common/sessions.h"
#include "common/tf.h"
#include "fuzz_util.h"
#include "web/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::unitRootOnce({"/var", "/var/run"});
  static session_t* const mine = [] {
    fuzz::quietLog();
    clockUseVirtual(1700000000000);
    cfgSet("passwd", "s3cret");  // no session without a cookie
    return usesLogin("admin", nullptr, 0x0A000002, 4000, "fuzz", SESSION_WEB, 1);
  }();
  if (!mine) abort();
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string cookie = text.substr(0, text.find('\0'));
  // The header is put in place without setenv, which keeps every value it
  // ever copied: a campaign would run out of memory.
  static std::string& header = *new std::string;  // never freed: the environment points into it
  header = "HTTP_COOKIE=" + cookie;
  putenv(header.data());
  checkCookie();
  if (curSession && curSession != mine) abort();
  header = "HTTP_COOKIE=" + cookie + "; LoginSession=" + sessionKeyText(mine->key);
  putenv(header.data());
  checkCookie();
  if (curSession != mine) abort();
  return 0;
}
