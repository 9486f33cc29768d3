// What the toolbar (win/) and the in-view menus (menus/) share: the bandwidth
// choices both offer, the toolbar's rate texts that the menus show too, and
// the menus' windows and actions that the toolbar's and floater's buttons
// open and run.
#pragma once
#include <cstdint>

#include "rfbs/win.h"

struct vncClient_t;

// Bandwidth choices carried in the bandwidth buttons' arg (vctrlBandwidth).
inline constexpr int32_t TB_BW_SLOW = 0;
inline constexpr int32_t TB_BW_AVERAGE = 1;
inline constexpr int32_t TB_BW_FAST = 2;
inline constexpr int32_t TB_BW_AUTO = -1;

// ---- of the toolbar (win/toolbar.cpp) ----
// The rate and delay texts of the toolbar: "12.3 Mbps" or "800 Kbps", and
// "<1ms", "12.3ms" or "123ms". Static buffers.
const char* vctrlFormatRate(uint32_t rateKbps, int32_t delayUs, const char** delayOut);

// ---- of the menus (menus/) ----
void vctrlMainMenu(vncClient_t* cl);
// A new welcome window made the session's welcome window and shown.
void vctrlWelcomeShow(vncClient_t* cl, int noRedraw);
// The keyboard lock lights of a window that shows them (the main menu, the
// toolbar), the answer to a pending access request, and unless locksOnly the
// USB and PS/2 marks.
void vctrlUpdateLocks(win_t* win, int send, int locksOnly);
// The actions behind the toolbar's and floater's buttons; each opens a
// window or runs a command of the in-view menus.
void vctrlMouseResync(winObj_t* obj, winEvent_t* ev);
void vctrlAutoPhase(winObj_t* obj, winEvent_t* ev);
void vctrlPs2Reset(winObj_t* obj, winEvent_t* ev);
void vctrlUsbReplug(winObj_t* obj, winEvent_t* ev);
void vctrlThumbnail(winObj_t* obj, winEvent_t* ev);
void vctrlHardReset(winObj_t* obj, winEvent_t* ev);
void vctrlPowerToggle(winObj_t* obj, winEvent_t* ev);
void vctrlSendVirtKey(winObj_t* obj, winEvent_t* ev);
void vctrlAltKey(winObj_t* obj, winEvent_t* ev);
void vctrlCtrlKey(winObj_t* obj, winEvent_t* ev);
void vctrlKvmMenuKey(winObj_t* obj, winEvent_t* ev);
void vctrlBandwidth(winObj_t* obj, winEvent_t* ev);
void diVideoTuning(winObj_t* obj, winEvent_t* ev);
void diVirtKeys(winObj_t* obj, winEvent_t* ev);
void diDiskMenu(winObj_t* obj, winEvent_t* ev);
void diDebugHelp(winObj_t* obj, winEvent_t* ev);
