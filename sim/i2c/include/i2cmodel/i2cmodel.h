// The simulated board's two I2C buses: the i2c-dev nodes "i2c/0" and "i2c/1"
// and the chips on them (configuration EEPROM at 0x50, real-time clock at 0x6f).
// A chip is one file behind the small interface below; later chips attach the same way.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

inline constexpr int I2C_BUSES = 2;
inline constexpr int I2C_SLOTS = 8;             // chips per bus
inline constexpr size_t I2C_MAX_MESSAGE = 8192; // longest message i2c-dev accepts

inline constexpr uint8_t EEPROM_ADDRESS = 0x50;
inline constexpr uint8_t RTC_ADDRESS = 0x6f;

// One message of a transfer as the addressed chip sees it (its address already matched).
struct i2cSegment {
  bool read;
  std::span<uint8_t> data;  // bytes the master sends, or room for the bytes the chip returns
};

// A chip on a bus. `transfer` gets the consecutive messages addressed to it,
// separated by repeated starts; `stop` says a stop condition ends them (false
// when the master went on to another address). Returns 0, or -EREMOTEIO when
// the chip did not acknowledge (the whole transfer then fails, as on the bus).
// Called with the bus lock held: it must not sleep or call back into the bus.
struct i2cChip {
  const char* name;
  uint8_t address;  // 7-bit
  void* ctx;
  int (*transfer)(void* ctx, std::span<const i2cSegment> segments, bool stop);
};

// One message of a transfer on a bus (what struct i2c_msg says, in our memory).
struct i2cMessage {
  uint16_t addr;
  bool read;
  std::span<uint8_t> data;
};

// Registers the nodes and attaches the EEPROM and the clock, whose contents
// live under `root` (run/board/eeprom.bin, run/board/rtc.txt). 0 or a negative errno.
int i2cModelLoad(const std::string& root);
// The same for the daemon's model table: false with the reason in *err.
bool i2cModelLoad(const std::string& root, std::string* err);
// Removes the nodes and detaches every chip. Safe to call when not loaded.
void i2cModelUnload();

// Puts a chip into a free slot of a bus: 0, -EINVAL (no such bus or address),
// -EBUSY (the address answers already) or -ENOSPC. The chip must outlive its slot.
int i2cAttach(int bus, const i2cChip* chip);
void i2cDetach(int bus, uint8_t address);

// Runs one transfer on a bus as the adapter does: the number of messages, or
// -EREMOTEIO when an address was not acknowledged, -EINVAL for a bad bus.
int i2cTransfer(int bus, std::span<const i2cMessage> messages);

// Control commands (the words after the command's name). Each returns true
// with its output in `text`, or false with the error in `text`.
//   eeprom status | eeprom erase | eeprom fault refuse K | eeprom fault corrupt [ADDR] | eeprom fault clear
//   eeprom fault refuse-writes K [after N]: once N more pages have been written, the
//     next K writes carrying data are not acknowledged (reads and pointer loads are)
//   eeprom fault stuck ADDR VALUE: a worn cell that reads VALUE whatever is written
//   rtc status | rtc lost
bool eepromCommand(const std::vector<std::string>& args, std::string& text);
bool rtcCommand(const std::vector<std::string>& args, std::string& text);
