// Multipart uploads: the file part is streamed into a private temporary
// file; the small fields choose where it is kept (the default upload file,
// one of the few other places a file may be kept, or a directory of the
// virtual disk) and what follows (back to the page, a firmware write, a
// certificate install). Nothing is kept or acted on until the whole form was
// read and its token and the user's rights were checked, so the order of
// the fields does not matter and a refused form leaves nothing behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/fileio.h"
#include "common/log.h"
#include "common/unitroot.h"
#include "hw/disk.h"
#include "hw/machine.h"
#include "web/disk.h"
#include "web/forms.h"
#include "web/request.h"
#include "web/upload.h"

namespace {
constexpr size_t FIELD_MAX = 255;
constexpr size_t HEADER_LINE_MAX = 1023;
constexpr size_t BOUNDARY_MAX = 246;
constexpr size_t SIGNATURE_MAX = 4096;

// The request body, read byte by byte and never past its length.
struct bodyReader {
  long left;
  int get() {
    if (left <= 0) return EOF;
    const int c = std::getchar();
    if (c == EOF) {
      left = 0;
      return EOF;
    }
    left--;
    return c;
  }
  void discard() {
    char buf[8192];
    while (left > 0) {
      const size_t n = std::fread(buf, 1, std::min<size_t>(sizeof buf, static_cast<size_t>(left)), stdin);
      if (n == 0) break;
      left -= static_cast<long>(n);
    }
    left = 0;
  }
};

struct uploadForm {
  std::string fileName = "upload";  // the browser's name for the file
  bool haveFile = false;
  std::string temp;                 // where the file part went
  std::string signature;            // the "sig" part, in memory
  bool haveSignature = false;
  std::string destFile, destPath, token;
  int preAction = 0;
  int postAction = -1;
};

// A parameter of a header's value: `key=value` or `key="value"`.
std::string headerParameter(std::string_view line, std::string_view key) {
  size_t at = line.find(';');
  while (at != std::string_view::npos) {
    size_t start = at + 1;
    while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) start++;
    const size_t eq = line.find('=', start);
    if (eq == std::string_view::npos) break;
    std::string_view name = line.substr(start, eq - start);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    size_t end;
    std::string value;
    if (eq + 1 < line.size() && line[eq + 1] == '"') {
      end = eq + 2;
      // Browsers send a backslash as it is (a Windows path) and a quote as %22.
      while (end < line.size() && line[end] != '"') value += line[end++];
      end = line.find(';', end);
    } else {
      end = line.find(';', eq + 1);
      value = std::string(line.substr(eq + 1, end == std::string_view::npos ? std::string_view::npos : end - eq - 1));
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    }
    if (name.size() == key.size() && strncasecmp(name.data(), key.data(), key.size()) == 0) return value;
    at = end;
  }
  return "";
}

