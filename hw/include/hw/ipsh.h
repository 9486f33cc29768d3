// The client side of the management-controller pipe: the outside IPMI service
// answers one-byte requests on a Unix stream socket with fixed-size replies.
// Every reply is read with a time-out, so a hung or slow service makes a
// request fail instead of hanging the caller, and every text taken from a
// reply is NUL-terminated within its field.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

inline constexpr const char* IPSH_PIPE_PATH = "/var/ipsh-pipe";  // unit path, instance 0
inline constexpr int IPSH_TEXT = 80;
inline constexpr int IPSH_UNIT_TEXT = 24;
// How long one reply may take before the request counts as failed.
inline constexpr int IPSH_TIMEOUT_MS = 3000;

// Requests.
inline constexpr char IPSH_GREETING = 'p';
inline constexpr char IPSH_STATUS = 's';
inline constexpr char IPSH_CHECK = 'k';
inline constexpr char IPSH_ALL = 'a';
inline constexpr char IPSH_ONE = 'g';
inline constexpr char IPSH_POWER_ON = '1';
inline constexpr char IPSH_POWER_OFF = '0';
inline constexpr char IPSH_POWER_CYCLE = 'c';
inline constexpr char IPSH_POWER_RESET = 'r';
// Answers.
inline constexpr char IPSH_HELLO = 'P';
inline constexpr char IPSH_READY = 'D';
inline constexpr char IPSH_DONE = 'K';

struct ipshStatus_t {
  uint8_t failed;  // nonzero: an error, described by text
  uint8_t count;   // number of sensors
  char text[IPSH_TEXT];
};
static_assert(sizeof(ipshStatus_t) == 82);

struct ipshSensor_t {
  char name[IPSH_TEXT];
  char value[IPSH_TEXT];
  char unit[IPSH_UNIT_TEXT];
};
static_assert(sizeof(ipshSensor_t) == 184);

// The socket's unit path: IPSH_PIPE_PATH for instance 0, else
// "/var/run/ipsh-pipe.<instance>".
std::string ipshPipePath(int instance);

// Connects to the service of that instance and waits (bounded) for its
// greeting. The descriptor, owned by the caller, or -1: no socket, refused
// (logged, unless the socket file is absent), or no 'P' in time.
int ipshClientSetup(int instance);

// One request with a one-byte answer: 0 and *answer, or -1 when the write
// fails or no answer comes in time.
int ipshAsk(int fd, char request, char* answer);
// 's': 0 and the status with its text terminated, or -1.
int ipshGetStatus(int fd, ipshStatus_t* status);
// 'a': 0 and every record (texts terminated), or -1 on a failed write or a
// short or late read.
int ipshGetSensors(int fd, std::vector<ipshSensor_t>* sensors);
// A power request ('1', '0', 'c' or 'r'): 0 when the service says done.
int ipshPower(int fd, char request);
