// Multipart bodies from a browser: the first line of the input is the
// boundary of the Content-Type, the rest the body on standard input. Any
// bytes are read without fault and never past the body's length, and a
// form that is refused (no session here) leaves no part file behind.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz_util.h"
#include "web/request.h"
#include "web/upload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = fuzz::unitRootOnce({"/tmp", "/var"});
  fuzz::quietLog();
  const auto p = fuzz::parts(data, size, "\n", 2);
  const std::string boundary(p[0].substr(0, p[0].find('\0')));
  setenv("CONTENT_TYPE", ("multipart/form-data; boundary=" + boundary).c_str(), 1);
  const std::string body = root + "/body";
  fuzz::writeFile(body, p[1]);
  if (!std::freopen(body.c_str(), "rb", stdin)) abort();
  curSession = nullptr;
  std::string page = "upload.html";
  doUpload(page, "", static_cast<long>(p[1].size()));
  for (const auto& entry : std::filesystem::directory_iterator(root + "/tmp")) {
    (void)entry;
    abort();  // a part file outlived the refused form
  }
  return 0;
}
