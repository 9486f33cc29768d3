// "Video Tuning" and "Advanced Video Tuning": refreshed every second while
// visible; their actions call the capture's tuning operations. Everything
// that changes the picture or a saved setting is for a viewer with control.
#include <cstdio>

#include "common/clock.h"
#include "common/tf.h"
#include "hw/config.h"
#include "menus/menus.h"
#include "rfbs/autocal.h"
#include "rfbs/client.h"
#include "rfbs/messages.h"
#include "rfbs/screen.h"
#include "rfbs/tune.h"
#include "unistd.h"

namespace {
// Runs the two video tuning windows: each is built on first use, filled before it is shown and
// refreshed by its own timer. Button handlers find their session through the pressed object, read
// what to do from the item's arg, change the shared screen or the converter settings, and in many
// cases redraw the values at once. The converter registers held in the screen record are the
// source of the figures shown. The preset save mode is one flag shared by all sessions and changes
// what the preset and step buttons do.
constexpr int TUNING_REFRESH_MS = 1000;
constexpr int GAIN_DEFAULT_STEP = 9999;
// Gain and offset each take three registers in a row, one per colour: 8 to 10 and 11 to 13.
constexpr int REG_PHASE = 4, REG_GAIN = 8, REG_OFFSET = 11;

winStep_t tuningTable[TUNING_ITEMS];
winStep_t advTable[ADV_TUNING_ITEMS];
bool saveMode = false;

void tuningTimer(winObj_t*, winEvent_t*) { vctrlUpdateTuning(1); }
void advTimer(winObj_t*, winEvent_t*) { vctrlUpdateAdvTuning(1); }

// Without a screen every register reads as 0, so callers need no check of their own.
int adcReg(int r) { return screen ? screen->adc.regs[r] : 0; }
// The phase sits above the low three bits: a register value of 128 gives 16, shown as "16/32".
int adcPhase() { return adcReg(REG_PHASE) >> 3; }

// Guarded actions start with this: the session, or null when it may only look.
vncClient_t* controller(winObj_t* obj) {
  vncClient_t* vc = objSession(obj);
  // menuViewOnly also puts up the notice, so handlers make their silent checks, such as
  // itemDimmed, before calling this if no notice should appear.
  return vc && !menuViewOnly(vc) ? vc : nullptr;
}

void saveSetting(const char* key, uint32_t value) {
  cfgSetN(key, value);
  updateCfgSave();
}
}  // namespace

bool presetSaveMode() { return saveMode; }

const char* tuningChangeRate() {
  static char text[32];
  if (!screen || screen->frames == 0) {
    snprintf(text, sizeof text, "-nil-");
  } else {
    // Tiles changed divided by frames: 300 tiles over 4 frames give "75.00". Both windows call
    // this and share the counters, so the figure covers the time since the last call from either.
    // The text lasts until the next call.
    snprintf(text, sizeof text, "%4.2f", static_cast<double>(screen->tilesTotal) / screen->frames);
  }
  if (screen) screen->tilesTotal = screen->frames = 0;
  return text;
}

void diVideoTuning(winObj_t* obj, winEvent_t*) {
  vncClient_t* vc = objSession(obj);
  if (!vc) return;
  if (!holder.tuning) {
    const int n = tuningBuildTable(tuningTable);
    my_assert(n == TUNING_ITEMS);
    holder.tuning = winCreateFancy(vc, tuningTable, n);
    my_assert(holder.tuning);  // "holder.tuning"
    winSetTimer(holder.tuning, 1, TUNING_REFRESH_MS, tuningTimer);
  }
  // Filled with send 0 while not yet brought up, so the window opens with current values; the
  // timer uses send 1.
  vctrlUpdateTuning(0);
  winShowOnly(holder.tuning);
}

