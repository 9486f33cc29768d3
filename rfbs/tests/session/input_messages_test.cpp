// The session's message reader and input rules on a socketpair, in process:
// what a viewer's bytes do to the session record, the input queue, the
// viewer slots (control, and the "Viewing Only" notice of who may take it)
// and the link profile. Keys and pointer reaching a host are
// shown end to end in input_board_test.cpp.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <tuple>
#include <vector>

#include "menus/menus.h"
#include "common/clock.h"
#include "common/sessions.h"
#include "common/tf.h"
#include "common/unitroot.h"
#include "keymap/keysyms.h"
#include "rfbs/client.h"
#include "rfbs/colours.h"
#include "rfbs/messages.h"
#include "rfbs/session.h"
#include "testsupport/logcapture.h"
#include "win_testutil.h"

namespace {

// A temporary unit root for the session table; the previous one comes back.
struct TempRoot {
  std::string dir, previous;
  TempRoot() {
    previous = unitRoot();
    char tmpl[] = "/tmp/rfbs-input-XXXXXX";
    dir = mkdtemp(tmpl);
    std::filesystem::create_directories(dir + "/var");
    unitRootSet(dir);
  }
  ~TempRoot() {
    unitRootSet(previous);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

using bytes = std::vector<uint8_t>;

void put16(bytes& b, unsigned v) { b.push_back(uint8_t(v >> 8)), b.push_back(uint8_t(v)); }
void put32(bytes& b, uint32_t v) { put16(b, v >> 16), put16(b, v & 0xFFFF); }

bytes keyEvent(int down, uint32_t keysym) {
  bytes b = {4, uint8_t(down), 0, 0};
  put32(b, keysym);
  return b;
}
bytes pointerEvent(int buttons, int x, int y) {
  bytes b = {5, uint8_t(buttons)};
  put16(b, x), put16(b, y);
  return b;
}
bytes updateRequest(int incremental) {
  bytes b = {3, uint8_t(incremental)};
  put16(b, 0), put16(b, 0), put16(b, 1024), put16(b, 768);
  return b;
}
bytes setEncodings(const std::vector<int32_t>& list) {
  bytes b = {2, 0};
  put16(b, unsigned(list.size()));
  for (int32_t e : list) put32(b, uint32_t(e));
  return b;
}
bytes cutText(const std::string& text, uint32_t announced) {
  bytes b = {6, 0, 0, 0};
  put32(b, announced);
  b.insert(b.end(), text.begin(), text.end());
  return b;
}
// bpp, depth, big-endian, true colour, maxima, shifts.
bytes pixelFormat(int bpp, int depth, int be, int tc, int rmax, int gmax, int bmax, int rs, int gs, int bs) {
  bytes b = {0, 0, 0, 0, uint8_t(bpp), uint8_t(depth), uint8_t(be), uint8_t(tc)};
  put16(b, rmax), put16(b, gmax), put16(b, bmax);
  b.insert(b.end(), {uint8_t(rs), uint8_t(gs), uint8_t(bs), 0, 0, 0});
  return b;
}

class Messages : public ::testing::Test {
 protected:
  TempRoot root;
  screen_t* s = nullptr;
  vncClient_t* cl = nullptr;
  int viewer = -1, server = -1;
  const winOutput_t* sessionOutput = nullptr;

  void SetUp() override {
    cfgResetAll();
    s = screenMap();
    screen = s;
    s->width = 1024, s->height = 768;
    cl = new vncClient_t{};
    cl->maxScreenW = 1024, cl->maxScreenH = 768 + 32;
    // The session's windows draw into a model of the viewer's frame. The
    // session's own senders would wait for an update request before the
    // picture under a closing window goes out, and this test's viewer sends
    // none: the read would block for ever.
    winResetAll();
    menusDiscard();
    sessionOutput = winSetOutput(&modelOutput());
    ::viewer().reset(cl->maxScreenW, cl->maxScreenH);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    viewer = sv[0], server = sv[1];
    cl->fd = server;
    cl->slot = 0;
    indevSetup(&s->indev, 0);
    cl->indev = &s->indev;
    cl->linkFlags = LINK_AUTO;
    s->slots[0] = {getpid(), -1, SLOT_HAS_CONTROL};
    vncInputReset(cl);
    // No input devices in process: the library reports each request it cannot make.
    indevPs2Fd[0] = indevPs2Fd[1] = indevPs2Fd[2] = indevPs2Fd[3] = -1;
  }
  void TearDown() override {
    // The session's windows (the view-only notice among them) end with it.
    winResetAll();
    menusDiscard();
    winSetOutput(sessionOutput);
    close(viewer), close(server);
    delete cl;
    usesDetach();
    screen = nullptr;
    screenUnmap(s);
    cfgResetAll();
  }
  void send(const bytes& b) { ASSERT_EQ(write(viewer, b.data(), b.size()), ssize_t(b.size())); }
  int read(int replay = 1) { return vncReadMessage(cl, server, replay); }
};

TEST_F(Messages, UpdateRequestsCountAndANonIncrementalOneAsksForAFullUpdate) {
  send(updateRequest(1));
  ASSERT_EQ(read(), 0);
  EXPECT_EQ(cl->updateRequests, 1);
  EXPECT_EQ(cl->wantFull, 0u);
  send(updateRequest(0));
  ASSERT_EQ(read(), 0);
  EXPECT_EQ(cl->updateRequests, 2);
  EXPECT_EQ(cl->wantFull, WANT_FULL);
}

// A burst of messages comes in with one read and is parsed from memory; a
// message cut by the read completes from the next piece, and a broken one
// after good ones still ends the session once it is reached.
TEST_F(Messages, ABurstIsReadAtOnceAndParsedMessageByMessage) {
  bytes burst;
  for (const bytes& m : {updateRequest(1), updateRequest(0), updateRequest(1), setEncodings({5, RFB_ENCODING_NEWFBSIZE})})
    burst.insert(burst.end(), m.begin(), m.end());
  const bytes pointer = pointerEvent(0, 10, 20);
  burst.insert(burst.end(), pointer.begin(), pointer.begin() + 2);
  send(burst);
  ASSERT_EQ(read(), 0);
  EXPECT_EQ(cl->updateRequests, 1);
  EXPECT_TRUE(vncInputBuffered(cl)) << "the rest of the burst came with the first read";
  ASSERT_EQ(read(), 0);
  ASSERT_EQ(read(), 0);
  EXPECT_EQ(cl->updateRequests, 3);
  EXPECT_EQ(cl->wantFull, WANT_FULL);
  ASSERT_EQ(read(), 0);
  EXPECT_EQ(cl->rfbSupport, FB_RESIZE) << "SetEncodings taken with its list";
  EXPECT_TRUE(vncInputBuffered(cl)) << "two bytes of the pointer event";
  send(bytes(pointer.begin() + 2, pointer.end()));
  ASSERT_EQ(read(0), 0);
  EXPECT_FALSE(vncInputBuffered(cl));
  EXPECT_EQ(vncInputQueued(cl), 1) << "the pointer event, whole, waits in the queue";

  // The last read emptied the socket: until the session waits (or sends an
  // update) it does not look again; after that it finds what came.
  send(updateRequest(1));
  send({7});
  EXPECT_FALSE(vncInputReady(cl));
  vncInputLookAgain(cl);
  EXPECT_TRUE(vncInputReady(cl));
  ASSERT_EQ(read(0), 0);
  EXPECT_EQ(cl->updateRequests, 4);
  EXPECT_EQ(read(0), -1) << "the unknown type after the request";
  // The end of the stream is input too: the next read reports it.
  close(viewer);
  viewer = -1;
  vncInputLookAgain(cl);
  EXPECT_TRUE(vncInputReady(cl));
  EXPECT_EQ(read(0), -1);
}

TEST_F(Messages, BrokenOrUnknownMessagesEndTheSession) {
  struct { const char* what; bytes wire; } rows[] = {
      {"colour map entries", {1, 0, 0, 0, 0, 0}},
      {"unknown type", {7}},
      {"type 255", {255}},
      {"101 encodings", setEncodings(std::vector<int32_t>(101, 5))},
      {"non-true colour", pixelFormat(8, 8, 0, 0, 7, 7, 3, 0, 3, 6)},
      {"24 bits per pixel", pixelFormat(24, 24, 0, 1, 255, 255, 255, 16, 8, 0)},
      {"a maximum that is not 2^n-1", pixelFormat(16, 16, 0, 1, 30, 63, 31, 11, 5, 0)},
      {"a channel outside the pixel", pixelFormat(8, 8, 0, 1, 7, 7, 3, 6, 3, 0)},
      {"cut text beyond the limit", cutText("", VNC_MAX_CUT_TEXT + 1)},
  };
  for (const auto& row : rows) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(write(sv[0], row.wire.data(), row.wire.size()), ssize_t(row.wire.size()));
    EXPECT_EQ(vncReadMessage(cl, sv[1], 1), -1) << row.what;
    close(sv[0]), close(sv[1]);
  }
}

TEST_F(Messages, AShortMessageFromAViewerThatHungUpEndsTheSession) {
  send({4, 1, 0});
  close(viewer);
  viewer = -1;
  EXPECT_EQ(read(), -1);
}

TEST_F(Messages, APixelFormatTheConvertersServeIsTakenAndAsksForAFullUpdate) {
  send(pixelFormat(8, 8, 0, 1, 7, 7, 3, 0, 3, 6));
  ASSERT_EQ(read(), 0);
  EXPECT_EQ(cl->pixFmt.bitsPerPixel, 8);
  EXPECT_TRUE(cl->pixFmt.ready);
  EXPECT_EQ(cl->wantFull, WANT_FULL);
  EXPECT_TRUE(cl->linkFlags & LINK_BGR233);
  send(pixelFormat(32, 24, 1, 1, 255, 255, 255, 16, 8, 0));
  ASSERT_EQ(read(), 0);
  EXPECT_EQ(cl->pixFmt.bitsPerPixel, 32);
  EXPECT_FALSE(cl->linkFlags & LINK_BGR233);
}

TEST_F(Messages, EncodingsGiveCapabilitiesLevelAndTheHextileRule) {
  struct {
    std::vector<int32_t> list;
    uint32_t link;
    uint32_t support;
    int level;
    bool hextile;
  } rows[] = {
      {{5, 6, 8, -223}, LINK_SLOW, RFB_SUPPORT_ZLIB | RFB_SUPPORT_ZLIBHEX | FB_RESIZE, 5, false},
      {{5, 6}, LINK_FAST | LINK_SLOW, RFB_SUPPORT_ZLIB, 5, true},
      {{5, 6}, LINK_SLOW | LINK_MODEM, RFB_SUPPORT_ZLIB, 5, true},
      {{5, 8}, LINK_SLOW, RFB_SUPPORT_ZLIBHEX, 5, true},
      {{0, 1, 2, 4, 7, 12345}, LINK_SLOW, 0, 5, true},  // no Hextile: served anyway
      {{-239, -232, -250, -247}, 0, RFB_SUPPORT_CURSOR, 9, true},
      {{-239}, 0, 0, 5, true},  // rich cursor without pointer position
  };
  for (const auto& row : rows) {
    cl->linkFlags = row.link;
    cl->mode = vncWithZlibLevel(0, 5);
    cl->modeGen = 7;
    send(setEncodings(row.list));
    ASSERT_EQ(read(), 0);
    EXPECT_EQ(cl->rfbSupport, row.support) << ::testing::PrintToString(row.list);
    EXPECT_EQ(vncZlibLevel(cl->mode), row.level) << ::testing::PrintToString(row.list);
    EXPECT_EQ((cl->linkFlags & LINK_HEXTILE) != 0, row.hextile) << ::testing::PrintToString(row.list);
    EXPECT_EQ(cl->modeGen, (row.support & FB_RESIZE) ? 0u : 7u);
  }
}

// Viewers send their list again at each quality change: the old-viewer
// notice is logged once per session, not at every list.
TEST_F(Messages, TheOldViewerNoticeIsLoggedOncePerSession) {
  testsupport::LogCapture log;
  const std::string notice = "Obsolete version of TightVNC client. Time to upgrade.";
  for (const std::vector<int32_t>& list : {std::vector<int32_t>{5, -239}, {5, -239, -250}, {5, -239, -247}}) {
    send(setEncodings(list));
    ASSERT_EQ(read(), 0);
  }
  const std::vector<std::string> lines = log.messages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), notice), 1) << ::testing::PrintToString(lines);
}

