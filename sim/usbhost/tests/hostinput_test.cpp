// The shared log of what the host received and the control-tool commands.
#include <gtest/gtest.h>

#include "host_bench.h"
#include "usbhost/hostinput.h"

namespace {
// Checks the text log that both USB and PS/2 input are written to, the button and key-name
// conversions, and the commands that read the log or query the host. The log tests each use their
// own log. The command tests work on the process-wide default log and loaded host, which outlive a
// test, so one empties the log and the other unloads the host before ending.
TEST(HostInput, LinesAndTakingClears) {
  hostInputLog log;
  hostInputKey(log, true, 0x04, hostInputSource::USB);
  hostInputKey(log, false, 0xE1, hostInputSource::PS2);
  hostInputKey(log, true, 0x9F, hostInputSource::USB);
  hostInputPointer(log, 10, 20, 5, hostInputSource::PS2);
  hostInputLeds(log, true, false, true);
  EXPECT_EQ(hostInputTake(log),
            "key down A usb\nkey up LEFTSHIFT ps2\nkey down 0x9f usb\npointer 10 20 5 ps2\nleds 1 0 1\n");
  EXPECT_EQ(hostInputTake(log), "");
}

TEST(HostInput, OldestLinesGoWhenNobodyReads) {
  hostInputLog log;
  // Room for two lines and three key presses: A is dropped and the newest two remain.
  log.maxLines = 2;
  for (uint16_t u : {0x04, 0x05, 0x06}) hostInputKey(log, true, u, hostInputSource::USB);
  EXPECT_EQ(hostInputTake(log), "key down B usb\nkey down C usb\n");
}

TEST(HostInput, DeviceButtonsToWindowSystemButtons) {
  // Middle and right trade places (2 and 4), and the side buttons 8 and 16 move to bits 7 and 8,
  // the X11 buttons 8 and 9. 7 stays 7 because both swapped bits are set.
  const std::pair<uint32_t, uint32_t> rows[] = {{1, 1}, {2, 4}, {4, 2}, {8, 128}, {16, 256}, {7, 7}, {0, 0}};
  for (const auto& [device, x11] : rows) EXPECT_EQ(hostInputButtonsFromDevice(device), x11) << device;
}

TEST(HostInput, KeyNames) {
  // Usages without a name fall back to lowercase hex with at least two digits.
  const std::pair<uint16_t, const char*> rows[] = {
      {0x04, "A"}, {0x1E, "1"}, {0x27, "0"}, {0x28, "ENTER"}, {0x3A, "F1"}, {0x45, "F12"}, {0x53, "NUMLOCK"},
      {0x62, "KP0"}, {0xE0, "LEFTCTRL"}, {0xE7, "RIGHTMETA"}, {0x00, "0x00"}, {0xE8, "0xe8"}, {0x1FF, "0x1ff"}};
  for (const auto& [usage, name] : rows) EXPECT_EQ(hidKeyName(usage), name);
}

TEST(HostCommands, WithoutALoadedHost) {
  // Written to the default log because that is the one the host-input command takes from; the
  // second call below finds it empty.
  hostInputKey(hostInputDefaultLog(), true, 0x04, hostInputSource::PS2);
  EXPECT_EQ(hostInputCommand("host-input"), "key down A ps2\n");
  EXPECT_EQ(hostInputCommand("host-input"), "");
  EXPECT_EQ(hostInputCommand("host-enum"), "error: no USB host is loaded\n");
  EXPECT_EQ(hostInputCommand("host-screen", {"big"}), "error: host-screen takes WIDTHxHEIGHT or auto\n");
  EXPECT_EQ(hostInputCommand("host-frobnicate"), "error: unknown host command \"host-frobnicate\"\n");
}

TEST(HostCommands, LoadedHostEnumeratesTheCable) {
  scriptedDevice dev;
  std::string err;
  EXPECT_FALSE(usbHostLoad(nullptr, &err));
  ASSERT_TRUE(usbHostLoad(&dev.cable, &err)) << err;
  // A second load is refused while the first host is in place, even for the same cable.
  EXPECT_FALSE(usbHostLoad(&dev.cable, &err));
  EXPECT_EQ(err, "the USB host is already loaded");
  // The host's own thread polls too; a poll here makes sure one has run.
  usbHostPoll(usbHostLoaded());
  const std::string text = hostInputCommand("host-enum");
  EXPECT_NE(text.find("configured yes\n"), std::string::npos) << text;
  EXPECT_NE(text.find("vendor 0x1234\n"), std::string::npos) << text;
  EXPECT_EQ(hostInputCommand("host-screen", {"800x600"}), "");
  EXPECT_EQ(hostInputCommand("host-screen", {"auto"}), "");
  // Must come before dev goes out of scope, since the host's own thread polls the cable inside it.
  usbHostUnload();
  EXPECT_EQ(usbHostLoaded(), nullptr);
  EXPECT_EQ(dev.cable.hostPort, nullptr);
}
}  // namespace
