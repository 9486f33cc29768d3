// The fixture of the test suites that go through a running unit's web
// server: one sandboxed unit for the whole suite, started before its first
// test and stopped after its last.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sandbox_harness.h"
#include "testsupport/files.h"
#include "testsupport/skip.h"

namespace webtest {

// The running suite's unit (one suite runs at a time), for its tests and helpers.
inline std::unique_ptr<runningUnit> unit;

// A file of the running unit by its unit path; "(none)" when there is none.
inline std::string unitFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(unit->root() + path, ec) ? testsupport::readFile(unit->root() + path) : "(none)";
}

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

  // A local user the suite's tests sign in as (class 0 or 1, as the users form has them).
  struct localUser {
    std::string name, password;
    int userClass;
  };
  // Sets the administrator's password and replaces the unit's local users
  // with these, in the running unit's configuration. Wrap in
  // ASSERT_NO_FATAL_FAILURE: a setting the unit refuses fails the test.
  static void setUsers(const std::string& adminPassword, const std::vector<localUser>& users) {
    std::map<std::string, std::string> settings{{"passwd", adminPassword}, {"numusers", std::to_string(users.size())}};
    for (size_t i = 0; i < users.size(); i++) {
      const std::string user = "user_" + std::to_string(i) + "_";
      settings[user + "name"] = users[i].name;
      settings[user + "pass"] = users[i].password;
      settings[user + "class"] = std::to_string(users[i].userClass);
    }
    for (const auto& [k, v] : settings) ASSERT_EQ(unit->ctl({"config", k, v}), 0) << k;
  }
};

}  // namespace webtest