TEST_F(Messages, CutTextIsStoredAndALongOneEmptiesItAndKeepsTheStreamInStep) {
  const std::string sizes[] = {"hello", std::string(1023, 'x'), std::string(1024, 'y'), std::string(5000, 'z')};
  for (const std::string& text : sizes) {
    strcpy(cl->pasteText, "old");
    // The text goes in a thread: the socket buffer may not hold all of it.
    std::thread writer([&] {
      bytes b = cutText(text, uint32_t(text.size()));
      bytes after = updateRequest(1);
      b.insert(b.end(), after.begin(), after.end());
      ASSERT_EQ(write(viewer, b.data(), b.size()), ssize_t(b.size()));
    });
    ASSERT_EQ(read(), 0) << text.size();
    writer.join();
    EXPECT_EQ(std::string(cl->pasteText), text.size() < 1024 ? text : "") << text.size();
    const int before = cl->updateRequests;
    ASSERT_EQ(read(), 0) << "the next message follows the text";
    EXPECT_EQ(cl->updateRequests, before + 1);
  }
}

TEST_F(Messages, ASlowButLiveViewerSendingCutTextIsNotDropped) {
  const std::string text(300, 'q');
  // 300 bytes in pieces of 10 every 50 ms: far beyond 100 ms for the whole message.
  std::thread writer([&] {
    bytes b = cutText(text, uint32_t(text.size()));
    for (size_t i = 0; i < b.size(); i += 10) {
      ASSERT_EQ(write(viewer, b.data() + i, std::min<size_t>(10, b.size() - i)), ssize_t(std::min<size_t>(10, b.size() - i)));
      usleep(50 * 1000);  // the slow viewer is what is tested
    }
  });
  EXPECT_EQ(read(), 0);
  writer.join();
  EXPECT_EQ(std::string(cl->pasteText), text);
}

