// nph-panel: the web interface's CGI program (one run answers one request).
#include <cstdio>

#include "common/log.h"
#include "web/request.h"

// The C library's assertion failures answer with the error page too.
extern "C" [[noreturn]] void __assert_fail(const char* expression, const char* file, unsigned int line,
                                           const char* function) noexcept {
  char report[1024];
  std::snprintf(report, sizeof report, "\n\rAssertion failed (%s:%u): %s()\n \"%s\"\n\n", file, line, function,
                expression);
  std::fputs(report, stderr);
  webDie(report);
}

int main(int argc, char** argv) { return nphMain(argc, argv); }
