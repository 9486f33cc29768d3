// The screen status file: once a second the server's main process replaces
// "/var/screen.bin" with the first 252 bytes of its screen record
// (rfbs/screen.h pins that record to the offsets below). The web pages, the
// SNMP agent and the local console read it through this reader. The file is
// machine-local: native byte order, these offsets.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "hw/vmode.h"

inline constexpr const char* SCREEN_STATUS_FILE = "/var/screen.bin";      // unit path
inline constexpr const char* SCREEN_STATUS_TEMP = "/var/screen.bin.tmp";  // unit path, renamed into place
inline constexpr size_t SCREEN_STATUS_SIZE = 252;

// The file's bytes, as the server copies them out of its record.
struct screenStatus_t {
  uint8_t bytes[SCREEN_STATUS_SIZE];
};

// The video status word.
enum videoStatus_t : int32_t {
  VIDEO_OK = 0,
  VIDEO_NO_SIGNAL = 1,
  VIDEO_UNSUPPORTED = 2,
  VIDEO_DPMS_STANDBY = 3,
  VIDEO_DPMS_OFF = 4,
  VIDEO_HOST_OFF = 5,
  VIDEO_CHANGING = 6,
  VIDEO_DENIED = 7,
};

// Where the fields other programs read sit in the file.
inline constexpr size_t SCREEN_STATUS_AT_STATUS = 20;      // int32_t, videoStatus_t
inline constexpr size_t SCREEN_STATUS_AT_VMODE = 28;       // vmode_t: the host's video mode
inline constexpr size_t SCREEN_STATUS_AT_THUMB_W = 108;    // int32_t: the thumbnail's size
inline constexpr size_t SCREEN_STATUS_AT_THUMB_H = 112;    // int32_t
inline constexpr size_t SCREEN_STATUS_AT_THUMB_TIME = 116;  // int32_t: when it was made
inline constexpr size_t SCREEN_STATUS_AT_CHANNEL = 193;    // uint8_t: the selected video channel
inline constexpr size_t SCREEN_STATUS_AT_INDEV = 196;      // indevState_t (indev/indev.h)
inline constexpr size_t SCREEN_STATUS_AT_HOST_ALIVE = 207;  // uint8_t: the input state's host-alive byte
static_assert(SCREEN_STATUS_AT_VMODE + sizeof(vmode_t) <= 68);

// The fields other programs show.
struct screenStatusFields_t {
  int32_t status;  // videoStatus_t
  vmode_t vmode;
  int32_t thumbW, thumbH, thumbTime;
  uint8_t channel;
  uint8_t hostAlive;
};

// The fields of one record's bytes.
screenStatusFields_t screenStatusDecode(std::span<const uint8_t, SCREEN_STATUS_SIZE> bytes);

// What screenStatusReadFile found.
enum screenStatusRead_t {
  SCREEN_STATUS_READ = 0,      // the whole record
  SCREEN_STATUS_MISSING = -1,  // the file could not be opened (errno says why)
  SCREEN_STATUS_SHORT = -2,    // the file holds less than a record
};
// Reads unitPath(SCREEN_STATUS_FILE) into *out; every field is zero unless
// the whole record was read. Never logs: the callers decide what a missing
// file means to them.
screenStatusRead_t screenStatusReadFile(screenStatusFields_t* out);
