// The flash image writer: the 64-byte trailer at the end of every image and
// bundle item, the checks made before anything is written, the detached
// signature that must accompany an image, and the program's entry point.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

inline constexpr uint32_t TRAILER_MAGIC = 0x93847237;
inline constexpr size_t TRAILER_SIZE = 64;
inline constexpr size_t TRAILER_DESC_SIZE = 16;
inline constexpr size_t TRAILER_DEVICE_SIZE = 11;

inline constexpr uint32_t TF_REBOOT = 0x001;
inline constexpr uint32_t TF_PS2_COPROC = 0x004 | 0x040;
inline constexpr uint32_t TF_PS2_CPLD = 0x008;
inline constexpr uint32_t TF_BUNDLE = 0x010;
inline constexpr uint32_t TF_NO_TRAILER_WRITE = 0x020;
inline constexpr uint32_t TF_CHECK_HW = 0x080;
inline constexpr uint32_t TF_PARTITION = 0xF00;

// The trailer with its text fields read within their bounds (always
// NUL-terminated here, whatever the image holds).
struct fileTrailer_t {
  uint32_t magic = 0;
  uint32_t size = 0;
  uint32_t dataCrc = 0;
  uint32_t trailerCrc = 0;
  uint32_t flags = 0;
  uint32_t date = 0;
  char contents[TRAILER_DESC_SIZE + 1] = {};
  char device[TRAILER_DEVICE_SIZE + 1] = {};
  uint8_t hwType = 0;
};

// zlib's CRC-32 continued over `data` (start with 0).
uint32_t flashCrc(uint32_t crc, std::span<const uint8_t> data);

// Decodes 64 raw bytes; the CRC of the raw bytes with the trailer-CRC field
// zeroed goes to *computedCrc.
fileTrailer_t trailerDecode(std::span<const uint8_t, TRAILER_SIZE> raw, uint32_t* computedCrc);
// Encodes a trailer, filling in the trailer CRC.
void trailerEncode(const fileTrailer_t& t, std::span<uint8_t, TRAILER_SIZE> raw);

// The checks made on a trailer and the item before it, in order: the failure
// text, or "" when all pass. `board` is the unit's board letter.
std::string trailerProblem(const fileTrailer_t& t, uint32_t computedTrailerCrc, uint32_t itemSize,
                           uint32_t computedDataCrc, char board);

// Whether `path` names one of the flash's own MTD character devices
// ("/dev/mtd/N" with N a device /proc/mtd lists).
bool flashDeviceKnown(std::string_view path);

// The detached signature: an Ed25519 signature over every byte of the image
// file, kept next to it as "<file>.sig". The public key is the PEM file
// FIRMWARE_KEY_PATH when the unit has one, else the built-in release key.
inline constexpr const char* FIRMWARE_KEY_PATH = "/setup/firmware-key.pem";
inline constexpr const char* SIGNATURE_SUFFIX = ".sig";
std::string firmwarePublicKeyPem();
// True when `signature` is a valid signature of `data` under `publicKeyPem`.
bool signatureValid(std::span<const uint8_t> data, std::span<const uint8_t> signature, std::string_view publicKeyPem);

// The program; returns its exit status: 5 for a file refused before anything
// was written (the reason on standard output). Failures of the system (a
// device or file that cannot be read) end the process.
int flashwrMain(int argc, char** argv);
