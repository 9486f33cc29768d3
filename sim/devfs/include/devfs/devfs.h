// The device filesystem: every node registered with kRegisterNode appears as a
// file under one FUSE mount, and plain open/read/write/ioctl/poll/close on it
// reach the node's file operations as the kernel would call them, in the
// caller's name (its pid for copy_to_user/copy_from_user, FUSE interrupts as
// its pending signal).
#pragma once
#include <memory>
#include <string>

struct devfsMount;
struct devfsDeleter {
  // Interrupts requests still blocked (their callers get EINTR), stops the
  // threads and unmounts; callers still holding files then get ENOTCONN.
  void operator()(devfsMount* m) const;
};
using devfsPtr = std::unique_ptr<devfsMount, devfsDeleter>;

// Mounts at `mountpoint` (an existing folder) and starts serving on threads of
// its own. On failure returns nullptr and says why in `error`.
devfsPtr devfsStart(const std::string& mountpoint, std::string& error);
