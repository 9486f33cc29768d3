// The server's main process: process titles and children that end with their
// parent, the listening ports, the accept-and-fork loop with its one-second
// tick, the screen status file, the connect-back request and the network-disk
// hand-off, the crash report and factory calibration.
#pragma once
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/types.h>

#include <cstdint>

#include "common/channels.h"
#include "rfbs/screen.h"

// ---- process titles ----
// Keeps the program-name argument, zero-fills it and writes "MAIN".
void processTitleInit(char* argv0);
// Writes the title over the program name (cut to its length).
void processTitle(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The current title ("" before processTitleInit).
const char* processTitleText();

// fork() for a child that must not outlive its parent: the child gets signal
// sig when the parent dies, and exits at once if the parent is already gone.
pid_t forkChildOfParent(int sig);

// ---- listeners ----
inline constexpr uint32_t PORT_SNAPSHOT = 1u << 31;
inline constexpr uint32_t PORT_CALLBACK = 1u << 30;
struct listenPort_t {
  int fd;
  int scale;      // 0 full size, else 2, 4, 8 or 16
  uint32_t kind;  // PORT_SNAPSHOT, PORT_CALLBACK or 0 for a viewer port
};
inline constexpr int MAX_PORTS = 23;
extern listenPort_t allPorts[MAX_PORTS];
extern int numPorts;

inline constexpr int LOCAL_PORT = 5900;

enum socketKind { SOCKET_LOOPBACK = 0, SOCKET_LAN = 1, SOCKET_WAN = 2, SOCKET_PPP = 3 };
// A listening TCP socket on the kind's address; -1 only for an unbindable PPP
// address, other failures end the process.
int setupSocket(int port, int kind);
// Opens every listener the configuration asks for (into allPorts).
void mainBuildPorts();

// ---- the loop ----
// Debugging mode: a connection is served inside the main process, which then ends.
extern int debugMode;
// One pass of the main loop: reap children, wait for a connection at most
// until the next tick is due, run the tick (tick) when a second has passed on
// the monotonic clock since the last one, then serve the ready listeners.
// *tickMarkMs is the time of the last tick.
void mainLoopPass(const fd_set* listeners, int maxFd, int64_t* tickMarkMs, void (*tick)());
[[noreturn]] void mainLoop(int daemonise);
void mainTick();
void updateLocalLockout();
// Ends the main process's children that must not outlive it, then the process.
[[noreturn]] void mainShutdown(int status);

// ---- the screen status file ----
// The record's first 252 bytes to "/var/screen.bin", replaced atomically. 0 or -1.
int screenStatusWrite(const screen_t* s);

// ---- connect-back (the socket's request and reply: common/channels.h) ----
// The parsed request; 0, or -1 for bad syntax.
struct vncCallback_t {
  uint32_t ip;  // host order
  int port;
  char user[64];
  const char* words;  // the free text (points into the parsed text)
};
int vncCallbackParse(const char* text, vncCallback_t* out);
// Serves one request on the accepted descriptor (child "OUT").
int vncConnectBack(int fd);

// ---- network disk, crash report, factory calibration ----
[[noreturn]] void netdiskExec(int fd);
void sigSegfault(int sig);
[[noreturn]] void factoryCalibrate();
