// Process services every daemon uses: whole-file reads and mappings, the pid
// file that keeps one instance per program, serial speed codes, typed lines,
// debug dumps and the BGR233 colour table.
#pragma once
#include <cstddef>
#include <cstdint>

// qreadFile flags.
inline constexpr int QREAD_QUIET = 1;  // no log line when the file cannot be read

// Paths below are unit paths (mapped through unitPath; relative paths as they are).

// The whole file in a new buffer (free()), followed by one NUL byte not counted
// in *length (length may be null). Null when the file cannot be read; logged
// unless flags has QREAD_QUIET.
char* qreadFile(const char* path, size_t* length, int flags);

// The whole file mapped read-only (private); *length receives its size. Null
// when it cannot be opened, is empty or cannot be mapped. The caller unmaps
// with munmap(pointer, *length). flags: 0.
void* mmapFile(const char* path, size_t* length, int flags);

// Records our process id in unitPath("/var/run/<name>.pid") (written whole
// through a temporary file). With killOld nonzero, first ends the process the
// file names -- but only when it is alive, is not ourselves and really runs the
// program <name> -- with SIGTERM, and SIGKILL when it is still there after
// about 2 seconds. Returns 0, or -1 when the pid file could not be written.
int pidUpdate(int killOld, const char* name);

// Our process id, asked of the kernel once per process (a forked child asks
// anew): for checks that run on every pass of a session's loop.
int selfPid();

// 1 when pid (above 0) names a running process (not a zombie) that runs the
// program `name` (its command name or the base name of its argv[0]), else 0.
int processRunsProgram(int pid, const char* name);

// termios speed code (B9600...) for bits per second; 0 when unsupported.
unsigned baudToTermios(int bitsPerSecond);

// Reads one line from standard input into buf: at most max characters, without
// the line end, NUL-terminated (buf holds max + 1 bytes); the rest of a longer
// line is discarded. Returns the length, or -1 at end of input with nothing read.
int readline(char* buf, int max);

// Debug dump to standard error, 16 bytes a row: "%03x: " offset prefix (flags
// 0) or "%04x: " address prefix (flags nonzero), hex bytes, then characters.
void hexDump(const void* bytes, size_t length, int flags);

// Red, green, blue for each BGR233 value (blue bits 7-6, green 5-3, red 2-0,
// each field scaled to 0..255).
extern const uint8_t bgr233Palette[256][3];