void diAdvancedTuning(winObj_t* obj, winEvent_t*) {
  vncClient_t* vc = objSession(obj);
  if (!vc) return;
  if (!holder.advTune) {
    const int n = advTuningBuildTable(advTable);
    my_assert(n == ADV_TUNING_ITEMS);
    holder.advTune = winCreateFancy(vc, advTable, n);
    my_assert(holder.advTune);  // "holder.advTune"
    winSetTimer(holder.advTune, 1, TUNING_REFRESH_MS, advTimer);
  }
  vctrlUpdateAdvTuning(0);
  winShowOnly(holder.advTune);
}

void vctrlUpdateTuning(int send) {
  win_t* win = holder.tuning;
  if (!win || !screen) return;
  char text[32];
  if (screen->filter == 0)
    snprintf(text, sizeof text, "Off");
  else
    snprintf(text, sizeof text, "%2d", screen->filter);
  winSetText(win, send, "filt", text);
  if (screen->flatness == 0)
    snprintf(text, sizeof text, "Off");
  else
    snprintf(text, sizeof text, "%2d%s", screen->flatness, screen->flatness == 2 ? " (best)" : "");
  winSetText(win, send, "flat", text);
  snprintf(text, sizeof text, "%2d/32", adcPhase());
  winSetText(win, send, "phase", text);
  winSetText(win, send, "chgrate", tuningChangeRate());
}

void vctrlUpdateAdvTuning(int send) {
  win_t* win = holder.advTune;
  if (!win || !screen) return;
  char text[64];
  const int phase = adcPhase();
  snprintf(text, sizeof text, "%2d/32", phase);
  winSetText(win, send, "phase", text);
  // One phase step is 360 / 32 = 11.25 degrees, cut to a whole number: phase 16 gives 180 and
  // phase 3 gives 33. Multiplying first keeps the integer division from losing the fraction of
  // each step.
  snprintf(text, sizeof text, "%3d\xB0", phase * 360 / 32);
  winSetText(win, send, "phaseTech", text);
  winSetText(win, send, "chgrate", tuningChangeRate());
  int gain[3], offset[3], gainMv[3], offsetMv[3];
  for (int c = 0; c < 3; c++) {
    gain[c] = adcReg(REG_GAIN + c);
    offset[c] = adcReg(REG_OFFSET + c) >> 1;
    // White level runs from 0.5 V at gain 0 to 1.0 V at gain 255. Offset 63 is the zero point, and
    // a step is 1/255 of the white level: at gain 255, offset 53 gives +39 mV and offset 73 gives
    // -39 mV.
    const double volts = gain[c] / 510.0 + 0.5;
    gainMv[c] = static_cast<int>(volts * 1000);
    offsetMv[c] = static_cast<int>(volts / 255 * (63 - offset[c]) * 1000);
  }
  snprintf(text, sizeof text, "%3d/%3d/%3d", gain[0], gain[1], gain[2]);
  winSetText(win, send, "gain", text);
  snprintf(text, sizeof text, "%3d/%3d/%3d mV", gainMv[0], gainMv[1], gainMv[2]);
  winSetText(win, send, "gainTech", text);
  snprintf(text, sizeof text, "%3d/%3d/%3d", offset[0], offset[1], offset[2]);
  winSetText(win, send, "offset", text);
  snprintf(text, sizeof text, "%+d/%+d/%+d mV", offsetMv[0], offsetMv[1], offsetMv[2]);
  winSetText(win, send, "offsetTech", text);
  const int rows = screen->rows;
  if (rows > 0 && rows <= MAX_TILE_Y) {
    int solid = 0;
    for (int r = 0; r < rows; r++)
      for (int c = 0; c < rows && c < MAX_TILE_X; c++) solid += tileIsSolid(screen->tiles[r][c]) ? 1 : 0;
    snprintf(text, sizeof text, "%3.1f%%", 100.0 * solid / (rows * rows));
  } else {
    text[0] = '\0';
  }
  winSetText(win, send, "flatness", text);
  for (int i = 1; i <= 16; i++) {
    char key[16];
    // The same string is the configuration key and the button's variable name. In save mode all
    // sixteen are enabled, since an empty preset can be written; otherwise just the stored ones
    // are.
    snprintf(key, sizeof key, "adcPreset%d", i);
    winButtonEnable(win, send, key, saveMode || cfgIsDefined(key));
  }
  winSetText(win, send, "vmode", menuVideoMode());
  winButtonEnable(win, send, "save", !saveMode);
  winButtonEnable(win, send, "factory", !saveMode);
}

