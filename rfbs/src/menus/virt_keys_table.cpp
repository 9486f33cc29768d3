// The "VirtKeys" item table: keys and combinations a viewer's keyboard may
// not send, and latching modifier toggles.
#include "menus/menus.h"
#include "win/table_writer.h"

namespace {
// For vctrlSendVirtKey, arg is a keysym or a VK_ code that sendKey expands; the other key handlers
// need a plain keysym.
struct virtKey_t {
  const char* text;
  objHandler_t action;
  int32_t arg;
};
void row(tableWriter_t& w, std::initializer_list<virtKey_t> keys) {
  for (const virtKey_t& k : keys) w.add(wsButton, k.text).gap(5).size(10).act(k.action, k.arg);
}
}  // namespace

// Fills t from its start and returns the number of items written, which diVirtKeys checks against
// the array size.
int virtKeysBuildTable(winStep_t* t) {
  tableWriter_t w{t};
  w.add(wsTitle, "VirtKeys");
  row(w, {{"L-Windows", vctrlSendVirtKey, 0xFFE7}, {"R-Windows", vctrlSendVirtKey, 0xFFE8},
          {"App Menu", vctrlSendVirtKey, 0xFF67}, {"Pause", vctrlSendVirtKey, 0xFF13},
          {"Power", vctrlSendVirtKey, 0x1F1F100}, {"ESC", vctrlSendVirtKey, 0xFF1B}});
  // Applies to the item added last, the ESC button, so a key appended after ESC in that row would
  // take over this shortcut.
  w.key(0xFF1B).add(wsNewline).y(3);
  row(w, {{"Caps", vctrlSendVirtKey, 0xFFE5}, {"ScrLk", vctrlSendVirtKey, 0xFF14},
          {"NumLock", vctrlSendVirtKey, 0xFF7F}, {"KVM Menu", vctrlSendVirtKey, VK_KVM_MENU},
          {"Ctrl-Alt-Del", vctrlSendVirtKey, VK_CTRL_ALT_DEL}});
  w.add(wsNewline).y(3);
  row(w, {{"PrtScn", vctrlSendVirtKey, 0xFF61}, {"Shft-PrtScn", vctrlSendVirtKey, VK_SHIFT_PRTSCN},
          {"Ctrl-PrtScn", vctrlSendVirtKey, VK_CTRL_PRTSCN}, {"Alt-PrtScn", vctrlSendVirtKey, VK_ALT_PRTSCN}});
  w.add(wsNewline).y(3);
  // vctrlAltKey and vctrlCtrlKey add one modifier around a plain keysym; Shft-Alt-Tab needs two,
  // so it goes through a VK_ code.
  row(w, {{"Alt-Tab", vctrlAltKey, 0xFF09}, {"Shft-Alt-Tab", vctrlSendVirtKey, VK_SHIFT_ALT_TAB},
          {"Alt-F4", vctrlAltKey, 0xFFC1}, {"Ctrl-ESC", vctrlCtrlKey, 0xFF1B}, {"Alt-ESC", vctrlAltKey, 0xFF1B},
          {"\xA5", vctrlSendVirtKey, 0xA5}});
  // Replaces the size of 10 that row gave the last button.
  w.size(12).add(wsNewline).y(3);
  static const char* const F[12] = {"F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12"};
  // The keysyms are consecutive: F1 is 0xFFBE, F4 is 0xFFC1 as in Alt-F4 above, and F12 is 0xFFC9.
  for (int i = 0; i < 12; i++) w.add(wsButton, F[i]).gap(5).size(10).act(vctrlSendVirtKey, 0xFFBE + i);
  w.add(wsHeading, "Toggles");
  row(w, {{"L-Win", vctrlToggleKey, 0xFFE7}, {"L-Alt", vctrlToggleKey, 0xFFE9}, {"L-Ctrl", vctrlToggleKey, 0xFFE3},
          {"L-Shft", vctrlToggleKey, 0xFFE1}});
  w.add(wsNewline).y(3).add(wsAddX).x(10);
  row(w, {{"R-Win", vctrlToggleKey, 0xFFE8}, {"R-Alt", vctrlToggleKey, 0xFFEA}, {"R-Ctrl", vctrlToggleKey, 0xFFE4},
          {"R-Shft", vctrlToggleKey, 0xFFE2}});
  w.add(wsAddX).x(20);
  // The arg of 0 is a filler, since vctrlReleaseTogglesCb doesn't read it.
  row(w, {{"-RESET-", vctrlReleaseTogglesCb, 0}});
  w.add(wsNewline);
  return w.n;
}
