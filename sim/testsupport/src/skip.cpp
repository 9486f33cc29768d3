/*
 * Reads the CI variable, which decides whether a test the machine cannot run fails or is skipped.
 */
#include "testsupport/skip.h"

#include <cstdlib>
#include <string_view>

namespace testsupport {

bool underCi() {
  const char* ci = std::getenv("CI");
  return ci && (std::string_view(ci) == "true" || std::string_view(ci) == "1");
}

}  // namespace testsupport
