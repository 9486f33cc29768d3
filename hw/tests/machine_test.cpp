// The machine seam under the simulator: every change to the machine lands,
// one line each, in the unit root's one record, and the unit's programs and
// serial lines are found where the simulator puts them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "boardio_sim.h"
#include "hw/machine.h"

namespace {
using hwtest::TempRoot;

TEST(Machine, EveryChangeIsOneLineOfTheOneRecord) {
  TempRoot root;
  std::filesystem::create_directories(root.path("/var/log"));
  machineReboot("nph-panel", 2);
  EXPECT_EQ(machineSetClock(1900000100), 0);
  machineAction("ifconfig eth0 down");
  machineReboot("flashwr");
  EXPECT_EQ(root.read(MACHINE_RECORD), "reboot nph-panel\nclock 1900000100\nifconfig eth0 down\nreboot flashwr\n");
  // The simulated unit's /setup is a folder of its root: always writable.
  EXPECT_EQ(machineSetupWritable(true), 0);
  EXPECT_EQ(machineSetupWritable(false), 0);
}

TEST(Machine, ProgramsAndLinesAreTheSimulatorsOwn) {
  TempRoot root;
  root.write("/bin/fetch", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(root.path("/bin/fetch").c_str(), 0755), 0);
  const struct {
    std::string got, want;
  } rows[] = {
      {machineCommand("fetch out url"), root.path("/bin/fetch") + " out url"},
      {machineCommand("/etc/rc.network start"), root.path("/etc/rc.network") + " start"},
      {machineCommand("truncate-log -c"), "truncate-log -c"},
      {machineProgram("fetch"), root.path("/bin/fetch")},
      {machineSerialLine(1), root.path("/dev-tts/1")},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want);
  // A program the root does not provide is the one built beside the caller.
  const std::string beside = machineProgram("rfbs -b");
  EXPECT_TRUE(beside.ends_with("/rfbs -b")) << beside;
  EXPECT_FALSE(beside.starts_with(root.dir())) << beside;
}
}  // namespace
