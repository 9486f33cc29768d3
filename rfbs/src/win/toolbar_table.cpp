// The toolbar's and the floater's item tables: one line of a bar, and the
// small borderless floater with the logo and ">>".
#include "keymap/keysyms.h"
#include "rfbs/ipmi.h"
#include "rfbs/toolbar_menus.h"
#include "win/table_writer.h"
#include "win/toolbar_internal.h"

// Writes the item tables that winCreateFancy lays out as the band and the floater, from left to
// right. Each entry joins a look, a handler with its argument and often a name; toolbar.cpp finds
// entries by that name to hide, recolour or disable them. Some code there relies on the order of
// entries as well, so moving one can matter. Two-line cells save a position, write the upper line,
// return lower down for the second line, and then go on after the cell.
int tbBuildTable(winStep_t* t, blt_t* logo, const tbIcons_t& icons) {
  tableWriter_t w{t};
  // tbSetup puts the logo's click on the first wsImage in the table, so no other wsImage may come
  // before this one.
  w.add(wsVRule).gap(2).add(wsAddX).x(2).add(wsAddY).y(-2).add(wsImage).image(logo).gap(5).y(2).add(wsVRule);
  // The rate stands above the delay, whose line starts 12 lower. Both are start texts that
  // tbUpdate replaces through the names.
  w.add(wsSaveA).add(wsAddY).y(-4).add(wsValue, "00.0 Mbps").var("txrate").add(wsAddY).y(4).add(wsSaveB);
  w.restore(wsRestoreA, 0, 12).add(wsValue, "12.3ms").var("rtt").size(10).add(wsRestoreB).add(wsVRule);

  w.add(wsImageButton).image(icons.resync).act(vctrlMouseResync).gap(2).var("resync");
  w.add(wsImageButton).image(icons.redraw).act(tbRedraw).gap(2);
  w.add(wsImageButton).image(icons.tune).act(vctrlAutoPhase).gap(2).var("vidtune");
  w.add(wsButton, "PS/2").act(vctrlPs2Reset).gap(2).size(12).var("ps2");
  w.add(wsButton, "USB").act(vctrlUsbReplug).gap(2).size(12).var("usb");
  w.add(wsImageButton).image(icons.resize).act(vctrlThumbnail, 0).gap(2).var("resize0");
  // The literal is split because a hex escape takes every hex digit that follows: "\xF74" would be
  // read as one character code.
  w.add(wsButton, "\xF7" "4").act(vctrlThumbnail, 4).gap(2).size(12).var("thumb1");
  w.add(wsButton, "\xF7" "8").act(vctrlThumbnail, 8).gap(2).size(12).var("thumb2");

  // "Reset" and "On/Off" must directly follow this rule: tbSetup hides "ponly" and the next two
  // entries by position.
  w.add(wsVRule).var("ponly");
  w.add(wsButton, "Reset").act(vctrlHardReset).gap(2).size(12);
  w.add(wsButton, "On/Off").act(vctrlPowerToggle).gap(2).size(12);
  w.add(wsVRule);

  // A positive argument is a keysym; the negative ones stand for key combinations, such as -1 here
  // and -4 for Shft-Alt-Tab.
  w.keyButton("Ctl-Alt-Del", vctrlSendVirtKey, -1);
  // vctrlAltKey gets the bare key, 0xFFC1 for F4, and the Alt belongs to the handler.
  w.keyButton("Alt-F4", vctrlAltKey, 0xFFC1).var("altf4");
  w.add(wsButton, "KVM").act(vctrlKvmMenuKey).gap(2).size(12).var("kvmmenu");
  w.add(wsVRule);

  w.add(wsButton, "Menu").act(tbMenu).gap(2).size(12).var("menu");
  w.add(wsHidden, "IPMI").act(ipmiStartWindow).gap(2).size(12).var("ipmi");
  w.add(wsButton, "Video").act(diVideoTuning).gap(2).size(12);
  w.add(wsButton, "Keys").act(diVirtKeys).gap(2).size(12).var("keys");
  w.add(wsVRule);

  w.add(wsSaveA).y(-2).var("disk");
  w.add(wsPlainButton, "Read").act(diDiskMenu).size(8).var("usbR");
  w.add(wsLabel, "/").size(8);
  w.add(wsPlainButton, "Write").act(diDiskMenu).size(8).var("usbW");
  w.add(wsAddY).y(2).add(wsSaveB).restore(wsRestoreA, 5, 10);
  w.add(wsPlainButton, "Local").act(diDiskMenu).size(11).var("usbType");
  w.add(wsRestoreB).add(wsVRule);

  w.add(wsSaveA).add(wsAddY).y(-4);
  w.add(wsPlainButton, "Auto").act(vctrlBandwidth, TB_BW_AUTO).gap(2).size(12).var("autobw");
  w.add(wsLabel, "Bandwidth").gap(2).size(12);
  w.add(wsAddX).x(-2).add(wsAddY).y(4).add(wsSaveB).restore(wsRestoreA, 9, 11);
  w.add(wsPlainButton, " Min ").act(vctrlBandwidth, TB_BW_SLOW).size(10).var("minbw");
  w.add(wsPlainButton, " \xB7\xB7\xB7 ").act(vctrlBandwidth, TB_BW_AVERAGE).size(10).var("avgbw");
  w.add(wsPlainButton, " Max").act(vctrlBandwidth, TB_BW_FAST).size(10).var("maxbw");
  w.add(wsRestoreB).add(wsVRule);

  w.add(wsSaveA).add(wsAddY).y(-3).add(wsValue, "USB_").var("upsmode").gap(2).size(12).add(wsAddX).x(2);
  // The lock lights are buttons too: a click sends the lock key itself, Num Lock, Caps Lock or
  // Scroll Lock.
  w.add(wsPlainButton, "[1]").act(vctrlSendVirtKey, 0xFF7F).gap(2).size(12).var("lock1");
  w.add(wsPlainButton, "[A]").act(vctrlSendVirtKey, 0xFFE5).gap(2).size(12).var("lockA");
  w.add(wsPlainButton, "[S]").act(vctrlSendVirtKey, 0xFF14).gap(2).size(12).var("lockSL");
  w.add(wsAddY).y(3).add(wsSaveB).restore(wsRestoreA, 0, 12);
  w.add(wsPlainButton, "M-AutoSync").act(tbAutoSync).gap(14).size(8).var("mas");
  w.add(wsPlainButton, "Paste").act(tbPaste).size(8).var("paste");
  w.add(wsRestoreB);

  // The fold button (24 wide) ends at the right edge of the narrowest band,
  // a 1024-wide picture; the key buttons after it show on wider pictures.
  w.add(wsSetX).x(995).add(wsVRule).add(wsPlainButton, "<<").act(tbToggle).size(14);
  // These need no names, as tbUpdate finds them by their handler when view-only changes.
  w.keyButton("Win", vctrlSendVirtKey, 0xFFE7);
  w.keyButton("App", vctrlSendVirtKey, 0xFF67);
  w.keyButton("Alt-Tab", vctrlAltKey, 0xFF09);
  w.keyButton("Shft-Alt-Tab", vctrlSendVirtKey, -4);
  w.keyButton("Caps", vctrlSendVirtKey, 0xFFE5);
  w.keyButton("Scroll", vctrlSendVirtKey, 0xFF14);
  w.keyButton("Num", vctrlSendVirtKey, 0xFF7F);
  w.keyButton("PrtScn", vctrlSendVirtKey, 0xFF61);
  w.keyButton("Shft-PrtScn", vctrlSendVirtKey, -2);
  w.keyButton("Ctrl-PrtScn", vctrlSendVirtKey, -5);
  w.keyButton("Alt-PrtScn", vctrlSendVirtKey, -6);
  // The rest of the array is filled with hidden items, so loops over TB_ITEMS meet initialised
  // entries and the count matches the constant.
  w.add(wsBar);
  while (w.n < TB_ITEMS) w.add(wsHidden);
  return w.n;
}

int tbBuildFloaterTable(winStep_t* t, blt_t* logo) {
  tableWriter_t w{t};
  w.add(wsAddX).x(2).add(wsAddY).y(-3).add(wsImage).image(logo).gap(5).y(2).add(wsAddX).x(2);
  // The same handler as "<<" in the band, so Return or a click unfolds it.
  w.add(wsPlainButton, ">>").act(tbToggle).size(14).key(KEYSYM_RETURN);
  // These entries carry just a key and a handler, which gives the folded state some of the band's
  // actions.
  w.add(wsShortcut).act(diDebugHelp).key('x');
  w.add(wsShortcut).act(vctrlMouseResync).key('m');
  w.add(wsShortcut).act(tbRedraw).key('r');
  w.add(wsShortcut).act(vctrlAutoPhase).key('t');
  w.add(wsShortcut).act(tbMenu).key(KEYSYM_F7);
  w.add(wsNewline);
  // The entries add up to 11, exactly TB_FLOATER_ITEMS; one more needs a larger constant first.
  return w.n;
}
