// The OSD's screens, one row each, and the hooks of the menu screens.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "common/clock.h"
#include "common/log.h"
#include "common/mux.h"
#include "common/sessions.h"
#include "common/tf.h"
#include "common/unitroot.h"
#include "hw/config.h"
#include "hw/machine.h"
#include "hw/netcfg.h"
#include "localcon.h"
#include "screens.h"

namespace {
// Defines the console's on-screen menus as one table, together with the hooks that check an entry
// or act when a screen is reached. A check hook returns 0 to accept the entry, or 1, usually with
// a message, to refuse it. An arrival hook does the screen's work and sets noDraw when the usual
// drawing must not follow. The hooks share osdMenu, which holds the current screen, the typed
// field, a waiting login guess and the new password between its two entry screens. Timers finish
// what would otherwise block the console: the login delay and collecting reset children.
constexpr size_t MIN_PASSWORD = 3;
constexpr int RESET_REAP_MS = 500;

// The factory default admin password: the default layers' value.
std::string defaultPassword() {
  // Static, so it keeps its contents between calls; emptying it before and after stops values
  // carrying over.
  static tfTable_t defaults{};
  tfResetAll(defaults);
  for (const char* layer : {CFG_DEFAULT_SOFTWARE, CFG_DEFAULT_BRAND, CFG_DEFAULT_UNIT})
    tfReadFile(defaults, unitPath(layer).c_str());
  std::string value = tfGet(defaults, "passwd");
  tfResetAll(defaults);
  return value;
}

// Never refuses: it is there for recalcBCast, which runs before the gateway and broadcast screens
// that follow.
int netmaskCheck(std::string*, bool*) {
  recalcBCast(0);
  return 0;
}

int gatewayCheck(std::string* message, bool*) {
  // Zeroed before the verification, and it stays zero even when the gateway is then refused.
  cfgSetN("gateway1", 0);
  char why[160];
  if (verifyNetworkConfig(why, sizeof why)) return 0;
  *message = why;
  return 1;
}

// Overwrites before clearing, because clear() alone only resets the length and leaves the
// characters in the buffer.
void wipe(std::string& secret) {
  secret.assign(secret.size(), '\0');
  secret.clear();
}

// 1 when the guess is the admin password; a wrong one is counted and logged.
bool guessIsRight(const char* guess) {
  // Comes before the comparison, so that the guess is held against the reloaded configuration.
  readConfigUpdate();
  if (std::strcmp(guess, cfgGet("passwd")) == 0) return true;
  usesBadGuess(1);
  logIt(LOG_PRIO_AUTH_NOTICE, "Bad guess at admin password on local OSD.");
  return false;
}

// The forced delay is over: the guess goes on as if Enter came now. When the
// login page was left meanwhile (a notice or request took the screen), the
// guess is still checked, so that every guess counts, but logs nobody in.
void loginDelayOver(void*) {
  // Must be cleared before osdScreenEnter, or loginCheck would stop at its first test and the
  // guess would never be checked.
  osdMenu.loginWaiting = false;
  if (lcOsd.open && osdMenu.cur == SCR_LOGIN) {
    // Raised just for this call: it makes loginCheck skip a second delay and read waitingGuess
    // instead of the field.
    osdMenu.loginDelayPassed = true;
    osdScreenEnter();
    osdMenu.loginDelayPassed = false;
  } else {
    // The result is dropped: a right guess here neither sets the login time nor calls
    // usesBadGuess(0).
    guessIsRight(osdMenu.waitingGuess.c_str());
  }
  wipe(osdMenu.waitingGuess);
}

// Guesses are slowed down by the same shared count the web and VNC logins
// use, on a timer: the rest of the console (the pipe, the ticks) is served
// meanwhile and keys wait. The message never tells the password.
int loginCheck(std::string* message, bool* noDraw) {
  // A further Enter during the delay must not start a second timer or replace the guess being
  // held.
  if (osdMenu.loginWaiting) {  // the last guess is still waiting
    *noDraw = true;
    return 1;
  }
  if (!osdMenu.loginDelayPassed) {
    const uint32_t seconds = usesForcedDelaySeconds();
    if (seconds > 0) {
      osdMenu.loginWaiting = true;
      // Copied, so that what is checked later is the text as it stood when Enter was pressed.
      osdMenu.waitingGuess = osdMenu.field.value;
      osdMenu.busy = true;
      // The timer counts milliseconds: a delay of 4 seconds is armed as 4000.
      muxTimer(static_cast<int>(seconds * 1000), 1, loginDelayOver, nullptr);
      *noDraw = true;
      return 1;
    }
  }
  const char* guess = osdMenu.loginDelayPassed ? osdMenu.waitingGuess.c_str() : osdMenu.field.value;
  if (guessIsRight(guess)) {
    usesBadGuess(0);
    logIt(LOG_PRIO_AUTH_NOTICE, "Successful admin login from local OSD.");
    lcOsd.loginTimeMs = clockNowMs();
    return 0;
  }
  *message = "\nWrong password.";
  return 1;
}

// Counts bytes: a length of 2 is refused, 3 is accepted.
int newPasswordCheck(std::string* message, bool*) {
  if (std::strlen(osdMenu.field.value) < MIN_PASSWORD) {
    *message = "That password is too short to be useful.";
    return 1;
  }
  // Kept outside the field, since the confirmation screen reads its own entry from that same
  // field.
  osdMenu.newPassword = osdMenu.field.value;
  return 0;
}

// On a mismatch newPassword stays, so the second entry can be retried against the first. A match
// only sets the value; the commit starts on arrival at the next screen, in passwordSavedArrival.
int confirmPasswordCheck(std::string* message, bool*) {
  if (osdMenu.newPassword != osdMenu.field.value) {
    *message = "The two passwords given don't match each other.";
    return 1;
  }
  readConfigUpdate();
  cfgSet("passwd", osdMenu.newPassword.c_str());
  osdMenu.newPassword.assign(osdMenu.newPassword.size(), '\0');
  osdMenu.newPassword.clear();
  return 0;
}

// With kickable at 1 the password screen is replaced by the main menu, drawn here; noDraw then
// keeps the caller from drawing again.
int changePasswordArrival(std::string*, bool* noDraw) {
  if (cfgGetN("kickable") != 1) return 0;
  osdMenu.cur = osdMenu.mainMenu;
  osdScreenDraw(nullptr);
  *noDraw = true;
  return 0;
}

int passwordSavedArrival(std::string*, bool* noDraw) {
  // The way back leads to the main menu instead of the password entry screens.
  osdMenu.prev[SCR_PASSWORD_DONE] = osdMenu.mainMenu;
  commitStart(true);
  logIt(LOG_PRIO_AUTH_NOTICE, "Admin password changed from local OSD.");
  *noDraw = true;
  return 0;
}

// Shared by three rows, told apart by osdMenu.cur. Any reset runs before commitStart, so that the
// commit works on the reset values.
int commitArrival(std::string*, bool* noDraw) {
  if (osdMenu.cur == SCR_DEFAULTS_DONE) {
    logIt(LOG_PRIO_LOCAL0_NOTICE, "Local OSD user reset to factory defaults.");
    factoryDefaults();
  } else if (osdMenu.cur == SCR_NET_DEFAULTS_DONE) {
    logIt(LOG_PRIO_LOCAL0_NOTICE, "Local OSD user reset network values.");
    netRecover(1);
  } else {
    logIt(LOG_PRIO_LOCAL0_NOTICE, "Local OSD setup changes network config.");
  }
  osdMenu.prev[osdMenu.cur] = osdMenu.mainMenu;
  commitStart(false);
  *noDraw = true;
  return 0;
}

// Collects the warm reset's child once it has ended, so that it does not stay
// behind as a zombie (on the board the reboot ends everything anyway).
void reapResetChildren(void*) {
  auto& children = osdMenu.resetChildren;
  // waitpid gives 0 while the child still runs; its pid (collected) or -1 (nothing to wait for)
  // both drop it from the list.
  std::erase_if(children, [](pid_t child) { return waitpid(child, nullptr, WNOHANG) != 0; });
  if (!children.empty()) muxTimer(RESET_REAP_MS, 1, reapResetChildren, nullptr);
}

int warmResetArrival(std::string*, bool*) {
  logIt(LOG_PRIO_LOCAL0_NOTICE, "Warm reset by local OSD user.");
  // The child waits a second before rebooting, while the parent returns at once and can still show
  // the "Reseting now..." screen.
  const pid_t child = fork();
  if (child == 0) {
    sleep(1);
    machineReboot("localcon");
    // Should machineReboot return, the child must end here and not run on as a second console;
    // _exit also skips the exit handlers inherited from the parent.
    _exit(0);
  }
  if (child > 0) {
    osdMenu.resetChildren.push_back(child);
    // Removes a pending timer first, so that a second reset leaves one timer serving both
    // children.
    muxTimerDel(1, reapResetChildren, nullptr);
    muxTimer(RESET_REAP_MS, 1, reapResetChildren, nullptr);
  }
  return 0;
}

// Reached from Logout and also from "Network settings" in the local menus, whose target is this
// same row 14.
int logoutArrival(std::string*, bool* noDraw) {
  osdShowSummary();
  *noDraw = true;
  return 0;
}

// Clears the login time and the current screen before closing; a guess still waiting is then only
// checked and counted by loginDelayOver.
int closeArrival(std::string*, bool* noDraw) {
  lcOsd.loginTimeMs = 0;
  osdMenu.cur = NO_SCREEN;
  osdClose();
  *noDraw = true;
  return 0;
}

constexpr const char* YES_NO = "!Yes          !No";
// Each choice starts with "!" and pairs by position with the row's target list: the third, "Warm
// reset", takes the third target, 13. The lightpen main menu spells out the same choices after its
// own first one, so a change here is needed there too.
constexpr const char* MAIN_CHOICES =
    "!Network Setup Wizard!Change Admin Password!Warm reset!Clear network settings!Factory Defaults!Logout";
}  // namespace

