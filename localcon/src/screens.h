// The OSD's screens: the static table, the run-time state of the menus, and
// the calls the screen engine, the commit and boot progress and the lock-out
// part make on one another.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hw/osd.h"

inline constexpr int NO_SCREEN = -1;  // the network summary page
inline constexpr int SCREEN_COUNT = 34;
enum : int {
  SCR_DHCP = 0, SCR_COMMITTED = 1, SCR_IP = 3, SCR_NETMASK = 4, SCR_GATEWAY = 5, SCR_DEFAULTS_DONE = 8,
  SCR_NET_DEFAULTS_DONE = 9, SCR_LOGIN = 16, SCR_NEW_PASSWORD = 17, SCR_CONFIRM_PASSWORD = 18,
  SCR_PASSWORD_DONE = 19, SCR_PASSWORD_WARNING = 20, SCR_MAIN = 21, SCR_LIGHTPEN = 22, SCR_MAIN_LIGHTPEN = 23,
  SCR_DISCONNECTED = 24, SCR_LOCAL = 25, SCR_LOCAL_DISABLED = 26, SCR_ALLOWED = 27, SCR_TAKEN_BACK = 28,
  SCR_CONFIRM_EJECT = 29, SCR_REMOTE_ACTIVE = 30, SCR_APPROVED = 31, SCR_REJECTED = 32, SCR_ACCESS_REQUEST = 33,
};

inline constexpr uint32_t SF_FINAL = 1u << 31;        // footer "Finish", no editor
inline constexpr uint32_t SF_PREFIX_MASK = 1u << 30;  // "/n" gives the mask itself
inline constexpr uint32_t SF_ZERO_OK = 1u << 29;      // the address 0 is accepted
inline constexpr uint32_t SF_URL = 1u << 28;          // shows the unit's https address
inline constexpr uint32_t SF_KEEP_POS = 1u << 27;     // the editor keeps its own position
inline constexpr uint32_t SF_ESC_CLOSES = 1u << 26;   // Escape closes the OSD

// A hook returns 0 to go on; nonzero with a message (or none) to stay.
// Setting noDraw means the hook drew the screen or closed the OSD itself.
using osdHook_t = int (*)(std::string* message, bool* noDraw);

struct osdScreen_t {
  const char* title;
  const char* text;
  const char* cfgKey;
  int next;  // NO_SCREEN: the following row
  uint32_t flags;
  const char* choices;
  int targets[8];
  osdHook_t check;
  osdHook_t enter;
};
extern const osdScreen_t osdScreens[SCREEN_COUNT];

struct osdMenuState {
  osdMenuState() {
    for (int& p : prev) p = NO_SCREEN;
  }
  int cur = NO_SCREEN;
  int prev[SCREEN_COUNT] = {};
  mtvField_t field{};
  bool hasField = false;
  bool fieldActive = false;
  bool busy = false;                // boot or commit under way: keys are ignored
  uint32_t heldKey = 0, lastHeldKey = 0;
  int displayCountdown = 0;         // 2 s ticks until the OSD closes, 0 = off
  int pendingTarget = NO_SCREEN;    // a remote-access action waiting for the login
  int mainMenu = SCR_MAIN;
  std::string newPassword;
  // A login guess waits out the forced delay on a timer while the loop goes
  // on serving; then it is checked.
  bool loginWaiting = false;
  bool loginDelayPassed = false;
  std::string waitingGuess;
  std::vector<pid_t> resetChildren;  // warm reset children not yet reaped
  pid_t commitChild = 0;
  int commitStep = 0;
  int bootProgress = 0;
  bool erased = false;
};
extern osdMenuState osdMenu;

// Draws the current screen (or the summary page) with an optional message.
void osdScreenDraw(const char* message);
void osdScreenEnter();
void osdScreenBack();
// Forgets the login, leaves every screen and draws the summary page.
void osdShowSummary();
// Makes `target` current (its prev the screen left), runs its enter hook, draws.
void osdGoTo(int target);
// The title line every page has.
void osdTitle(const char* title);
// 1 while a login of the last 60 s stands (or the password is empty).
bool osdLoggedIn();
// 1 when the admin password is still the factory default.
bool osdPasswordIsDefault();

void commitStart(bool passwordsOnly);
void osdBootStart(int erased);

// Screen hooks the lock-out part provides.
int lockoutDisconnectHook(std::string* message, bool* noDraw);
int lockoutAllowHook(std::string* message, bool* noDraw);
int lockoutTakeBackHook(std::string* message, bool* noDraw);
int a4cApproveHook(std::string* message, bool* noDraw);
int a4cRefuseHook(std::string* message, bool* noDraw);
void a4cTick();
void lockoutIconOff();

inline constexpr const char* REMOTE_LOCKOUT_FILE = "/var/remote-lockout";