// ---- actions ----

void vctrlAutoEverything(winObj_t* obj, winEvent_t*) {
  vncClient_t* vc = controller(obj);
  if (!vc || !screen) return;
  vncInfo(vc, "Adjusting video for best picture...");
  videoStartAutoPhase(screen);
  videoRequestCentre(screen);
  autocalRun(vc, 1, 0);
}

void vctrlCentre(winObj_t* obj, winEvent_t*) {
  vncClient_t* vc = controller(obj);
  if (!vc || !screen) return;
  videoRequestCentre(screen);
  vncInfo(vc, "Image is now centered...");
}

void vctrlMove(winObj_t* obj, winEvent_t*) {
  if (!controller(obj) || !screen || !obj->step) return;
  const int32_t arg = obj->step->arg;
  // The arg was packed by moveArg in the table; these three helpers are its inverse and must
  // change with it.
  videoMoveXY(screen, tuningMoveDx(arg), tuningMoveDy(arg), tuningMoveScaled(arg));
}

void vctrlSavePosition(winObj_t* obj, winEvent_t*) {
  vncClient_t* vc = controller(obj);
  if (!vc || !screen) return;
  vncInfo(vc, "Saving position values...");
  videoSaveModeTune(screen);
}

void vctrlAutoOffsetGain(winObj_t* obj, winEvent_t*) {
  vncClient_t* vc = controller(obj);
  // The flag is tested here because this button has no variable name by which a refresh could dim
  // it.
  if (!vc || saveMode) return;
  autocalRun(vc, 0, 0);
}

void vctrlSaveColour(winObj_t* obj, winEvent_t*) {
  vncClient_t* vc = controller(obj);
  if (!vc) return;
  vncInfo(vc, "Saving color offset & gain values...");
  autocalSave();
}

void vctrlFactoryColour(winObj_t* obj, winEvent_t*) {
  // Tested before controller, so a dimmed button stays silent even for a viewer who may only look.
  if (itemDimmed(obj)) return;
  vncClient_t* vc = controller(obj);
  if (!vc) return;
  vncInfo(vc, "Factory values restored.");
  // The stored offsets must be gone and the configuration read again before videoLoadAdcOffsets,
  // or the old values would be loaded. The 20 ms pause blocks the caller and comes before the
  // refresh, so the new picture is requested after the change.
  cfgDelete("adcOffsets");
  updateCfgSave();
  readConfigUpdate();
  videoLoadAdcOffsets();
  usleep(20000);
  if (screen) videoRequestRefresh(screen, 1);
}

void vctrlAutoPhase(winObj_t* obj, winEvent_t*) {
  if (!controller(obj) || !screen) return;
  videoStartAutoPhase(screen);
  videoRequestCentre(screen);
}

// arg: 2 on, 0 off, +1 / -1 a step.
void vctrlFilter(winObj_t* obj, winEvent_t*) {
  if (!controller(obj) || !screen || !obj->step) return;
  const int arg = obj->step->arg;
  // On means off first, then up by the configured level, so that level is counted from zero and
  // not from the present setting.
  videoAdjustFilter(screen, arg == 2 ? 0 : arg);
  if (arg == 2) videoAdjustFilter(screen, static_cast<int>(cfgGetN("vidFilterD")));
  vctrlUpdateTuning(1);
  // Saves the level the screen ended up with, not the button's step.
  saveSetting("vidFilterN", screen->filter);
}