TEST_F(Messages, KeysAndPointerWaitInTheQueueWhileTheSessionWaitsForARequest) {
  send(keyEvent(1, 'a'));
  send(pointerEvent(0, 10, 10));
  send(pointerEvent(0, 20, 20));  // motion: replaces the newest queued position
  send(pointerEvent(1, 30, 30));  // a press: a new entry
  send(pointerEvent(1, 40, 45));  // motion after the press: a new entry, the press stays where it was made
  send(pointerEvent(1, 50, 55));  // motion: replaces the motion before it
  send(pointerEvent(0, 50, 55));  // the release
  send(pointerEvent(0, 60, 65));  // motion after the release: the release stays where it was made
  send(updateRequest(1));
  for (int i = 0; i < 9; i++) ASSERT_EQ(read(0), 0);
  EXPECT_EQ(cl->updateRequests, 1) << "requests are handled while waiting";
  EXPECT_EQ(cl->ptrX, 0) << "queued pointer events are not handled yet";
  ASSERT_EQ(vncInputQueued(cl), 1);

  struct Seen {
    int x, y, buttons;
    bool operator==(const Seen&) const = default;
  };
  const std::vector<Seen> expected = {{0, 0, 0}, {20, 20, 0}, {30, 30, 1}, {50, 55, 1}, {50, 55, 0}, {60, 65, 0}};
  std::vector<Seen> seen;
  while (vncInputQueued(cl)) {
    ASSERT_EQ(read(1), 0);
    seen.push_back({cl->ptrX, cl->ptrY, cl->ptrButtons});
  }
  ASSERT_EQ(seen.size(), expected.size());
  for (size_t i = 0; i < seen.size(); i++)
    EXPECT_TRUE(seen[i] == expected[i]) << i << ": " << seen[i].x << "," << seen[i].y << " buttons " << seen[i].buttons;
}

// A click queued just before the pointer moves on keeps its place: pressed
// and released over one spot, then moved to another, with nothing handled
// in between.
TEST_F(Messages, AQueuedClickStaysWhereItWasMadeWhenThePointerMovesOn) {
  cl->ptrButtons = 1;  // a button is held when the session starts waiting
  send(pointerEvent(0, 100, 100));  // its release
  send(pointerEvent(0, 300, 100));
  send(pointerEvent(1, 300, 100));
  send(pointerEvent(0, 300, 100));
  send(pointerEvent(0, 500, 500));
  for (int i = 0; i < 5; i++) ASSERT_EQ(read(0), 0);
  std::vector<std::tuple<int, int, int>> seen;
  while (vncInputQueued(cl)) {
    ASSERT_EQ(read(1), 0);
    seen.emplace_back(cl->ptrX, cl->ptrY, cl->ptrButtons);
  }
  const std::vector<std::tuple<int, int, int>> expected = {
      {100, 100, 0}, {300, 100, 0}, {300, 100, 1}, {300, 100, 0}, {500, 500, 0}};
  EXPECT_EQ(seen, expected);
}