// The part of a browser's file name after its last "/" and "\".
std::string baseName(const std::string& name) {
  const size_t cut = name.find_last_of("/\\");
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

bool nameUsable(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

int toAction(const std::string& text, int fallback) {
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str()) return fallback;
  return v < -1 || v > 11 ? 0 : static_cast<int>(v);
}

// Reads the body after the first boundary line; "" or why it failed.
std::string readParts(bodyReader& in, const std::string& boundary, uploadForm& form) {
  const std::string separator = "\r\n--" + boundary;
  // The body starts with the separator without its CR LF.
  size_t matched = 2;
  for (int c; matched < separator.size();) {
    if ((c = in.get()) == EOF) return "no first boundary";
    if (static_cast<char>(c) == separator[matched]) matched++;
    else matched = static_cast<char>(c) == separator[0] ? 1 : 0;
  }
  for (;;) {
    const int a = in.get(), b = in.get();
    if (a == EOF || (a == '-' && b == '-')) return "";
    if (!(a == '\r' && b == '\n')) return "bad part separator";
    // The part's header lines.
    std::string name, fileName;
    bool fileNameGiven = false;
    for (;;) {
      std::string line;
      int c;
      while ((c = in.get()) != EOF && c != '\n')
        if (line.size() < HEADER_LINE_MAX) line += static_cast<char>(c);
      if (c == EOF) return "truncated part header";
      while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
      if (line.empty()) break;
      if (strncasecmp(line.c_str(), "Content-Disposition:", 20) == 0) {
        name = headerParameter(line, "name");
        fileName = headerParameter(line, "filename");
        fileNameGiven = line.find("filename=") != std::string::npos;
      }
    }
    FILE* file = nullptr;
    std::string value;
    size_t limit = FIELD_MAX;
    bool tooBig = false;
    if (name == "file") {
      if (form.haveFile) return "two file parts";
      std::string temp = unitPath("/tmp/upload-part.XXXXXX");
      const int fd = ::mkstemp(temp.data());
      if (fd < 0) return std::strerror(errno);
      form.temp = temp;
      file = ::fdopen(fd, "w");
      if (!file) {
        ::close(fd);
        return std::strerror(errno);
      }
      if (fileNameGiven) form.fileName = baseName(fileName);
    } else if (name == "sig") {
      limit = SIGNATURE_MAX;
    }
    auto put = [&](char ch) {
      if (file) {
        if (std::fputc(ch, file) == EOF) tooBig = true;
      } else if (value.size() < limit) {
        value += ch;
      } else if (name == "sig") {
        tooBig = true;
      }
    };
    matched = 0;
    for (;;) {
      const int c = in.get();
      if (c == EOF) {
        if (file) std::fclose(file);
        return "truncated part";
      }
      const char ch = static_cast<char>(c);
      if (ch == separator[matched]) {
        if (++matched == separator.size()) break;
        continue;
      }
      // A partial match broke: those bytes were data. The boundary has no
      // CR, so only the breaking byte can start a new match.
      for (size_t i = 0; i < matched; i++) put(separator[i]);
      matched = 0;
      if (ch == separator[0]) matched = 1;
      else put(ch);
    }
    if (file) {
      const bool ok = !tooBig && std::fflush(file) == 0 && ::fsync(fileno(file)) == 0;
      if (std::fclose(file) != 0 || !ok) return "out of space";
      form.haveFile = true;
      continue;
    }
    if (tooBig) return "signature too long";
    if (name == "sig") {
      form.signature = value;
      form.haveSignature = !value.empty();
      continue;
    }
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
    if (name == "destFile") form.destFile = value;
    else if (name == "destPath") form.destPath = value;
    else if (name == "preAction") form.preAction = toAction(value, 0);
    else if (name == "postAction") form.postAction = toAction(value, -1);
    else if (name == FORM_TOKEN_FIELD) form.token = value;
  }
}

// The places a file may be kept besides the default: a name directly in
// /tmp, or the virtual disk's image. "" when `path` is none of them.
std::string keptPath(const std::string& path) {
  if (path == DISK_IMAGE_PATH) return path;
  if (path.rfind("/tmp/", 0) == 0 && nameUsable(path.substr(5)) && path.find('/', 5) == std::string::npos)
    return path;
  return "";
}

// Moves the temporary file to `target` (a unit path); 0 or -1.
int keep(const std::string& temp, const std::string& target) {
  if (::rename(temp.c_str(), target.c_str()) == 0) return 0;
  return -1;
}

bool writeSmallFile(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = writeAll(fd, bytes.data(), bytes.size());
  return ::close(fd) == 0 && ok;
}
}  // namespace

