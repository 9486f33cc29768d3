// The template renderer: page opening and content types, the caret commands,
// the skip stack of each group, loops, and sending raw and program pages.
#include "web/render.h"

#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "common/log.h"
#include "common/util.h"
#include "groups/render_groups.h"
#include "web/form.h"

namespace {
// Turns the opened page into the answer. A page is opened first, which picks its kind from the
// extension, and renSendURL then expands it, runs it or copies it, and closes it. In a template,
// text between carets is a command that insertCmd passes to the named group's callback from this
// table. Each group keeps its own loop position and stack of open tests, and together these decide
// the shared skipping flag that holds back output. Page and groups are single globals, so one page
// is handled at a time.
renderGroup_t groups[RENDER_GROUP_COUNT] = {
    {"test", groupTest},     {"args", groupArgs},       {"cfg", groupCfg},       {"http", groupHttp},
    {"oem", groupOem},       {"user", groupUser},       {"misc", groupMisc},     {"status", groupStatus},
    {"users", groupUsers},   {"disk", groupDisk},       {"browse", groupBrowse}, {"version", groupVersion},
    {"radius", groupRadius}, {"file", groupFile},       {"uses", groupUses},     {"ipmi", groupIpmi},
    {"locale", groupLocale}, {"wan", groupWan},         {"pwrctrl", groupPwrctrl}, {"tavlo", groupTavlo},
    {"tipmi", groupTipmi},   {"prefs", groupPrefs},     {"multi", groupMulti},
    {"upgrade", groupUpgrade},
};

// templ is expanded, program is run and raw is copied unchanged; none means no page is open.
enum class pageKind { none, templ, program, raw };
struct page_t {
  FILE* stream = nullptr;
  std::string name;  // as asked, extra path included
  std::string file;  // the file opened
  std::string extension;
  pageKind kind = pageKind::none;
  bool forcedRaw = false;
  // Known only for raw regular files; -1 means the size cannot be told in advance.
  long length = -1;
};
page_t page;
// Derived from the groups' stacks and skipAll marks, so call recomputeSkipping after changing
// either.
bool skipping = false;

#define STACK_ASSERT(expr) ((expr) ? (void)0 : __my_assert("group->skipDepth <= MAX_SKIP_NESTING", __FILE__, __func__, __LINE__))

// Output is held back if any group wants it so. Closing one group's test therefore does not reveal
// text that another group is still hiding.
void recomputeSkipping() {
  skipping = false;
  for (auto& g : groups) {
    STACK_ASSERT(g.skipDepth >= 0 && g.skipDepth <= MAX_SKIP_NESTING);
    if (g.skipAll) skipping = true;
    for (int i = 0; i < g.skipDepth; i++)
      if (g.skipFlags[i]) skipping = true;
  }
}

void recover(renderGroup_t* group, FILE* out) {
  std::fputs("[recovery]", out);
  // Marks the loop as finished, so the group's next loop end takes the branch for a finished loop
  // instead of seeking back.
  group->loopDone = 1;
  group->loopStart = 0;
  skipping = false;
}

std::string extensionOf(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  return name.substr(dot + 1, 19);
}

bool extIs(const char* ext) { return strcasecmp(page.extension.c_str(), ext) == 0; }

void closePage() {
  if (page.stream) std::fclose(page.stream);
  page = page_t{};
}

int call(renderGroup_t* group, int command, FILE* out, uint32_t key, const char* word) {
  return group->callback(command, out, group->state, GROUP_STATE_SIZE, key, word);
}

void sendTemplate(FILE* out) {
  for (int c; (c = std::fgetc(page.stream)) != EOF;) {
    // Commands are read even while skipping, because the end of a test or loop must be seen for
    // output to resume.
    if (c != '^') {
      if (!skipping) std::fputc(c, out);
      continue;
    }
    char command[30];
    size_t n = 0;
    // A command holds at most 29 characters, which leaves room for the terminator. It ends at the
    // next caret, at the end of the page or when the buffer is full.
    while (n < sizeof command - 1) {
      const int d = std::fgetc(page.stream);
      if (d == EOF) break;
      if (d == '^') break;
      command[n++] = static_cast<char>(d);
    }
    command[n] = '\0';
    insertCmd(command, out);
  }
}

void sendRaw(FILE* out) {
  // sendfile writes to the descriptor directly, so whatever stdio still buffers, such as the
  // headers, has to go out first.
  std::fflush(nullptr);
  if (page.length >= 0) {
    off_t offset = 0;
    long left = page.length;
    while (left > 0) {
      // sendfile advances offset but not the stream's own position, which is why the fallback must
      // seek before reading.
      const ssize_t sent = sendfile(fileno(out), fileno(page.stream), &offset, static_cast<size_t>(left));
      if (sent > 0) {
        left -= sent;
        continue;
      }
      // Not a socket or a pipe sendfile takes: copy by hand from where it stopped.
      if (std::fseek(page.stream, offset, SEEK_SET) != 0) break;
      char buf[1024];
      for (size_t got; left > 0 && (got = std::fread(buf, 1, std::min<long>(left, sizeof buf), page.stream)) > 0;) {
        std::fwrite(buf, 1, got, out);
        left -= static_cast<long>(got);
      }
      break;
    }
    return;
  }
  char buf[1024];
  for (size_t got; (got = std::fread(buf, 1, sizeof buf, page.stream)) > 0;) std::fwrite(buf, 1, got, out);
}

void sendProgram(FILE* out) {
  const std::string name = page.file;
  std::fclose(page.stream);
  // Cleared because the stream is already closed; otherwise closePage would close it a second
  // time.
  page.stream = nullptr;
  // Buffered output must leave before the program writes its own, or the two would be out of
  // order.
  std::fflush(nullptr);
  setenv("PATH", ".", 1);
  // The program's output must go where the answer goes.
  const int outFd = fileno(out);
  const char* argv[] = {name.c_str(), nullptr};
  const int status = systemXArgv(argv, outFd == STDOUT_FILENO ? -1 : outFd, -1);
  if (status != 0) {
    errno = 0;
    _pdie("renSendURL", "%s", name.c_str());
  }
}
}  // namespace