TEST_F(Messages, TwoSessionsSideBySideKeepTheirOwnQueuesRequestsAndFormats) {
  vncClient_t other{};
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const int otherViewer = sv[0];
  other.fd = sv[1];
  other.slot = -1;
  other.indev = &s->indev;
  vncInputReset(&other);
  auto sendOther = [&](const bytes& b) { ASSERT_EQ(write(otherViewer, b.data(), b.size()), ssize_t(b.size())); };

  // Both wait for a request; each queues only its own viewer's events.
  send(pointerEvent(1, 11, 12));
  ASSERT_EQ(read(0), 0);
  sendOther(pointerEvent(0, 21, 22));
  sendOther(keyEvent(1, 'b'));
  sendOther(updateRequest(0));
  for (int i = 0; i < 3; i++) ASSERT_EQ(vncReadMessage(&other, other.fd, 0), 0);
  send(pixelFormat(16, 16, 0, 1, 31, 63, 31, 11, 5, 0));
  ASSERT_EQ(read(0), 0);
  sendOther(pixelFormat(32, 24, 0, 1, 255, 255, 255, 16, 8, 0));
  ASSERT_EQ(vncReadMessage(&other, other.fd, 0), 0);

  EXPECT_EQ(cl->updateRequests, 0);
  EXPECT_EQ(other.updateRequests, 1);
  EXPECT_EQ(other.wantFull, WANT_FULL);
  EXPECT_EQ(cl->pixFmt.bitsPerPixel, 16);
  EXPECT_EQ(other.pixFmt.bitsPerPixel, 32);

  // Replaying one session's queue hands on exactly its own events, in order.
  ASSERT_EQ(read(1), 0);
  EXPECT_EQ(cl->ptrX, 11);
  EXPECT_EQ(cl->ptrButtons, 1);
  EXPECT_EQ(vncInputQueued(cl), 0) << "the other session's events are not in this queue";
  EXPECT_EQ(vncInputQueued(&other), 1);
  EXPECT_EQ(other.ptrX, 0) << "replaying one session moves nothing in the other";
  ASSERT_EQ(vncReadMessage(&other, other.fd, 1), 0);
  EXPECT_EQ(other.ptrX, 21);
  EXPECT_EQ(other.ptrButtons, 0);
  ASSERT_EQ(vncReadMessage(&other, other.fd, 1), 0);  // the key
  EXPECT_EQ(vncInputQueued(&other), 0);
  EXPECT_EQ(cl->ptrX, 11);

  encodeSessionFree(&other.enc);
  close(otherViewer), close(other.fd);
}

TEST_F(Messages, AFullQueueKeepsEveryEventInOrder) {
  // 127 entries fill the queue; each further one hands the oldest on.
  for (int i = 0; i < VNC_INPUT_RING + 5; i++) {
    send(pointerEvent(i % 2, i, 0));
    ASSERT_EQ(read(0), 0);
  }
  EXPECT_EQ(cl->ptrX, 5) << "the six oldest were handled in order";
  int expect = 6;
  while (vncInputQueued(cl)) {
    ASSERT_EQ(read(1), 0);
    EXPECT_EQ(cl->ptrX, expect++);
  }
  EXPECT_EQ(expect, VNC_INPUT_RING + 5);
}

TEST_F(Messages, PointerMotionUnderTheSameButtonsIsHeldUpToElevenTimes) {
  vncHandlePointer(cl, 1, 1, 0);
  EXPECT_EQ(cl->ptrPending, 1);
  for (int i = 2; i <= 11; i++) vncHandlePointer(cl, i, i, 0);
  EXPECT_EQ(cl->ptrPending, 11);
  vncHandlePointer(cl, 12, 12, 0);
  EXPECT_EQ(cl->ptrPending, 0) << "the twelfth is sent at once";
  vncHandlePointer(cl, 13, 13, 0);
  vncHandlePointer(cl, 14, 14, 1);
  EXPECT_EQ(cl->ptrPending, 1) << "new buttons after held motion follow from the main loop";
  EXPECT_EQ(cl->ptrButtons, 1);
}

TEST_F(Messages, MacPointerScalingMapsAboutTheCentre) {
  cl->macMouse = 1;
  struct { int x, y, wantX, wantY; } rows[] = {{512, 384, 512, 384}, {0, 0, 76, 57}, {1023, 767, 948, 710}, {100, 700, 161, 653}};
  for (const auto& r : rows) {
    vncHandlePointer(cl, r.x, r.y, 0);
    EXPECT_EQ(cl->ptrX, r.wantX) << r.x;
    EXPECT_EQ(cl->ptrY, r.wantY) << r.y;
  }
}

TEST_F(Messages, ViewOnlyFollowsControlAndSharing) {
  s->slots[1] = {getpid() + 1, -1, 0};
  struct {
    uint32_t ownFlags;
    const char* allShared;
    const char* noSharing;
    int slotPid;
    bool viewOnly, hidden;
  } rows[] = {
      {SLOT_HAS_CONTROL, "0", "0", 0, false, false},
      {0, "0", "0", 0, true, false},
      {0, "1", "0", 0, false, false},
      {0, "0", "2", 0, true, true},
      {SLOT_HAS_CONTROL, "0", "2", 0, false, false},
      {SLOT_HAS_CONTROL, "0", "0", 1, true, false},  // our slot now belongs to another process
  };
  for (const auto& r : rows) {
    s->slots[0] = {getpid() + r.slotPid, -1, r.ownFlags};
    cfgSet("allShared", r.allShared);
    cfgSet("noSharing", r.noSharing);
    cl->mode = r.viewOnly ? 0 : MODE_VIEW_ONLY;  // a change each time
    cl->wantFull = 0;
    EXPECT_EQ(vncUpdateViewOnly(cl), r.viewOnly ? 1 : 0);
    EXPECT_EQ((cl->mode & MODE_HIDDEN) != 0, r.hidden);
    EXPECT_EQ(cl->wantFull != 0, std::string(r.noSharing) == "2");
  }
  cl->slot = -1;
  EXPECT_EQ(vncUpdateViewOnly(cl), 1) << "a session without a slot controls nothing";
}

