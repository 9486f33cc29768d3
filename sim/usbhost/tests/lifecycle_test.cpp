// The device's life on the bus: detach and re-attach, bus reset, suspend with
// remote wake-up, the LED state carried across a re-enumeration, the host
// setting its LEDs itself, and a host computer switched off and on.
#include <gtest/gtest.h>

#include "host_bench.h"

namespace {
TEST(Lifecycle, DetachReleasesHeldInputAndReattachEnumeratesAgain) {
  hostBench b;
  b.poll();
  b.dev.sendKeys(0x01, {0x04});
  b.dev.sendRelative(0x01, 0, 0, 0);
  b.advanceMs(10);
  EXPECT_EQ(b.take(), "key down LEFTCTRL usb\nkey down A usb\npointer 512 384 1 usb\n");

  b.dev.setAttached(false);
  b.poll();
  EXPECT_EQ(b.take(), "key up A usb\nkey up LEFTCTRL usb\npointer 512 384 0 usb\n");
  EXPECT_FALSE(b.result().attached);
  EXPECT_FALSE(b.result().configured);
  EXPECT_NE(usbHostEnumText(b.result()).find("attached no\n"), std::string::npos);

  b.dev.requests.clear();
  b.dev.setAttached(true);
  b.poll();
  const usbEnumResult r = b.result();
  EXPECT_TRUE(r.configured) << b.errors();
  EXPECT_EQ(r.address, 2) << "a new session gets the next address";
  EXPECT_EQ(r.enumerations, 2u);
  ASSERT_GE(b.dev.requests.size(), 4u);
  EXPECT_EQ(b.dev.requests[3], "@0 SET_ADDRESS 2");
  b.dev.sendKeys(0, {0x05});
  b.advanceMs(10);
  EXPECT_EQ(b.take(), "key down B usb\n");
}

TEST(Lifecycle, LedStateIsSentAgainAfterReenumeration) {
  hostBench b;
  b.poll();
  b.dev.sendKeys(0, {0x39});
  b.dev.sendKeys(0, {});
  b.advanceMs(30);
  ASSERT_EQ(b.take(), "key down CAPSLOCK usb\nleds 0 1 0\nkey up CAPSLOCK usb\n");
  b.dev.ledReports.clear();
  b.dev.setAttached(false);
  b.poll();
  b.dev.setAttached(true);
  b.poll();
  EXPECT_EQ(b.dev.ledReports, (std::vector<std::vector<uint8_t>>{{0x02}}));
  EXPECT_EQ(b.take(), "") << "the host's LED state did not change";
}

TEST(Lifecycle, BusResetReenumerates) {
  hostBench b;
  b.poll();
  b.dev.requests.clear();
  usbHostReset(b.host.get());
  EXPECT_TRUE(b.result().configured);
  EXPECT_EQ(b.result().address, 2);
  ASSERT_FALSE(b.dev.requests.empty());
  EXPECT_EQ(b.dev.requests.front(), "reset high");
  EXPECT_EQ(b.dev.configuration, 1);
  // Each of the enumeration's two resets is followed by the reset recovery
  // time before the host's next SETUP.
  ASSERT_EQ(b.dev.resetToSetup.size(), 4u);
  for (auto gap : b.dev.resetToSetup) EXPECT_GE(gap, std::chrono::milliseconds(10));
}

TEST(Lifecycle, SuspendArmsRemoteWakeupAndTheDeviceWakesTheHost) {
  hostBench b;
  b.poll();
  usbHostSuspend(b.host.get(), true);
  EXPECT_TRUE(b.dev.suspended);
  EXPECT_TRUE(b.dev.remoteWakeEnabled);
  EXPECT_TRUE(b.result().suspended);

  b.dev.sendKeys(0, {0x04});
  b.advanceMs(50);
  EXPECT_EQ(b.take(), "") << "no polling while suspended";
  EXPECT_EQ(b.dev.keyboardReports.size(), 1u);

  b.dev.signalWakeup();
  b.poll();
  EXPECT_FALSE(b.dev.suspended);
  EXPECT_FALSE(b.dev.remoteWakeEnabled) << "the host disarms wake-up after resuming";
  EXPECT_EQ(b.take(), "key down A usb\n");
  EXPECT_EQ(b.errors(), "");
}

TEST(Lifecycle, WakeupThatWasNotEnabledIsAnError) {
  scriptedOptions o;
  o.configAttributes = 0x80;  // no remote wake-up
  hostBench b(o);
  b.poll();
  usbHostSuspend(b.host.get(), true);
  EXPECT_FALSE(b.dev.remoteWakeEnabled);
  b.dev.signalWakeup();
  b.poll();
  EXPECT_TRUE(b.dev.suspended);
  EXPECT_NE(b.errors().find("remote wake-up signalled although the host had not enabled it"), std::string::npos);
  usbHostSuspend(b.host.get(), false);
  EXPECT_FALSE(b.dev.suspended);
  b.dev.sendKeys(0, {0x04});
  b.advanceMs(1);
  EXPECT_EQ(b.take(), "key down A usb\n");
}

TEST(Lifecycle, UnpluggedHostLeavesTheCable) {
  hostBench b;
  b.poll();
  usbHostPlug(b.host.get(), nullptr);
  EXPECT_EQ(b.dev.cable.hostPort, nullptr);
  EXPECT_FALSE(b.result().attached);
}

// A host computer that is switched off drives no bus: what its drivers held
// is released, the device is left in reset without an address or a
// configuration, and nothing is polled; switched on it enumerates again.
TEST(Lifecycle, SwitchedOffHostResetsTheDeviceAndEnumeratesWhenOn) {
  bool on = true;
  usbHostConfig config;
  config.powered = [](void* ctx) { return *static_cast<bool*>(ctx); };
  config.powerCtx = &on;
  hostBench b({}, config);
  b.poll();
  ASSERT_TRUE(b.result().configured) << b.errors();
  b.dev.sendKeys(0, {0x04});
  b.advanceMs(10);
  ASSERT_EQ(b.take(), "key down A usb\n");

  on = false;
  b.dev.requests.clear();
  b.poll();
  EXPECT_EQ(b.take(), "key up A usb\n");
  EXPECT_FALSE(b.result().configured);
  EXPECT_EQ(b.dev.requests, (std::vector<std::string>{"reset full"}));
  EXPECT_EQ(b.dev.address, 0);
  EXPECT_EQ(b.dev.configuration, 0);
  b.dev.sendKeys(0, {0x05});
  b.advanceMs(20);
  EXPECT_EQ(b.take(), "") << "a switched-off host reads nothing";
  EXPECT_EQ(b.dev.requests.size(), 1u) << "and sends nothing";

  on = true;
  b.poll();
  EXPECT_TRUE(b.result().configured) << b.errors();
  EXPECT_EQ(b.result().enumerations, 2u);
  b.advanceMs(10);
  EXPECT_EQ(b.take(), "key down B usb\n");
}

// The host's own LED change reaches the keyboard as its output report.
TEST(Lifecycle, HostSetLedsSendsTheOutputReport) {
  hostBench b;
  b.poll();
  b.dev.ledReports.clear();
  usbHostSetLeds(b.host.get(), false, true, false);
  usbHostSetLeds(b.host.get(), true, false, true);
  EXPECT_EQ(b.dev.ledReports, (std::vector<std::vector<uint8_t>>{{0x02}, {0x05}}));
  EXPECT_EQ(b.take(), "leds 0 1 0\nleds 1 0 1\n");
}
}  // namespace
