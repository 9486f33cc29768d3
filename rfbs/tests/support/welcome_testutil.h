// Where a viewer clicks to close the welcome window that greets it on a
// full-size view: low in the window, laid out here by the same code as in
// rfbs for the viewer's frame size.
#pragma once
#include <memory>
#include <utility>

#include "menus/menus.h"
#include "rfbs/client.h"
#include "win_testutil.h"

inline std::pair<int, int> welcomeClickPoint(int frameW, int frameH) {
  winResetAll();
  menusDiscard();
  const winOutput_t* previous = winSetOutput(&modelOutput());
  auto vc = std::make_unique<vncClient_t>();
  vc->maxScreenW = frameW;
  vc->maxScreenH = frameH;
  const win_t* w = vctrlWelcome(vc.get());
  const std::pair<int, int> at{w->x + w->w / 2, w->y + w->h - 20};
  winResetAll();
  menusDiscard();
  winSetOutput(previous);
  return at;
}
