// Inside libindev: driver requests that report their own failure, and the
// host keyboard port writer.
#pragma once
#include <cstdint>
#include <span>

// ioctl that prints `name` with the system error (perror) when it fails.
// 0 or the request's non-negative result; -1 on failure.
int indevRequest(int fd, unsigned long request, void* arg, const char* name);
#define INDEV_REQUEST(fd, request, arg) indevRequest((fd), (request), (arg), "ioctl " #request)

// The same without a message, for requests whose failure only means "use the
// other way".
int indevTry(int fd, unsigned long request, void* arg);

// Writes all bytes to fd, waiting for the port (at most timeoutMs in all)
// when it is full. 0, or -1 with errno set (EAGAIN when the wait ran out).
int indevWriteAll(int fd, std::span<const uint8_t> bytes, int timeoutMs);
