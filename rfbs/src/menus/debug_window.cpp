// "Debug Commands": redraw and difference views, phase, filter, colour and
// PLL steps, with the link rate, frame rate and current values every 500 ms.
#include <cstdio>

#include "menus/menus.h"
#include "rfbs/autocal.h"
#include "rfbs/client.h"
#include "rfbs/messages.h"
#include "rfbs/screen.h"
#include "rfbs/tune.h"
#include "win/table_writer.h"

namespace {
constexpr int DEBUG_REFRESH_MS = 500;
// Indexes into screen->adc.regs. The PLL divider is 12 bits wide: its upper eight bits fill
// REG_PLL_MSB and its lower four the high half of REG_PLL_LSB. The offsets take three registers in
// a row from REG_OFFSET.
constexpr int REG_PLL_MSB = 1, REG_PLL_LSB = 2, REG_PHASE = 4, REG_GAIN = 8, REG_OFFSET = 11;

winStep_t debugTable[DEBUG_ITEMS];

void debugTimer(winObj_t*, winEvent_t*) { vctrlUpdateDebug(); }

// Guarded actions on the shared picture: the session, or null.
vncClient_t* controller(winObj_t* obj) {
  // A view-only session gets null here, and menuViewOnly has by then called vctrlViewOnly for it,
  // so the handlers below simply return without a notice of their own.
  vncClient_t* vc = objSession(obj);
  return vc && !menuViewOnly(vc) ? vc : nullptr;
}

// The session's debug key in the item's arg. Redraw and Diffs change this
// viewer's view only; the others act on the picture every viewer shares.
void debugKey(winObj_t* obj, winEvent_t*) {
  if (!obj->step) return;
  const int key = obj->step->arg;
  // 'r' and 'd' take the session directly, so a viewer without control can use them too; every
  // other key has to pass controller().
  vncClient_t* vc = key == 'r' || key == 'd' ? objSession(obj) : controller(obj);
  if (vc) vncDebugKey(vc, key);
}

void autoPhase(winObj_t* obj, winEvent_t*) {
  if (controller(obj) && screen) videoStartAutoPhase(screen);
}
void phaseStep(winObj_t* obj, winEvent_t* ev) {
  // debugKey makes the same check for '-' and '+', but it returns nothing. Testing here as well
  // keeps a refused click from going on to the refresh.
  if (!controller(obj)) return;
  debugKey(obj, ev);
  vctrlUpdateDebug();
}
void filterStep(winObj_t* obj, winEvent_t*) {
  if (!controller(obj) || !screen || !obj->step) return;
  // The step's arg is the direction, -1 for "Filt-" and 1 for "Filt+".
  videoAdjustFilter(screen, obj->step->arg);
  vctrlUpdateDebug();
}
void autoColour(winObj_t* obj, winEvent_t*) {
  if (vncClient_t* vc = controller(obj)) {
    autocalRun(vc, 0, 0);
    vctrlUpdateDebug();
  }
}
void defaultColour(winObj_t* obj, winEvent_t*) {
  if (!controller(obj)) return;
  videoAdjustOffsets(0, 0, 0, 0);
  videoAdjustGains(0, 0, 0, 0);
  vctrlUpdateDebug();
}
void pllAdjust(winObj_t* obj, winEvent_t*) {
  if (controller(obj) && obj->step) videoAdjustPll(obj->step->arg);
}
void pllDivider(winObj_t* obj, winEvent_t*) {
  if (!controller(obj) || !screen || !obj->step) return;
  uint8_t* regs = screen->adc.regs;
  // Joins the two parts, steps by arg and wraps within 12 bits. With 0x69 and 0xF0 the divider is
  // 0x69F (1695); "pll+" makes it 0x6A0, stored as 0x6A and 0x00. One step down from 0 gives
  // 0xFFF.
  const int divider = ((regs[REG_PLL_MSB] << 4 | regs[REG_PLL_LSB] >> 4) + obj->step->arg) & 0xFFF;
  regs[REG_PLL_MSB] = static_cast<uint8_t>(divider >> 4);
  // The low four bits of this register are not part of the divider and are kept as they were.
  regs[REG_PLL_LSB] = static_cast<uint8_t>((regs[REG_PLL_LSB] & 0x0F) | (divider & 0x0F) << 4);
  // Called once both bytes are updated, so a carry from one into the other is complete. The
  // displayed value follows at the next timer refresh, as this handler does not ask for one.
  adcWrite(&screen->adc);
}
}  // namespace

