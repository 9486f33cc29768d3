// The in-view menus of a viewer session: the window holder, the main menu,
// the video-tuning windows and the confirmation pair, and what their
// actions share. Each window is built on first use and kept for the session.
#pragma once
#include <cstdint>

#include "common/log.h"
#include "common/sessions.h"
#include "rfbs/win.h"
#include "menus/menu_actions.h"
#include "rfbs/toolbar_menus.h"

struct vncClient_t;

// The session's windows (null until first shown).
struct winHolder_t {
  win_t* main;
  win_t* debug;
  win_t* confirm;
  win_t* confirmed;
  win_t* viewOnly;
  win_t* phaseProgress;
  win_t* advTune;
  win_t* virtKeys;
  win_t* disk;
  win_t* tuning;
  winStep_t* virtKeyTable;
  int virtKeyCount;
};
extern winHolder_t holder;
// Forgets the holder's windows (after winResetAll freed them: tests).
void menusDiscard();

inline constexpr int MAIN_MENU_ITEMS = 90;
inline constexpr int TUNING_ITEMS = 44;
inline constexpr int ADV_TUNING_ITEMS = 109;

// ---- what the actions share ----
// The session of the window the object lies in.
vncClient_t* objSession(const winObj_t* obj);
// For actions that change the host or shared settings: true (and the
// view-only notice shown) when the session may only look.
bool menuViewOnly(vncClient_t* vc);
// Hides the object's window unless it is a bar or borderless.
void menuHideWindow(const winObj_t* obj);
// A dimmed button does nothing.
bool itemDimmed(const winObj_t* obj);

// ---- the main menu ----
void vctrlUpdateMain(int send);
// 5.3 s and 12.3 ms as "5.3 Mbps/12.3ms" (see vctrlFormatRate).
const char* vctrlFormatRateText(uint32_t rateKbps, int32_t delayUs);
void vctrlPowerCycle(winObj_t* obj, winEvent_t* ev);
void vctrlPowerOn(winObj_t* obj, winEvent_t* ev);
void vctrlPowerOff(winObj_t* obj, winEvent_t* ev);
void vctrlVideoReset(winObj_t* obj, winEvent_t* ev);
void vctrlMouseScaling(winObj_t* obj, winEvent_t* ev);
void vctrlTakeControl(winObj_t* obj, winEvent_t* ev);
void vctrlLogout(winObj_t* obj, winEvent_t* ev);
int mainMenuBuildTable(winStep_t* table);

// ---- video tuning ----
void diAdvancedTuning(winObj_t* obj, winEvent_t* ev);
void vctrlUpdateTuning(int send);
void vctrlUpdateAdvTuning(int send);
int tuningBuildTable(winStep_t* table);
int advTuningBuildTable(winStep_t* table);
void vctrlAutoEverything(winObj_t* obj, winEvent_t* ev);
void vctrlCentre(winObj_t* obj, winEvent_t* ev);
void vctrlMove(winObj_t* obj, winEvent_t* ev);
void vctrlSavePosition(winObj_t* obj, winEvent_t* ev);
void vctrlAutoOffsetGain(winObj_t* obj, winEvent_t* ev);
void vctrlFactoryColour(winObj_t* obj, winEvent_t* ev);
void vctrlSaveColour(winObj_t* obj, winEvent_t* ev);
void vctrlFilter(winObj_t* obj, winEvent_t* ev);
void vctrlFlatness(winObj_t* obj, winEvent_t* ev);
void vctrlAdcStep(winObj_t* obj, winEvent_t* ev);
void vctrlPresetSaveMode(winObj_t* obj, winEvent_t* ev);
void vctrlPreset(winObj_t* obj, winEvent_t* ev);
void vctrlDebugRedraw(winObj_t* obj, winEvent_t* ev);  // debug key 'i'
void vctrlDebugDiffs(winObj_t* obj, winEvent_t* ev);   // debug key 'd'
// Changes per frame since the last call ("-nil-" without frames); resets
// the screen record's counters.
const char* tuningChangeRate();
// Whether "Save->Preset" is on (process-wide).
bool presetSaveMode();

// ---- the confirmation pair ----
// The action run on Yes, with the "Operation Confirmed" window.
using confirmFunct_t = void (*)(win_t* confirmed);
void vctrlConfirm(vncClient_t* vc, const char* question, confirmFunct_t fn, const char* doneMessage);
void confirmDone(vncClient_t* vc);
void vctrlConfirmYes(winObj_t* obj, winEvent_t* ev);
// The "Operation Confirmed" message replaced (a failure of the action).
void confirmReport(win_t* confirmed, const char* text);
inline constexpr int CONFIRM_DONE_MS = 3000;

// The move steps of the tuning window's position buttons (their arg).
int tuningMoveDx(int32_t arg);
int tuningMoveDy(int32_t arg);
int tuningMoveScaled(int32_t arg);
// The status name or the current mode's text.
const char* menuVideoMode();

// ---- virtual keys ----
inline constexpr int VIRT_KEYS_ITEMS = 52;
// Combinations carried in a virtual key's arg.
inline constexpr int32_t VK_CTRL_ALT_DEL = -1, VK_SHIFT_PRTSCN = -2, VK_KVM_MENU = -3, VK_SHIFT_ALT_TAB = -4,
                         VK_CTRL_PRTSCN = -5, VK_ALT_PRTSCN = -6;
int virtKeysBuildTable(winStep_t* table);
void vctrlToggleKey(winObj_t* obj, winEvent_t* ev);
void vctrlReleaseToggles(win_t* win);
void vctrlReleaseTogglesCb(winObj_t* obj, winEvent_t* ev);

// ---- the welcome and information windows ----
inline constexpr int WELCOME_ITEMS = 15;
inline constexpr int INFO_TEXT_MAX = 199;
// Forgets the welcome windows (after winResetAll freed them: tests).
void welcomeDiscard();

// ---- the take-control floater and the phase-search progress ----
// Shows, updates or hides the "Please wait" window with the progress of a
// running phase search (the session's timer: vctrlCheckPhaseProgressTimer).
void vctrlCheckPhaseProgress(vncClient_t* vc);
// Forgets the floater and the progress state (after winResetAll: tests).
void floaterDiscard();

// ---- disk control ----
inline constexpr int DISK_ITEMS = 14;
int diskBuildTable(winStep_t* table);
void vctrlUpdateDisk(int send);
void vctrlDiskInsert(winObj_t* obj, winEvent_t* ev);
void vctrlDiskEject(winObj_t* obj, winEvent_t* ev);
void vctrlDiskForceEject(winObj_t* obj, winEvent_t* ev);

// ---- the debug window ----
inline constexpr int DEBUG_ITEMS = 30;
int debugBuildTable(winStep_t* table);
void vctrlUpdateDebug();
