// Small services every program uses: running commands, reading small files
// and lines, trimming, IPv4 text, random bytes, reads with a time limit,
// input polling and numbers with thousands separators.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

inline constexpr int SYSTEMX_MAX_WORDS = 53;

// Runs argv[0] (searched on PATH) in a child and waits. stdoutFd/stdinFd: -1
// to inherit. Exit status 0..255; 127 when the child was killed, could not
// start its program, or the wait failed; -1 when no child was created.
// The child inherits no descriptors other than 0, 1 and 2.
int systemXArgv(const char* const argv[], int stdoutFd, int stdinFd);
// Splits the text at blanks and runs it without a shell; null text gives 1;
// more than 53 words gives -1 without running anything.
int systemX(const char* command);
// Runs "/bin/sh -c command".
int systemXS(const char* command);

// The file readers open the path as given: map unit paths with unitPath().
// First line of the file (at most 1022 characters), trimmed, in a new text
// (free()); "<none>" when the file cannot be opened.
char* readFirstLine(const char* path);
// The whole file as a new NUL-terminated text (free()); "" when missing.
char* readFileIntoString(const char* path);
char* trimR(char* text);
char* trimL(char* text);
const char* trimL(const char* text);
// Copies one line from *cursor into dest (at most size-1 characters).
void copyLine(char* dest, const char** cursor, size_t size);
size_t strlcpy(char* dest, const char* src, size_t size);
char* numToCommas(char* buffer, uint32_t number);  // buffer of at least 16 bytes
int fprintCommas(FILE* stream, const char* format, uint32_t number);

// IPv4 text <-> host-order address.
uint32_t strToIPDefault(const char* text, uint32_t fallback, uint8_t* error);
int strToIP(const char* text, uint32_t* address);
const char* ipToStr(uint32_t address);  // static buffer

// Fills the buffer from the kernel's generator. 0, or -1 (buffer unusable)
// when the kernel cannot deliver: callers need unpredictable bytes.
int randomBytes(void* buffer, size_t count);

// Time-outs below 0 mean no limit. Interrupting signals do not end a wait.
// Reads exactly count bytes, each wait bounded by timeoutMs (with
// readLimit::wholeRead: the whole read); count or -1 (error, end of file or
// time-out; bytes read before are lost).
enum class readLimit { eachWait, wholeRead };
int readTO(int fd, void* buffer, size_t count, int timeoutMs, readLimit limit = readLimit::eachWait);
// One stream read bounded by timeoutMs; count, or -1 unless all arrived.
int freadTO(FILE* stream, void* buffer, size_t count, int timeoutMs);
// 1 when input is waiting now, else 0.
int bytesWaiting(int fd);
// Waits for input on any of count descriptors; the number ready, 0 after the
// time-out, -1 when the wait itself failed (also for a descriptor that is
// negative or not open).
int netBlockMulti(int timeoutMs, int count, ...);
