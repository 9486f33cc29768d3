// What the local console's messages do on this end: a status change refreshes
// the host state, other types are ignored, and a console that breaks the
// link or goes away is greeted again on a fresh connection.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "console_end.h"
#include "driver_double.h"

namespace {
using namespace indevtest;

class PipeHandler : public DriverDouble {
 protected:
  void SetUp() override {
    DriverDouble::SetUp();
    if (IsSkipped()) return;
    console = std::make_unique<consoleEnd>();
    select();
    ASSERT_EQ(console->readMessage(), messageBytes(LOCALCON_MSG_HELLO).bytes());
  }
  void TearDown() override {
    console.reset();
    DriverDouble::TearDown();
  }
  // Runs the event loop until it has handled the pipe's input (bounded).
  void dispatch() { ASSERT_GT(muxRunOnce(CONSOLE_WAIT_MS), 0) << "the pipe's input was not handled"; }

  std::unique_ptr<consoleEnd> console;
};

TEST_F(PipeHandler, StatusChangeRefreshesTheHostState) {
  drivers.answers.ps2Status.leds = PS2_LED_CAPS;
  ASSERT_TRUE(console->send(messageBytes(LOCALCON_MSG_STATUS).message()));
  dispatch();
  EXPECT_EQ(codesOf(drivers.take(), PS2_PORT_LOCAL_KBD), std::vector<unsigned>{PS2EMU_GET_STATUS});
  EXPECT_EQ(state.leds, 0x02) << "Caps Lock in HID order";
}

TEST_F(PipeHandler, OtherTypesChangeNothing) {
  const indevState_t before = state;
  for (uint32_t type : {1u, 4u, 5u, 99u}) {
    SCOPED_TRACE(type);
    ASSERT_TRUE(console->send(messageBytes(type).put<int32_t>(4, 25).put<int32_t>(8, -25).message()));
    dispatch();
    EXPECT_TRUE(drivers.take().empty());
    EXPECT_EQ(std::memcmp(&state, &before, sizeof state), 0);
  }
  EXPECT_FALSE(console->pending());
}

TEST_F(PipeHandler, HalfAMessageThenGoneIsAnsweredWithHelloOnAFreshLink) {
  const localconMsg_t status = messageBytes(LOCALCON_MSG_STATUS).message();
  ASSERT_TRUE(console->send(&status, 20));
  console->dropClient();
  dispatch();
  EXPECT_TRUE(drivers.take().empty()) << "half a message is not acted on";
  ASSERT_TRUE(console->accept());
  EXPECT_EQ(console->readMessage(), messageBytes(LOCALCON_MSG_HELLO).bytes());

  // The fresh link is the one the event loop now listens to.
  drivers.answers.ps2Status.leds = PS2_LED_NUM;
  ASSERT_TRUE(console->send(status));
  dispatch();
  EXPECT_EQ(state.leds, 0x01);
}

TEST_F(PipeHandler, ConsoleGoneForGoodLeavesThePipeClosed) {
  console.reset();  // stops listening too
  dispatch();
  EXPECT_EQ(localconPipe.fd, -1);
  EXPECT_TRUE(drivers.take().empty());
}

}  // namespace