void vctrlFlatness(winObj_t* obj, winEvent_t*) {
  if (!controller(obj) || !screen || !obj->step) return;
  const int arg = obj->step->arg;
  videoAdjustFlatness(screen, arg == 2 ? 0 : arg);
  // As with the filter, the level is set from zero; here On is the fixed level 2, the one shown as
  // best.
  if (arg == 2) videoAdjustFlatness(screen, 2);
  vctrlUpdateTuning(1);
  saveSetting("flatness", screen->flatness);
}

void vctrlAdcStep(winObj_t* obj, winEvent_t*) {
  if (!controller(obj) || !obj->step) return;
  // The press is used up by leaving save mode; no value is stepped.
  if (saveMode) {
    saveMode = false;
    vctrlUpdateAdvTuning(1);
    return;
  }
  static constexpr int STEPS[7] = {-300, -10, -1, GAIN_DEFAULT_STEP, 1, 10, 300};
  const int code = obj->step->arg;
  // The low four bits pick the step and the higher part the colour. Code 37 is 32 + 5: step 5 is
  // +10 and 37 / 16 - 1 = 1, so the second gain goes up by 10. Code 770 is 768 + 2: step 2 is -1
  // and 770 / 256 - 1 = 2, so the third offset goes down by 1. Codes 0 to 6 step the phase.
  const int step = code & 15;
  if (code >= 0 && code <= 6) {
    switch (code) {
      case 0: videoSetPhase(0); break;
      case 1: videoStepPhase(-4); break;
      case 2: videoStepPhase(-1); break;
      case 3: if (screen) videoStartAutoPhase(screen); break;
      case 4: videoStepPhase(1); break;
      case 5: videoStepPhase(4); break;
      default: videoSetPhase(31); break;
    }
  } else if (step <= 6 && code >= 16 && code < 64) {
    const int ch = code / 16 - 1;
    videoAdjustGains(ch == 0 ? STEPS[step] : 0, ch == 1 ? STEPS[step] : 0, ch == 2 ? STEPS[step] : 0, 0);
  } else if (step <= 6 && code >= 256 && code < 1024 && code % 256 < 16) {
    const int ch = code / 256 - 1;
    videoAdjustOffsets(ch == 0 ? STEPS[step] : 0, ch == 1 ? STEPS[step] : 0, ch == 2 ? STEPS[step] : 0, 0);
  } else {
    fprintf(stderr, "tweak=0x%03x\n", code);
  }
  vctrlUpdateAdvTuning(1);
}

// "Save->Preset" looks dimmed while save mode is on and pressing it then
// leaves save mode; a dimmed preset (none stored at the last refresh) does
// nothing; a step button leaves save mode.
void vctrlPresetSaveMode(winObj_t* obj, winEvent_t*) {
  if (!controller(obj)) return;
  saveMode = !saveMode;
  vctrlUpdateAdvTuning(1);
}

void vctrlPreset(winObj_t* obj, winEvent_t*) {
  if (itemDimmed(obj)) return;
  vncClient_t* vc = controller(obj);
  if (!vc || !obj->step) return;
  const int n = obj->step->arg;
  if (saveMode) {
    vncInfo(vc, "Values saved.");
    videoSavePreset(n);
    // Save mode covers one store; the next press of a preset loads again. A failed load gives no
    // message.
    saveMode = false;
  } else if (videoLoadPreset(n, 1) == 0) {
    vncInfo(vc, "Values restored from preset.");
  }
  vctrlUpdateAdvTuning(1);
}

// A fresh frame restarts the capture every viewer shares.
void vctrlDebugRedraw(winObj_t* obj, winEvent_t*) {
  if (vncClient_t* vc = controller(obj)) vncDebugKey(vc, 'i');
}
void vctrlDebugDiffs(winObj_t* obj, winEvent_t*) {
  // Uses objSession and not controller, so a viewer without control may use it too.
  if (vncClient_t* vc = objSession(obj)) vncDebugKey(vc, 'd');
}
