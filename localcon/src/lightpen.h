// The lightpen adapter on the unit's USB host port: finding it, its short
// bulk messages, the virtual pen for remote users and the OSD calibration.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "hw/vmode.h"

// One adapter message: length (at least 2), command, body; u16 fields high
// byte first. The adapter answers 'v' with 'V', 'o' with a reading, and 'm'
// and 's' with the 2-byte {2, '!'} (this system's adapters acknowledge the
// remote-control flag the way they acknowledge the virtual pen, so neither
// call waits for an answer that never comes).
struct lpcMsg_t {
  uint8_t len;
  uint8_t cmd;
  uint8_t body[62];
};
static_assert(sizeof(lpcMsg_t) == 64, "lpcMsg_t is one bulk packet at most");

inline constexpr uint8_t LPC_MY_VERSION = 'V';
inline constexpr int LPC_VERSION_LEN = 12;  // mVersion_t
inline constexpr int LPC_READING_LEN = 22;  // the answer to 'o'
inline constexpr int LPC_ACK_LEN = 2;       // the answer to 'm' and 's'
inline constexpr int LPI_VENDOR = 0x6969, LPI_PRODUCT = 0x7373;

// Configuration key lightpenCal or lpiDetected set (the library's relay has
// its own lightpenEnabled).
extern uint8_t lpiEnabled;

struct lpiCal_t {
  int32_t offX = 0, offY = 0;      // adapter counts
  int32_t scaleX = 0, scaleY = 0;  // counts per 100 screen pixels
  int32_t lenX = 0, lenY = 0;      // beam extent in counts
  int32_t fineX = 0, fineY = 0;    // pixel corrections
};
extern lpiCal_t lpiCal;

// The 12 bytes of a reading from offset 2 of an answer to 'o'.
struct lpiReading_t {
  int button = 0, clicks = 0, edges = 0, beams = 0;
  int vStart = 0, vEnd = 0, hStart = 0, hEnd = 0;
};
lpiReading_t lpiParseReading(const uint8_t* bytes);

// The adapter: descriptor (-1 = none) and the path it was opened from.
extern int lpiFd;
extern std::string lpiPath;

void lpiSetup();
// One scan for adapters (also run every 3 s by lpiSetup).
void lpiScan(void* arg = nullptr);
// Closes the adapter in use.
void lpiDisconnect();
// 0 when the adapter took the message; *answerLen in: room, out: received.
int sendReceiveX(const lpcMsg_t* message, int fd, uint8_t* answer, int* answerLen);
void lpiSetVirtualPen(int x, int y, int button);
void lpiSetRemote(int active, int one);
void lpiSetVMode(const vmode_t& mode);

// Parses a stored calibration ("%d,%d, %d,%d, %d,%d, %d,%d", six values: no
// fine corrections); false for anything else.
bool lpiParseCal(const char* text, lpiCal_t* cal);
std::string lpiCalText(const lpiCal_t& cal);

// ---- Calibration ----
struct lpiCalState_t {
  bool running = false;
  char method = 'l';
  lpiReading_t points[3];  // method 'p': the points taken
  int count = 0;
  // Method 'l': the extremes of the rubbed readings.
  int minH = 0xFFFF, maxH = 0, minV = 0xFFFF, maxV = 0, maxLenH = 0, maxLenV = 0;
  bool fineChanged = false;
  int spinner = 0;
};
extern lpiCalState_t lpiCalState;

// The calibration from the readings taken (method 'p': the two points;
// 'l': the extremes) on a screen of width x height, keeping the fine
// corrections of `cal`: nullptr with *cal set, or the message to show.
const char* lpiCompute(const lpiCalState_t& st, int width, int height, lpiCal_t* cal);
// Method 'l' keeps the extremes of one reading; method 'p' takes a clicked
// reading as a point (nothing else). Returns the message for the OSD or "".
std::string lpiTakeReading(lpiCalState_t* st, const lpiReading_t& r);

void lpiStartCalibrate();
void lpiCalibrateTick(void* arg);
// 1 when calibration took the key.
int lpiCalibrateKey(uint32_t keysym, int down, int repeat);
void lpiCalcCalibration();
void lpiSaveFine();

// For calibration: the pen sent again where it was, not pressed; the last
// video mode's size (0 before one is known).
void lpiMoveAgain();
int lpiVideoWidth();
int lpiVideoHeight();
