// The single-threaded event loop of every daemon: descriptors with input
// handlers, one-shot and periodic timers, and the client side of the local
// Unix-socket pipes. All times come from clockNowMs() (common/clock.h).
#pragma once
#include <cstddef>
#include <cstdint>

using muxFdHandler_t = void (*)(int fd, void* arg);
using muxTimerHandler_t = void (*)(void* arg);

// Once per process, before other mux calls (a second call empties the loop).
void muxSetup();

// handler(fd, arg) runs whenever fd has input or end of file, and again on
// every pass while input remains (level-triggered); it must read the input and
// handle end of file itself. Sets O_NONBLOCK on fd. Registering an fd again
// replaces its handler. Returns 0, or -1 for a negative or unusable fd.
int muxRegisterFd(int fd, muxFdHandler_t handler, void* arg);
// Forgets fd by number; safe from inside any handler and after close(fd).
void muxRemoveFd(int fd);

// handler(arg) runs ms milliseconds from now; oneShot 1: once (the handler may
// arm itself again), 0: every ms milliseconds, without drift (each due time is
// the previous one plus the period; periods missed entirely while the process
// was busy are dropped, not run in a burst). A pass runs each timer at most
// once. Timers due at the same moment run in the order they were armed. Any
// number of timers may share a handler.
void muxTimer(int ms, int oneShot, muxTimerHandler_t handler, void* arg);
// Removes every timer matching all three; safe from inside that handler.
void muxTimerDel(int oneShot, muxTimerHandler_t handler, void* arg);

// One pass: waits at most maxWaitMs (less when a timer is due sooner; with the
// virtual clock the wait is a zero-time poll) for input, runs the handlers of
// ready descriptors, then the due timers. Returns the number of handlers run,
// or -1 when the wait failed (other than EINTR).
int muxRunOnce(int maxWaitMs);
// Dispatches input and due timers forever.
[[noreturn]] void muxLoop();

// For programs with their own wait loop: runs the due timers only.
// *loopMarkMs is the caller's loop mark: set it to clockNowMs() before the
// first call; every call sets it to the current time. Returns how many
// milliseconds late this round is: the larger of how overdue the most overdue
// timer run was and the time since the previous call. Above 100 the caller is
// late and should only pause 5 ms before its next round.
int muxTimersOperate(int64_t* loopMarkMs);
// Milliseconds until the next timer is due: 0 when one is due already,
// MUX_NO_TIMER_MS when there is none; never negative.
inline constexpr int MUX_NO_TIMER_MS = 3600 * 1000;
int muxGetCurTimeout();

// Client end of a local pipe (Unix stream socket at unitPath(path)).
struct simpipe_t {
  const char* path;        // unit path of the server's socket
  int fd;                  // -1 while not connected
  muxFdHandler_t handler;  // runs on input while connected (may be null)
  void* arg;
};
// Connects when needed and writes all len bytes. 0 on success; nonzero when the
// server is unreachable or the link broke (the descriptor is then closed and the
// next call reconnects). Never raises SIGPIPE.
int simpipeSend(const void* buf, size_t len, simpipe_t* pipe);
// Reads exactly len bytes, waiting up to 2 s at a time for more. 0 on success;
// nonzero on end of file, error or time-out (the descriptor is then closed and
// the next call reconnects).
int simpipeRecv(void* buf, size_t len, simpipe_t* pipe);
// Closes the connection, if any, and unregisters it.
void simpipeClose(simpipe_t* pipe);

// Listening Unix stream socket at unitPath(path), replacing a stale socket file
// (but never any other kind of file). Returns its descriptor, or -1.
int unixPipeSetup(const char* path);