TEST_F(Messages, AViewOnlyViewerHoldsNoPointerAndAHeldOneIsDroppedWhenControlGoes) {
  s->slots[0].flags = 0;
  vncHandlePointer(cl, 5, 5, 0);
  vncHandlePointer(cl, 6, 6, 0);
  EXPECT_EQ(cl->ptrPending, 0) << "nothing held for the host";
  s->slots[0].flags = SLOT_HAS_CONTROL;
  vncHandlePointer(cl, 7, 7, 0);
  ASSERT_EQ(cl->ptrPending, 1);
  s->slots[0].flags = 0;  // another viewer took control meanwhile
  vncFlushPointer(cl);
  EXPECT_EQ(cl->ptrPending, 0);
  EXPECT_TRUE(cl->mode & MODE_VIEW_ONLY) << "the flush evaluated view-only before sending";
}

// Events read while another viewer had control, queued because the session
// was waiting for a request (or writing), reach no host when control comes
// to this viewer before they are handled: the viewer sent them while it only
// watched. Events read with control are handled as usual.
TEST_F(Messages, EventsQueuedWhileAnotherHadControlReachNoHostAfterControlComes) {
  s->slots[0].flags = 0;
  s->slots[1] = {getpid() + 1, -1, SLOT_HAS_CONTROL};
  send(keyEvent(1, KEYSYM_SHIFT_L));
  send(pointerEvent(0, 10, 10));
  for (int i = 0; i < 2; i++) ASSERT_EQ(read(0), 0);
  ASSERT_EQ(vncInputQueued(cl), 1);

  s->slots[1].flags = 0;
  s->slots[0].flags = SLOT_HAS_CONTROL;
  while (vncInputQueued(cl)) ASSERT_EQ(read(1), 0);
  EXPECT_EQ(cl->ptrPending, 0) << "the motion was held for the host";
  for (int m = 0; m < VNC_MODIFIER_COUNT; m++) EXPECT_FALSE(cl->keys.wanted[m] || cl->keys.sent[m]) << "modifier " << m;

  send(pointerEvent(0, 20, 20));
  ASSERT_EQ(read(0), 0);
  while (vncInputQueued(cl)) ASSERT_EQ(read(1), 0);
  EXPECT_EQ(cl->ptrPending, 1) << "motion read with control is held for the host as usual";
}

TEST_F(Messages, GiveControlPassesToSelfOrTheLastOtherViewer) {
  s->slots[0] = {getpid(), -1, 0};
  s->slots[2] = {getpid() + 2, -1, SLOT_HAS_CONTROL};
  s->slots[3] = {getpid() + 3, -1, 0};
  vncGiveControl(cl, 1);
  EXPECT_EQ(s->slots[0].flags, SLOT_HAS_CONTROL);
  EXPECT_EQ(s->slots[2].flags, 0u);
  EXPECT_EQ(vncUpdateViewOnly(cl), 0);
  vncGiveControl(cl, 0);
  EXPECT_EQ(s->slots[0].flags, 0u);
  EXPECT_EQ(s->slots[3].flags, SLOT_HAS_CONTROL);
  EXPECT_TRUE(cl->mode & MODE_VIEW_ONLY);
  s->slots[2] = s->slots[3] = {0, -1, 0};
  vncGiveControl(cl, 0);
  for (const auto& slot : s->slots) EXPECT_EQ(slot.flags, 0u) << "nobody else: nobody has control";
}

// A user of the view-only class watches whatever the sharing settings; an
// ordinary user and the administrator take control as before.
struct UserClasses : Messages {
  session_t *watcher = nullptr, *worker = nullptr, *admin = nullptr;
  void SetUp() override {
    Messages::SetUp();
    cfgSet("numusers", "2");
    cfgSet("user_0_name", "watcher"), cfgSet("user_0_class", "1");
    cfgSet("user_1_name", "worker"), cfgSet("user_1_class", "0");
    cfgSet("vncIdleTimeout", "0");
    watcher = usesLogin("watcher", nullptr, 0x7F000001, 1000, "VNC password", SESSION_VNC, 0);
    worker = usesLogin("worker", nullptr, 0x7F000001, 1001, "VNC password", SESSION_VNC, 0);
    admin = usesLogin("admin", nullptr, 0x7F000001, 1002, "VNC bypass", SESSION_VNC, 1);
    ASSERT_TRUE(watcher && worker && admin);
  }
};

