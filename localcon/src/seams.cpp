// What later parts of the local console provide: the OSD screens and menus,
// the lock-out notice and ask-for-control, and the lightpen adapter. Until
// they are built the lock-out is never switched on, so it blocks nothing.
#include "common/seam.h"
#include "localcon.h"

bool lockoutIsActive() { return false; }
bool lockoutBlocksInput() { return false; }
bool lockoutNotice() { return false; }
void lockoutRedraw() { seamNotBuilt("the lock-out notice"); }
void lockoutSet(int, int32_t) { seamNotBuilt("the lock-out notice"); }
void lockoutSetVideo(int, int) {}  // the lock-out notice places nothing yet
void a4cAsk(int32_t) { seamNotBuilt("ask-for-control"); }
void osdShowMenus() { seamNotBuilt("the OSD menus"); }
void osdMenuButton() { seamNotBuilt("the OSD menus"); }
void osdScreenKey(uint32_t, int, int) { seamNotBuilt("the OSD screens"); }
void osdAutoRepeatReset() {}
void osdAutoRepeatTick() {}
void osdTick(void*) {}
void osdBootScreen(int) { seamNotBuilt("the boot OSD"); }
void lightpenSetup() {}
void lightpenMoveTo(int, int, int) { seamNotBuilt("the lightpen adapter"); }
void lightpenSetVideo(const vmode_t&) {}
