// Shared by the window tests: a model of the viewer's framebuffer that applies
// what the toolkit sends (window images, fills, copies, the captured picture)
// so that tests compare what a viewer would show with the expected stacking.
#pragma once
#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/mux.h"
#include "gfx_testutil.h"
#include "menus/menus.h"
#include "rfbs/blt.h"
#include "rfbs/client.h"
#include "rfbs/colours.h"
#include "rfbs/inview.h"
#include "rfbs/screen.h"
#include "rfbs/text.h"
#include "rfbs/win.h"

struct ViewerModel {
  int w = 1024, h = 800;
  int captured = 768;
  std::vector<uint8_t> fb;
  int blts = 0, clears = 0, shifts = 0, videos = 0;
  bool menuPtr = false;
  std::vector<std::string> errors;  // sends a real viewer would refuse

  // The captured picture: a pattern that differs from tile to tile and row
  // to row, and never equals a window's plain background.
  static uint8_t video(int x, int y) { return static_cast<uint8_t>(((x * 7) ^ (y * 13)) | 0x80); }
  void reset(int width, int height) {
    w = width;
    h = height;
    fb.assign(static_cast<size_t>(w) * h, 0);
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) fb[y * w + x] = video(x, y);
  }
  uint8_t at(int x, int y) const { return fb[static_cast<size_t>(y) * w + x]; }
  void put(int x, int y, uint8_t v) {
    if (x >= 0 && y >= 0 && x < w && y < h) fb[static_cast<size_t>(y) * w + x] = v;
  }
};

inline ViewerModel& viewer() {
  static ViewerModel m;
  return m;
}

inline const winOutput_t& modelOutput() {
  static const winOutput_t out = {
      [](vncClient_t*, int x, int y, const blt_t* img) {
        ViewerModel& m = viewer();
        m.blts++;
        for (int j = 0; j < img->h; j++)
          for (int i = 0; i < img->w; i++) m.put(x + i, y + j, img->pixels[j * img->w + i]);
        return 0;
      },
      [](vncClient_t*, uint8_t colour, int x, int y, int w, int h) {
        ViewerModel& m = viewer();
        m.clears++;
        for (int j = 0; j < h; j++)
          for (int i = 0; i < w; i++) m.put(x + i, y + j, colour);
        return 0;
      },
      [](vncClient_t*, int sx, int sy, int w, int h, int dx, int dy) {
        ViewerModel& m = viewer();
        m.shifts++;
        if (sx < 0 || sy < 0 || dx < 0 || dy < 0 || sx + w > m.w || sy + h > m.h || dx + w > m.w || dy + h > m.h)
          m.errors.push_back("copy outside the frame");
        std::vector<uint8_t> copy = m.fb;
        for (int j = 0; j < h; j++)
          for (int i = 0; i < w; i++)
            if (sx + i < m.w && sy + j < m.h) m.put(dx + i, dy + j, copy[(sy + j) * m.w + sx + i]);
        return 0;
      },
      [](vncClient_t*, bool on, int, int) {
        viewer().menuPtr = on;
        return 0;
      },
      [](vncClient_t*, int x, int y, int w, int h) {
        ViewerModel& m = viewer();
        m.videos++;
        if (x % 16 || y % 16 || w % 16 || h % 16) m.errors.push_back("video area not on tiles");
        for (int j = 0; j < h; j++)
          for (int i = 0; i < w; i++) m.put(x + i, y + j, ViewerModel::video(x + i, y + j));
        return 0;
      },
      [] { return viewer().captured; },
  };
  return out;
}

// A session record of a w x h view for laying windows out here by the same
// code as in rfbs (drawn into the viewer model), outside a WinTest: the
// windows, menus and toolbar are dropped when it comes and when it goes, and
// the previous output is put back.
class ModelLayout {
 public:
  ModelLayout(int w, int h) : vc_(std::make_unique<vncClient_t>()) {
    discardWindows();
    previous_ = winSetOutput(&modelOutput());
    viewer().reset(w, h);
    vc_->maxScreenW = w;
    vc_->maxScreenH = h;
  }
  ~ModelLayout() {
    discardWindows();
    winSetOutput(previous_);
  }
  ModelLayout(const ModelLayout&) = delete;
  ModelLayout& operator=(const ModelLayout&) = delete;
  vncClient_t* vc() const { return vc_.get(); }