TEST_F(UserClasses, AViewOnlyClassUserNeverHoldsControl) {
  const int watcherIdx = usesGetIndex(watcher), workerIdx = usesGetIndex(worker);
  auto clearSlots = [&] {
    for (auto& slot : s->slots) slot = {0, -1, 0};
  };
  struct {
    session_t* user;
    bool viewOnly;
  } rows[] = {{watcher, true}, {worker, false}, {admin, false}};
  for (const auto& r : rows) {
    for (const char* allShared : {"0", "1"}) {
      SCOPED_TRACE(std::string(r.user->user) + " allShared=" + allShared);
      cfgSet("allShared", allShared);
      cl->user = r.user;
      clearSlots();
      int occupied = 0;
      ASSERT_EQ(vncClaimSlot(cl, &occupied), 0);
      ASSERT_EQ(cl->slot, 0);
      EXPECT_EQ((s->slots[0].flags & SLOT_HAS_CONTROL) != 0, !r.viewOnly) << "alone on connecting";
      EXPECT_EQ(vncUpdateViewOnly(cl), r.viewOnly ? 1 : 0);
      s->slots[0].flags = 0;
      vncClaimControlAfterLogin(cl);
      EXPECT_EQ((s->slots[0].flags & SLOT_HAS_CONTROL) != 0, !r.viewOnly) << "after the in-view login";
      s->slots[1] = {getpid() + 1, workerIdx, SLOT_HAS_CONTROL};
      vncGiveControl(cl, 1);  // take control from another viewer
      EXPECT_EQ((s->slots[0].flags & SLOT_HAS_CONTROL) != 0, !r.viewOnly) << "after take control";
      EXPECT_EQ((s->slots[1].flags & SLOT_HAS_CONTROL) != 0, r.viewOnly) << "the other viewer keeps control only from a watcher";
      EXPECT_EQ(vncUpdateViewOnly(cl), r.viewOnly ? 1 : 0);
      EXPECT_EQ(vncSlotViewOnlyUser(0), r.viewOnly ? 1 : 0);
    }
  }
  cfgSet("allShared", "0");

  // Giving control up passes over a watcher to the last ordinary viewer.
  clearSlots();
  cl->user = worker;
  s->slots[0] = {getpid(), workerIdx, SLOT_HAS_CONTROL};
  s->slots[1] = {getpid() + 1, workerIdx, 0};
  s->slots[3] = {getpid() + 3, watcherIdx, 0};
  vncGiveControl(cl, 0);
  EXPECT_EQ(s->slots[1].flags, SLOT_HAS_CONTROL);
  EXPECT_EQ(s->slots[3].flags, 0u);
  s->slots[1] = {0, -1, 0};
  vncGiveControl(cl, 0);
  for (const auto& slot : s->slots) EXPECT_EQ(slot.flags, 0u) << "only a watcher left: nobody has control";

  // The server's look at the slots hands control to a live ordinary viewer only.
  clearSlots();
  s->slots[0] = {getpid(), watcherIdx, 0};
  int slot = -2;
  EXPECT_EQ(vncIdleCheck(&slot), 0);
  EXPECT_EQ(s->slots[0].flags, 0u);
  s->slots[2] = {getpid(), workerIdx, 0};
  EXPECT_EQ(vncIdleCheck(&slot), 1);
  EXPECT_EQ(slot, 2);
  EXPECT_EQ(s->slots[0].flags, 0u);
}

// What a viewer does in the session's windows, as messages on its socket.
struct ViewerInWindows : UserClasses {
  void key(uint32_t keysym) {
    for (int down : {1, 0}) {
      send(keyEvent(down, keysym));
      ASSERT_EQ(read(), 0);
    }
  }
  void click(int x, int y) {
    for (int buttons : {0, 1, 0}) {
      send(pointerEvent(buttons, x, y));
      ASSERT_EQ(read(), 0);
    }
  }
  void clickItem(const win_t* win, const winStep_t* item) {
    click(win->x + item->posX + item->sizeW / 2, win->y + item->posY + item->sizeH / 2);
  }
  static bool visible(const win_t* win) { return win && (win->flags & WIN_VISIBLE); }
  // The session of this user in slot 0; another viewer in slot 1, holding
  // control or not. No window of an earlier session is left.
  void startSession(session_t* user, bool otherHasControl) {
    winResetAll();
    menusDiscard();
    cl->infoWin = nullptr;
    cl->user = user;
    for (auto& slot : s->slots) slot = {0, -1, 0};
    s->slots[0] = {getpid(), usesGetIndex(user), 0};
    s->slots[1] = {getpid() + 1, usesGetIndex(worker), otherHasControl ? SLOT_HAS_CONTROL : 0u};
    cl->mode = 0;
    ASSERT_EQ(vncUpdateViewOnly(cl), 1);
  }
};

TEST_F(ViewerInWindows, TheViewingOnlyNoticeOffersControlOnlyToAUserWhoMayTakeIt) {
  struct {
    session_t* user;
    bool button;
  } rows[] = {{watcher, false}, {worker, true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.user->user);
    startSession(r.user, true);
    key('a');
    ASSERT_TRUE(visible(holder.viewOnly)) << "a view-only viewer's key shows the notice";
    const winStep_t* take = nullptr;
    for (int i = 0; i < holder.viewOnly->numSteps; i++)
      if (holder.viewOnly->steps[i].text && strcmp(holder.viewOnly->steps[i].text, "Take control now") == 0)
        take = &holder.viewOnly->steps[i];
    ASSERT_NE(take, nullptr);
    EXPECT_EQ(take->op != wsHidden, r.button);
    // What the viewer sees: a button's border below the notice's title, or none.
    const win_t* w = holder.viewOnly;
    int borders = 0;
    for (int y = w->y + 36; y < w->y + w->h - 8; y++)
      for (int x = w->x + 8; x < w->x + w->w - 8; x++) borders += ::viewer().at(x, y) == COLOUR_VALUE;
    EXPECT_EQ(borders > 0, r.button) << borders << " pixels of button border";
  }
}

