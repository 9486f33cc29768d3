// A throw-away FreeRADIUS server for the tests: loopback only, the fixture
// configuration (common/tests/fixtures/radius) written into a temporary
// folder, a free UDP port; stopped and removed on destruction.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace testsupport {

// The path of the freeradius program, or null when it is not installed.
const char* freeradiusBinary();

class FreeRadius {
 public:
  static constexpr const char* SECRET = "Tr0ub4dor&3-loopback";
  // netns: a network-namespace descriptor the server runs in (-1: this
  // process's), so that a unit in its own namespace reaches it at 127.0.0.1.
  // port: the UDP port to listen on (0: a free one).
  explicit FreeRadius(int netns = -1, uint16_t port = 0);
  ~FreeRadius();
  FreeRadius(const FreeRadius&) = delete;
  FreeRadius& operator=(const FreeRadius&) = delete;

  std::string error;  // why it did not start ("" when it runs)
  uint16_t port = 0;
  std::string log() const;

 private:
  pid_t pid_ = -1;
  std::string dir_;
};

}  // namespace testsupport