 private:
  static void discardWindows() {
    winResetAll();
    menusDiscard();
    tbDiscard();
  }
  std::unique_ptr<vncClient_t> vc_;
  const winOutput_t* previous_ = nullptr;
};

// The window's contents show this text where the information window renders
// its one line (centred below the title, in its colours).
inline bool showsInformationText(const win_t* win, const char* text) {
  blt_t* img = nullptr;
  bltRenderText(&img, 0, 14, COLOUR_BACKGROUND, COLOUR_TEXT, 0, text);
  const int x = win->w / 2 - img->w / 2, y = 36 + (win->h - 44) / 2 - img->h / 2;
  bool same = x >= 0 && img->w <= win->w;
  for (int j = 0; same && j < img->h; j++)
    same = memcmp(win->contents->pixels + (y + j) * win->w + x, img->pixels + j * img->w, img->w) == 0;
  bltFree(&img);
  return same;
}

// The screen record for a test's life, made the process-wide one: slot 0
// is this process's and holds control; the ADC writes go nowhere.
struct MappedScreen {
  screen_t* s = screenMap();
  MappedScreen() {
    s->adc.fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    screen = s;
    s->slots[0].pid = getpid();
    s->slots[0].flags = SLOT_HAS_CONTROL;
  }
  ~MappedScreen() {
    close(s->adc.fd);
    screenUnmap(s);
    screen = nullptr;
  }
  MappedScreen(const MappedScreen&) = delete;
  MappedScreen& operator=(const MappedScreen&) = delete;
};

// A session record for the toolkit, the model installed, the virtual clock
// and the event loop ready; every window freed afterwards.
struct WinTest : ::testing::Test {
  vncClient_t* vc = new vncClient_t{};
  void SetUp() override {
    clockUseVirtual(1000000);
    muxSetup();
    winResetAll();
    winSetOutput(&modelOutput());
    viewer() = ViewerModel{};
    viewer().reset(1024, 800);
    vc->maxScreenW = 1024;
    vc->maxScreenH = 800;
  }
  void TearDown() override {
    winResetAll();
    winSetOutput(nullptr);
    delete vc;
  }
  // An item table that lives as long as the test's windows.
  std::vector<std::vector<winStep_t>> tables;
  std::vector<winStep_t>& keep(std::initializer_list<winStep_t> items) { return tables.emplace_back(items); }
  // Runs the timers due within ms of virtual time, 10 ms at a time.
  void advance(int ms) {
    int64_t mark = clockNowMs();
    for (int t = 0; t < ms; t += 10) {
      clockAdvanceMs(10);
      muxTimersOperate(&mark);
    }
  }
  void pointer(int buttons, int x, int y) {
    vc->ptrX = x;
    vc->ptrY = y;
    winPointerEvent(vc, buttons, x, y);
  }
  void click(int x, int y) {
    pointer(0, x, y);
    pointer(1, x, y);
    pointer(0, x, y);
  }
  void key(uint32_t keysym) {
    winKeyEvent(vc, 1, keysym);
    winKeyEvent(vc, 0, keysym);
  }
  // What the viewer should show: the topmost visible window's pixel, else
  // the picture.
  uint8_t expected(int x, int y) const {
    for (int i = 0; i < winNumVisible(); i++) {
      const win_t* w = winVisibleAt(i);
      if (x >= w->x && x < w->x + w->w && y >= w->y && y < w->y + w->h)
        return w->contents->pixels[(y - w->y) * w->w + (x - w->x)];
    }
    return ViewerModel::video(x, y);
  }
  // Number of pixels where the viewer differs from the expected stacking,
  // leaving out one area (a caret, drawn in the viewer only).
  int mismatches(int exX = 0, int exY = 0, int exW = 0, int exH = 0) const {
    int n = 0;
    const ViewerModel& m = viewer();
    for (int y = 0; y < m.h; y++)
      for (int x = 0; x < m.w; x++)
        if (!(x >= exX && x < exX + exW && y >= exY && y < exY + exH)) n += m.at(x, y) != expected(x, y);
    return n;
  }
};