// "Take control" from the notice (its key), the main menu and the floater:
// an ordinary view-only user takes control, or asks the local console when
// it may veto; a view-only class user changes nothing and is told nothing,
// whoever holds control.
TEST_F(ViewerInWindows, TakingControlDoesNothingForAViewOnlyClassUser) {
  struct Place {
    const char* what;
    std::function<void()> take;
  };
  const Place places[] = {
      {"the notice's key", [this] {
         key('a');
         ASSERT_TRUE(visible(holder.viewOnly));
         key('t');
       }},
      {"the main menu", [this] {
         for (int i = 0; i < 2; i++) key(0xFFC4);  // F7 twice
         ASSERT_TRUE(visible(holder.main));
         const winStep_t* entry = winFindStep(holder.main, "kmcontrol");
         ASSERT_NE(entry, nullptr);
         clickItem(holder.main, entry);
       }},
      {"the floater", [this] {
         vctrlRemoteControlFloater(cl, 1);
         ASSERT_EQ(winNumVisible(), 1);
         const win_t* floater = winVisibleAt(0);
         click(floater->x + floater->w / 2, floater->y + floater->h / 2);
       }},
  };
  struct {
    session_t* user;
    const char* osdVeto;
    bool otherHasControl;
    bool takes, told;
  } rows[] = {
      {watcher, "0", true, false, false},  {watcher, "0", false, false, false},
      {watcher, "1", true, false, false},  {watcher, "1", false, false, false},
      {worker, "0", true, true, true},     {worker, "0", false, true, true},
      {worker, "1", true, false, true},    {worker, "1", false, false, true},  // asks the local console
  };
  for (const Place& place : places) {
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(place.what) + ": " + r.user->user + " osdVeto=" + r.osdVeto +
                   (r.otherHasControl ? ", another viewer in control" : ", nobody in control"));
      cfgSet("osdVeto", r.osdVeto);
      startSession(r.user, r.otherHasControl);
      place.take();
      if (HasFatalFailure()) return;
      EXPECT_EQ((s->slots[0].flags & SLOT_HAS_CONTROL) != 0, r.takes);
      EXPECT_EQ((s->slots[1].flags & SLOT_HAS_CONTROL) != 0, r.otherHasControl && !r.takes);
      EXPECT_EQ(vncUpdateViewOnly(cl), r.takes ? 0 : 1);
      EXPECT_EQ(visible(cl->infoWin), r.told) << "the information window";
    }
  }
}

