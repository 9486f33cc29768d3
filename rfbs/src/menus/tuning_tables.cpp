// The item tables of "Video Tuning" and "Advanced Video Tuning".
#include <cstdio>

#include "keymap/keysyms.h"
#include "menus/menus.h"
#include "win/table_writer.h"

namespace {
// Move steps carried in arg: dx and dy each +1, 0 or -1, and whether the
// step is scaled (else the position goes back to its default).
constexpr int32_t moveArg(int dx, int dy, int scaled) { return (dx + 1) | (dy + 1) << 2 | scaled << 4; }

// Seven plain buttons stepping one ADC value (codes base + 0 .. base + 6).
void stepRow(tableWriter_t& w, int base, const char* label) {
  // The order is that of STEPS in vctrlAdcStep, where the position becomes the step index. The
  // label is itself the button at index 3.
  const char* texts[] = {"[", "\xAB", "-", label, "+", "\xBB", "]"};
  // With base 32, the "+" at index 4 carries code 36, which raises the second gain by 1.
  for (int i = 0; i < 7; i++) w.add(wsPlainButton, texts[i]).size(14).act(vctrlAdcStep, base + i);
  w.gap(20);
}
}  // namespace

// Each direction is stored plus one, so that -1 fits in two bits without a sign. moveArg(-1, 0, 1)
// is 0 + 4 + 16 = 20: the low two bits give 0 - 1 = -1.
int tuningMoveDx(int32_t arg) { return (arg & 3) - 1; }
// For 20, the next two bits hold 1, which gives 0.
int tuningMoveDy(int32_t arg) { return (arg >> 2 & 3) - 1; }
// For 20, bit 4 is set, so the step is scaled.
int tuningMoveScaled(int32_t arg) { return arg >> 4 & 1; }

int tuningBuildTable(winStep_t* t) {
  tableWriter_t w{t};
  w.add(wsTitle, "Video Tuning");
  w.add(wsButton, "Auto Everything").act(vctrlAutoEverything).key('e');
  // Shortcuts without text: these keys work in this window but have no button.
  w.add(wsShortcut).act(diDebugHelp).key('x').add(wsShortcut).act(vctrlDebugDiffs).key('d');
  w.add(wsAddY).y(2).add(wsLabel, "Changes/frame: ").add(wsValue, "1230.45").var("chgrate").y(-2);
  w.add(wsHeading, "Picture Positioning");
  w.add(wsButton, "Auto").act(vctrlCentre);
  // The signs run against the usual screen directions: "<" carries dx +1 and "^" carries dy +1.
  // The value here is 2 + 4 + 16 = 22.
  w.add(wsButton, "<").act(vctrlMove, moveArg(1, 0, 1)).key(KEYSYM_LEFT);
  w.add(wsButton, ">").act(vctrlMove, moveArg(-1, 0, 1)).key(KEYSYM_RIGHT);
  w.add(wsButton, "^").act(vctrlMove, moveArg(0, 1, 1)).key(KEYSYM_UP);
  w.add(wsButton, "v").act(vctrlMove, moveArg(0, -1, 1)).key(KEYSYM_DOWN);
  // Packs to 1 + 4 = 5: no direction and not scaled, which asks for the default position.
  w.add(wsButton, "Default").act(vctrlMove, moveArg(0, 0, 0));
  w.add(wsButton, "Save").act(vctrlSavePosition);
  w.add(wsHeading, "Color Offset & Gain");
  w.add(wsButton, "Auto").act(vctrlAutoOffsetGain).add(wsButton, "Factory").act(vctrlFactoryColour);
  w.add(wsButton, "Save").act(vctrlSaveColour).add(wsAddX).x(20).add(wsButton, "Advanced").act(diAdvancedTuning).key('a');
  w.add(wsHeading, "Sampling Phase (Sharpness)");
  w.add(wsButton, "Auto").act(vctrlAutoPhase).key('p');
  w.add(wsAddY).y(2).add(wsLabel, "Current phase: ").add(wsValue, "00/32").var("phase").y(-2);
  w.add(wsHeading, "Noise Filters");
  // 2 and 0 are commands while 1 and -1 are steps; the flatness buttons below use the same codes.
  w.add(wsButton, "On").act(vctrlFilter, 2).add(wsButton, "Off").act(vctrlFilter, 0);
  w.add(wsButton, "^").act(vctrlFilter, 1).add(wsButton, "v").act(vctrlFilter, -1);
  w.add(wsAddY).y(2).add(wsLabel, "Noise: ").add(wsValue, "Off").var("filt").gap(10).y(-2).add(wsNewline);
  w.add(wsAddY).y(4).add(wsButton, "On").act(vctrlFlatness, 2).add(wsButton, "Off").act(vctrlFlatness, 0);
  w.add(wsButton, "^").act(vctrlFlatness, 1).add(wsButton, "v").act(vctrlFlatness, -1);
  w.add(wsAddY).y(2).add(wsLabel, "Flatness: ").add(wsValue, " 2 (best)").var("flat").gap(10).y(-2).add(wsNewline);
  return w.n;
}

