// The fixture of the test suites that go through a running unit's web
// server: one sandboxed unit for the whole suite, started before its first
// test and stopped after its last.
#pragma once
#include <gtest/gtest.h>

#include <memory>

#include "sandbox_harness.h"
#include "testsupport/skip.h"

namespace webtest {

// The running suite's unit (one suite runs at a time), for its tests and helpers.
inline std::unique_ptr<runningUnit> unit;

class UnitSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!sandboxReason().empty()) return;
    unit = std::make_unique<runningUnit>();
  }
  static void TearDownTestSuite() { unit.reset(); }
  // Skips (fails under CI) when the machine cannot run a unit, fails when
  // the suite's unit did not start. A derived SetUp calls this first and
  // goes on only when unitReady().
  void SetUp() override {
    MACHINE_CANNOT_IF(sandboxReason());
    ASSERT_TRUE(unit && unit->ok()) << (unit ? unit->why() : "");
  }
  static bool unitReady() { return !IsSkipped() && !HasFatalFailure(); }
};

}  // namespace webtest