TEST_F(Messages, IdleCheckFreesDeadSlotsLogsIdleUsersOutAndHandsControlOn) {
  clockUseVirtual(1'700'000'000'000);
  cfgSet("passwd", "");
  session_t* idle = usesLogin("admin", nullptr, 0x7F000001, 1000, "VNC bypass", SESSION_VNC, 1);
  session_t* busy = usesLogin("admin", nullptr, 0x7F000001, 1001, "VNC bypass", SESSION_VNC, 1);
  ASSERT_TRUE(idle && busy);
  // Children that stay alive until told; the idle one gets SIGINT.
  pid_t kids[2];
  for (pid_t& k : kids) {
    k = fork();
    if (k == 0) {
      pause();
      _exit(0);
    }
  }
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  s->slots[0] = {dead, -1, SLOT_HAS_CONTROL};
  s->slots[1] = {kids[0], usesGetIndex(idle), 0};
  s->slots[2] = {kids[1], usesGetIndex(busy), 0};
  cfgSet("vncIdleTimeout", "60");
  clockAdvanceMs(59'000);
  busy->lastActive = uint32_t(clockNowMs() / 1000);
  clockAdvanceMs(1'000);  // idle: exactly 60 s

  int slot = -2;
  EXPECT_EQ(vncIdleCheck(&slot), 1);
  EXPECT_EQ(slot, 2);
  EXPECT_EQ(s->slots[0].pid, 0) << "dead process";
  EXPECT_EQ(s->slots[1].pid, 0) << "idle user";
  EXPECT_EQ(idle->inUse, 0);
  EXPECT_EQ(busy->inUse, 1);
  EXPECT_EQ(s->slots[2].flags, SLOT_HAS_CONTROL);
  int status = 0;
  ASSERT_EQ(waitpid(kids[0], &status, 0), kids[0]);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);

  cfgSet("osdVeto", "1");
  s->slots[2].flags = 0;
  EXPECT_EQ(vncIdleCheck(&slot), 0) << "with osdVeto nobody is given control";
  kill(kids[1], SIGKILL);
  waitpid(kids[1], nullptr, 0);
  clockUseReal();
}

TEST_F(Messages, PreferencesAndTheLinkMenuSetTheProfile) {
  cfgSet("passwd", "");
  cl->user = usesLogin("admin", nullptr, 0x7F000001, 1000, "VNC bypass", SESSION_VNC, 1);
  ASSERT_NE(cl->user, nullptr);
  struct { const char* prefs; uint32_t ip; uint32_t want; uint32_t mode; } rows[] = {
      {"", 0x7F000001, LINK_AUTO | LINK_FAST, 0},
      {"v", 0x7F000001, 0, 0},
      {"x", 0x7F000001, LINK_FAST, 0},
      {"n", 0x7F000001, LINK_SLOW, 0},
      {"2", 0x7F000001, LINK_SLOW, MODE_REDUCED},
  };
  for (const auto& r : rows) {
    strcpy(cl->user->prefs, r.prefs);
    cl->clientIp = r.ip;
    cl->linkFlags = LINK_AUTO | LINK_FAST;
    cl->mode = vncWithZlibLevel(0, 5);
    vncApplyPreferences(cl, 1);
    EXPECT_EQ(cl->linkFlags & (LINK_AUTO | LINK_FAST | LINK_SLOW | LINK_MODEM), r.want) << r.prefs << r.ip;
    EXPECT_EQ(cl->mode & MODE_REDUCED, r.mode) << r.prefs;
    EXPECT_EQ(vncZlibLevel(cl->mode), 5);
  }
  struct { int menu; uint32_t want; } menu[] = {{0, LINK_SLOW}, {2, LINK_FAST}, {1, 0}, {-1, LINK_AUTO}};
  for (const auto& m : menu) {
    cl->linkFlags = LINK_SLOW;
    vncLinkSpeed(cl, m.menu);
    EXPECT_EQ(cl->linkFlags & (LINK_AUTO | LINK_FAST | LINK_SLOW), m.menu == -1 ? (LINK_AUTO | LINK_SLOW) : m.want) << m.menu;
  }
}

// The send buffer the kernel gives the viewer's socket (it doubles what was
// asked for) follows every change of link profile: small on slow, modem and
// medium links, where the send-queue cap and the pacing rely on it, large
// on a fast one.
TEST_F(Messages, TheSendBufferFollowsTheLinkProfile) {
  cfgSet("passwd", "");
  cl->user = usesLogin("admin", nullptr, 0x7F000001, 1000, "VNC bypass", SESSION_VNC, 1);
  ASSERT_NE(cl->user, nullptr);
  auto sendBuffer = [&] {
    int size = 0;
    socklen_t len = sizeof size;
    EXPECT_EQ(getsockopt(server, SOL_SOCKET, SO_SNDBUF, &size, &len), 0);
    return size;
  };
  const int small = 2 * VNC_SEND_BUFFER;
  clockUseVirtual(5'000);
  struct { const char* what; std::function<void()> change; bool large; } rows[] = {
      {"slow from the link menu", [&] { vncLinkSpeed(cl, 0); }, false},
      {"fast from the link menu", [&] { vncLinkSpeed(cl, 2); }, true},
      {"medium from the link menu", [&] { vncLinkSpeed(cl, 1); }, false},
      {"measured fast", [&] {
         vncLinkSpeed(cl, -1);
         vncMeasureStart(cl);
         clockAdvanceMs(3000);
         cl->bytesSent = 3000ull * 4000 * 1024 / 8000;
         vncMeasureLink(cl);
       }, true},
      {"a modem link", [&] {  // as the modem peer's rule leaves it
         cl->linkFlags = LINK_SLOW | LINK_MODEM;
         vncSizeSendBuffer(cl);
       }, false},
      {"preference x", [&] {
         cl->linkFlags = LINK_AUTO | LINK_SLOW;
         strcpy(cl->user->prefs, "x");
         vncApplyPreferences(cl, 1);
       }, true},
      {"preference n", [&] {
         strcpy(cl->user->prefs, "n");
         vncApplyPreferences(cl, 1);
       }, false},
  };
  for (const auto& r : rows) {
    r.change();
    if (r.large)
      EXPECT_GT(sendBuffer(), 4 * small) << r.what;
    else
      EXPECT_EQ(sendBuffer(), small) << r.what;
  }
  clockUseReal();
}

// A slow start that the measurement finds carrying more than the slow rate
// (a long round trip with bandwidth) gets the large send buffer, else the
// small one would bound what the next measurement can see it carry.
TEST_F(Messages, ALinkMeasuredAboveTheSlowRateGetsTheLargeSendBuffer) {
  auto sendBuffer = [&] {
    int size = 0;
    socklen_t len = sizeof size;
    EXPECT_EQ(getsockopt(server, SOL_SOCKET, SO_SNDBUF, &size, &len), 0);
    return size;
  };
  clockUseVirtual(5'000);
  cl->linkFlags = LINK_AUTO | LINK_SLOW;
  vncSizeSendBuffer(cl);
  EXPECT_EQ(sendBuffer(), 2 * VNC_SEND_BUFFER);
  vncMeasureStart(cl);
  clockAdvanceMs(3000);
  cl->bytesSent = 3000ull * 2000 * 1024 / 8000;  // 2000 units a second: medium
  vncMeasureLink(cl);
  ASSERT_EQ(cl->linkFlags & (LINK_SLOW | LINK_FAST), 0u);
  EXPECT_GT(sendBuffer(), 4 * 2 * VNC_SEND_BUFFER);
  clockUseReal();
}

TEST_F(Messages, TheLinkMeasurementRaisesTheProfileOnTheMonotonicClock) {
  clockUseVirtual(5'000);
  vncMeasureStart(cl);
  cl->linkFlags = LINK_AUTO | LINK_SLOW | LINK_MODEM;
  clockAdvanceMs(3000);
  cl->bytesSent = 3000ull * 2000 * 1024 / 8000;  // 2000 units a second
  vncMeasureLink(cl);
  EXPECT_EQ(cl->rateKbps, 2000u);
  EXPECT_EQ(cl->linkFlags & (LINK_SLOW | LINK_MODEM | LINK_FAST), 0u);
  // No time passed (or a start from another clock): no rate, no division by zero.
  cl->bytesSent = 1 << 20;
  vncMeasureLink(cl);
  EXPECT_EQ(cl->rateKbps, 2000u);
  EXPECT_EQ(cl->bytesSent, 0u);
  cl->measureStart.tv_sec = 2'000'000'000;
  vncMeasureLink(cl);
  EXPECT_EQ(cl->rateKbps, 2000u);
  clockAdvanceMs(3000);
  cl->bytesSent = 3000ull * 4000 * 1024 / 8000;
  vncMeasureLink(cl);
  EXPECT_TRUE(cl->linkFlags & LINK_FAST);
  cl->linkFlags = LINK_SLOW;  // without automatic measurement nothing changes
  clockAdvanceMs(3000);
  cl->bytesSent = 3000ull * 4000 * 1024 / 8000;
  vncMeasureLink(cl);
  EXPECT_EQ(cl->linkFlags & (LINK_SLOW | LINK_FAST), LINK_SLOW);
  clockUseReal();
}

}  // namespace
