// LED bit maps between HID order and PS/2 order.
#include <gtest/gtest.h>

#include "keymap/leds.h"

namespace {

constexpr int HID_NUM = 0x01, HID_CAPS = 0x02, HID_SCROLL = 0x04;
constexpr int PS2_SCROLL = 0x01, PS2_NUM = 0x02, PS2_CAPS = 0x04;

TEST(Leds, EveryCombinationMapsBothWays) {
  for (int mask = 0; mask < 8; mask++) {
    bool num = mask & 1, caps = mask & 2, scroll = mask & 4;
    int hid = (num ? HID_NUM : 0) | (caps ? HID_CAPS : 0) | (scroll ? HID_SCROLL : 0);
    int ps2 = (num ? PS2_NUM : 0) | (caps ? PS2_CAPS : 0) | (scroll ? PS2_SCROLL : 0);
    EXPECT_EQ(hidLed2PS2(hid), ps2) << "hid " << hid;
    EXPECT_EQ(ps2Led2HID(ps2), hid) << "ps2 " << ps2;
  }
}

TEST(Leds, SingleLedsAndHighBits) {
  EXPECT_EQ(hidLed2PS2(1), 2);  // Num Lock
  EXPECT_EQ(ps2Led2HID(4), 2);  // Caps Lock
  // Compose and Kana (HID bits 3, 4) and anything above have no PS/2 LED.
  EXPECT_EQ(hidLed2PS2(0x18 | HID_SCROLL), PS2_SCROLL);
  EXPECT_EQ(ps2Led2HID(0xF8), 0);
  EXPECT_EQ(hidLed2PS2(-1), 7);
}

}  // namespace
