// Inside the system-file writers: one generated file rewritten in place, and
// small helpers the writers share.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

// A generated file opened for writing in place (created or truncated), given
// its mode before any byte is written. The text is collected and written at
// finish(); open and write failures are reported on standard error with the
// file's path and the system error text.
class SysFile {
 public:
  SysFile(const char* unitFile, mode_t mode);
  ~SysFile();
  SysFile(const SysFile&) = delete;
  SysFile& operator=(const SysFile&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  void put(std::string_view text) { text_ += text; }
  void putf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Writes the text and closes; 0, or -1 (also when the open had failed).
  int finish();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string text_;
  int fd_ = -1;
};

// The dotted quad of an address-valued key.
std::string cfgAddressText(const char* key);
// 1 when the text holds a byte below 32 or the byte 127.
bool hasControlChar(std::string_view text);
