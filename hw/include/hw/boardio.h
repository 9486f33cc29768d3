// Small board services: the shared I2C bus, the configuration EEPROM, the
// real-time clock, flash partition lookup and flushing, remounting /setup,
// and the physical flash base. All run in the calling process.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

inline constexpr const char* I2C_BUS_PATH = "/dev/i2c/0";
inline constexpr int I2C_ADDR_EEPROM = 0x50;
inline constexpr int I2C_ADDR_RTC = 0x6f;

inline constexpr int EEPROM_SIZE = 8192;
inline constexpr int EEPROM_PAGE = 32;
inline constexpr int EEPROM_WRITE_ATTEMPTS = 5;  // per page, 10 ms apart

// I2C: 0 on success, -1 on failure (reported on standard error).
int iicSetup();  // opens the bus once per process
int iicWrite(int address, const void* buffer, size_t length);
int iicRead(int address, void* buffer, size_t length);
// One combined transfer: write the sub-address, then read length bytes.
int iicReadSub(int address, uint8_t subAddress, void* buffer, size_t length);
int iicReadSub2(int address, uint16_t subAddress, void* buffer, size_t length);
// The bus descriptor, -1 before iicSetup (for callers that inherit it).
int iicDescriptor();

// EEPROM. Both transfers run at nice -10 and restore the caller's own
// priority afterwards.
int eepromSetup();
int eepromRead(uint8_t buffer[EEPROM_SIZE]);                 // all 8192 bytes
int eepromWrite(const uint8_t* buffer, size_t length);       // from byte 0, pages padded with 0

// Real-time clock.
int rtcSetup();
int rtcIsValid();                      // 1 when the clock has not lost its time
time_t rtcGetTime(struct tm* out);     // -1 when invalid or unreadable; out may be null
int rtcSetTime(const struct tm* time); // 0 when the clock reads back valid

// Flash. Partition codes: bits 8-11 select "kern" (0x100) ... "dualfp" (0x900).
// The device path "/dev/mtd/N" (a unit path: open it through unitPath; static
// buffer, overwritten by the next call) and the partition's offset within the
// flash; null when the code is unknown or /proc/mtd does not list the partition.
const char* mtdLookupPartition(unsigned code, uint32_t* offset);
// The /proc/mtd name of a partition code, or null.
const char* mtdPartitionName(unsigned code);
int mtdFlush(int partition);           // BLKFLSBUF on /dev/mtdblock/N
uint32_t memmapFlashBase();            // by the board letter
int setupMountRW();                    // /setup read-write; 0 or -1
int setupMountRO();                    // /setup read-only; 0 or -1

// The board letter: the character after the first "TYPE=" on the kernel
// command line (the unit's /proc/cmdline); 0 when there is none.
char boardLetter();
char boardLetterFromCmdline(const char* cmdline);
uint32_t flashBaseForBoard(char board);