// The names given with var() are the keys vctrlUpdateDebug writes to, so the two must be changed
// together. The texts given here are samples that the first update replaces.
int debugBuildTable(winStep_t* t) {
  tableWriter_t w{t};
  w.add(wsTitle, "Debug Commands");
  w.add(wsButton, "Redraw").act(debugKey, 'r').key('r').add(wsButton, "Diffs").act(debugKey, 'd').key('d');
  w.add(wsButton, "IFrame").act(debugKey, 'i').key('i').add(wsButton, "Clear").act(debugKey, 'c').key('c');
  w.add(wsValue, "??.? Mbps / ???ms").var("txrate").mid().add(wsLabel, "Changed/frame: ");
  w.add(wsValue, "1230.4578").var("chgrate").mid().add(wsNewline).y(5);
  w.add(wsButton, "Auto").act(autoPhase).key('a');
  w.add(wsButton, "Phase- ").act(phaseStep, '-').add(wsButton, "Phase+ ").act(phaseStep, '+');
  w.add(wsValue, "ph=??").var("phase").gap(25).mid().add(wsValue, "23 fps").var("fps").gap(25).mid();
  w.add(wsButton, "Filt- ").act(filterStep, -1).add(wsButton, "Filt+ ").act(filterStep, 1);
  w.add(wsValue, "Off").var("filt").gap(25).mid().add(wsNewline).y(5);
  w.add(wsButton, "Auto").act(autoColour).add(wsButton, "Def").act(defaultColour);
  w.add(wsButton, "Save").act(vctrlSaveColour).add(wsButton, "Fact").act(vctrlFactoryColour);
  // The hex escape ends at '=' because that is not a hex digit; a digit or a letter from a to f
  // right after \xDF would be read as part of it.
  w.add(wsValue, "??|??|?? \xDF=???").var("offset").y(4).mid().add(wsNewline).y(5);
  w.add(wsButton, ">H<").act(pllAdjust, -1).add(wsButton, "<H>").act(pllAdjust, 1);
  w.add(wsValue, "pll: 2323").var("pll").gap(25).mid();
  w.add(wsButton, "pll-").act(pllDivider, -1).add(wsButton, "pll+").act(pllDivider, 1).add(wsNewline);
  return w.n;
}

void diDebugHelp(winObj_t* obj, winEvent_t*) {
  vncClient_t* vc = objSession(obj);
  if (!vc) return;
  if (!holder.debug) {
    const int n = debugBuildTable(debugTable);
    // A step added to or removed from debugBuildTable needs the same change in DEBUG_ITEMS, which
    // also sizes debugTable.
    my_assert(n == DEBUG_ITEMS);
    holder.debug = winCreateFancy(vc, debugTable, n);
    my_assert(holder.debug);  // "holder.debug"
    // Set once, when the window is created; later openings reuse both window and timer.
    winSetTimer(holder.debug, 1, DEBUG_REFRESH_MS, debugTimer);
  }
  winShowOnly(holder.debug);
}

void vctrlUpdateDebug() {
  win_t* win = holder.debug;
  // Handlers and the timer may call this at any time: without the window or a screen record it
  // does nothing.
  if (!win || !screen) return;
  vncClient_t* vc = win->vc;
  char text[64];
  winSetText(win, 1, "txrate", vctrlFormatRateText(vc->rateKbps, vc->rtt));
  const uint8_t* regs = screen->adc.regs;
  // The phase is the upper five bits of its register, so it shows as 0 to 31: 0x80 gives 16.
  snprintf(text, sizeof text, "ph=%2d", regs[REG_PHASE] >> 3);
  winSetText(win, 1, "phase", text);
  snprintf(text, sizeof text, "%2d fps", videoGetFps());
  winSetText(win, 1, "fps", text);
  snprintf(text, sizeof text, "pll: %4d", regs[REG_PLL_MSB] << 4 | regs[REG_PLL_LSB] >> 4);
  winSetText(win, 1, "pll", text);
  if (screen->filter == 0)
    snprintf(text, sizeof text, "Off");
  else
    snprintf(text, sizeof text, "%2d", screen->filter);
  winSetText(win, 1, "filt", text);
  winSetText(win, 1, "chgrate", tuningChangeRate());
  // The offsets are the upper seven bits of their registers, 0 to 127, so 0x80 shows as 64. The
  // number after '=' is the first gain register, unshifted.
  snprintf(text, sizeof text, "%2d|%2d|%2d \xDF=%3d", regs[REG_OFFSET] >> 1, regs[REG_OFFSET + 1] >> 1,
           regs[REG_OFFSET + 2] >> 1, regs[REG_GAIN]);
  winSetText(win, 1, "offset", text);
}
