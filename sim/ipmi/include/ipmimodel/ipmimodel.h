// The outside IPMI service of the unit as the board simulator provides it: a
// management controller model answering the one-byte requests of the service
// pipe on <root>/var/ipsh-pipe. Its sensors read like a controller's (fans and
// voltages drop to nothing while the host is off) and its power commands
// switch the simulated host. Control commands make it slow, wrong or absent,
// report a failure, or change its number of sensors.
#pragma once
#include <functional>
#include <string>
#include <vector>

struct ipmiModelHooks {
  // Carries out a power request: '1' on, '0' off, 'c' cycle, 'r' reset.
  std::function<void(char request)> power;
  // Whether the host is switched on now.
  std::function<bool()> hostOn;
};

inline constexpr int IPMI_MODEL_MAX_SENSORS = 64;

// Starts serving on <root>/var/ipsh-pipe; false with *err when the socket
// cannot be made.
bool ipmiModelLoad(const std::string& root, ipmiModelHooks hooks, std::string* err);
// Stops serving, ends every connection and removes the socket.
void ipmiModelUnload();

// `ipmi` control command:
//   status                 mode, delay, sensor count, requests served
//   normal | wrong | absent  answer properly / answer wrong bytes / no service
//   slow MS                wait MS before every answer (0: no wait)
//   fail TEXT... | fail off  the status reply reports a failure with TEXT
//   sensors N              the controller now has N sensors (0..64)
//   name I TEXT | value I TEXT  sensor I reads with that name or value
//   power                  the power requests received, oldest first
bool ipmiModelCommand(const std::vector<std::string>& args, std::string& out);
