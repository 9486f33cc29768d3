// The "Main Menu" item table: identification, status, host control, mouse
// and keyboard, session control and the other windows.
#include "menus/menus.h"
#include "rfbs/toolbar_menus.h"
#include "win/table_writer.h"

namespace {
// Lays out the main menu as a flat list of items, written in display order through a table writer
// whose chained calls refine the item just added. The variable names are the link to
// vctrlUpdateMain and vctrlUpdateLocks, which replace the starting texts and switch buttons by
// name. makeWindow also searches this list by text and counts on the order within some groups, so
// texts and order are part of the contract.
constexpr uint8_t COLOUR_OFF = 82;
}

int mainMenuBuildTable(winStep_t* t) {
  tableWriter_t w{t};
  w.add(wsTitle, "Main Menu");
  w.add(wsHeading, "Identification");
  // The jump to x 270 starts a second column; the Status rows use the same position.
  w.add(wsLabel, "Hostname: ").add(wsValue, " ").var("hostname").add(wsSetX).x(270);
  w.add(wsLabel, "Net Addr: ").add(wsValue, " ").var("netaddr").add(wsNewline);
  w.add(wsLabel, "Description: ").add(wsValue, " ").var("description").add(wsNewline);
  w.add(wsLabel, "Location: ").add(wsValue, " ").var("location").add(wsNewline);
  w.add(wsLabel, "Contact: ").add(wsValue, " ").var("contact");
  w.add(wsHeading, "Status");
  w.add(wsLabel, "Host power: ").var("hostpwr").add(wsValue, "ON").var("power").add(wsSetX).x(270);
  // The literals are split because a hex escape takes every hex digit that follows: without the
  // split, C and F would become part of the escapes.
  w.add(wsLabel, "Temp: ").add(wsValue, "25\xB0" "C/100\xB0" "F").var("temp").add(wsNewline);
  w.add(wsLabel, "Video mode: ").add(wsValue, "1600x1024 @ 85Hz").var("vmode").add(wsSetX).x(270);
  // Both names start in the off colour, equal to COLOUR_OFF in main_menu.cpp; vctrlUpdateLocks
  // then lights one of them.
  w.add(wsValue, "PS/2").var("psmode").colour(COLOUR_OFF).add(wsAddX).x(2);
  w.add(wsValue, "USB").var("usbmode").colour(COLOUR_OFF).add(wsAddX).x(5);
  w.add(wsValue, "[1]").var("lock1").add(wsValue, "[A]").var("lockA").add(wsValue, "[_]").var("lockSL").add(wsNewline);
  // From here to the VCC value lie four label and value pairs, eight items in a row. makeWindow
  // rewrites them by position, so nothing may be put between them.
  w.add(wsLabel, "Voltages: 3.3v: ").var("volts").add(wsValue, "3.30v").var("volt3").gap(7);
  w.add(wsLabel, "5v: ").add(wsValue, "5.00v").var("volt5").gap(7);
  w.add(wsLabel, "12v: ").add(wsValue, "12.00v").var("volt12").gap(7);
  w.add(wsLabel, "VCC: ").add(wsValue, "3.30v").var("cardvcc").gap(7).add(wsNewline);
  w.add(wsLabel, "My IP: ").add(wsValue, "123.123.123.123/123.123.123.123").var("cardip").size(11).mid();
  w.add(wsSetX).x(270).add(wsLabel, "Time: ").add(wsValue, "16 Jan 2003 18:59:14").var("cardtime").size(10).mid();
  w.add(wsNewline);
  w.add(wsLabel, "Tx rate/delay: ").add(wsValue, "12.3 Mbps/123ms").var("txrate").gap(2).add(wsSetX).x(270);
  w.add(wsLabel, "B/W: ").gap(5);
  // N, V and X are capitals because the small letters belong to Turn On, VirtKeys and the debug
  // help.
  w.add(wsButton, "Min").act(vctrlBandwidth, TB_BW_SLOW).gap(1).size(8).mid().key('N').var("minbw");
  w.add(wsButton, "Avg").act(vctrlBandwidth, TB_BW_AVERAGE).gap(1).size(8).mid().key('V').var("avgbw");
  w.add(wsButton, "Fast").act(vctrlBandwidth, TB_BW_FAST).gap(4).size(8).mid().key('X').var("maxbw");
  w.add(wsButton, "Auto").act(vctrlBandwidth, TB_BW_AUTO).gap(1).size(8).mid().key('A').var("autobw");
  w.add(wsHeading, "Host Control").var("hostctrl");
  w.add(wsButton, "Hard Reset").act(vctrlHardReset).key('h').add(wsAddX).x(20);
  w.add(wsButton, "Power Cycle").act(vctrlPowerCycle).key('c');
  w.add(wsButton, "Turn On").act(vctrlPowerOn).key('n');
  w.add(wsButton, "Turn Off").act(vctrlPowerOff).key('f');
  w.add(wsHeading, "Mouse/Keyboard");
  w.add(wsButton, "Mouse resync").act(vctrlMouseResync).key('r');
  w.add(wsButton, "PS/2 Reset").act(vctrlPs2Reset).key('p');
  w.add(wsButton, "USB Replug").act(vctrlUsbReplug).key('u').var("reusb");
  w.add(wsButton, "Video Reset").act(vctrlVideoReset).add(wsNewline);
  w.add(wsAddY).y(8).add(wsLabel, "Mouse Scaling:   ");
  w.add(wsButton, "Normal").act(vctrlMouseScaling, 0).var("mousepc");
  w.add(wsButton, "Mac OS X").act(vctrlMouseScaling, 1).var("mousemac");
  w.add(wsHeading, "Session Control");
  w.add(wsLabel, "Thumbnails:   ");
  w.add(wsButton, "\xF7 2 ").act(vctrlThumbnail, 2).key('2');
  w.add(wsButton, "\xF7 4 ").act(vctrlThumbnail, 4).key('4');
  w.add(wsButton, "\xF7 8 ").act(vctrlThumbnail, 8).key('8');
  // A shortcut is one character, so 16 goes by its last digit.
  w.add(wsButton, "\xF7 16 ").act(vctrlThumbnail, 16).key('6');
  w.add(wsButton, "Take control").act(vctrlTakeControl).var("kmcontrol");
  w.add(wsButton, "Logout").act(vctrlLogout);
  w.add(wsHeading, "Other");
  w.add(wsButton, "Video Tuning").act(diVideoTuning).key('t');
  w.add(wsButton, "VirtKeys").act(diVirtKeys).key('v');
  w.add(wsButton, "Disk Ctrl").act(diDiskMenu).key('d');
  w.add(wsButton, "IPMI").act(ipmiStartWindow).key('i').var("ipmi");
  w.add(wsButton, "KVM Menu").act(vctrlKvmMenuKey).key('k').var("kvmmenu");
  w.add(wsButton, "Topbar").act(tbToggle);
  w.add(wsShortcut).act(diDebugHelp).key('x').add(wsNewline);
  // The count must equal MAIN_MENU_ITEMS, which also sizes the caller's array, so change both
  // together when adding or removing an item.
  return w.n;
}