// A row's position is its screen number, counted from 0. Targets are partly plain numbers, so
// inserting or moving a row breaks them as well as the SCR_ constants. For example, "Warm reset"
// leads to row 13, the confirmation, whose second choice leads to row 12, where warmResetArrival
// forks the reboot. Columns are title, text, configuration key, next screen, flags, choices,
// choice targets, check hook and arrival hook.
const osdScreen_t osdScreens[SCREEN_COUNT] = {
    {"DHCP Enable", "Do you want to use automatic IP address discovery via DHCP protocol?", "dhcpEnable", NO_SCREEN,
     0, nullptr, {}, nullptr, nullptr},
    {"Commited", "Changes saved and applied.", nullptr, NO_SCREEN, 0, nullptr, {}, nullptr, commitArrival},
    {"Finished",
     "Your system is now ready.\n\nPlease use a web browser to continue setup functions.\n\nType this URL into your "
     "web browser to get started:\n",
     nullptr, NO_SCREEN, SF_FINAL | SF_URL, nullptr, {}, nullptr, nullptr},
    {"IP Address", "Select static IP address. Must be unique on your network.", "ip", SCR_NETMASK, 0, nullptr, {},
     nullptr, nullptr},
    {"Netmask", "What is your network netmask? Usually it is:  255.255.255.0", "netmask", SCR_GATEWAY,
     SF_PREFIX_MASK, nullptr, {}, netmaskCheck, nullptr},
    {"Default Gateway",
     "What is your network gateway machine? This IP is needed to reach the Internet. Use zero if not needed.",
     "gateway", 6, SF_ZERO_OK, nullptr, {}, gatewayCheck, nullptr},
    {"Broadcast Addr", "Do you need a special broadcast address? Change this if you do.", "bcast", SCR_COMMITTED, 0,
     nullptr, {}, nullptr, nullptr},
    {"New DHCP lease",
     "All network values will be determined by the DHCP lease provided by DHCP server.\n\nThe lease will now be "
     "renewed.",
     nullptr, SCR_COMMITTED, 0, nullptr, {}, nullptr, nullptr},
    {"Defaults Done", "All settings have been reset to factory values.", nullptr, NO_SCREEN, SF_FINAL, nullptr, {},
     nullptr, commitArrival},
    {"Defaults Done", "Network settings have been reset to factory values.", nullptr, NO_SCREEN, SF_FINAL, nullptr,
     {}, nullptr, commitArrival},
    {"Factory Defaults", "Are you sure you want to erase ALL settings and return to factory defaults?", nullptr,
     NO_SCREEN, 0, "!No!YES - Factory defaults", {SCR_MAIN, SCR_DEFAULTS_DONE}, nullptr, nullptr},
    {"Network Recovery",
     "This will erase and reset all network related settings:\n\n - IP addresses\n - Port numbers\n - RADIUS / "
     "Firewall",
     nullptr, NO_SCREEN, 0, "!No!YES - Network defaults", {SCR_MAIN, SCR_NET_DEFAULTS_DONE}, nullptr, nullptr},
    {"Reseting", "Reseting now...", nullptr, NO_SCREEN, 0, nullptr, {}, nullptr, warmResetArrival},
    {"Comfirm Reset", "This will perform a warm reset of the KVM switch.", nullptr, NO_SCREEN, 0,
     "!No!YES - Warm reset", {SCR_MAIN, 12}, nullptr, nullptr},
    {"Logout", " ", nullptr, NO_SCREEN, 0, nullptr, {}, nullptr, logoutArrival},
    {"Close", " ", nullptr, NO_SCREEN, 0, nullptr, {}, nullptr, closeArrival},
    {"Login", "\nUsername: admin\n\nPassword: ", nullptr, SCR_MAIN, SF_KEEP_POS, nullptr, {}, loginCheck, nullptr},
    {"Change Password", "Please enter a new password:", nullptr, SCR_CONFIRM_PASSWORD, 0, nullptr, {},
     newPasswordCheck, changePasswordArrival},
    {"Confirm Password", "Please enter same password again:", nullptr, SCR_PASSWORD_DONE, 0, nullptr, {},
     confirmPasswordCheck, nullptr},
    {"Done", "The admin password has been changed.", nullptr, SCR_MAIN, SF_FINAL, nullptr, {}, nullptr,
     passwordSavedArrival},
    {"Password Warning",
     "It is dangerous to keep using the default value.\n\nWould you like to change the admin password now?", nullptr,
     NO_SCREEN, 0, YES_NO, {SCR_NEW_PASSWORD, SCR_MAIN}, nullptr, nullptr},
    {"Main Menu", "Please choose:", nullptr, NO_SCREEN, 0, MAIN_CHOICES, {0, 17, 13, 11, 10, 14}, nullptr, nullptr},
    {"Lightpen Cali",
     "Lightpen Calibration\n\nYou need an image on host computer with top-left and top-right corner positions lit "
     "up.\n\nPress Enter to start.",
     nullptr, NO_SCREEN, 0, nullptr, {}, nullptr, nullptr},
    {"Main Menu", "Please choose:", nullptr, NO_SCREEN, 0,
     "!Calibrate Lightpen!Network Setup Wizard!Change Admin Password!Warm reset!Clear network settings!Factory "
     "Defaults!Logout",
     {22, 0, 17, 13, 11, 10, 14}, nullptr, nullptr},
    {"Done", "Remote users (if any) have been disconnected and further connections are now disabled.", nullptr,
     SCR_LOCAL_DISABLED, 0, nullptr, {}, nullptr, lockoutDisconnectHook},
    {"Local Functions", "Please choose:", nullptr, NO_SCREEN, SF_ESC_CLOSES,
     "!Disconnect!Network settings!Debug - Factory Only!Close OSD", {24, 14, 16, 15}, nullptr, nullptr},
    {"Local Functions", "Please choose:", nullptr, NO_SCREEN, SF_ESC_CLOSES,
     "!Allow connection!Network settings!Debug - Factory Only!Close OSD", {27, 14, 16, 15}, nullptr, nullptr},
    {"Done", "Remote users may now connect again.", nullptr, SCR_LOCAL, 0, nullptr, {}, nullptr, lockoutAllowHook},
    {"Done", "Remote user(s) no longer have control.", nullptr, 15, 0, nullptr, {}, nullptr, lockoutTakeBackHook},
    {"Confirm", "Are you sure you want to disconnect the current remote user?\n", nullptr, NO_SCREEN, 0, YES_NO,
     {28, 30}, nullptr, nullptr},
    {"Remote User Active", "Please choose:", nullptr, NO_SCREEN, SF_ESC_CLOSES,
     "!Disconnect Remote!Network settings!Close OSD", {29, 14, 15}, nullptr, nullptr},
    {"Approved", " ", nullptr, NO_SCREEN, 0, nullptr, {}, nullptr, a4cApproveHook},
    {"Rejected", " ", nullptr, NO_SCREEN, 0, nullptr, {}, nullptr, a4cRefuseHook},
    {"Access Request", "Remote user would like to like access to control the system.\n\nAllow?", nullptr, NO_SCREEN,
     SF_ESC_CLOSES, YES_NO, {31, 32}, nullptr, nullptr},
};

// Reads the default layers anew on each call, and compares with the configuration as loaded,
// without calling readConfigUpdate first.
bool osdPasswordIsDefault() { return defaultPassword() == cfgGet("passwd"); }
