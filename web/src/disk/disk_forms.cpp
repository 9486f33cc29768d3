// The virtual disk's browse URL (a listing or a file download) and its two
// forms: the browse form (make a directory, delete an entry) and the disk
// form (the disk client's commands).
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/fileio.h"
#include "hw/disk.h"
#include "web/disk.h"
#include "web/forms.h"
#include "web/guard.h"
#include "web/request.h"

namespace {
constexpr size_t BROWSE_PATH_MAX = 4106;
constexpr size_t ITEM_MAX = 4086;

// The download under way: mcopy's output, its first bytes already read,
// and the process that runs mcopy. Nothing of it is kept in the unit's
// memory or /tmp beyond one buffer.
int downloadFd = -1;
pid_t downloadChild = -1;
std::string downloadFirst;
std::string downloadName;

// How the copy ended: true when mcopy sent the whole file.
bool copyEnded(pid_t& child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  child = -1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A file name fit for a header's quoted string.
std::string headerFileName(const std::string& name) {
  std::string out;
  for (unsigned char c : name) out += (c < 0x20 || c >= 0x7F || c == '"' || c == '\\' || c == ';') ? '_' : static_cast<char>(c);
  return out.empty() ? "download" : out;
}

// The disk path of a form's "item": always rooted, bounded.
std::string itemPath(const std::string& item) {
  std::string path = item.substr(0, ITEM_MAX);
  if (path.empty() || path[0] != '/') path.insert(0, "/");
  return path;
}

int runTool(const char* tool, const std::string& path) {
  std::string operand;
  if (diskImagePath(path.c_str(), &operand) != 0) return -1;
  const char* operands[] = {operand.c_str(), nullptr};
  return diskMtools(tool, nullptr, operands, -1, -1) == 0 ? 0 : -1;
}
}  // namespace

int diskCheckUrl(const std::string& page) {
  // The web server decoded the path once already: a "%" or "+" in a name is
  // the name's own character.
  const size_t slash = page.find('/');
  std::string path = slash == std::string::npos ? "/" : page.substr(slash, BROWSE_PATH_MAX);
  const char* script = std::getenv("SCRIPT_NAME");
  if (script && std::strcmp(script, "/nph-panel.cgi") != 0 && path.back() != '/') path += '/';
  if (path.back() == '/') {
    browsePath = path;
    browseRelativeLinks = page.rfind("browse.html/", 0) == 0;
    return 0;
  }
  diskSetup();
  if (!diskInserted || curDisk.personality == DISK_CDROM) return -1;
  pid_t child = -1;
  const int fd = mcopyPipe(path, &child);
  if (fd < 0) {
    // A path the disk client refuses names no file; anything else is the pipe.
    std::string operand;
    if (diskImagePath(path.c_str(), &operand) != 0) return -1;
    webDie("pipe setup failed.");
  }
  // The answer's status depends on whether the file is there: a copy that
  // ends at once without a byte and fails found none.
  downloadFirst.resize(16384);
  ssize_t n;
  while ((n = ::read(fd, downloadFirst.data(), downloadFirst.size())) < 0 && errno == EINTR) {
  }
  downloadFirst.resize(n > 0 ? static_cast<size_t>(n) : 0);
  if (n <= 0 && (!copyEnded(child) || n < 0)) {
    ::close(fd);
    return -1;
  }
  downloadFd = fd;
  downloadChild = child;
  downloadName = path.substr(path.rfind('/') + 1);
  return 1;
}

void diskSendDownload(FILE* out, const std::string& cookie) {
  // The length is not known before the copy ends: the end of the
  // connection ends the file.
  std::fputs("HTTP/1.0 200 OK\r\nConnection: close\r\n", out);
  std::fputs(NO_FRAMING, out);
  std::fputs(cookie.c_str(), out);
  std::fprintf(out,
               "Content-Type: application/octet-stream\r\nX-Content-Type-Options: nosniff\r\n"
               "Content-Disposition: attachment; filename=\"%s\"\r\n\r\n",
               headerFileName(downloadName).c_str());
  headersSent = 1;
  bool sent = std::fwrite(downloadFirst.data(), 1, downloadFirst.size(), out) == downloadFirst.size();
  char buf[16384];
  ssize_t n;
  while (sent && ((n = ::read(downloadFd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)))
    if (n > 0) sent = std::fwrite(buf, 1, static_cast<size_t>(n), out) == static_cast<size_t>(n);
  std::fflush(out);
  ::close(downloadFd);
  downloadFd = -1;
  if (downloadChild > 0 && !copyEnded(downloadChild)) std::fputs("mcopy: the download ended early\n", stderr);
}

int doBrowseForm(const char* form, std::string& message) {
  const std::string command = formField(form, "filecmd");
  const std::string path = itemPath(formField(form, "item"));
  if (command == "mkdir") {
    if (!formHas(form, "dirname")) return -1;
    const std::string dirname = formField(form, "dirname");
    if (dirname.empty() || dirname.size() >= 256 || dirname.find_first_of("*\\/|:[") != std::string::npos) {
      message = "Illegal directory name.";
      return 0;
    }
    errno = 0;
    if (runTool("mmd", path + (path.back() == '/' ? "" : "/") + dirname) != 0)
      message = std::string("Unable to make directory: ") + (errno ? std::strerror(errno) : "the directory was not made");
    return 0;
  }
  if (command == "delete") {
    if (formField(form, "item").empty()) return -1;
    if (runTool("mdeltree", path) != 0) message = "Unable to delete file/dir? Check permissions.";
    return 0;
  }
  return -1;
}

int doDiskForm(const char* form, std::string& message, std::string& page) {
  diskSetup();
  const std::string command = formField(form, "diskcmd"), url = formField(form, "url");
  const char* text = "";
  uint8_t isURL = 0;
  diskDoit(command.c_str(), url.c_str(), &text, &isURL);
  message = text ? text : "";
  if (formHas(form, "retstat")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    diskRereadState();
    page = "dump-usbdata.txt";
  } else {
    page = isURL ? "netdisk.html" : "delay.html";
  }
  return 0;
}