void startFlashWrite(const std::string& file) {
  const std::string program = machineProgram("flashwr");
  ::unlink(unitPath("/var/progress").c_str());
  const pid_t child = ::fork();
  if (child < 0) {
    formMessage = std::string("Upload failed: ") + std::strerror(errno);
    return;
  }
  if (child == 0) {
    // Detached from the request: the web server may end the request's
    // process once the answer is sent.
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    for (int fd = 0; fd < 40; fd++) ::close(fd);
    const int null = ::open("/dev/null", O_RDWR);
    if (null == 0) {
      (void)!::dup(0);
      (void)!::dup(0);
    }
    const char* argv[] = {program.c_str(), "-TPf", file.c_str(), nullptr};
    ::execvp(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

int doUpload(std::string& page, const std::string& query, long length) {
  (void)query;
  bodyReader in{length};
  uploadForm form;
  page = "delay.html";
  auto fail = [&](const std::string& why) {
    if (!form.temp.empty()) ::unlink(form.temp.c_str());
    in.discard();
    formMessage = "Upload failed: " + why;
    page = "delay.html";
    return 0;
  };
  // The rest of the body is read and dropped first: a browser still
  // sending it would otherwise see the connection reset, not the answer.
  if (length > UPLOAD_MAX_BYTES) return fail("file too large");
  const char* type = std::getenv("CONTENT_TYPE");
  if (!type) return fail("no ContentType");
  const char* b = std::strstr(type, "boundary=");
  if (!b) return fail("no boundary");
  std::string boundary = b + 9;
  boundary = boundary.substr(0, boundary.find(';'));
  if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
    boundary = boundary.substr(1, boundary.size() - 2);
  if (boundary.empty() || boundary.size() > BOUNDARY_MAX || boundary.find_first_of("\r\n") != std::string::npos)
    return fail("no boundary");

  const std::string why = readParts(in, boundary, form);
  if (!why.empty()) return fail(why);
  in.discard();

  const std::string tokenForm = std::string(FORM_TOKEN_FIELD) + "=" + form.token;
  if (!request.batch && !formTokenValid(tokenForm.c_str()))
    return fail("This form did not come from a page of this unit, or it has expired. Reload the page and try again.");
  // Keeping a file anywhere but the default place, writing the flash and
  // installing certificates change the unit: administrators only. The
  // virtual disk is the users' own, as in the disk form.
  const webRights rights = sessionRights();
  const bool adminOnly = form.postAction == 2 || form.postAction == 10 || form.postAction == 11 ||
                         (!form.destFile.empty() && form.destFile != DISK_IMAGE_PATH);
  if (rights != webRights::admin && (adminOnly || rights != webRights::user)) {
    if (!form.temp.empty()) ::unlink(form.temp.c_str());
    logIt(LOG_PRIO_AUTH_NOTICE, "CGI: Bad permissions: upload by %s\n", curSession ? curSession->user : "?");
    formMessage = PERMISSION_TEXT;
    return 0;
  }
  if (!form.haveFile) return fail("no file");
  if (form.preAction == 1 || form.preAction == 2) diskMakeSpace();

  std::string kept = "/tmp/upload", where = "/tmp";
  if (!form.destPath.empty()) {
    if (!nameUsable(form.fileName)) return fail("Unable to write into that file.");
    std::string path = form.destPath;
    if (path.back() != '/') path += '/';
    if (mcopyIn(form.temp.c_str(), path + form.fileName) != 0) return fail("Unable to write into that file.");
    ::unlink(form.temp.c_str());
    kept.clear();
    where = form.destPath;
  } else {
    if (!form.destFile.empty()) {
      kept = keptPath(form.destFile);
      if (kept.empty()) return fail("Unable to write into that file.");
      where = kept;
    }
    if (keep(form.temp, unitPath(kept)) != 0) return fail(std::string("rename failed: ") + std::strerror(errno));
    // The signature lives beside the file it signs; a stale one never stays.
    const std::string sig = unitPath(kept) + ".sig";
    ::unlink(sig.c_str());
    if (form.haveSignature && !writeSmallFile(sig, form.signature)) {
      ::unlink(unitPath(kept).c_str());
      return fail("out of space");
    }
  }
  logIt(LOG_PRIO_LOCAL0_NOTICE, "Successful upload: '%s' into %s", form.fileName.c_str(), where.c_str());

  switch (form.postAction) {
    case 1: {
      const char* referer = std::getenv("HTTP_REFERER");
      redirectURL = referer && *referer ? referer : "frameset.html";
      break;
    }
    case 2:
      if (kept.empty()) {
        formMessage = "Upload failed: the firmware must be kept on the unit";
        break;
      }
      page = "flashwr.html";
      backURL = "flashwr.html";
      startFlashWrite(unitPath(kept));
      break;
    case 10:
    case 11: {
      std::string failure;
      const bool server = form.postAction == 10;
      if (kept.empty() ||
          installCertificate(server, unitPath(kept), server ? "/setup/certs/custom.pem" : "/setup/certs/custom-ca.pem",
                             &failure) != 0) {
        formMessage = failure.empty() ? "Certificate wrong." : failure;
      } else {
        formMessage = "Successful certificate upload. Reboot unit to have it take effect.";
        logIt(LOG_PRIO_LOCAL0_NOTICE, "New SSL certificate installed at: %s", kept.c_str());
      }
      break;
    }
    default: formMessage = "Successful upload."; break;
  }
  return 0;
}