void renPutText(FILE* out, std::string_view text) {
  const std::string escaped = htmlEscape(text);
  std::fwrite(escaped.data(), 1, escaped.size(), out);
}

// Formats into 4096 bytes, cutting longer text, and then escapes the result. Mark-up must
// therefore be written with fputs instead.
void renPutf(FILE* out, const char* format, ...) {
  char text[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  renPutText(out, text);
}

void renUnknown(FILE* out, const char* word) {
  std::fputs("['", out);
  renPutText(out, word);
  std::fputs("' unknown]", out);
}

renderGroup_t* renFindGroup(std::string_view name) {
  for (auto& g : groups)
    if (name == g.name) return &g;
  return nullptr;
}

// Wipes each group's loop, test stack and private state but keeps its name and callback. As
// initDone is cleared too, the next use runs gfaInit again.
void renReset() {
  closePage();
  for (auto& g : groups) {
    const char* name = g.name;
    const groupFunc_t callback = g.callback;
    std::memset(&g, 0, sizeof g);
    g.name = name;
    g.callback = callback;
  }
  skipping = false;
}

std::string renPageFile(const char* name) {
  std::string file(name ? name : "");
  if (file.size() > 79) file.resize(79);
  // Cuts extra path from the right: "browse.sh/disk/a" becomes "browse.sh/disk" and then
  // "browse.sh". A slash among the first four characters stays, so "en/index.html" is left whole.
  for (size_t slash; (slash = file.rfind('/')) != std::string::npos && slash >= 4;) file.resize(slash);
  return file;
}

int renOpenPage(const char* name) {
  closePage();
  std::string full(name ? name : "");
  if (full.size() > 79) full.resize(79);
  const std::string file = renPageFile(name);
  FILE* stream = std::fopen(file.c_str(), "rb");
  if (!stream) return -1;
  struct stat st {};
  // fopen can succeed on a directory, so anything but a regular file is refused here.
  if (fstat(fileno(stream), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fclose(stream);
    return -1;
  }
  page.stream = stream;
  page.file = file;
  page.extension = extensionOf(file);
  if (extIs("html") || extIs("vnc") || extIs("txt")) {
    page.kind = pageKind::templ;
  } else if (extIs("sh") || extIs("cgi")) {
    page.kind = pageKind::program;
  } else {
    page.kind = pageKind::raw;
    page.length = st.st_size;
  }
  page.name = full;
  return 0;
}

int renOpenRaw(const char* path) {
  closePage();
  FILE* stream = std::fopen(path, "rb");
  if (!stream) return -1;
  struct stat st {};
  fstat(fileno(stream), &st);
  page.stream = stream;
  page.name = path;
  page.extension = extensionOf(path);
  page.kind = pageKind::raw;
  page.forcedRaw = true;
  // For a pipe or device st_size says nothing about the content, so it is read to its end instead.
  page.length = S_ISREG(st.st_mode) ? st.st_size : -1;
  return 0;
}

// Takes over the stream: closePage will fclose it, so the caller must not.
void renSetStream(FILE* stream, const char* name) {
  closePage();
  page.stream = stream;
  page.name = name ? name : "";
  page.extension = extensionOf(page.name);
  page.kind = pageKind::raw;
  page.length = -1;
}

int renIsRaw() { return page.kind == pageKind::raw; }
int renIsTemplate() { return page.kind == pageKind::templ; }
long renContentLength() { return page.kind == pageKind::raw ? page.length : -1; }
const char* renPath() { return page.name.c_str(); }

// The extension is matched without regard to case. The result is null for "cgi", so callers must
// check it before use.
const char* renContentType() {
  struct row {
    const char* ext;
    const char* type;
  };
  static constexpr row types[] = {
      {"html", "text/html; charset=ISO-8859-1"}, {"htm", "text/html; charset=ISO-8859-1"},
      {"txt", "text/plain; charset=ISO-8859-1"}, {"sh", "text/plain; charset=ISO-8859-1"},
      {"bin", "application/octet-stream"},       {"cgi", nullptr},
      {"gif", "image/gif"},                      {"png", "image/png"},
      {"vnc", "vncviewer/config"},               {"pdf", "application/pdf"},
      {"jpg", "image/jpeg"},                     {"jpeg", "image/jpeg"},
      {"jpe", "image/jpeg"},
  };
  for (const auto& t : types)
    if (extIs(t.ext)) return t.type;
  return page.forcedRaw ? "application/octet-stream" : "text/plain; charset=ISO-8859-1";
}

// Sends the page once and closes it, so another page must be opened before the next call.
void renSendURL(FILE* out) {
  if (!page.stream) __my_assert("in", __FILE__, __func__, __LINE__);
  switch (page.kind) {
    case pageKind::templ: sendTemplate(out); break;
    case pageKind::program: sendProgram(out); break;
    default: sendRaw(out); break;
  }
  closePage();
  std::fflush(out);
}

void renRenderText(std::string_view text, FILE* out) {
  closePage();
  // A loop jumps back with fseek, so the text is put into a real file that can be rewound.
  FILE* stream = std::tmpfile();
  if (!stream) _pdie("renRenderText", "tmpfile");
  std::fwrite(text.data(), 1, text.size(), stream);
  std::rewind(stream);
  page.stream = stream;
  page.name = "text.html";
  page.extension = "html";
  page.kind = pageKind::templ;
  renSendURL(out);
}

void insertCmd(const char* command, FILE* out) {
  // Two carets in a row give an empty command, which stands for a literal caret.
  if (*command == '\0') {
    if (!skipping) std::fputc('^', out);
    return;
  }
  enum { insert, loopNext, loopStart, end, test, notTest } kind = insert;
  const char* rest = command;
  // The prefix is removed before the search for a dot, so the dot of ".users" is not taken for the
  // one between group and word.
  if (*rest == '.') kind = loopNext, rest++;
  else if (*rest == '*') kind = loopStart, rest++;
  else if (*rest == '/') kind = end, rest++;
  else if (rest[0] == '?' && rest[1] == '!') kind = notTest, rest += 2;
  else if (*rest == '?') kind = test, rest++;

  const char* dot = std::strchr(rest, '.');
  const std::string name = dot ? std::string(rest, dot) : std::string(rest);
  const char* word = dot ? dot + 1 : "";
  const uint32_t key = wordKey(word);

  renderGroup_t* group = renFindGroup(name);
  if (!group) {
    if (!skipping) {
      std::fputs("[group '", out);
      renPutText(out, name);
      std::fputs("' not found]", out);
    }
    return;
  }
  if (!group->initDone) {
    if (call(group, gfaInit, out, key, word) != 0) {
      std::fputs("[init failed]", out);
      recover(group, out);
      return;
    }
    // Set only after success, so a group whose init failed is tried again at its next command.
    group->initDone = 1;
  }

  switch (kind) {
    case test:
    case notTest: {
      const int r = call(group, gfaTest, out, key, word);
      bool skip = false;
      if (r == 0 || r == 4) skip = kind == notTest;
      else if (r == 3 || r == 5) skip = kind == test;
      else if (r == 1 || r == 2) {
        if (!skipping) {
          std::fputs("[bogus gfaTest]", out);
          renUnknown(out, std::string(word).substr(0, 4).c_str());
        }
      }
      // A second test of the same word replaces the top entry, which gives an else branch: after
      // "?user.x" hid nothing, "?!user.x" hides its part, and one end closes both.
      if (group->skipDepth > 0 && group->skipKeys[group->skipDepth - 1] == key) {
        group->skipFlags[group->skipDepth - 1] = skip;
      } else {
        STACK_ASSERT(group->skipDepth + 1 <= MAX_SKIP_NESTING);
        group->skipKeys[group->skipDepth] = key;
        group->skipFlags[group->skipDepth] = skip;
        group->skipDepth++;
      }
      recomputeSkipping();
      break;
    }
    case end: {
      // An end closes its test: the entry and everything opened after it go.
      // The bare group name closes every open test of the group.
      int depth = 0;
      // The search runs from the newest entry down: with a, b, c open, ending b leaves depth 1,
      // only a. A word that is not open leaves depth 0.
      if (key != 0)
        for (int i = group->skipDepth - 1; i >= 0; i--)
          if (group->skipKeys[i] == key) {
            depth = i;
            break;
          }
      group->skipDepth = depth;
      recomputeSkipping();
      break;
    }
    case loopStart: {
      if (skipping) break;
      const int r = call(group, gfaIter1, out, key, word);
      if (r == 0) {
        group->loopDone = 0;
        // The position just after the command's closing caret, where each further pass begins.
        group->loopStart = std::ftell(page.stream);
      } else if (r == 2 || r == 3) {
        // Hides the whole body; the loop end then sees loopDone and lifts the mark.
        group->skipAll = 1;
        group->loopDone = 1;
        recomputeSkipping();
      } else {
        std::fputs("[bad iter1]", out);
        recover(group, out);
      }
      break;
    }
    case loopNext: {
      if (group->loopDone) {
        group->skipAll = 0;
        recomputeSkipping();
        break;
      }
      // A loop whose start was skipped never ran: nothing to repeat.
      if (group->loopStart == 0 && skipping) break;
      const int r = call(group, gfaIter2, out, key, word);
      if (r == 0) {
        if (group->loopStart == 0) __my_assert("group->loopStart", __FILE__, __func__, __LINE__);
        // Goes back to the start of the body, and sendTemplate reads on from there.
        std::fseek(page.stream, group->loopStart, SEEK_SET);
      } else if (r == 2) {
        group->loopDone = 1;
        group->loopStart = 0;
      } else {
        std::fputs("[bad iter2]", out);
        recover(group, out);
      }
      break;
    }
    case insert:
      if (!skipping) call(group, gfaInsert, out, key, word);
      break;
  }
}
