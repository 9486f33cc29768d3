// The one way a test says that this machine cannot run it (no FUSE device,
// no namespaces, no second user). Anywhere else that is a skip; under CI
// (CI=true) it is a failure, so that a green CI run means every test ran.
// A missing program, model or package is never a reason: the build and the
// package list provide them, and their absence must fail.
#pragma once
#include <gtest/gtest.h>

namespace testsupport {

// Whether the tests run under CI (the environment's CI is "true" or "1").
bool underCi();

}  // namespace testsupport

// In a test body, SetUp or a void helper: skips (fails under CI) with `why`.
#define MACHINE_CANNOT(why)                                                        \
  do {                                                                             \
    if (::testsupport::underCi())                                                  \
      GTEST_FAIL() << "under CI every test must run, but this machine cannot: " << (why); \
    else                                                                           \
      GTEST_SKIP() << (why);                                                       \
  } while (0)

// Skips (fails under CI) when `why` (a string: "" when the machine can) is not empty.
#define MACHINE_CANNOT_IF(why)                                      \
  do {                                                              \
    if (const std::string why_ = (why); !why_.empty()) MACHINE_CANNOT(why_); \
  } while (0)
