// Writing whole buffers, and files so that readers see either the old or the new contents.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>

// Writes every byte, retrying short writes and EINTR; false with errno set.
// On a socket whose peer has gone it fails with EPIPE instead of raising
// SIGPIPE, so a daemon never dies of a client that hung up.
bool writeAll(int fd, const void* data, size_t len);
inline bool writeAll(int fd, std::string_view data) { return writeAll(fd, data.data(), data.size()); }

// Reads the whole file into `text`; false (and `text` untouched) when it cannot be opened.
bool readWholeFile(const std::string& path, std::string* text);

// Where fileReplace failed.
enum class fileReplaceStep { None, Temporary, Rename };

struct fileReplaceError {
  fileReplaceStep step = fileReplaceStep::None;
  std::string temporary;  // the temporary file's path (for reports)
};

// Replaces `path` whole: writes `data` to a new temporary file beside it,
// created with `mode` from the start (never wider), syncs and closes it, and
// renames it over `path`. 0 on success; -1 with errno set, the temporary
// removed and the old file untouched on any failure, `error` saying which step.
int fileReplace(const std::string& path, std::string_view data, mode_t mode, fileReplaceError* error = nullptr);
