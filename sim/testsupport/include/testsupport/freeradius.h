// A throw-away FreeRADIUS server for the tests: loopback only, the fixture
// configuration (common/tests/fixtures/radius) written into a temporary
// folder, a free UDP port; stopped and removed on destruction. It records
// the attributes of every request it receives (the password excepted).
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

// The path of the freeradius program, or null when it is not installed.
const char* freeradiusBinary();

// One request as the server received it: its attributes by FreeRADIUS's
// names, values as the server prints them (strings without their quotes,
// addresses dotted, octets as 0x...), in the order they came.
struct RadiusRequest {
  std::vector<std::pair<std::string, std::string>> attributes;
  // The first value of the named attribute, "" when the request has none.
  std::string operator[](std::string_view name) const;
};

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
  // The requests received so far, oldest first.
  std::vector<RadiusRequest> requests() const;

 private:
  pid_t pid_ = -1;
  std::string dir_;
};

}  // namespace testsupport
