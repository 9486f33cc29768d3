// The RFB protocol's numbers as they appear on the wire: the version banner,
// security types and results, message types, rectangle headers, encoding
// numbers (pseudo-encodings included) and Hextile subencoding bits. Nothing
// of the server's own state lives here.
#pragma once
#include <cstdint>

// The version the server announces.
inline constexpr const char* VNC_BANNER = "RFB 003.003\n";

// Security types (a 32-bit word in version 3.3), the VNC authentication's
// challenge and response length, and the security result.
inline constexpr uint32_t RFB_SECURITY_NONE = 1;
inline constexpr uint32_t RFB_SECURITY_VNC = 2;
inline constexpr int RFB_CHALLENGE_BYTES = 16;
inline constexpr uint32_t RFB_AUTH_OK = 0;
inline constexpr uint32_t RFB_AUTH_FAILED = 1;

// Client message types.
inline constexpr int RFB_MSG_SET_PIXEL_FORMAT = 0;
inline constexpr int RFB_MSG_FIX_COLOUR_MAP = 1;
inline constexpr int RFB_MSG_SET_ENCODINGS = 2;
inline constexpr int RFB_MSG_UPDATE_REQUEST = 3;
inline constexpr int RFB_MSG_KEY = 4;
inline constexpr int RFB_MSG_POINTER = 5;
inline constexpr int RFB_MSG_CUT_TEXT = 6;

// Server message types: the server sends only FramebufferUpdate.
inline constexpr uint8_t RFB_MSG_FRAMEBUFFER_UPDATE = 0;

// A rectangle header: x, y, w, h and the encoding, big-endian.
inline constexpr int RFB_RECT_HEADER_SIZE = 12;

// Encodings and pseudo-encodings.
inline constexpr int32_t RFB_ENCODING_RAW = 0;
inline constexpr int32_t RFB_ENCODING_COPYRECT = 1;
inline constexpr int32_t RFB_ENCODING_RRE = 2;
inline constexpr int32_t RFB_ENCODING_HEXTILE = 5;
inline constexpr int32_t RFB_ENCODING_ZLIB = 6;
inline constexpr int32_t RFB_ENCODING_ZLIBHEX = 8;
inline constexpr int32_t RFB_ENCODING_RICHCURSOR = -239;
inline constexpr int32_t RFB_ENCODING_POINTERPOS = -232;
inline constexpr int32_t RFB_ENCODING_NEWFBSIZE = -223;
// Compression levels 0..9 as the pseudo-encodings -256..-247.
inline constexpr int32_t RFB_ENCODING_COMPRESS_LEVEL0 = -256;
inline constexpr int32_t RFB_ENCODING_COMPRESS_LEVEL9 = -247;

// Hextile subencoding bits; 0x20 only inside ZlibHex rectangles.
inline constexpr uint8_t HEXTILE_RAW = 1;
inline constexpr uint8_t HEXTILE_BACKGROUND = 2;
inline constexpr uint8_t HEXTILE_FOREGROUND = 4;
inline constexpr uint8_t HEXTILE_ANY_SUBRECTS = 8;
inline constexpr uint8_t HEXTILE_SUBRECTS_COLOURED = 16;
inline constexpr uint8_t HEXTILE_ZLIB_RAW = 0x20;