int advTuningBuildTable(winStep_t* t) {
  // Static because the items keep pointers to these strings after this function returns. Strings
  // on the stack would be gone by the time the window is drawn.
  static char presetNames[16][8];
  static char presetVars[16][16];
  tableWriter_t w{t};
  w.add(wsTitle, "Advanced Video Tuning");
  w.add(wsHeading, "Presets");
  for (int i = 0; i < 16; i++) {
    snprintf(presetNames[i], sizeof presetNames[i], "%d ", i + 1);
    // Must match the name that vctrlUpdateAdvTuning builds, which is also the configuration key it
    // looks up. The longest, "adcPreset16", takes 12 bytes with its end.
    snprintf(presetVars[i], sizeof presetVars[i], "adcPreset%d", i + 1);
    // The arg is the preset number from 1 to 16, not the index.
    w.add(wsButton, presetNames[i]).gap(4).size(12).var(presetVars[i]).act(vctrlPreset, i + 1);
  }
  w.add(wsButton, "Factory").gap(4).size(12).var("factory").act(vctrlFactoryColour);
  w.add(wsHeading, "Current Values");
  w.add(wsLabel, "Sampling phase:  ").add(wsValue, "00/32").var("phase").add(wsLabel, " =  ");
  w.add(wsValue, "259\xB0").var("phaseTech").gap(20).y(-2);
  stepRow(w, 0, "Auto");
  w.add(wsNewline).y(8);
  // This row sets tabs 1 to 4, and the Offset row further down goes to them to line up its
  // columns, so the Gain row has to come first.
  w.add(wsLabel, "Gain:").gap(25).add(wsSetTab).x(1).add(wsValue, "000/000/000").var("gain").gap(5);
  w.add(wsSetTab).x(2).add(wsLabel, "=").gap(5).add(wsSetTab).x(3);
  w.add(wsValue, "+110/+100/+110 mV").var("gainTech").gap(5).add(wsSetTab).x(4);
  w.add(wsLabel, "= white level").gap(5).add(wsNewline);
  w.add(wsGotoTab).x(1);
  // Bases 16, 32 and 48 make code / 16 - 1 come out as 0, 1 and 2 in vctrlAdcStep.
  stepRow(w, 16, "Red");
  stepRow(w, 32, "Green");
  stepRow(w, 48, "Blue");
  w.add(wsNewline).y(8);
  w.add(wsLabel, "Offset: ").add(wsGotoTab).x(1).add(wsValue, "000/000/000").var("offset");
  w.add(wsGotoTab).x(2).add(wsLabel, "=").add(wsGotoTab).x(3).add(wsValue, "-100/-100/-100 mV").var("offsetTech");
  w.add(wsGotoTab).x(4).add(wsLabel, "= DC level").gap(5).add(wsNewline);
  w.add(wsGotoTab).x(1);
  // Offsets use multiples of 256, which keeps their codes clear of the gain codes below 64.
  stepRow(w, 256, "Red");
  stepRow(w, 512, "Green");
  stepRow(w, 768, "Blue");
  w.add(wsHeading, "Performance");
  w.add(wsValue, "1600x1024 @ 85Hz").var("vmode").gap(10).add(wsLabel, "Flatness: ");
  w.add(wsValue, "99.0%").var("flatness").gap(10).y(-1).add(wsLabel, "Changes/frame: ");
  w.add(wsValue, "1230.45").var("chgrate").gap(5);
  w.add(wsHeading, "Actions");
  w.add(wsButton, "Regrab screen").size(12).key('r').act(vctrlDebugRedraw);
  w.add(wsButton, "Show diffs").size(12).key('d').act(vctrlDebugDiffs);
  // Known to vctrlUpdateAdvTuning as "save", which dims it while save mode is on; its handler does
  // not test for that, so it can still be pressed to leave.
  w.add(wsButton, "Save->Preset").size(12).var("save").key('s').act(vctrlPresetSaveMode);
  w.add(wsButton, "Auto Offset & Gain").size(12).key('a').act(vctrlAutoOffsetGain).add(wsNewline);
  return w.n;
}
